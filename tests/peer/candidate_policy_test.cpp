#include "peer/candidate_policy.hpp"

#include <gtest/gtest.h>

namespace quill::peer {
namespace {

TEST(CandidatePolicy, TypeIsTheTokenAfterTheFirstTyp) {
    EXPECT_EQ(candidate_type("candidate:1 1 udp 1 1.2.3.4 5 typ relay raddr 0.0.0.0"), "relay");
    EXPECT_EQ(candidate_type("a=a=candidate:1 1 udp 1 1.2.3.4 5 typ\u3000srflx"), "srflx");
    EXPECT_EQ(candidate_type("candidate:1 1 udp 1 1.2.3.4 5 typ"), "");
    EXPECT_EQ(candidate_type("candidate:1 1 udp 1 1.2.3.4 5"), "");
    EXPECT_EQ(candidate_type(""), "");
}

struct AllowedCase {
    state::MappingMode mode;
    const char* line;
    bool relay_allowed;
    bool allowed;
};

TEST(CandidatePolicy, WhatThisSideMaySend) {
    constexpr auto TEST = state::MappingMode::test_only;
    constexpr auto ROUTER = state::MappingMode::router_forwards;
    constexpr auto UNMAPPED = state::MappingMode::unmapped;
    const AllowedCase cases[] = {
        {UNMAPPED, "candidate:1 1 udp 1 192.168.1.5 5000 typ host", false, true},
        {TEST, "candidate:1 1 udp 1 192.168.1.5 5000 typ host", false, true},
        {UNMAPPED, "candidate:1 1 udp 1 127.0.0.1 5000 typ host", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 ::1 5000 typ host", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 0.0.0.0 5000 typ host", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 fe80::1 5000 typ host", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 abcd.local 5000 typ host", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 FE80::1 5000 typ host", false, true},  // the tests are case-sensitive
        {ROUTER, "candidate:1 1 udp 1 8.8.8.8 5000 typ srflx", false, true},
        {UNMAPPED, "candidate:1 1 udp 1 8.8.8.8 5000 typ srflx", false, true},
        {TEST, "candidate:1 1 udp 1 8.8.8.8 5000 typ srflx", false, false},
        {UNMAPPED, "candidate:1 1 udp 1 8.8.8.8 5000 typ prflx", true, false},
        {UNMAPPED, "candidate:1 1 udp 1 8.8.8.8 5000 typ relay", true, true},
        {ROUTER, "candidate:1 1 udp 1 8.8.8.8 5000 typ relay", true, true},
        {UNMAPPED, "candidate:1 1 udp 1 8.8.8.8 5000 typ relay", false, false},
        {TEST, "candidate:1 1 udp 1 8.8.8.8 5000 typ relay", true, false},
        {UNMAPPED, "typ host", false, true},  // fewer than five tokens: the type alone decides
        {UNMAPPED, "x 127.0.0.1 typ host", false, true},
        {UNMAPPED, "candidate:1 1 udp 1 8.8.8.8 5000", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(candidate_allowed(c.mode, c.line, c.relay_allowed), c.allowed);
    }
}

TEST(CandidatePolicy, StripRemovesOnlyRelayCandidateLines) {
    const std::string sdp =
        "v=0\r\n"
        "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n"
        "   a=candidate:2 1 udp 1 9.9.9.9 6000 typ relay raddr 1.1.1.1 rport 1\r\n"
        "a=note relay typ relay\r\n"
        "a=candidate:3 1 udp 1 8.8.8.8 7000 typ srflx\n"
        "a=candidate:4 1 udp 1 9.9.9.9 6001 typ relay";
    EXPECT_EQ(strip_relay_candidates(sdp),
              "v=0\r\n"
              "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n"
              "a=note relay typ relay\r\n"
              "a=candidate:3 1 udp 1 8.8.8.8 7000 typ srflx\n");
    EXPECT_EQ(strip_relay_candidates(""), "");
    EXPECT_EQ(strip_relay_candidates("v=0"), "v=0");
}

TEST(CandidatePolicy, LocalCandidatesAreLoopbackOrInTheSet) {
    const LocalAddressSet set{boost::asio::ip::make_address("192.168.1.5")};
    EXPECT_TRUE(is_local_candidate("candidate:1 1 udp 1 127.0.0.9 5 typ host", nullptr));
    EXPECT_TRUE(is_local_candidate("candidate:1 1 udp 1 ::1 5 typ host", nullptr));
    EXPECT_FALSE(is_local_candidate("candidate:1 1 udp 1 192.168.1.5 5 typ host", nullptr));
    EXPECT_TRUE(is_local_candidate("candidate:1 1 udp 1 192.168.1.5 5 typ host", &set));
    EXPECT_FALSE(is_local_candidate("candidate:1 1 udp 1 8.8.8.8 5 typ host", &set));
    EXPECT_FALSE(is_local_candidate("candidate:1 1 udp 1 x.local 5 typ host", &set));
    EXPECT_FALSE(is_local_candidate("candidate:1 1 udp 1 not-an-address 5 typ host", &set));
    EXPECT_FALSE(is_local_candidate("5 typ host", &set));
    EXPECT_FALSE(is_local_candidate("", &set));
}

}  // namespace
}  // namespace quill::peer
