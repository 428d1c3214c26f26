// The shared state's construction, the connection state and the selected pair with its liveness.

#include "ice/agent/agent_internal.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/util/log.hpp"

#include "base/text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <cstring>

namespace kestrune {

namespace asio = boost::asio;
using quill::base::async::make_channel;

namespace {

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    quill::base::random_bytes(bytes);
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data(), bytes.size());
    return v;
}

}  // namespace

AgentInternal::AgentInternal(asio::any_io_executor exec, bool controlling, bool lite_agent,
                             quill::base::async::Sender<bool> contact_sender,
                             std::shared_ptr<quill::base::async::SessionClock> agent_clock)
    : executor(std::move(exec)),
      clock(std::move(agent_clock)),
      is_controlling(controlling),
      lite(lite_agent),
      tie_breaker(random_u64()),
      start_time(clock->now()),
      agent_conn(std::make_shared<AgentConn>(clock)),
      candidate_events(std::make_shared<CandidateEventSlot>()),
      contact_requests(std::move(contact_sender)) {}

AgentInternal::~AgentInternal() = default;

NewAgentInternal ice_agent_internal_new(asio::any_io_executor executor, bool is_controlling, bool lite,
                                        std::shared_ptr<quill::base::async::SessionClock> clock) {
    auto [state_tx, state_rx] = make_channel<ConnectionState>(1);
    auto [candidate_tx, candidate_rx] = make_channel<std::shared_ptr<Candidate>>(1);
    auto [pair_tx, pair_rx] = make_channel<bool>(1);
    auto [connected_tx, connected_rx] = make_channel<bool>(1);
    auto [stop_tx, stop_rx] = make_channel<bool>(1);
    auto [contact_tx, contact_rx] = make_channel<bool>(1);

    auto agent = std::make_shared<AgentInternal>(std::move(executor), is_controlling, lite, std::move(contact_tx),
                                                 std::move(clock));
    // Nobody else holds the agent yet, so the slots are filled without their locks.
    agent->state_events.value.emplace(std::move(state_tx));
    agent->candidate_events->value.emplace(std::move(candidate_tx));
    agent->pair_events.value.emplace(std::move(pair_tx));
    agent->connected_signal.value.emplace(std::move(connected_tx));
    agent->connected_receiver.value.emplace(std::move(connected_rx));
    agent->stop_signal.value.emplace(std::move(stop_tx));
    agent->check_loop_inputs.value.emplace(CheckLoopInputs{std::move(stop_rx), std::move(contact_rx)});
    agent->start_signal.value.emplace();
    agent->agent_conn->agent = agent;

    return NewAgentInternal{
        std::move(agent),
        AgentEventReceivers{std::move(state_rx), std::move(candidate_rx), std::move(pair_rx)},
    };
}

std::string_view ice_role_name(const AgentInternal& agent) {
    return agent.is_controlling.load() ? "controlling" : "controlled";
}

namespace {

// One of the agent's tasks, counted out when it ends however it ends.
asio::awaitable<void> counted_agent_task(std::shared_ptr<quill::base::async::WaitGroup> tasks,
                                         asio::awaitable<void> task) {
    struct CountOut {
        quill::base::async::WaitGroup& tasks;
        ~CountOut() { tasks.done(); }
    } count_out{*tasks};
    co_await std::move(task);
}

}  // namespace

void ice_spawn(AgentInternal& agent, asio::awaitable<void> task) {
    ice_spawn_on(agent, agent.executor, std::move(task));
}

void ice_spawn_on(AgentInternal& agent, const asio::any_io_executor& on, asio::awaitable<void> task) {
    agent.tasks->add();
    asio::co_spawn(on, counted_agent_task(agent.tasks, std::move(task)), asio::detached);
}

asio::awaitable<void> ice_update_connection_state(AgentInternal& agent, ConnectionState new_state) {
    // The comparison, the store and the send happen under the event slot's lock, so that two callers can neither
    // both report one change nor report their changes in another order than they stored them.
    auto events = co_await agent.state_events.mutex.lock();
    if (agent.state() == new_state) co_return;
    if (new_state == ConnectionState::Failed) co_await ice_close_candidates(agent);
    log::info(log::TARGET_AGENT_INTERNAL, "[{}]: Setting new connection state: {}", ice_role_name(agent),
              connection_state_name(new_state));
    agent.connection_state.exchange(static_cast<std::uint8_t>(new_state));
    if (auto& sender = agent.state_events.value) {
        auto sent = co_await sender->send(new_state);
        (void)sent;  // a notifier that has ended takes no more events
    }
}

namespace {

asio::awaitable<void> close_all(AgentInternal& agent, CandidateMap& map) {
    for (auto& [type, list] : map) {
        for (auto& candidate : list) {
            auto closed = co_await candidate->close();
            if (!closed)
                log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: Failed to close candidate {}: {}", ice_role_name(agent),
                          candidate->display(), closed.error().text());
        }
    }
    map.clear();
}

}  // namespace

asio::awaitable<void> ice_close_candidates(AgentInternal& agent) {
    {
        auto guard = co_await agent.local_candidates.mutex.lock();
        co_await close_all(agent, agent.local_candidates.value.map);
    }
    auto guard = co_await agent.remote_candidates.mutex.lock();
    RemoteCandidates& remotes = agent.remote_candidates.value;
    co_await close_all(agent, remotes.map);
    remotes.by_address.clear();
    remotes.count = 0;
}

asio::awaitable<void> ice_set_selected_pair(AgentInternal& agent, std::shared_ptr<CandidatePair> pair) {
    log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: Set selected candidate pair: {}", ice_role_name(agent),
               pair ? pair->display() : std::string("None"));
    if (!pair) {
        agent.agent_conn->selected_pair.store(nullptr);
        co_return;
    }
    agent.agent_conn->selected_pair.store(pair);
    co_await ice_update_connection_state(agent, ConnectionState::Connected);
    {
        auto guard = co_await agent.pair_events.mutex.lock();
        if (auto& sender = agent.pair_events.value) {
            auto sent = co_await sender->send(true);
            (void)sent;  // a listener that has ended takes no more events
        }
    }
    // Dropping the sender ends the wait of the connect operation; from the second selection on it is gone.
    auto guard = co_await agent.connected_signal.mutex.lock();
    agent.connected_signal.value.reset();
}

asio::awaitable<bool> ice_validate_selected_pair(AgentInternal& agent) {
    auto pair = agent.agent_conn->get_selected_pair();
    if (!pair) co_return false;
    const Duration silence = elapsed_since(pair->remote->last_received(), agent.clock->now());
    co_await ice_update_connection_state(agent, liveness_verdict(silence, agent.timings));
    co_return true;
}

asio::awaitable<void> ice_check_keepalive(AgentInternal& agent) {
    auto pair = agent.agent_conn->get_selected_pair();
    if (!pair) co_return;
    const Instant now = agent.clock->now();
    const Duration since_sent = elapsed_since(pair->local->last_sent(), now);
    const Duration since_received = elapsed_since(pair->remote->last_received(), now);
    if (keepalive_due(since_sent, since_received, agent.timings))
        co_await agent.selector().ping_candidate(agent, pair->local, pair->remote);
}

}  // namespace kestrune
