// The controlled side: answer checks, send triggered checks, and select and answer the pair the peer nominates once
// this side's own check on it has succeeded (at once, or on that check's success when the nomination came first),
// and again each time the peer nominates another; when the selected pair goes silent, check the pairs not checked
// yet.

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

namespace {

// The peer's nomination of a pair this side has checked: the pair becomes the selected one (the peer's latest
// nomination is followed: the controlling side moves to another pair when the one in use goes silent, a relay after
// a drop, and a pair it has left leads nowhere), and the nomination is answered.
asio::awaitable<void> accept_nomination(AgentInternal& agent, const stun::Message& request,
                                        const std::shared_ptr<Candidate>& local,
                                        const std::shared_ptr<Candidate>& remote,
                                        const std::shared_ptr<CandidatePair>& pair) {
    if (agent.agent_conn->get_selected_pair() != pair) co_await ice_set_selected_pair(agent, pair);
    co_await ice_send_binding_success(agent, request, local, remote);
}

}  // namespace

asio::awaitable<void> ControlledSelector::handle_success_response(AgentInternal& agent, const stun::Message& message,
                                                                  const std::shared_ptr<Candidate>& local,
                                                                  const std::shared_ptr<Candidate>& remote,
                                                                  SocketAddress source) {
    // GCC 12: awaited into a local, not in the condition
    auto succeeded = co_await take_succeeded_check(agent, message, *local, *remote, source);
    if (!succeeded) co_return;
    log::trace(log::TARGET_AGENT_SELECTOR, "Found valid candidate pair: {}", succeeded->pair->display());
    // A nomination that came while this check was out is answered now that the pair works both ways, instead of
    // on the peer's next nomination a whole check interval later, which the peer's own sending would wait for.
    if (auto held = succeeded->pair->take_held_nomination()) {
        co_await accept_nomination(agent, *held, local, remote, succeeded->pair);
    }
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
        co_await accept_nomination(agent, message, local, remote, pair);
        co_return;
    }
    // Not checked from this side yet: no answer while it is not. The nomination waits for this triggered check's
    // success; should the check fail, it is never answered, and the peer nominates again on its next tick.
    log::trace(log::TARGET_AGENT_SELECTOR, "nomination held until our check succeeds: {}", pair->display());
    pair->hold_nomination(message);
    co_await ping_candidate(agent, local, remote);
}

}  // namespace kestrune
