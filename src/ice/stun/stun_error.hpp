#pragma once
// Errors of the STUN message codec.

#include "ice/ice_error.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace kestrune::stun {

enum class StunErrorKind : std::uint8_t {
    Malformed,          // the bytes are not a well-formed STUN message
    AttributeNotFound,  // the message lacks the attribute asked for
    BadAttribute,       // the attribute is there but its value is malformed
    IntegrityMismatch,  // MESSAGE-INTEGRITY does not match the key
    FingerprintMismatch,
    TooLarge,  // building: the message would pass the 16-bit length
};

struct StunError {
    StunErrorKind kind;
    std::string text;

    // "StunError(Malformed: ...)", the form that goes inside the agent's debug texts.
    std::string debug() const;
    friend bool operator==(const StunError&, const StunError&) = default;
};

[[noreturn]] void throw_exception_from_error(const StunError& e, const boost::source_location& loc);

template <class T>
using StunResult = boost::system::result<T, StunError>;

// The agent's form of a codec error: the variant Stun wrapping it.
IceError to_ice_error(const StunError& e);

}  // namespace kestrune::stun
