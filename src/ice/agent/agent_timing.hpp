#pragma once
// The agent's timings and the time-driven rules of the check loop, as plain functions of durations so that they
// are checked without waiting.

#include "ice/agent/connection_state.hpp"

#include <chrono>
#include <cstdint>

namespace kestrune {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The loop never waits longer than this between ticks.
inline constexpr Duration MAX_CHECK_PERIOD = std::chrono::milliseconds(200);

// The timings an agent runs with, after the configuration's defaults are applied.
struct AgentTimings {
    Duration host_acceptance_wait{};
    Duration srflx_acceptance_wait{};
    Duration prflx_acceptance_wait{};
    Duration relay_acceptance_wait{};
    Duration disconnected_timeout{};
    Duration failed_timeout{};
    Duration keepalive_interval{};
    Duration check_interval{};
    std::uint16_t max_binding_requests = 0;
};

// now - earlier, or zero when the clock reads earlier.
Duration elapsed_since(Instant earlier, Instant now);

// a + b, saturating instead of wrapping: a configuration of absurd timeouts must not turn into a tiny limit.
Duration saturating_sum(Duration a, Duration b);

// The period of the next pass: the shortest of MAX_CHECK_PERIOD, the interval the last observed state offers (the
// check interval while New or Checking, the keepalive interval while Connected or Disconnected) and the two
// timeouts, each counted only when it is not zero.
Duration check_period(ConnectionState last_observed, const AgentTimings& t);

// Whether a connection that has stayed Checking for `elapsed` has run past its limit (strictly greater than the
// disconnected plus the failed timeout).
bool checking_expired(Duration elapsed, const AgentTimings& t);

// What the selected pair's silence makes of the state: Failed past both timeouts together (unless the failed
// timeout is zero), Disconnected past the disconnected timeout (unless zero), Connected otherwise.
ConnectionState liveness_verdict(Duration silence, const AgentTimings& t);

// Whether the selected pair needs a keepalive check: the interval is not zero and either direction has been idle
// longer than it.
bool keepalive_due(Duration since_sent, Duration since_received, const AgentTimings& t);

}  // namespace kestrune
