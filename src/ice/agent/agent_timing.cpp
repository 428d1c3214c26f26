#include "ice/agent/agent_timing.hpp"

#include <algorithm>
#include <limits>

namespace kestrune {

Duration elapsed_since(Instant earlier, Instant now) {
    if (now <= earlier) return Duration::zero();
    return std::chrono::duration_cast<Duration>(now - earlier);
}

Duration saturating_sum(Duration a, Duration b) {
    const auto max = Duration::max().count();
    if (b.count() > 0 && a.count() > max - b.count()) return Duration::max();
    return a + b;
}

Duration check_period(ConnectionState last_observed, const AgentTimings& t) {
    Duration period = MAX_CHECK_PERIOD;
    const auto offer = [&period](Duration d) {
        if (d != Duration::zero() && d < period) period = d;
    };
    switch (last_observed) {
        case ConnectionState::New:
        case ConnectionState::Checking: offer(t.check_interval); break;
        case ConnectionState::Connected:
        case ConnectionState::Disconnected: offer(t.keepalive_interval); break;
        default: break;
    }
    offer(t.disconnected_timeout);
    offer(t.failed_timeout);
    return period;
}

bool checking_expired(Duration elapsed, const AgentTimings& t) {
    return elapsed > saturating_sum(t.disconnected_timeout, t.failed_timeout);
}

ConnectionState liveness_verdict(Duration silence, const AgentTimings& t) {
    if (t.failed_timeout != Duration::zero() && silence > saturating_sum(t.failed_timeout, t.disconnected_timeout))
        return ConnectionState::Failed;
    if (t.disconnected_timeout != Duration::zero() && silence > t.disconnected_timeout)
        return ConnectionState::Disconnected;
    return ConnectionState::Connected;
}

bool keepalive_due(Duration since_sent, Duration since_received, const AgentTimings& t) {
    if (t.keepalive_interval == Duration::zero()) return false;
    return since_sent > t.keepalive_interval || since_received > t.keepalive_interval;
}

}  // namespace kestrune
