#include "ice/agent/agent_gather.hpp"

#include "ice/turn/relay_tls_conn.hpp"
#include "ice/turn/turn_client.hpp"
#include "ice/util/log.hpp"
#include "ice/util/mapped_address.hpp"

#include "base/async/wait_group.hpp"
#include "base/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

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
    // Fired on every way out, a task ended by the agent's close included.
    struct Fire {
        quill::base::async::CloseSignal signal;
        ~Fire() { signal.close(); }
    } fire{request.host_gathered};
    co_await gather_candidates_local(request);
}

asio::awaitable<void> gather_srflx_task(GatheringRequest request, Worker) {
    co_await gather_candidates_srflx(request);
}
asio::awaitable<void> gather_srflx_mapped_task(GatheringRequest request, Worker) {
    co_await gather_candidates_srflx_mapped(request);
}
asio::awaitable<void> relay_url_task(GatheringRequest request, IceUrl url, std::string network, Worker);

// One task per TURN URL, all at once; a URL without credentials ends relay gathering there.
asio::awaitable<void> ice_gather_relay_task(GatheringRequest request, Worker) {
    const auto role = ice_role_name(*request.agent);
    auto group = std::make_shared<WaitGroup>();
    for (const IceUrl& url : request.urls) {
        if (url.scheme != SchemeType::Turn && url.scheme != SchemeType::Turns) continue;
        if (url.username.empty()) {
            log::error(log::TARGET_AGENT_GATHER, "[{}]:Failed to gather relay candidates: {}", role,
                       ice_error_kind_name(IceErrorKind::ErrUsernameEmpty));
            co_return;
        }
        if (url.password.empty()) {
            log::error(log::TARGET_AGENT_GATHER, "[{}]: Failed to gather relay candidates: {}", role,
                       ice_error_kind_name(IceErrorKind::ErrPasswordEmpty));
            co_return;
        }
        ice_spawn(*request.agent, relay_url_task(request, url, "udp4", Worker(group)));
    }
    co_await group->wait();
}

bool is_udp(NetworkType t) { return t == NetworkType::Udp4 || t == NetworkType::Udp6; }

SocketAddress unspecified_of(NetworkType t) {
    return SocketAddress{t == NetworkType::Udp4 ? *IpAddress::parse("0.0.0.0") : *IpAddress::parse("::"), 0};
}

asio::awaitable<void> close_quietly(PacketConn& conn) {
    auto closed = co_await conn.close();
    (void)closed;  // a socket that will not close is gone for us all the same
}

// A socket that the outside sees at `seen_as` becomes a server-reflexive candidate that keeps the socket, its own
// address the related one. The socket is closed when no candidate can be made of it.
asio::awaitable<void> add_srflx_candidate(const GatheringRequest& request, std::string_view network,
                                          std::shared_ptr<PacketConn> conn, const SocketAddress& seen_as,
                                          const SocketAddress& local) {
    CandidateParams params;
    params.network = std::string(network);
    params.address = seen_as.ip.to_string();
    params.port = seen_as.port;
    params.component = 1;
    params.conn = conn;
    params.rel_addr = local.ip.to_string();
    params.rel_port = local.port;
    auto candidate = new_candidate_server_reflexive(std::move(params));
    if (!candidate) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to create server reflexive candidate: {} {} {}: {}",
                  ice_role_name(*request.agent), network, seen_as.ip.to_string(), seen_as.port,
                  candidate.error().text());
        co_await close_quietly(*conn);
        co_return;
    }
    co_await ice_add_candidate(request.agent, std::move(*candidate));
}

// One server, one network type: the server's view of a fresh socket becomes a candidate that keeps the socket.
asio::awaitable<void> srflx_query_task(GatheringRequest request, IceUrl url, NetworkType type, Worker) {
    const auto role = ice_role_name(*request.agent);
    const std::string_view network = network_type_name(type);
    const bool ipv4 = type == NetworkType::Udp4;
    const std::string server_text = fmt::format("{}:{}", url.host, url.port);

    auto resolved = co_await request.network_access->resolve(url.host, url.port);
    std::optional<SocketAddress> server;
    if (resolved) {
        for (const SocketAddress& a : *resolved) {
            if (a.ip.is_v4() == ipv4) {
                server = a;
                break;
            }
        }
    }
    if (!server) {
        const std::string why =
            resolved ? fmt::format("no {} address", ipv4 ? "IPv4" : "IPv6") : resolved.error().text();
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: failed to resolve stun host: {}: {}", role, server_text, why);
        co_return;
    }

    auto conn = co_await ice_listen_udp_in_port_range(*request.network_access, request.udp_network.port_max,
                                                      request.udp_network.port_min, unspecified_of(type));
    if (!conn) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to listen for {}: {}", role, server->to_string(),
                  conn.error().text());
        co_return;
    }
    auto mapped = co_await query_mapped_address(*conn, *server, MAPPED_ADDRESS_WAIT, *request.clock);
    if (!mapped) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: could not get server reflexive address {} {}: {}", role, network,
                  url.to_string(), mapped.error().text());
        co_await close_quietly(**conn);
        co_return;
    }
    auto local = (*conn)->local_addr();
    if (!local) {
        co_await close_quietly(**conn);
        co_return;
    }

    co_await add_srflx_candidate(request, network, *conn, *mapped, *local);
}

