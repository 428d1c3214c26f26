#pragma once
// The datagram layer's error: an I/O error made of a kind and a message, as packet connections, the sockets under
// them and the packet buffer report it. The agent wraps it in its variant Util.

#include "ice/ice_error.hpp"

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};

// "AddrInUse", "Other", ...
std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // The message alone.
    const std::string& text() const { return message; }
    // `IoError { kind: Other, message: "buffer: short" }`
    std::string debug() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

// Found by boost::system::result when value() is called on an error.
[[noreturn]] void throw_exception_from_error(const IoError& e, const boost::source_location& loc);

template <class T>
using IoResult = boost::system::result<T, IoError>;

// A socket error as this layer reports it: the kind read from the code, the system's own message.
IoError io_error_from(const boost::system::error_code& ec);
// The text error of a layer that has no kind to give.
inline IoError io_error_other(std::string message) { return IoError{IoErrorKind::Other, std::move(message)}; }

// The agent's form: the variant Util wrapping it.
IceError to_ice_error(const IoError& e);

// What every operation on a closed socket gives, and what wakes a receive that waited when the close came.
inline constexpr std::string_view SOCKET_CLOSED_TEXT = "socket closed";

}  // namespace kestrune
