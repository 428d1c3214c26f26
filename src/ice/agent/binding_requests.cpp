// The agent's STUN sends: check requests remembered until answered or too old, the periodic ping of every pair,
// and the success response to a peer's request.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/log.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <utility>

namespace kestrune {

namespace asio = boost::asio;

asio::awaitable<void> ice_ping_all_candidates(AgentInternal& agent) {
    log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: pinging all candidates", ice_role_name(agent));
    std::vector<std::pair<std::shared_ptr<Candidate>, std::shared_ptr<Candidate>>> to_ping;
    {
        auto& checklist = agent.agent_conn->checklist;
        auto guard = co_await checklist.mutex.lock();
        if (checklist.value.empty())
            log::warn(log::TARGET_AGENT_INTERNAL,
                      "[{}]: pingAllCandidates called with no candidate pairs. Connection is not possible yet.",
                      ice_role_name(agent));
        for (const auto& p : checklist.value) {
            const PairState state = p->state();
            if (state == PairState::Waiting)
                p->set_state(PairState::InProgress);
            else if (state != PairState::InProgress)
                continue;
            // The count is compared before it is raised: a limit of 7 gives 8 requests.
            if (p->binding_request_count() > agent.timings.max_binding_requests) {
                log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: max requests reached for pair {}, marking it as failed",
                           ice_role_name(agent), p->display());
                p->set_state(PairState::Failed);
            } else {
                p->count_binding_request();
                to_ping.emplace_back(p->local, p->remote);
            }
        }
    }
    for (const auto& [local, remote] : to_ping) co_await agent.selector().ping_candidate(agent, local, remote);
}

asio::awaitable<void> ice_send_binding_request(AgentInternal& agent, const stun::Message& message,
                                               const std::shared_ptr<Candidate>& local,
                                               const std::shared_ptr<Candidate>& remote) {
    log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: ping STUN from {} to {}", ice_role_name(agent), local->display(),
               remote->display());
    co_await ice_expire_binding_requests(agent, agent.clock->now());
    {
        auto guard = co_await agent.pending_binding_requests.mutex.lock();
        agent.pending_binding_requests.value.push_back(PendingBindingRequest{
            agent.clock->now(),
            message.transaction_id(),
            remote->addr(),
            message.contains(stun::attr::USE_CANDIDATE),
        });
    }
    co_await ice_send_stun(agent, message, local, remote);
}

asio::awaitable<void> ice_expire_binding_requests(AgentInternal& agent, Instant filter_time) {
    auto guard = co_await agent.pending_binding_requests.mutex.lock();
    auto& list = agent.pending_binding_requests.value;
    const auto before = list.size();
    std::erase_if(list, [filter_time](const PendingBindingRequest& r) {
        if (filter_time < r.sent_at) return false;
        // Age in whole seconds, as the lifetime is counted.
        return std::chrono::duration_cast<std::chrono::seconds>(filter_time - r.sent_at) >= PENDING_REQUEST_LIFETIME;
    });
    if (const auto dropped = before - list.size(); dropped > 0)
        log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: Discarded {} binding requests because they expired",
                   ice_role_name(agent), dropped);
}

asio::awaitable<std::optional<PendingBindingRequest>> ice_lookup_pending_request(
    AgentInternal& agent, const stun::TransactionId& transaction_id) {
    co_await ice_expire_binding_requests(agent, agent.clock->now());
    auto guard = co_await agent.pending_binding_requests.mutex.lock();
    auto& list = agent.pending_binding_requests.value;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const PendingBindingRequest& r) { return r.transaction_id == transaction_id; });
    if (it == list.end()) co_return std::nullopt;
    PendingBindingRequest found = *it;
    list.erase(it);
    co_return found;
}

asio::awaitable<void> ice_send_binding_success(AgentInternal& agent, const stun::Message& request,
                                               const std::shared_ptr<Candidate>& local,
                                               const std::shared_ptr<Candidate>& remote) {
    const SocketAddress mapped = remote->addr();
    std::string local_pwd;
    {
        auto guard = co_await agent.credentials.mutex.lock();
        local_pwd = agent.credentials.value.local_pwd;
    }
    stun::MessageBuilder b(stun::MessageType{stun::method::BINDING, stun::StunClass::SuccessResponse},
                           request.transaction_id());
    b.add_xor_address(stun::attr::XOR_MAPPED_ADDRESS, mapped);
    b.add_message_integrity(quill::base::bytes_of(local_pwd));
    b.add_fingerprint();
    auto response = b.build();
    if (!response) {
        log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: Failed to handle inbound ICE from: {} to: {} error: {}",
                  ice_role_name(agent), local->display(), remote->display(), response.error().debug());
        co_return;
    }
    co_await ice_send_stun(agent, *response, local, remote);
}

asio::awaitable<void> ice_send_stun(AgentInternal& agent, const stun::Message& message,
                                    const std::shared_ptr<Candidate>& local, const std::shared_ptr<Candidate>& remote) {
    auto sent = co_await local->write_to(message.bytes(), *remote, *agent.clock);
    if (!sent)
        log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: failed to send STUN message: {}", ice_role_name(agent),
                   sent.error().text());
}

}  // namespace kestrune
