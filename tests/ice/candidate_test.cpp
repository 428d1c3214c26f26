#include "ice/candidate/candidate.hpp"
#include "ice/candidate/candidate_line.hpp"
#include "ice/candidate/candidate_pair.hpp"
#include "ice/candidate/inbound_checks.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/random_strings.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace kestrune {
namespace {

constexpr std::uint32_t HOST_PRIORITY = 2130706431;   // 126 << 24 | 65535 << 8 | 255
constexpr std::uint32_t SRFLX_PRIORITY = 1694498815;  // 100 << 24 | 65535 << 8 | 255
constexpr std::uint32_t RELAY_PRIORITY = 16777215;    // 65535 << 8 | 255

std::shared_ptr<Candidate> parse(std::string_view line) {
    auto c = ice_unmarshal_candidate(line);
    EXPECT_TRUE(c) << line << ": " << (c ? "" : c.error().text());
    return c ? *c : nullptr;
}

IceError parse_error(std::string_view line) {
    auto c = ice_unmarshal_candidate(line);
    EXPECT_FALSE(c) << line;
    return c ? IceError() : c.error();
}

TEST(CandidateLine, WrittenLinesMatchByteForByte) {
    CandidateParams host;
    host.network = "udp";
    host.address = "192.168.1.5";
    host.port = 18741;
    host.component = 1;
    auto h = new_candidate_host(host);
    ASSERT_TRUE(h);
    EXPECT_EQ((*h)->foundation(), "2432910648");  // CRC-32C of "host192.168.1.5udp4"
    EXPECT_EQ((*h)->priority(), HOST_PRIORITY);
    EXPECT_EQ((*h)->marshal(), "2432910648 1 udp 2130706431 192.168.1.5 18741 typ host");
    EXPECT_EQ((*h)->display(), "udp4 host 192.168.1.5:18741");

    CandidateParams srflx;
    srflx.network = "udp";
    srflx.address = "203.0.113.7";
    srflx.port = 18741;
    srflx.component = 1;
    srflx.rel_addr = "192.168.1.5";
    srflx.rel_port = 18741;
    auto s = new_candidate_server_reflexive(srflx);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->marshal(),
              "3993743021 1 udp 1694498815 203.0.113.7 18741 typ srflx raddr 192.168.1.5 rport 18741");
    EXPECT_EQ((*s)->display(), "udp4 srflx 203.0.113.7:18741 related 192.168.1.5:18741");

    // The session description writes every candidate for component 1 and again for component 2.
    (*h)->set_component(2);
    EXPECT_EQ((*h)->marshal(), "2432910648 2 udp 2130706430 192.168.1.5 18741 typ host");
}

TEST(CandidateLine, ParsedLinesPrintBackUnchanged) {
    const std::string lines[] = {
        "2432910648 1 udp 2130706431 192.168.1.5 18741 typ host",
        "3993743021 1 udp 1694498815 203.0.113.7 18741 typ srflx raddr 192.168.1.5 rport 18741",
        "1 1 udp 1845501695 10.0.0.9 5000 typ prflx raddr 0.0.0.0 rport 0",
        "7 2 udp 16777214 198.51.100.1 3478 typ relay raddr 203.0.113.7 rport 50000",
        "842163049 1 udp 1677729535 fd00::2 40000 typ host",
        "9 1 tcp 1518280447 192.0.2.2 9 typ host tcptype active",
        "1 1 udp 2122260223 0c1f6b4e-8a26-4bb4-9fa5-1b7f1a2d3c4e.local 51234 typ host",
    };
    for (const auto& line : lines) {
        auto c = parse(line);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->marshal(), line);
    }
}

