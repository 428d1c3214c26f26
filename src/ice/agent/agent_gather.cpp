#include "ice/agent/agent_gather.hpp"

#include "ice/util/log.hpp"

#include "base/async/wait_group.hpp"

namespace kestrune {

namespace asio = boost::asio;
using quill::base::async::WaitGroup;

namespace {

// Releases the driver's worker however the task ends.
struct Worker {
    explicit Worker(std::shared_ptr<WaitGroup> g) : group(std::move(g)) { group->add(); }
    Worker(Worker&&) = default;
    Worker(const Worker&) = delete;
    ~Worker() {
        if (group) group->done();
    }
    std::shared_ptr<WaitGroup> group;
};

asio::awaitable<void> gather_local_task(GatheringRequest request, Worker) {
    co_await gather_candidates_local(request);
}

// Server-reflexive and relay candidates come with the STUN query and the TURN client; until then these kinds are
// not gathered and their tasks end at once.
asio::awaitable<void> gather_srflx_task(GatheringRequest, Worker) { co_return; }
asio::awaitable<void> gather_srflx_mapped_task(GatheringRequest, Worker) { co_return; }
asio::awaitable<void> ice_gather_relay_task(GatheringRequest, Worker) { co_return; }

GatheringState load_state(const std::atomic<std::uint8_t>& cell) { return static_cast<GatheringState>(cell.load()); }

}  // namespace

asio::awaitable<void> set_gathering_state(CandidateEventSlot& candidate_events, std::atomic<std::uint8_t>& cell,
                                          GatheringState new_state) {
    if (new_state == GatheringState::Complete && load_state(cell) != GatheringState::Complete) {
        auto guard = co_await candidate_events.mutex.lock();
        if (auto& sender = candidate_events.value) {
            std::shared_ptr<Candidate> end_of_candidates;
            auto sent = co_await sender->send(std::move(end_of_candidates));
            (void)sent;
        }
    }
    cell.store(static_cast<std::uint8_t>(new_state));
}

asio::awaitable<void> gather_candidates(GatheringRequest request) {
    co_await set_gathering_state(*request.candidate_events, *request.gathering_state, GatheringState::Gathering);
    auto group = std::make_shared<WaitGroup>();
    auto& agent = *request.agent;
    for (const CandidateType type : request.candidate_types) {
        switch (type) {
            case CandidateType::Host: ice_spawn(agent, gather_local_task(request, Worker(group))); break;
            case CandidateType::ServerReflexive: {
                ice_spawn(agent, gather_srflx_task(request, Worker(group)));
                const auto& mapper = *request.ext_ip_mapper;
                if (mapper && mapper->candidate_type == CandidateType::ServerReflexive)
                    ice_spawn(agent, gather_srflx_mapped_task(request, Worker(group)));
                break;
            }
            case CandidateType::Relay: ice_spawn(agent, ice_gather_relay_task(request, Worker(group))); break;
            case CandidateType::Unspecified:
            case CandidateType::PeerReflexive: break;
        }
    }
    co_await group->wait();
    co_await set_gathering_state(*request.candidate_events, *request.gathering_state, GatheringState::Complete);
}

asio::awaitable<void> gather_candidates_local(const GatheringRequest& request) {
    const auto role = ice_role_name(*request.agent);
    const auto addresses = co_await ice_local_interfaces(*request.network_access, *request.interface_filter,
                                                         *request.ip_filter, request.network_types);
    const bool by_name = request.mdns_mode == MulticastDnsMode::QueryAndGather;
    for (const IpAddress& local_ip : addresses) {
        IpAddress mapped = local_ip;
        const auto& mapper = *request.ext_ip_mapper;
        if (!by_name && mapper && mapper->candidate_type == CandidateType::Host) {
            if (auto external = ice_external_ip_lookup(*mapper, local_ip.to_string()))
                mapped = *external;
            else
                log::warn(log::TARGET_AGENT_GATHER,
                          "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}", role,
                          local_ip.to_string());
        }
        const std::string address = by_name ? request.mdns_host_name : mapped.to_string();
        const std::string network = "udp";

        auto conn = co_await ice_listen_udp_in_port_range(*request.network_access, request.udp_network.port_max,
                                                          request.udp_network.port_min, SocketAddress{local_ip, 0});
        if (!conn) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: could not listen {} {}: {}", role, network,
                      local_ip.to_string(), conn.error().text());
            continue;
        }
        auto bound = (*conn)->local_addr();
        if (!bound) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: could not get local addr: {}", role, bound.error().text());
            auto closed = co_await (*conn)->close();
            (void)closed;
            continue;
        }

        CandidateParams params;
        params.network = network;
        params.address = address;
        params.port = bound->port;
        params.component = 1;
        params.conn = *conn;
        auto candidate = new_candidate_host(std::move(params));
        if (!candidate) {
            // Cannot happen with an IP text or a ".local" name; the socket must not outlive the attempt.
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: {}", role, candidate.error().text());
            auto closed = co_await (*conn)->close();
            (void)closed;
            continue;
        }
        if (by_name) {
            auto set = (*candidate)->set_ip(local_ip);
            (void)set;
        }
        co_await ice_add_candidate(request.agent, std::move(*candidate));
    }
}

}  // namespace kestrune
