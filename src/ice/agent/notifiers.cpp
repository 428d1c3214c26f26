#include "ice/agent/notifiers.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/util/log.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace kestrune {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using quill::base::async::Receiver;

namespace {

// Calls the handler under its own lock and waits for it. A handler that throws loses that one event; the
// notifier goes on with the next.
template <class H, class... Args>
asio::awaitable<void> call_handler(const std::shared_ptr<HandlerRecord<H>>& record, Args... args) {
    if (!record) co_return;
    auto guard = co_await record->mutex.lock();
    try {
        // GCC 12: named before the co_await, not built inside it
        auto call = record->handler(std::move(args)...);
        co_await std::move(call);
    } catch (const std::exception& e) {
        log::error(log::TARGET_AGENT_INTERNAL, "an event handler failed: {}", e.what());
    } catch (...) {
        log::error(log::TARGET_AGENT_INTERNAL, "an event handler failed");
    }
}

asio::awaitable<void> deliver_state(AgentInternal& agent, ConnectionState state) {
    auto record = agent.on_connection_state_handler.load();
    co_await call_handler(record, state);
}

asio::awaitable<void> deliver_candidate(AgentInternal& agent, std::shared_ptr<Candidate> candidate) {
    auto record = agent.on_candidate_handler.load();
    co_await call_handler(record, std::move(candidate));
}

asio::awaitable<void> ice_selected_pair_notifier(std::shared_ptr<AgentInternal> agent, Receiver<bool> pair_events) {
    for (;;) {
        // GCC 12: awaited into a local, not in the condition
        auto signal = co_await pair_events.receive();
        if (!signal) co_return;
        // The signal carries nothing: the handler sees the pair selected at the time of delivery.
        auto record = agent->on_selected_pair_handler.load();
        auto pair = agent->agent_conn->get_selected_pair();
        if (!record || !pair) continue;
        co_await call_handler(record, pair->local, pair->remote);
    }
}

asio::awaitable<void> ice_state_and_candidate_notifier(std::shared_ptr<AgentInternal> agent,
                                                       Receiver<ConnectionState> state_events,
                                                       Receiver<std::shared_ptr<Candidate>> candidate_events) {
    bool states_open = true;
    bool candidates_open = true;
    // Ready items are taken with try_receive; the race only waits (wait_ready takes nothing), since a race of two
    // receives whose channels both hold an item takes both and drops the loser's (an end of candidates was lost
    // that way when the checks began as gathering ended). States go first.
    while (states_open && candidates_open) {
        auto state = state_events.try_receive();
        if (state) {
            co_await deliver_state(*agent, *state);
            continue;
        }
        if (state.error() == quill::base::async::channel_closed_error()) {
            states_open = false;
            continue;
        }
        auto candidate = candidate_events.try_receive();
        if (candidate) {
            co_await deliver_candidate(*agent, std::move(*candidate));
            continue;
        }
        if (candidate.error() == quill::base::async::channel_closed_error()) {
            candidates_open = false;
            continue;
        }
        auto state_ready = state_events.wait_ready();
        auto candidate_ready = candidate_events.wait_ready();
        co_await (std::move(state_ready) || std::move(candidate_ready));
    }
    while (states_open) {
        auto state = co_await state_events.receive();
        if (!state) break;
        co_await deliver_state(*agent, *state);
    }
    while (candidates_open) {
        auto candidate = co_await candidate_events.receive();
        if (!candidate) break;
        co_await deliver_candidate(*agent, std::move(*candidate));
    }
}

}  // namespace

void ice_start_notifiers(const std::shared_ptr<AgentInternal>& agent, AgentEventReceivers receivers) {
    ice_spawn(*agent, ice_selected_pair_notifier(agent, std::move(receivers.pair_events)));
    // This one races two channels, which must happen on a strand on the many-threaded runtime.
    ice_spawn_on(*agent, asio::make_strand(agent->executor),
                 ice_state_and_candidate_notifier(agent, std::move(receivers.state_events),
                                                  std::move(receivers.candidate_events)));
}

}  // namespace kestrune
