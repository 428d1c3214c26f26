// The candidate set: remote candidates in, every local candidate paired with every remote one of its network
// type (within the limits on both), and the look-ups the receive loops make for each datagram.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"
#include "ice/agent/ice_agent.hpp"
#include "ice/util/log.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <functional>
#include <utility>

namespace kestrune {

namespace asio = boost::asio;

void ice_request_contact(AgentInternal& agent) {
    // One queued request serves every asker until the loop takes it.
    auto sent = agent.contact_requests.try_send(true);
    (void)sent;  // full: a request is already queued
}

std::size_t RemoteAddressKeyHash::operator()(const RemoteAddressKey& key) const {
    const std::size_t place = (std::size_t{key.port} << 8) | static_cast<std::size_t>(key.network_type);
    return std::hash<std::string>{}(key.address) ^ (place * 0x9E3779B97F4A7C15ull);
}

namespace {

// The pairs that count against the limit: all but those on a local relay candidate.
std::size_t counted_pairs(const std::vector<std::shared_ptr<CandidatePair>>& checklist) {
    std::size_t counted = 0;
    for (const auto& p : checklist)
        if (p->local->candidate_type() != CandidateType::Relay) ++counted;
    return counted;
}

}  // namespace

asio::awaitable<bool> ice_add_remote_candidate_internal(AgentInternal& agent, std::shared_ptr<Candidate> candidate) {
    const NetworkType type = candidate->network_type();
    {
        auto guard = co_await agent.remote_candidates.mutex.lock();
        RemoteCandidates& remotes = agent.remote_candidates.value;
        auto& list = remotes.map[type];
        for (const auto& held : list)
            if (held->equal(*candidate)) co_return true;
        if (remotes.count >= MAX_REMOTE_CANDIDATES) {
            log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: refused remote candidate {}: {} are held, the limit",
                      ice_role_name(agent), candidate->display(), MAX_REMOTE_CANDIDATES);
            if (!std::exchange(remotes.refusal_logged, true))
                quill::base::err_line(fmt::format(
                    "Quillrest: a peer sent more than {} candidates; the rest are ignored (first refused: {})",
                    MAX_REMOTE_CANDIDATES, candidate->display()));
            co_return false;
        }
        list.push_back(candidate);
        ++remotes.count;
        remotes.by_address.try_emplace(RemoteAddressKey{type, candidate->address(), candidate->port()}, candidate);
    }
    CandidateList locals;
    {
        auto guard = co_await agent.local_candidates.mutex.lock();
        const auto& map = agent.local_candidates.value.map;
        if (auto it = map.find(type); it != map.end()) locals = it->second;
    }
    for (const auto& local : locals) co_await ice_add_pair(agent, local, candidate);
    ice_request_contact(agent);
    co_return true;
}

asio::awaitable<void> ice_add_pair(AgentInternal& agent, std::shared_ptr<Candidate> local,
                                   std::shared_ptr<Candidate> remote) {
    const bool relay = local->candidate_type() == CandidateType::Relay;
    if (relay && agent.relay_held.load()) co_return;
    auto pair = std::make_shared<CandidatePair>(std::move(local), std::move(remote), agent.is_controlling.load());
    auto& checklist = agent.agent_conn->checklist;
    auto guard = co_await checklist.mutex.lock();
    // Relay pairs come last (after the relay hold) and are the only way through when the direct path is blocked,
    // so they are never refused: they do not count, and the pairs already held are never dropped for them.
    if (!relay && counted_pairs(checklist.value) >= MAX_CANDIDATE_PAIRS) {
        log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: refused candidate pair {}: {} are held, the limit",
                  ice_role_name(agent), pair->display(), MAX_CANDIDATE_PAIRS);
        if (!agent.pair_refusal_logged.exchange(true))
            quill::base::err_line(fmt::format(
                "Quillrest: a connection has more than {} candidate pairs besides its relay ones; the rest are not "
                "checked (first refused: {})",
                MAX_CANDIDATE_PAIRS, pair->display()));
        co_return;
    }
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
    // The address text is the canonical form, so a candidate written otherwise (upper-case IPv6 digits, say) is
    // never found: its traffic counts as coming from an unknown source.
    const RemoteAddressKey key{network_type, addr.ip.to_string(), addr.port};
    auto guard = co_await agent.remote_candidates.mutex.lock();
    const auto& by_address = agent.remote_candidates.value.by_address;
    auto it = by_address.find(key);
    co_return it == by_address.end() ? nullptr : it->second;
}

asio::awaitable<void> ice_release_relay_candidates(IceAgent& handle) {
    AgentInternal& agent = *handle.internal;
    if (!agent.relay_held.exchange(false)) co_return;
    CandidateMap locals;
    {
        auto guard = co_await agent.local_candidates.mutex.lock();
        locals = agent.local_candidates.value.map;
    }
    CandidateMap remotes;
    {
        auto guard = co_await agent.remote_candidates.mutex.lock();
        remotes = agent.remote_candidates.value.map;
    }
    for (const auto& [type, list] : locals) {
        auto peers = remotes.find(type);
        if (peers == remotes.end()) continue;
        for (const auto& local : list) {
            if (local->candidate_type() != CandidateType::Relay) continue;
            for (const auto& remote : peers->second) {
                // A relay candidate gathered during the release may have been paired by its own gathering.
                // GCC 12: awaited into a local, not in the condition
                auto known = co_await ice_find_pair(agent, *local, *remote);
                if (!known) co_await ice_add_pair(agent, local, remote);
            }
        }
    }
    ice_request_contact(agent);
}

}  // namespace kestrune
