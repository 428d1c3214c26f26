#pragma once
// The agent's one error type. Its variant names are part of what people see: composed texts such as
// "ErrAttributeTooShortIceCandidate (7)" begin with them, so names and texts are fixed, not free wording.

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kestrune {

// Declaration order is fixed: the number of a variant is its place here.
enum class IceErrorKind : std::uint8_t {
    ErrUnknownType,
    ErrSchemeType,
    ErrStunQuery,
    ErrInvalidQuery,
    ErrHost,
    ErrPort,
    ErrLocalUfragInsufficientBits,
    ErrLocalPwdInsufficientBits,
    ErrProtoType,
    ErrClosed,
    ErrNoCandidatePairs,
    ErrCanceledByCaller,
    ErrMultipleStart,
    ErrRemoteUfragEmpty,
    ErrRemotePwdEmpty,
    ErrNoOnCandidateHandler,
    ErrMultipleGatherAttempted,
    ErrUsernameEmpty,
    ErrPasswordEmpty,
    ErrAddressParseFailed,
    ErrLiteUsingNonHostCandidates,
    ErrUselessUrlsProvided,
    ErrUnsupportedNat1to1IpCandidateType,
    ErrInvalidNat1to1IpMapping,
    ErrExternalMappedIpNotFound,
    ErrMulticastDnsWithNat1to1IpMapping,
    ErrIneffectiveNat1to1IpMappingHost,
    ErrIneffectiveNat1to1IpMappingSrflx,
    ErrInvalidMulticastDnshostName,
    ErrRestartWhenGathering,
    ErrRunCanceled,
    ErrTcpMuxNotInitialized,
    ErrTcpRemoteAddrAlreadyExists,
    ErrSendPacket,
    ErrAttributeTooShortIceCandidate,
    ErrParseComponent,
    ErrParsePriority,
    ErrParsePort,
    ErrParseRelatedAddr,
    ErrParseType,
    ErrUnknownCandidateType,
    ErrGetXorMappedAddrResponse,
    ErrConnectionAddrAlreadyExist,
    ErrReadingStreamingPacket,
    ErrWriting,
    ErrClosingConnection,
    ErrDetermineNetworkType,
    ErrMissingProtocolScheme,
    ErrTooManyColonsAddr,
    ErrRead,
    ErrUnknownRole,
    ErrMismatchUsername,
    ErrIceWriteStunMessage,
    ErrInvalidUrl,
    ErrUrlParse,
    ErrCandidateIpNotFound,
    // The variants below wrap another error (or, for Other, carry a text).
    ParseInt,
    ParseIp,
    Io,
    Util,
    Stun,
    ParseUrl,
    Mdns,
    Turn,
    Other,
};

inline constexpr std::size_t ICE_ERROR_KIND_COUNT = 65;

// The variant's name, e.g. "ErrClosed".
std::string_view ice_error_kind_name(IceErrorKind kind);

// A wrapped error as the agent keeps it: its own text and its own debug form.
struct WrappedError {
    std::string text;
    std::string debug;
};

class IceError {
public:
    // The empty Other error, which result<> needs to exist; nothing returns it.
    IceError() : kind_(IceErrorKind::Other) {}
    // A variant without payload. A wrapping kind made this way wraps an empty error.
    IceError(IceErrorKind kind) : kind_(kind) {}  // NOLINT: implicit, so `return IceErrorKind::ErrClosed;` reads well
    IceError(IceErrorKind kind, WrappedError wrapped) : kind_(kind), wrapped_(std::move(wrapped)) {}

    // Detail as free text after another variant's name, e.g. "ErrParseType: incorrect length".
    static IceError other(std::string text);

    IceErrorKind kind() const { return kind_; }
    // The wrapped error (empty for variants without payload); for Other, the carried text.
    const WrappedError& wrapped() const { return wrapped_; }

    // The display text: the table text, or the wrapped text with its prefix.
    std::string text() const;
    // The debug form: the name, and for a wrapping variant "(" + the wrapped debug form + ")".
    std::string debug() const;

    friend bool operator==(const IceError& a, const IceError& b) {
        return a.kind_ == b.kind_ && a.wrapped_.text == b.wrapped_.text;
    }
    friend bool operator==(const IceError& a, IceErrorKind k) { return a.kind_ == k; }

private:
    IceErrorKind kind_;
    WrappedError wrapped_;
};

// Found by boost::system::result when value() is called on an error, which the agent never does on purpose.
[[noreturn]] void throw_exception_from_error(const IceError& e, const boost::source_location& loc);

template <class T>
using Result = boost::system::result<T, IceError>;

}  // namespace kestrune
