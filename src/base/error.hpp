#pragma once
// Errors are values: an operation gives its result or an Error, never an exception across a module boundary.

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::base {

// What kind of failure an error is, for a caller that acts on it; people read the message, code asks the kind.
enum class ErrorKind : std::uint8_t {
    unspecified = 0,  // nobody said
    timeout = 1,
    refused = 2,
    not_found = 3,
    busy = 4,
    too_large = 5,
    io = 6,
    invalid = 7,
};

// A failure with a message and a kind. Context added on the way up wraps the message and keeps the kind; only
// the outermost message is shown to people, the causes stay for debugging.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}

    // An operating-system error as its own text; its kind from the code (io when no other fits).
    static Error from_os(std::error_code code);
    static Error from_errno(int value);

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }
    // Messages of the errors this one wraps, innermost last.
    const std::vector<std::string>& causes() const { return causes_; }

    Error with_context(std::string outer) const&;
    Error with_context(std::string outer) &&;

    // By message alone, as people see them.
    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
    ErrorKind kind_ = ErrorKind::unspecified;
};

// Found by boost::system::result when value() is called on an error; the program never does that on purpose.
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, Error>;

// A successful result. Needed where the value type and Error can both be made from the same thing (a string):
// `return ok(std::move(text));` instead of `return text;`.
template <class T>
Result<std::decay_t<T>> ok(T&& value) {
    return Result<std::decay_t<T>>(boost::system::in_place_value, std::forward<T>(value));
}

// Adds context to the error of a failed result, leaving a value untouched.
template <class T>
Result<T> with_context(Result<T> r, std::string outer) {
    if (r) return r;
    return std::move(r).error().with_context(std::move(outer));
}

}  // namespace quill::base