// One network type: a fresh socket offered under the external IP that the NAT 1:1 map gives for it.
asio::awaitable<void> srflx_mapped_task(GatheringRequest request, NetworkType type, Worker) {
    const auto role = ice_role_name(*request.agent);
    const std::string_view network = network_type_name(type);
    auto conn = co_await ice_listen_udp_in_port_range(*request.network_access, request.udp_network.port_max,
                                                      request.udp_network.port_min, unspecified_of(type));
    if (!conn) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to listen {}: {}", role, network, conn.error().text());
        co_return;
    }
    auto local = (*conn)->local_addr();
    if (!local) {
        co_await close_quietly(**conn);
        co_return;
    }
    const auto& mapper = *request.ext_ip_mapper;
    if (!mapper) {
        log::error(log::TARGET_AGENT_GATHER, "[{}]: ext_ip_mapper is None in gather_candidates_srflx_mapped", role);
        co_await close_quietly(**conn);
        co_return;
    }
    auto external = ice_external_ip_lookup(*mapper, local->ip.to_string());
    if (!external) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: 1:1 NAT mapping is enabled but no external IP is found for {}: {}",
                  role, local->to_string(), external.error().text());
        co_await close_quietly(**conn);
        co_return;
    }

    const SocketAddress seen_as{*external, local->port};
    co_await add_srflx_candidate(request, network, *conn, seen_as, *local);
}

asio::awaitable<void> relay_url_task(GatheringRequest request, IceUrl url, std::string network, Worker) {
    const auto role = ice_role_name(*request.agent);
    const std::string server_text = fmt::format("{}:{}", url.host, url.port);

    std::shared_ptr<PacketConn> local;
    std::optional<SocketAddress> related;
    if (url.proto == ProtoType::Udp && url.scheme == SchemeType::Turn) {
        const SocketAddress any{*IpAddress::parse("0.0.0.0"), 0};
        auto socket = co_await request.network_access->bind_udp(any);
        if (!socket) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to listen due to error: {}", role,
                      socket.error().text());
            co_return;
        }
        local = std::move(*socket);
        auto bound = local->local_addr();
        if (!bound) {
            co_await close_quietly(*local);
            co_return;
        }
        related = *bound;
    } else if (url.proto == ProtoType::Tcp && url.scheme == SchemeType::Turns) {
        auto tls = co_await relay_tls_connect(url.host, url.port, request.clock);
        if (!tls) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to open the secure relay {}: {}", role, server_text,
                      tls.error().text());
            co_return;
        }
        local = std::move(*tls);
        related = *local->local_addr();
    } else {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Unable to handle URL in gather_candidates_relay {}", role,
                  url.to_string());
        co_return;
    }

    TurnClientConfig config;
    config.turn_serv_addr = server_text;
    config.username = url.username;
    config.password = url.password;
    config.conn = local;
    config.net = request.network_access;
    config.clock = request.clock;
    auto made = co_await TurnClient::create(std::move(config));
    if (!made) {
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to build new turn.Client {} {}\n", role, server_text,
                  made.error().text());
        // Nobody else holds the connection: end it properly rather than leave a TLS stream open.
        co_await close_quietly(*local);
        co_return;
    }
    auto client = std::move(*made);
    auto listening = co_await client->listen();
    if (!listening) {
        auto closed = co_await client->close();
        (void)closed;  // a socket that will not close is gone for us all the same
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to listen on turn.Client {} {}", role, server_text,
                  listening.error().text());
        co_return;
    }
    auto relayed = co_await client->allocate();
    if (!relayed) {
        auto closed = co_await client->close();
        (void)closed;  // a socket that will not close is gone for us all the same
        quill::base::err_line(
            fmt::format("Quillrest: relay allocation at {} failed: {}", server_text, relayed.error().text()));
        co_return;
    }
    quill::base::err_line(fmt::format("Quillrest: relay allocation is ready at {}", server_text));

    const SocketAddress relayed_addr = *(*relayed)->local_addr();
    CandidateParams params;
    params.network = network;
    params.address = relayed_addr.ip.to_string();
    params.port = relayed_addr.port;
    params.component = 1;
    params.conn = *relayed;
    params.rel_addr = related->ip.to_string();
    params.rel_port = related->port;
    params.relay_client = client;
    auto candidate = new_candidate_relay(std::move(params));
    if (!candidate) {
        co_await close_quietly(**relayed);
        auto closed = co_await client->close();
        (void)closed;  // a socket that will not close is gone for us all the same
        log::warn(log::TARGET_AGENT_GATHER, "[{}]: Failed to create relay candidate: {} {}: {}", role, network,
                  relayed_addr.to_string(), candidate.error().text());
        co_return;
    }
    co_await ice_add_candidate(request.agent, std::move(*candidate));
}

