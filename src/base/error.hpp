#pragma once
// Errors are values: an operation gives its result or an Error, never an exception across a module boundary.

#include <boost/system/result.hpp>

#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::base {

// A failure with a message. Context added on the way up wraps the message; only the outermost one is shown to
// people, the causes stay for debugging.
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    // An operating-system error as its own text.
    static Error from_os(std::error_code code);
    static Error from_errno(int value);

    const std::string& message() const { return message_; }
    // Messages of the errors this one wraps, innermost last.
    const std::vector<std::string>& causes() const { return causes_; }

    Error with_context(std::string outer) const&;
    Error with_context(std::string outer) &&;

    friend bool operator==(const Error& a, const Error& b) { return a.message_ == b.message_; }

private:
    std::string message_;
    std::vector<std::string> causes_;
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
