#include "ice/net/net_error.hpp"

#include <boost/asio/error.hpp>

#include <array>
#include <stdexcept>

namespace kestrune {
namespace {

constexpr std::array<std::string_view, 19> KIND_NAMES = {
    "NotFound",    "PermissionDenied", "ConnectionRefused", "ConnectionReset", "ConnectionAborted",
    "NotConnected", "AddrInUse",       "AddrNotAvailable",  "BrokenPipe",      "AlreadyExists",
    "WouldBlock",  "InvalidInput",     "InvalidData",       "TimedOut",        "Interrupted",
    "Unsupported", "UnexpectedEof",    "OutOfMemory",       "Other",
};
static_assert(KIND_NAMES.size() == static_cast<std::size_t>(IoErrorKind::Other) + 1);

IoErrorKind kind_of(const boost::system::error_code& ec) {
    namespace e = boost::asio::error;
    if (ec == e::operation_aborted || ec == e::bad_descriptor) return IoErrorKind::NotConnected;
    if (ec == e::connection_refused) return IoErrorKind::ConnectionRefused;
    if (ec == e::connection_reset) return IoErrorKind::ConnectionReset;
    if (ec == e::connection_aborted) return IoErrorKind::ConnectionAborted;
    if (ec == e::not_connected) return IoErrorKind::NotConnected;
    if (ec == e::address_in_use) return IoErrorKind::AddrInUse;
    if (ec == e::address_family_not_supported) return IoErrorKind::Unsupported;
    if (ec == e::access_denied) return IoErrorKind::PermissionDenied;
    if (ec == e::broken_pipe) return IoErrorKind::BrokenPipe;
    if (ec == e::already_open) return IoErrorKind::AlreadyExists;
    if (ec == e::would_block || ec == e::try_again) return IoErrorKind::WouldBlock;
    if (ec == e::invalid_argument) return IoErrorKind::InvalidInput;
    if (ec == e::timed_out) return IoErrorKind::TimedOut;
    if (ec == e::interrupted) return IoErrorKind::Interrupted;
    if (ec == e::operation_not_supported) return IoErrorKind::Unsupported;
    if (ec == e::eof) return IoErrorKind::UnexpectedEof;
    if (ec == e::no_memory || ec == e::no_buffer_space) return IoErrorKind::OutOfMemory;
    if (ec == e::not_found || ec == e::host_not_found) return IoErrorKind::NotFound;
    if (ec == boost::system::errc::address_not_available) return IoErrorKind::AddrNotAvailable;
    return IoErrorKind::Other;
}

std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

std::string IoError::debug() const {
    return "IoError { kind: " + std::string(io_error_kind_name(kind)) + ", message: " + quoted(message) + " }";
}

void throw_exception_from_error(const IoError& e, const boost::source_location&) {
    throw std::runtime_error(e.message);
}

IoError io_error_from(const boost::system::error_code& ec) {
    // A close while an operation waited reaches the operation as "aborted"; say what happened instead.
    if (ec == boost::asio::error::operation_aborted || ec == boost::asio::error::bad_descriptor) {
        return IoError{IoErrorKind::NotConnected, std::string(SOCKET_CLOSED_TEXT)};
    }
    return IoError{kind_of(ec), ec.message()};
}

IceError to_ice_error(const IoError& e) { return IceError(IceErrorKind::Util, WrappedError{e.message, e.debug()}); }

}  // namespace kestrune