GatheringState load_state(const std::atomic<std::uint8_t>& cell) { return static_cast<GatheringState>(cell.load()); }

}  // namespace

asio::awaitable<void> set_gathering_state(CandidateEventSlot& candidate_events, std::atomic<std::uint8_t>& cell,
                                          GatheringState new_state) {
    if (new_state == GatheringState::Complete && load_state(cell) != GatheringState::Complete) {
        auto guard = co_await candidate_events.mutex.lock();
        if (auto& sender = candidate_events.value) {
            std::shared_ptr<Candidate> end_of_candidates;
            auto sent = co_await sender->send(std::move(end_of_candidates));
            (void)sent;  // a listener that has ended takes no more candidates
        }
    }
    cell.store(static_cast<std::uint8_t>(new_state));
}

asio::awaitable<void> gather_candidates(GatheringRequest request) {
    co_await set_gathering_state(*request.candidate_events, *request.gathering_state, GatheringState::Gathering);
    auto group = std::make_shared<WaitGroup>();
    auto& agent = *request.agent;
    if (std::find(request.candidate_types.begin(), request.candidate_types.end(), CandidateType::Host) ==
        request.candidate_types.end())
        request.host_gathered.close();
    for (const CandidateType type : request.candidate_types) {
        switch (type) {
            case CandidateType::Host: ice_spawn(agent, gather_local_task(request, Worker(group))); break;
            case CandidateType::ServerReflexive: {
                // With a one-port range (the port the router maps) that port is the host sockets': a query socket
                // on the unspecified address needs it too. Where the system refuses the second bind, whichever
                // bound first keeps the port, so a query could take it from every host socket; where both binds
                // pass, the router's forwarded datagrams reach the more specific host socket and never the query.
                // So there are no queries here; the router's external address is announced on the host
                // candidates instead.
                const auto& range = request.udp_network;
                if (range.port_min != 0 && range.port_min == range.port_max) {
                    log::debug(log::TARGET_AGENT_GATHER,
                               "[{}]: no server reflexive queries: the one port {} belongs to the host sockets",
                               ice_role_name(agent), range.port_min);
                    break;
                }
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

asio::awaitable<void> gather_candidates_srflx(const GatheringRequest& request) {
    // Every query starts at once; completion waits for the slowest.
    auto group = std::make_shared<WaitGroup>();
    for (const NetworkType type : request.network_types) {
        if (!is_udp(type)) continue;
        for (const IceUrl& url : request.urls)
            ice_spawn(*request.agent, srflx_query_task(request, url, type, Worker(group)));
    }
    co_await group->wait();
}

asio::awaitable<void> gather_candidates_srflx_mapped(const GatheringRequest& request) {
    auto group = std::make_shared<WaitGroup>();
    for (const NetworkType type : request.network_types) {
        if (is_udp(type)) ice_spawn(*request.agent, srflx_mapped_task(request, type, Worker(group)));
    }
    co_await group->wait();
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

        const SocketAddress any_port{local_ip, 0};
        auto conn = co_await ice_listen_udp_in_port_range(*request.network_access, request.udp_network.port_max,
                                                          request.udp_network.port_min, any_port);
        if (!conn) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: could not listen {} {}: {}", role, network,
                      local_ip.to_string(), conn.error().text());
            continue;
        }
        auto bound = (*conn)->local_addr();
        if (!bound) {
            log::warn(log::TARGET_AGENT_GATHER, "[{}]: could not get local addr: {}", role, bound.error().text());
            auto closed = co_await (*conn)->close();
            (void)closed;  // a socket that will not close is gone for us all the same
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
            (void)closed;  // a socket that will not close is gone for us all the same
            continue;
        }
        if (by_name) {
            auto set = (*candidate)->set_ip(local_ip);
            (void)set;  // the address was just bound on this network, so its type is known
        }
        co_await ice_add_candidate(request.agent, std::move(*candidate));
    }
}

}  // namespace kestrune
