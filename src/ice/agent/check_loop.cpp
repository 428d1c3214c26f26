#include "ice/agent/check_loop.hpp"

#include "ice/agent/pair_selector.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> ice_contact(AgentInternal& agent, ConnectionState& last_observed, Instant& checking_start) {
    const ConnectionState state = agent.state();
    if (state == ConnectionState::Failed) {
        // A failed agent sends no checks and no keepalives until it is restarted.
        last_observed = ConnectionState::Failed;
        co_return;
    }
    if (state == ConnectionState::Checking) {
        const Instant now = agent.clock->now();
        if (last_observed != ConnectionState::Checking) checking_start = now;
        if (checking_expired(elapsed_since(checking_start, now), agent.timings)) {
            co_await ice_update_connection_state(agent, ConnectionState::Failed);
            last_observed = agent.state();
            co_return;
        }
    }
    co_await agent.selector().contact_candidates(agent);
    last_observed = agent.state();
}

asio::awaitable<void> ice_connectivity_loop(std::shared_ptr<AgentInternal> agent, CheckLoopInputs inputs) {
    auto& clock = *agent->clock;
    ConnectionState last_observed = ConnectionState::Unspecified;
    Instant checking_start = clock.now();
    for (;;) {
        auto tick = clock.sleep_until(clock.now() + check_period(last_observed, agent->timings));
        auto contact = inputs.contact_requests.receive();
        auto stop = inputs.stop_signal.receive();
        // A contact request both brings the tick forward and restarts the period.
        // GCC 12: awaited into a local, not in the condition
        auto woken = co_await (std::move(tick) || std::move(contact) || std::move(stop));
        if (woken.index() == 2) co_return;
        co_await ice_contact(*agent, last_observed, checking_start);
    }
}

void ice_start_connectivity_loop(const std::shared_ptr<AgentInternal>& agent, CheckLoopInputs inputs) {
    // The loop races its timer against two channels, which must happen on a strand on the many-threaded runtime.
    ice_spawn_on(*agent, asio::make_strand(agent->executor), ice_connectivity_loop(agent, std::move(inputs)));
}

}  // namespace kestrune
