// The candidate set: remote candidates in, every local candidate paired with every remote one of its network
// type, and the look-ups the receive loops make for each datagram.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"

namespace kestrune {

namespace asio = boost::asio;

void ice_request_contact(AgentInternal& agent) {
    // One queued request serves every asker until the loop takes it.
    auto sent = agent.contact_requests.try_send(true);
    (void)sent;
}

asio::awaitable<void> ice_add_remote_candidate_internal(AgentInternal& agent, std::shared_ptr<Candidate> candidate) {
    const NetworkType type = candidate->network_type();
    {
        auto guard = co_await agent.remote_candidates.mutex.lock();
        auto& list = agent.remote_candidates.value[type];
        for (const auto& held : list)
            if (held->equal(*candidate)) co_return;
        list.push_back(candidate);
    }
    CandidateList locals;
    {
        auto guard = co_await agent.local_candidates.mutex.lock();
        const auto& map = agent.local_candidates.value.map;
        if (auto it = map.find(type); it != map.end()) locals = it->second;
    }
    for (const auto& local : locals) co_await ice_add_pair(agent, local, candidate);
    ice_request_contact(agent);
}

asio::awaitable<void> ice_add_pair(AgentInternal& agent, std::shared_ptr<Candidate> local,
                                   std::shared_ptr<Candidate> remote) {
    auto pair = std::make_shared<CandidatePair>(std::move(local), std::move(remote), agent.is_controlling.load());
    auto& checklist = agent.agent_conn->checklist;
    auto guard = co_await checklist.mutex.lock();
    checklist.value.push_back(std::move(pair));
}

asio::awaitable<std::shared_ptr<CandidatePair>> ice_find_pair(AgentInternal& agent, const Candidate& local,
                                                              const Candidate& remote) {
    auto& checklist = agent.agent_conn->checklist;
    auto guard = co_await checklist.mutex.lock();
    for (const auto& p : checklist.value)
        if (p->local->equal(local) && p->remote->equal(remote)) co_return p;
    co_return nullptr;
}

asio::awaitable<std::shared_ptr<Candidate>> ice_find_remote_candidate(AgentInternal& agent, NetworkType network_type,
                                                                      const SocketAddress& addr) {
    const std::string ip_text = addr.ip.to_string();
    auto guard = co_await agent.remote_candidates.mutex.lock();
    const auto& map = agent.remote_candidates.value;
    auto it = map.find(network_type);
    if (it == map.end()) co_return nullptr;
    for (const auto& c : it->second)
        if (c->address() == ip_text && c->port() == addr.port) co_return c;
    co_return nullptr;
}

}  // namespace kestrune
