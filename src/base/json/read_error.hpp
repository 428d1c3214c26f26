#pragma once
// The fault a strict JSON read ends with.

#include "base/error.hpp"

#include <boost/system/result.hpp>

#include <string>

namespace quill::base::json {

// Syntax: the bytes are not well-formed JSON (or end too early, or hold a number beyond the float range).
// Data: well-formed JSON that does not fit the record.
enum class FaultKind { syntax, data };

struct ReadError {
    FaultKind kind = FaultKind::syntax;
    // The whole detail: an optional location ("button: "), the message and " at line L column C".
    std::string message;

    Error to_error() const { return Error(message); }
    friend bool operator==(const ReadError&, const ReadError&) = default;
};

// Found by boost::system::result when value() is called on a failed read; the program never does that on purpose.
[[noreturn]] void throw_exception_from_error(const ReadError& e, const boost::source_location& loc);

template <class T>
using ReadResult = boost::system::result<T, ReadError>;

}  // namespace quill::base::json