TEST(CandidateLine, FieldsAndNumbers) {
    // Runs of blanks and tabs, Unicode spaces and a trailing line break separate fields like one blank.
    auto spaced = parse("  1\t\t1   udp 100 192.168.1.5\xe2\x80\x83" "5000 typ host\r\n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->address(), "192.168.1.5");
    EXPECT_EQ(spaced->port(), 5000);

    auto upper = parse("1 1 UDP 100 192.168.1.5 5000 typ host");
    EXPECT_EQ(upper->network_type(), NetworkType::Udp4);
    auto v6 = parse("1 1 udp 100 fe80::1 5000 typ host");
    EXPECT_EQ(v6->network_type(), NetworkType::Udp6);
    EXPECT_EQ(v6->addr().to_string(), "[fe80::1]:5000");
    auto local = parse("1 1 udp 100 abc.local 5000 typ host");
    EXPECT_EQ(local->network_type(), NetworkType::Udp4);
    EXPECT_EQ(local->addr().to_string(), "0.0.0.0:0");
    EXPECT_TRUE(parse("1 1 udp 100 10.0.0.1 5000 xyz host"));  // the "typ" field is not examined
    EXPECT_EQ(parse("1 1 udp 0 10.0.0.1 5000 typ host")->priority(), HOST_PRIORITY);  // 0 means compute
    EXPECT_EQ(parse("1 1 udp 100 10.0.0.1 +5000 typ host")->port(), 5000);
    auto relay = parse("1 1 udp 0 10.0.0.1 5000 typ relay raddr 1.2.3.4 rport 9");
    EXPECT_EQ(relay->priority(), RELAY_PRIORITY);
    EXPECT_EQ(relay->relay_client(), nullptr);
    EXPECT_EQ(parse("1 1 udp 0 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport 9")->priority(), SRFLX_PRIORITY);
}

TEST(CandidateLine, ExtensionsOnlyTheNinthFieldDecides) {
    auto tcp_first = parse("1 1 udp 100 10.0.0.1 5000 typ srflx tcptype passive raddr 1.2.3.4 rport 9");
    ASSERT_TRUE(tcp_first);
    EXPECT_EQ(tcp_first->related_address(), (RelatedAddress{"", 0}));
    EXPECT_EQ(tcp_first->tcp_type(), TcpType::Unspecified);  // a srflx candidate keeps none

    auto raddr_first = parse("1 1 udp 100 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport 9 tcptype passive");
    EXPECT_EQ(raddr_first->related_address(), (RelatedAddress{"1.2.3.4", 9}));

    // Without raddr a srflx candidate still has a related address, empty: two blanks and port 0 in its line.
    auto bare = parse("1 1 udp 100 10.0.0.1 5000 typ srflx");
    EXPECT_EQ(bare->marshal(), "1 1 udp 100 10.0.0.1 5000 typ srflx raddr  rport 0");
    EXPECT_EQ(bare->display(), "udp4 srflx 10.0.0.1:5000 related :0");

    // A host line ignores a raddr part, but it must still be well formed.
    auto host = parse("1 1 udp 100 10.0.0.1 5000 typ host raddr 1.2.3.4 rport 9");
    EXPECT_FALSE(host->related_address().has_value());
    EXPECT_EQ(parse_error("1 1 udp 100 10.0.0.1 5000 typ host raddr 1.2.3.4 rport x").kind(), IceErrorKind::ParseInt);
    // tcptype comes before raddr when both are written.
    EXPECT_EQ(parse("1 1 tcp 100 10.0.0.1 5000 typ host tcptype so")->tcp_type(), TcpType::SimultaneousOpen);
    EXPECT_EQ(parse("1 1 tcp 100 10.0.0.1 5000 typ host tcptype SO")->tcp_type(), TcpType::Unspecified);
}

TEST(CandidateLine, Errors) {
    struct Case {
        std::string line;
        std::string text;
    };
    const Case cases[] = {
        {"", "ErrAttributeTooShortIceCandidate (0)"},
        {"1 1 udp 100 10.0.0.1 5000 typ", "ErrAttributeTooShortIceCandidate (7)"},
        {"1 1 udp 100 10.0.0.1 5000 typ host tcptype", "ErrParseType: incorrect length"},
        {"1 1 udp 100 10.0.0.1 5000 typ srflx raddr 1.2.3.4 rport", "ErrParseRelatedAddr: incorrect length"},
        {"1 1 udp 100 10.0.0.1 5000 typ HOST", "ErrUnknownCandidateType (HOST)"},
        {"1 1 udp 100 10.0.0.1 65536 typ host", "parse int: number too large to fit in target type"},
        {"1 x udp 100 10.0.0.1 5000 typ host", "parse int: invalid digit found in string"},
        {"1 1 udp -1 10.0.0.1 5000 typ host", "parse int: invalid digit found in string"},
        {"1 1 udp 4294967296 10.0.0.1 5000 typ host", "parse int: number too large to fit in target type"},
        {"1 + udp 100 10.0.0.1 5000 typ host", "parse int: invalid digit found in string"},
        // The first bad number decides, and numbers are checked before the extensions and the type word.
        {"1 x udp 100 10.0.0.1 99999 typ nope tcptype", "parse int: invalid digit found in string"},
        {"1 1 udp 100 10.0.0.1 99999 typ nope tcptype", "parse int: number too large to fit in target type"},
        {"1 1 udp 100 10.0.0.1 5000 typ nope tcptype", "ErrParseType: incorrect length"},
        {"1 1 udp 100 abc.local 5000 typ srflx", "failed to parse address"},
        {"1 1 sctp 100 10.0.0.1 5000 typ host", "unable to determine networkType"},
        {"1 1 ud 100 10.0.0.1 5000 typ srflx", "unable to determine networkType"},
        {"1 1 udp 100 10.0.0.256 5000 typ host", "parse addr: invalid IP address syntax"},
        {"1 1 udp 100 fe80::1%eth0 5000 typ host", "parse addr: invalid IP address syntax"},
        {"1 1 udp 100 local 5000 typ host", "parse addr: invalid IP address syntax"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.line).text(), c.text) << c.line;
    EXPECT_EQ(parse_error("1 1 udp 100 abc.local 5000 typ srflx").kind(), IceErrorKind::ErrAddressParseFailed);
    EXPECT_EQ(parse_error("1 1 udp 100 10.0.0.1 5000 typ HOST").kind(), IceErrorKind::Other);
}

TEST(Candidate, PriorityOfTcpCandidates) {
    struct Case {
        std::string line;
        std::uint32_t priority;
    };
    // Local preference 8192 * direction + 8191: host and relay prefer active, reflexive kinds prefer so.
    const Case cases[] = {
        {"1 1 tcp 0 10.0.0.1 9 typ host", (126u << 24) + (8191u << 8) + 255},
        {"1 1 tcp 0 10.0.0.1 9 typ host tcptype active", (126u << 24) + (57343u << 8) + 255},
        {"1 1 tcp 0 10.0.0.1 9 typ host tcptype passive", (126u << 24) + (40959u << 8) + 255},
        {"1 1 tcp 0 10.0.0.1 9 typ host tcptype so", (126u << 24) + (24575u << 8) + 255},
        {"1 1 tcp 0 10.0.0.1 9 typ srflx", (100u << 24) + (8191u << 8) + 255},
        {"1 1 udp 0 10.0.0.1 9 typ host tcptype active", (126u << 24) + (65535u << 8) + 255},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.line)->priority(), c.priority) << c.line;
}

