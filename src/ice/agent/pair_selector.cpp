// What both selectors share: the forwarding by role, the acceptance waits, the check request, the nomination and
// the matching of a success response to its request.

#include "ice/agent/pair_selector.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/log.hpp"

#include "base/bytes.hpp"
#include "base/text.hpp"

namespace kestrune {

namespace asio = boost::asio;

namespace {

ControllingSelector CONTROLLING_SELECTOR;
ControlledSelector CONTROLLED_SELECTOR;

}  // namespace

PairSelector& AgentInternal::selector() const {
    if (is_controlling.load()) return CONTROLLING_SELECTOR;
    return CONTROLLED_SELECTOR;
}

asio::awaitable<void> ice_selector_start(AgentInternal& agent) { co_await agent.selector().start(agent); }

std::optional<Duration> acceptance_wait(const AgentTimings& timings, CandidateType type) {
    switch (type) {
        case CandidateType::Host: return timings.host_acceptance_wait;
        case CandidateType::ServerReflexive: return timings.srflx_acceptance_wait;
        case CandidateType::PeerReflexive: return timings.prflx_acceptance_wait;
        case CandidateType::Relay: return timings.relay_acceptance_wait;
        case CandidateType::Unspecified: break;
    }
    return std::nullopt;
}

bool is_nominatable(AgentInternal& agent, const Candidate& candidate) {
    Instant start;
    {
        std::lock_guard lock(agent.start_time_mutex);
        start = agent.start_time;
    }
    const auto wait = acceptance_wait(agent.timings, candidate.candidate_type());
    if (!wait) {
        log::error(log::TARGET_AGENT_SELECTOR, "is_nominatable invalid candidate type {}",
                   candidate_type_name(candidate.candidate_type()));
        return false;
    }
    return elapsed_since(start, agent.clock->now()) > *wait;
}

namespace {

asio::awaitable<stun::StunResult<stun::Message>> build_check_request(AgentInternal& agent, const Candidate& local,
                                                                    bool controlling) {
    auto guard = co_await agent.credentials.mutex.lock();
    const Credentials& c = agent.credentials.value;
    stun::MessageBuilder b(stun::MessageType{stun::method::BINDING, stun::StunClass::Request},
                           stun::new_transaction_id());
    b.add_text(stun::attr::USERNAME, c.remote_ufrag + ":" + c.local_ufrag);
    b.add_u64(controlling ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED, agent.tie_breaker);
    b.add_u32(stun::attr::PRIORITY, local.priority());
    b.add_message_integrity(quill::base::bytes_of(c.remote_pwd));
    b.add_fingerprint();
    co_return b.build();
}

}  // namespace

asio::awaitable<void> send_check_request(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                         const std::shared_ptr<Candidate>& remote, bool controlling) {
    auto message = co_await build_check_request(agent, *local, controlling);
    if (!message) {
        log::error(log::TARGET_AGENT_SELECTOR, "{}", message.error().debug());
        co_return;
    }
    co_await ice_send_binding_request(agent, *message, local, remote);
}

asio::awaitable<void> ice_nominate_pair(AgentInternal& agent) {
    auto nominated = co_await agent.nominated_pair.mutex.lock();
    const auto pair = agent.nominated_pair.value;
    if (!pair) co_return;
    stun::StunResult<stun::Message> message = stun::StunError{stun::StunErrorKind::Malformed, ""};
    {
        auto creds = co_await agent.credentials.mutex.lock();
        const Credentials& c = agent.credentials.value;
        stun::MessageBuilder b(stun::MessageType{stun::method::BINDING, stun::StunClass::Request},
                               stun::new_transaction_id());
        b.add_text(stun::attr::USERNAME, c.remote_ufrag + ":" + c.local_ufrag);
        b.add_flag(stun::attr::USE_CANDIDATE);
        b.add_u64(stun::attr::ICE_CONTROLLING, agent.tie_breaker);
        b.add_u32(stun::attr::PRIORITY, pair->local->priority());
        b.add_message_integrity(quill::base::bytes_of(c.remote_pwd));
        b.add_fingerprint();
        message = b.build();
    }
    if (!message) {
        log::error(log::TARGET_AGENT_SELECTOR, "{}", message.error().debug());
        co_return;
    }
    log::trace(log::TARGET_AGENT_SELECTOR, "ping STUN (nominate candidate pair from {} to {}", pair->local->display(),
               pair->remote->display());
    auto local = pair->local;
    auto remote = pair->remote;
    nominated.unlock();
    co_await ice_send_binding_request(agent, *message, local, remote);
}

namespace {

asio::awaitable<std::optional<PendingBindingRequest>> match_success_response(AgentInternal& agent,
                                                                            const stun::Message& message,
                                                                            const Candidate& local,
                                                                            const Candidate& remote,
                                                                            const SocketAddress& source) {
    // GCC 12: awaited into a local, not in the condition
    auto pending = co_await ice_lookup_pending_request(agent, message.transaction_id());
    if (!pending) {
        log::warn(log::TARGET_AGENT_SELECTOR, "discard message from ({}), unknown TransactionID 0x{}",
                  remote.display(), quill::base::hex_lower(quill::base::ByteView(message.transaction_id())));
        co_return std::nullopt;
    }
    if (pending->destination != source) {
        log::debug(log::TARGET_AGENT_SELECTOR,
                   "discard message: transaction source and destination does not match expected({}), actual({})",
                   pending->destination.to_string(), remote.display());
        co_return std::nullopt;
    }
    log::trace(log::TARGET_AGENT_SELECTOR, "inbound STUN (SuccessResponse) from {} to {}", remote.display(),
               local.display());
    co_return pending;
}

}  // namespace

asio::awaitable<std::optional<SucceededCheck>> take_succeeded_check(AgentInternal& agent,
                                                                   const stun::Message& message,
                                                                   const Candidate& local, const Candidate& remote,
                                                                   const SocketAddress& source) {
    auto pending = co_await match_success_response(agent, message, local, remote, source);
    if (!pending) co_return std::nullopt;
    const bool none_selected = agent.agent_conn->get_selected_pair() == nullptr;
    auto pair = co_await ice_find_pair(agent, local, remote);
    if (!pair) {
        log::error(log::TARGET_AGENT_SELECTOR, "Success response from invalid candidate pair");
        co_return std::nullopt;
    }
    pair->set_state(PairState::Succeeded);
    co_return SucceededCheck{std::move(*pending), std::move(pair), none_selected};
}

}  // namespace kestrune
