// The controlled side: answer checks, send triggered checks, and select the pair the peer nominates once this
// side's own check on it has succeeded, and again each time the peer nominates another; when the selected pair
// goes silent, check the pairs not checked yet.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/log.hpp"

namespace kestrune {

namespace asio = boost::asio;

asio::awaitable<void> ControlledSelector::start(AgentInternal&) { co_return; }

asio::awaitable<void> ControlledSelector::contact_candidates(AgentInternal& agent) {
    // A lite agent sends no checks of its own.
    if (agent.lite.load()) {
        co_await ice_validate_selected_pair(agent);
        co_return;
    }
    if (agent.agent_conn->get_selected_pair()) {
        const bool validated = co_await ice_validate_selected_pair(agent);
        if (validated) {
            log::trace(log::TARGET_AGENT_SELECTOR, "[{}]: checking keepalive", ice_role_name(agent));
            co_await ice_check_keepalive(agent);
        }
        // A selected pair gone silent: the pairs not checked yet (the relay pairs that a drop lets in) are
        // checked now, which is also what opens the relay's permissions, so the peer's checks can come through.
        if (agent.state() == ConnectionState::Disconnected) co_await ice_ping_all_candidates(agent);
        co_return;
    }
    co_await ice_ping_all_candidates(agent);
}

asio::awaitable<void> ControlledSelector::ping_candidate(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                                         const std::shared_ptr<Candidate>& remote) {
    co_await send_check_request(agent, local, remote, false);
}

asio::awaitable<void> ControlledSelector::handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                                  const std::shared_ptr<Candidate>& local,
                                                                  const std::shared_ptr<Candidate>& remote,
                                                                  SocketAddress source) {
    // GCC 12: awaited into a local, not in the condition
    auto succeeded = co_await take_succeeded_check(agent, message, *local, *remote, source);
    if (!succeeded) co_return;
    // The controlled side never selects on a response.
    log::trace(log::TARGET_AGENT_SELECTOR, "Found valid candidate pair: {}", succeeded->pair->display());
}

asio::awaitable<void> ControlledSelector::handle_binding_request(AgentInternal& agent, const stun::Message& message,
                                                                 const std::shared_ptr<Candidate>& local,
                                                                 const std::shared_ptr<Candidate>& remote) {
    auto pair = co_await ice_find_pair(agent, *local, *remote);
    if (!pair) {
        co_await ice_add_pair(agent, local, remote);
        pair = co_await ice_find_pair(agent, *local, *remote);
    }
    if (!pair) co_return;

    if (!message.contains(stun::attr::USE_CANDIDATE)) {
        co_await ice_send_binding_success(agent, message, local, remote);
        co_await ping_candidate(agent, local, remote);  // a triggered check the other way
        co_return;
    }
    if (pair->state() == PairState::Succeeded) {
        // The peer's latest nomination of a pair that works is followed: the controlling side moves to another
        // pair when the one in use goes silent (a relay after a drop), and a pair it has left leads nowhere.
        if (agent.agent_conn->get_selected_pair() != pair) co_await ice_set_selected_pair(agent, pair);
        co_await ice_send_binding_success(agent, message, local, remote);
        co_return;
    }
    // Not checked from this side yet: no answer, so the peer nominates again on its next tick, by which time this
    // triggered check has normally made the pair succeed.
    co_await ping_candidate(agent, local, remote);
}

}  // namespace kestrune
