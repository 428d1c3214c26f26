#include "ice/ice_error.hpp"
#include "ice/stun/stun_error.hpp"
#include "ice/util/parse_int.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrune {
namespace {

TEST(IceError, EveryVariantHasItsNameAndText) {
    struct Case {
        IceErrorKind kind;
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {IceErrorKind::ErrUnknownType, "ErrUnknownType", "Unknown type"},
        {IceErrorKind::ErrSchemeType, "ErrSchemeType", "unknown scheme type"},
        {IceErrorKind::ErrStunQuery, "ErrStunQuery", "queries not supported in stun address"},
        {IceErrorKind::ErrInvalidQuery, "ErrInvalidQuery", "invalid query"},
        {IceErrorKind::ErrHost, "ErrHost", "invalid hostname"},
        {IceErrorKind::ErrPort, "ErrPort", "invalid port number"},
        {IceErrorKind::ErrLocalUfragInsufficientBits, "ErrLocalUfragInsufficientBits",
         "local username fragment is less than 24 bits long"},
        {IceErrorKind::ErrLocalPwdInsufficientBits, "ErrLocalPwdInsufficientBits",
         "local password is less than 128 bits long"},
        {IceErrorKind::ErrProtoType, "ErrProtoType", "invalid transport protocol type"},
        {IceErrorKind::ErrClosed, "ErrClosed", "the agent is closed"},
        {IceErrorKind::ErrNoCandidatePairs, "ErrNoCandidatePairs", "no candidate pairs available"},
        {IceErrorKind::ErrCanceledByCaller, "ErrCanceledByCaller", "connecting canceled by caller"},
        {IceErrorKind::ErrMultipleStart, "ErrMultipleStart", "attempted to start agent twice"},
        {IceErrorKind::ErrRemoteUfragEmpty, "ErrRemoteUfragEmpty", "remote ufrag is empty"},
        {IceErrorKind::ErrRemotePwdEmpty, "ErrRemotePwdEmpty", "remote pwd is empty"},
        {IceErrorKind::ErrNoOnCandidateHandler, "ErrNoOnCandidateHandler", "no on_candidate provided"},
        {IceErrorKind::ErrMultipleGatherAttempted, "ErrMultipleGatherAttempted",
         "attempting to gather candidates during gathering state"},
        {IceErrorKind::ErrUsernameEmpty, "ErrUsernameEmpty", "username is empty"},
        {IceErrorKind::ErrPasswordEmpty, "ErrPasswordEmpty", "password is empty"},
        {IceErrorKind::ErrAddressParseFailed, "ErrAddressParseFailed", "failed to parse address"},
        {IceErrorKind::ErrLiteUsingNonHostCandidates, "ErrLiteUsingNonHostCandidates",
         "lite agents must only use host candidates"},
        {IceErrorKind::ErrUselessUrlsProvided, "ErrUselessUrlsProvided",
         "agent does not need URL with selected candidate types"},
        {IceErrorKind::ErrUnsupportedNat1to1IpCandidateType, "ErrUnsupportedNat1to1IpCandidateType",
         "unsupported 1:1 NAT IP candidate type"},
        {IceErrorKind::ErrInvalidNat1to1IpMapping, "ErrInvalidNat1to1IpMapping", "invalid 1:1 NAT IP mapping"},
        {IceErrorKind::ErrExternalMappedIpNotFound, "ErrExternalMappedIpNotFound", "external mapped IP not found"},
        {IceErrorKind::ErrMulticastDnsWithNat1to1IpMapping, "ErrMulticastDnsWithNat1to1IpMapping",
         "mDNS gathering cannot be used with 1:1 NAT IP mapping for host candidate"},
        {IceErrorKind::ErrIneffectiveNat1to1IpMappingHost, "ErrIneffectiveNat1to1IpMappingHost",
         "1:1 NAT IP mapping for host candidate ineffective"},
        {IceErrorKind::ErrIneffectiveNat1to1IpMappingSrflx, "ErrIneffectiveNat1to1IpMappingSrflx",
         "1:1 NAT IP mapping for srflx candidate ineffective"},
        {IceErrorKind::ErrInvalidMulticastDnshostName, "ErrInvalidMulticastDnshostName",
         "invalid mDNS HostName, must end with .local and can only contain a single '.'"},
        {IceErrorKind::ErrRestartWhenGathering, "ErrRestartWhenGathering",
         "ICE Agent can not be restarted when gathering"},
        {IceErrorKind::ErrRunCanceled, "ErrRunCanceled", "run was canceled by done"},
        {IceErrorKind::ErrTcpMuxNotInitialized, "ErrTcpMuxNotInitialized", "TCPMux is not initialized"},
        {IceErrorKind::ErrTcpRemoteAddrAlreadyExists, "ErrTcpRemoteAddrAlreadyExists",
         "conn with same remote addr already exists"},
        {IceErrorKind::ErrSendPacket, "ErrSendPacket", "failed to send packet"},
        {IceErrorKind::ErrAttributeTooShortIceCandidate, "ErrAttributeTooShortIceCandidate",
         "attribute not long enough to be ICE candidate"},
        {IceErrorKind::ErrParseComponent, "ErrParseComponent", "could not parse component"},
        {IceErrorKind::ErrParsePriority, "ErrParsePriority", "could not parse priority"},
        {IceErrorKind::ErrParsePort, "ErrParsePort", "could not parse port"},
        {IceErrorKind::ErrParseRelatedAddr, "ErrParseRelatedAddr", "could not parse related addresses"},
        {IceErrorKind::ErrParseType, "ErrParseType", "could not parse type"},
        {IceErrorKind::ErrUnknownCandidateType, "ErrUnknownCandidateType", "unknown candidate type"},
        {IceErrorKind::ErrGetXorMappedAddrResponse, "ErrGetXorMappedAddrResponse",
         "failed to get XOR-MAPPED-ADDRESS response"},
        {IceErrorKind::ErrConnectionAddrAlreadyExist, "ErrConnectionAddrAlreadyExist",
         "connection with same remote address already exists"},
        {IceErrorKind::ErrReadingStreamingPacket, "ErrReadingStreamingPacket", "error reading streaming packet"},
        {IceErrorKind::ErrWriting, "ErrWriting", "error writing to"},
        {IceErrorKind::ErrClosingConnection, "ErrClosingConnection", "error closing connection"},
        {IceErrorKind::ErrDetermineNetworkType, "ErrDetermineNetworkType", "unable to determine networkType"},
        {IceErrorKind::ErrMissingProtocolScheme, "ErrMissingProtocolScheme", "missing protocol scheme"},
        {IceErrorKind::ErrTooManyColonsAddr, "ErrTooManyColonsAddr", "too many colons in address"},
        {IceErrorKind::ErrRead, "ErrRead", "unexpected error trying to read"},
        {IceErrorKind::ErrUnknownRole, "ErrUnknownRole", "unknown role"},
        {IceErrorKind::ErrMismatchUsername, "ErrMismatchUsername", "username mismatch"},
        {IceErrorKind::ErrIceWriteStunMessage, "ErrIceWriteStunMessage", "the ICE conn can't write STUN messages"},
        {IceErrorKind::ErrInvalidUrl, "ErrInvalidUrl", "invalid url"},
        {IceErrorKind::ErrUrlParse, "ErrUrlParse", "relative URL without a base"},
        {IceErrorKind::ErrCandidateIpNotFound, "ErrCandidateIpNotFound", "Candidate IP could not be found"},
    };
    ASSERT_EQ(std::size(cases), 56u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i) << c.name;  // declaration order is the number
        const IceError e(c.kind);
        EXPECT_EQ(ice_error_kind_name(c.kind), c.name);
        EXPECT_EQ(e.debug(), c.name);
        EXPECT_EQ(e.text(), c.text) << c.name;
    }
}