TEST(Candidate, EqualityIgnoresIdFoundationComponentAndPriority) {
    auto a = parse("1 1 udp 100 10.0.0.1 5000 typ host");
    EXPECT_TRUE(a->equal(*parse("2 2 udp 200 10.0.0.1 5000 typ host")));
    EXPECT_NE(a->id(), parse("1 1 udp 100 10.0.0.1 5000 typ host")->id());
    EXPECT_FALSE(a->equal(*parse("1 1 udp 100 10.0.0.1 5001 typ host")));
    EXPECT_FALSE(parse("1 1 tcp 100 10.0.0.1 5000 typ host tcptype active")
                     ->equal(*parse("1 1 tcp 100 10.0.0.1 5000 typ host tcptype passive")));
    EXPECT_FALSE(parse("1 1 udp 100 10.0.0.1 5000 typ srflx raddr 1.1.1.1 rport 1")
                     ->equal(*parse("1 1 udp 100 10.0.0.1 5000 typ srflx raddr 1.1.1.1 rport 2")));
    EXPECT_FALSE(a->equal(*parse("1 1 udp 100 10.0.0.1 5000 typ prflx")));
}

TEST(Candidate, SetIpAndLiveness) {
    // Gathering in mDNS mode names a host candidate and then sets its interface address.
    auto named = parse("1 1 udp 100 abc.local 5000 typ host");
    ASSERT_TRUE(named->set_ip(*IpAddress::parse("fd00::5")));
    EXPECT_EQ(named->network_type(), NetworkType::Udp6);
    EXPECT_EQ(named->addr().to_string(), "[fd00::5]:5000");
    EXPECT_EQ(named->address(), "abc.local");
    // Only host candidates keep their network text.
    auto srflx = parse("1 1 udp 100 10.0.0.1 5000 typ srflx");
    EXPECT_EQ(srflx->set_ip(*IpAddress::parse("10.0.0.2")).error().kind(), IceErrorKind::ErrDetermineNetworkType);
    EXPECT_EQ(srflx->addr().to_string(), "10.0.0.1:5000");

    // The stamps keep the time they are given (the agent's clock), to the nanosecond.
    EXPECT_EQ(named->last_received(), std::chrono::steady_clock::time_point{});
    const auto at = std::chrono::steady_clock::time_point(std::chrono::hours(1000) + std::chrono::nanoseconds(7));
    named->seen(false, at);
    EXPECT_EQ(named->last_received(), at);
    EXPECT_EQ(named->last_sent(), std::chrono::steady_clock::time_point{});
}

