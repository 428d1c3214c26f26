// The time-driven rules of the check loop, checked as plain functions of durations.

#include "ice/agent/agent_timing.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

using namespace std::chrono_literals;

AgentTimings defaults() {
    AgentTimings t;
    t.check_interval = 200ms;
    t.keepalive_interval = 2s;
    t.disconnected_timeout = 5s;
    t.failed_timeout = 25s;
    return t;
}

TEST(AgentTiming, CheckPeriodIsTheShortestNonZeroOffer) {
    struct Case {
        const char* name;
        ConnectionState last;
        Duration check, keepalive, disconnected, failed, period;
    };
    const Case cases[] = {
        {"defaults while checking", ConnectionState::Checking, 200ms, 2s, 5s, 25s, 200ms},
        {"defaults while connected", ConnectionState::Connected, 200ms, 2s, 5s, 25s, 200ms},
        {"long check interval never lengthens", ConnectionState::Checking, 1s, 2s, 5s, 25s, 200ms},
        {"short check interval while New", ConnectionState::New, 50ms, 2s, 5s, 25s, 50ms},
        {"check interval ignored once connected", ConnectionState::Connected, 50ms, 2s, 5s, 25s, 200ms},
        {"short keepalive while disconnected", ConnectionState::Disconnected, 50ms, 30ms, 5s, 25s, 30ms},
        {"keepalive ignored while checking", ConnectionState::Checking, 200ms, 30ms, 5s, 25s, 200ms},
        {"short timeout in any state", ConnectionState::Unspecified, 200ms, 2s, 70ms, 25s, 70ms},
        {"zeros offer nothing", ConnectionState::Checking, 0ms, 0ms, 0ms, 0ms, 200ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AgentTimings t;
        t.check_interval = c.check;
        t.keepalive_interval = c.keepalive;
        t.disconnected_timeout = c.disconnected;
        t.failed_timeout = c.failed;
        EXPECT_EQ(check_period(c.last, t), c.period);
    }
}

TEST(AgentTiming, LivenessAndCheckingLimit) {
    const auto t = defaults();
    EXPECT_EQ(liveness_verdict(5s, t), ConnectionState::Connected);  // strictly greater counts
    EXPECT_EQ(liveness_verdict(5s + 1ns, t), ConnectionState::Disconnected);
    EXPECT_EQ(liveness_verdict(30s, t), ConnectionState::Disconnected);
    EXPECT_EQ(liveness_verdict(30s + 1ns, t), ConnectionState::Failed);
    EXPECT_FALSE(checking_expired(30s, t));
    EXPECT_TRUE(checking_expired(30s + 1ns, t));

    auto no_failed = t;
    no_failed.failed_timeout = 0s;
    EXPECT_EQ(liveness_verdict(1h, no_failed), ConnectionState::Disconnected);
    EXPECT_TRUE(checking_expired(5s + 1ns, no_failed));

    AgentTimings zeros;
    EXPECT_EQ(liveness_verdict(1h, zeros), ConnectionState::Connected);
    EXPECT_FALSE(checking_expired(0s, zeros));
    EXPECT_TRUE(checking_expired(1ns, zeros));

    // Absurd timeouts saturate instead of wrapping into a tiny limit.
    auto huge = t;
    huge.disconnected_timeout = Duration::max();
    huge.failed_timeout = 1s;
    EXPECT_FALSE(checking_expired(1h, huge));
}

TEST(AgentTiming, KeepaliveAndElapsed) {
    const auto t = defaults();
    EXPECT_FALSE(keepalive_due(2s, 2s, t));
    EXPECT_TRUE(keepalive_due(2s + 1ns, 0s, t));
    EXPECT_TRUE(keepalive_due(0s, 3s, t));
    auto off = t;
    off.keepalive_interval = 0s;
    EXPECT_FALSE(keepalive_due(1h, 1h, off));

    const Instant now = std::chrono::steady_clock::now();
    EXPECT_EQ(elapsed_since(now, now - 1s), Duration::zero());  // a clock that reads earlier counts as zero
    EXPECT_EQ(elapsed_since(now - 1s, now), Duration(1s));
}

}  // namespace
}  // namespace kestrune