TEST(IceError, WrappingVariants) {
    const std::string names[] = {"ParseInt", "ParseIp", "Io", "Util", "Stun", "ParseUrl", "Mdns", "Turn", "Other"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(ice_error_kind_name(static_cast<IceErrorKind>(56 + i)), names[i]);

    EXPECT_EQ(to_ice_error(ParseIntError::InvalidDigit).text(), "parse int: invalid digit found in string");
    EXPECT_EQ(to_ice_error(ParseIntError::Empty).text(), "parse int: cannot parse integer from empty string");
    EXPECT_EQ(to_ice_error(ParseIntError::PosOverflow).text(), "parse int: number too large to fit in target type");
    EXPECT_EQ(to_ice_error(ParseIntError::Empty).debug(), "ParseInt(ParseIntError { kind: Empty })");
    EXPECT_EQ(IceError(IceErrorKind::ParseIp, {"invalid IP address syntax", "AddrParseError(())"}).text(),
              "parse addr: invalid IP address syntax");
    EXPECT_EQ(IceError(IceErrorKind::Io, {"connection refused", "Os"}).text(), "io error: connection refused");
    // Stun, Turn and Other show the wrapped text with no prefix.
    const stun::StunError codec{stun::StunErrorKind::Malformed, "no STUN magic cookie"};
    EXPECT_EQ(stun::to_ice_error(codec).text(), "no STUN magic cookie");
    EXPECT_EQ(stun::to_ice_error(codec).debug(), "Stun(StunError(Malformed: no STUN magic cookie))");
    EXPECT_EQ(IceError(IceErrorKind::Turn, {"allocation refused", "x"}).text(), "allocation refused");
    EXPECT_EQ(IceError::other("ErrParseType: incorrect length").text(), "ErrParseType: incorrect length");
    EXPECT_EQ(IceError::other("x").kind(), IceErrorKind::Other);
}

TEST(ParseInt, LeftToRight) {
    struct Case {
        std::string text;
        std::uint64_t max;
        bool ok;
        std::uint64_t value;
        ParseIntError error;
    };
    const Case cases[] = {
        {"0", 65535, true, 0, {}},
        {"+65535", 65535, true, 65535, {}},
        {"000012", 65535, true, 12, {}},
        {"65536", 65535, false, 0, ParseIntError::PosOverflow},
        {"", 65535, false, 0, ParseIntError::Empty},
        {"+", 65535, false, 0, ParseIntError::InvalidDigit},
        {"++1", 65535, false, 0, ParseIntError::InvalidDigit},
        {"-0", 65535, false, 0, ParseIntError::InvalidDigit},
        {"12a", 65535, false, 0, ParseIntError::InvalidDigit},
        {"999999a", 65535, false, 0, ParseIntError::PosOverflow},  // the overflow comes first
        {"18446744073709551615", ~std::uint64_t{0}, true, ~std::uint64_t{0}, {}},
        {"18446744073709551616", ~std::uint64_t{0}, false, 0, ParseIntError::PosOverflow},
    };
    for (const auto& c : cases) {
        auto r = parse_unsigned(c.text, c.max);
        ASSERT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ(*r, c.value) << c.text;
        else
            EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace kestrune