TEST(CandidatePair, Priority) {
    constexpr auto MAX32 = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(pair_priority(MAX32, MAX32), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(pair_priority(7, 3), (std::uint64_t{1} << 32) * 3 - 3 + 14 + 1);
    EXPECT_EQ(pair_priority(7, 3), pair_priority(3, 7) + 1);

    auto local = parse("1 1 udp 0 10.0.0.1 5000 typ host");
    auto remote = parse("1 1 udp 0 10.0.0.2 5000 typ srflx raddr 1.1.1.1 rport 1");
    const CandidatePair controlling(local, remote, true);
    const CandidatePair controlled(local, remote, false);
    EXPECT_EQ(controlling.priority(), pair_priority(HOST_PRIORITY, SRFLX_PRIORITY));
    EXPECT_EQ(controlling.priority(), controlled.priority() + 1);
    EXPECT_EQ(controlling.state(), PairState::Waiting);
    EXPECT_EQ(controlling.display(), "prio " + std::to_string(controlling.priority()) +
                                         " (local, prio 2130706431) udp4 host 10.0.0.1:5000 <-> udp4 srflx "
                                         "10.0.0.2:5000 related 1.1.1.1:1 (remote, prio 1694498815)");
}

TEST(RandomStrings, LengthsAndAlphabets) {
    const auto id = ice_generate_candidate_id();
    EXPECT_EQ(id.size(), 42u);
    EXPECT_TRUE(id.starts_with("candidate:"));
    EXPECT_EQ(id.substr(10).find_first_not_of(RUNES_CANDIDATE_ID_FOUNDATION), std::string::npos);
    const auto ufrag = ice_generate_ufrag();
    const auto pwd = ice_generate_pwd();
    EXPECT_EQ(ufrag.size(), 16u);
    EXPECT_EQ(pwd.size(), 32u);
    EXPECT_EQ((ufrag + pwd).find_first_not_of(RUNES_ALPHA), std::string::npos);
    EXPECT_NE(ice_generate_pwd(), pwd);
}

TEST(InboundChecks, UsernameAndIntegrity) {
    const auto id = stun::new_transaction_id();
    auto request = stun::MessageBuilder({stun::method::BINDING, stun::StunClass::Request}, id)
                       .add_text(stun::attr::USERNAME, "local:remote")
                       .add_message_integrity(quill::base::bytes_of("pwd"))
                       .build();
    ASSERT_TRUE(request);
    EXPECT_TRUE(check_inbound_username(*request, "local:remote"));
    EXPECT_EQ(check_inbound_username(*request, "remote:local").error().text(),
              "ErrMismatchUsername expected(remote:local) actual(local:remote)");
    EXPECT_TRUE(check_inbound_integrity(*request, quill::base::bytes_of("pwd")));
    EXPECT_EQ(check_inbound_integrity(*request, quill::base::bytes_of("other")).error().kind(), IceErrorKind::Stun);

    auto bare = stun::MessageBuilder({stun::method::BINDING, stun::StunClass::Indication}, id).build();
    EXPECT_EQ(check_inbound_username(*bare, "a:b").error().kind(), IceErrorKind::Stun);
}

}  // namespace
}  // namespace kestrune
