#include "ice/ice_error.hpp"

#include <array>
#include <stdexcept>

namespace kestrune {
namespace {

struct KindText {
    std::string_view name;
    std::string_view text;  // for wrapping variants: the prefix before the wrapped text
};

constexpr std::array<KindText, ICE_ERROR_KIND_COUNT> KINDS{{
    {"ErrUnknownType", "Unknown type"},
    {"ErrSchemeType", "unknown scheme type"},
    {"ErrStunQuery", "queries not supported in stun address"},
    {"ErrInvalidQuery", "invalid query"},
    {"ErrHost", "invalid hostname"},
    {"ErrPort", "invalid port number"},
    {"ErrLocalUfragInsufficientBits", "local username fragment is less than 24 bits long"},
    {"ErrLocalPwdInsufficientBits", "local password is less than 128 bits long"},
    {"ErrProtoType", "invalid transport protocol type"},
    {"ErrClosed", "the agent is closed"},
    {"ErrNoCandidatePairs", "no candidate pairs available"},
    {"ErrCanceledByCaller", "connecting canceled by caller"},
    {"ErrMultipleStart", "attempted to start agent twice"},
    {"ErrRemoteUfragEmpty", "remote ufrag is empty"},
    {"ErrRemotePwdEmpty", "remote pwd is empty"},
    {"ErrNoOnCandidateHandler", "no on_candidate provided"},
    {"ErrMultipleGatherAttempted", "attempting to gather candidates during gathering state"},
    {"ErrUsernameEmpty", "username is empty"},
    {"ErrPasswordEmpty", "password is empty"},
    {"ErrAddressParseFailed", "failed to parse address"},
    {"ErrLiteUsingNonHostCandidates", "lite agents must only use host candidates"},
    {"ErrUselessUrlsProvided", "agent does not need URL with selected candidate types"},
    {"ErrUnsupportedNat1to1IpCandidateType", "unsupported 1:1 NAT IP candidate type"},
    {"ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
    {"ErrExternalMappedIpNotFound", "external mapped IP not found"},
    {"ErrMulticastDnsWithNat1to1IpMapping", "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
    {"ErrIneffectiveNat1to1IpMappingHost", "1:1 NAT IP mapping for host candidate ineffective"},
    {"ErrIneffectiveNat1to1IpMappingSrflx", "1:1 NAT IP mapping for srflx candidate ineffective"},
    {"ErrInvalidMulticastDnshostName",
     "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
    {"ErrRestartWhenGathering", "ICE Agent can not be restarted when gathering"},
    {"ErrRunCanceled", "run was canceled by done"},
    {"ErrTcpMuxNotInitialized", "TCPMux is not initialized"},
    {"ErrTcpRemoteAddrAlreadyExists", "conn with same remote addr already exists"},
    {"ErrSendPacket", "failed to send packet"},
    {"ErrAttributeTooShortIceCandidate", "attribute not long enough to be ICE candidate"},
    {"ErrParseComponent", "could not parse component"},
    {"ErrParsePriority", "could not parse priority"},
    {"ErrParsePort", "could not parse port"},
    {"ErrParseRelatedAddr", "could not parse related addresses"},
    {"ErrParseType", "could not parse type"},
    {"ErrUnknownCandidateType", "unknown candidate type"},
    {"ErrGetXorMappedAddrResponse", "failed to get XOR-MAPPED-ADDRESS response"},
    {"ErrConnectionAddrAlreadyExist", "connection with same remote address already exists"},
    {"ErrReadingStreamingPacket", "error reading streaming packet"},
    {"ErrWriting", "error writing to"},
    {"ErrClosingConnection", "error closing connection"},
    {"ErrDetermineNetworkType", "unable to determine networkType"},
    {"ErrMissingProtocolScheme", "missing protocol scheme"},
    {"ErrTooManyColonsAddr", "too many colons in address"},
    {"ErrRead", "unexpected error trying to read"},
    {"ErrUnknownRole", "unknown role"},
    {"ErrMismatchUsername", "username mismatch"},
    {"ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
    {"ErrInvalidUrl", "invalid url"},
    {"ErrUrlParse", "relative URL without a base"},
    {"ErrCandidateIpNotFound", "Candidate IP could not be found"},
    {"ParseInt", "parse int: "},
    {"ParseIp", "parse addr: "},
    {"Io", "io error: "},
    {"Util", ""},
    {"Stun", ""},
    {"ParseUrl", ""},
    {"Mdns", ""},
    {"Turn", ""},
    {"Other", ""},
}};

static_assert(static_cast<std::size_t>(IceErrorKind::Other) + 1 == ICE_ERROR_KIND_COUNT);

bool wraps(IceErrorKind kind) { return kind >= IceErrorKind::ParseInt; }

const KindText& entry(IceErrorKind kind) { return KINDS[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view ice_error_kind_name(IceErrorKind kind) { return entry(kind).name; }

IceError IceError::other(std::string text) {
    WrappedError w;
    w.debug = "\"" + text + "\"";
    w.text = std::move(text);
    return IceError(IceErrorKind::Other, std::move(w));
}

std::string IceError::text() const {
    const KindText& k = entry(kind_);
    if (!wraps(kind_)) return std::string(k.text);
    std::string out(k.text);
    out += wrapped_.text;
    return out;
}

std::string IceError::debug() const {
    std::string out(entry(kind_).name);
    if (wraps(kind_)) {
        out += '(';
        out += wrapped_.debug;
        out += ')';
    }
    return out;
}

void throw_exception_from_error(const IceError& e, const boost::source_location&) {
    throw std::runtime_error(e.text());
}

}  // namespace kestrune
