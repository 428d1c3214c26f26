// The controlling side: nominate the best valid pair once its candidates have waited their acceptance time, and
// select it when the nomination succeeds.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/log.hpp"

namespace kestrune {

namespace asio = boost::asio;

asio::awaitable<void> ControllingSelector::start(AgentInternal& agent) {
    {
        auto guard = co_await agent.nominated_pair.mutex.lock();
        agent.nominated_pair.value.reset();
    }
    std::lock_guard lock(agent.start_time_mutex);
    agent.start_time = agent.clock->now();
}

asio::awaitable<void> ControllingSelector::contact_candidates(AgentInternal& agent) {
    // A lite agent on the controlling side runs as a full one.
    if (agent.lite.load()) log::trace(log::TARGET_AGENT_SELECTOR, "now falling back to full agent");

    bool nominated = false;
    {
        auto guard = co_await agent.nominated_pair.mutex.lock();
        nominated = agent.nominated_pair.value != nullptr;
    }

    if (agent.agent_conn->get_selected_pair()) {
        const bool validated = co_await ice_validate_selected_pair(agent);
        if (validated) {
            log::trace(log::TARGET_AGENT_SELECTOR, "[{}]: checking keepalive", ice_role_name(agent));
            co_await ice_check_keepalive(agent);
        }
        co_return;
    }
    if (nominated) {
        // Sent again, with a new transaction id, on every tick until a pair is selected.
        co_await ice_nominate_pair(agent);
        co_return;
    }

    // GCC 12: awaited into a local, not in the condition
    auto best = co_await agent.agent_conn->get_best_valid_candidate_pair();
    if (best && is_nominatable(agent, *best->local) && is_nominatable(agent, *best->remote)) {
        auto again = co_await agent.agent_conn->get_best_valid_candidate_pair();
        if (again) {
            log::trace(log::TARGET_AGENT_SELECTOR, "Nominatable pair found, nominating ({}, {})",
                       again->local->display(), again->remote->display());
            auto guard = co_await agent.nominated_pair.mutex.lock();
            agent.nominated_pair.value = again;
        }
        co_await ice_nominate_pair(agent);
        co_return;
    }
    co_await ice_ping_all_candidates(agent);
}

asio::awaitable<void> ControllingSelector::ping_candidate(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                          const std::shared_ptr<Candidate>& remote) {
    co_await send_check_request(agent, local, remote, true);
}

asio::awaitable<void> ControllingSelector::handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                                   const std::shared_ptr<Candidate>& local,
                                                                   const std::shared_ptr<Candidate>& remote,
                                                                   SocketAddress source) {
    auto succeeded = co_await take_succeeded_check(agent, message, *local, *remote, source);
    if (!succeeded) co_return;
    const auto& pair = succeeded->pair;
    log::trace(log::TARGET_AGENT_SELECTOR, "Found valid candidate pair: {}, p.state: {}, isUseCandidate: {}, {}",
               pair->display(), static_cast<int>(pair->state()), succeeded->request.use_candidate,
               succeeded->none_selected);
    if (succeeded->request.use_candidate && succeeded->none_selected) co_await ice_set_selected_pair(agent, pair);
}

asio::awaitable<void> ControllingSelector::handle_binding_request(AgentInternal& agent, const stun::Message& message,
                                                                  const std::shared_ptr<Candidate>& local,
                                                                  const std::shared_ptr<Candidate>& remote) {
    co_await ice_send_binding_success(agent, message, local, remote);
    log::trace(log::TARGET_AGENT_SELECTOR, "controllingSelector: sendBindingSuccess");

    // GCC 12: awaited into a local, not in the condition
    auto pair = co_await ice_find_pair(agent, *local, *remote);
    if (!pair) {
        log::trace(log::TARGET_AGENT_SELECTOR, "controllingSelector: addPair");
        co_await ice_add_pair(agent, local, remote);
        co_return;
    }

    bool nominated_empty = false;
    {
        auto guard = co_await agent.nominated_pair.mutex.lock();
        nominated_empty = agent.nominated_pair.value == nullptr;
    }
    log::trace(log::TARGET_AGENT_SELECTOR, "controllingSelector: after findPair {}, p.state: {}, {}", pair->display(),
               static_cast<int>(pair->state()), nominated_empty);
    if (pair->state() != PairState::Succeeded || !nominated_empty || agent.agent_conn->get_selected_pair()) co_return;

    auto best = co_await agent.agent_conn->get_best_available_candidate_pair();
    if (!best) {
        log::trace(log::TARGET_AGENT_SELECTOR, "No best pair available");
        co_return;
    }
    log::trace(log::TARGET_AGENT_SELECTOR, "controllingSelector: getBestAvailableCandidatePair {}", best->display());
    const bool same = best->local->equal(*pair->local) && best->remote->equal(*pair->remote);
    if (same && is_nominatable(agent, *pair->local) && is_nominatable(agent, *pair->remote)) {
        log::trace(log::TARGET_AGENT_SELECTOR,
                   "The candidate ({}, {}) is the best candidate available, marking it as nominated",
                   pair->local->display(), pair->remote->display());
        {
            auto guard = co_await agent.nominated_pair.mutex.lock();
            agent.nominated_pair.value = pair;
        }
        co_await ice_nominate_pair(agent);
    }
}

}  // namespace kestrune
