// Local candidates: adding one to the agent, and the receive task that takes every datagram arriving on its
// socket. Binding traffic goes through the credential and role checks to the selector; everything else from a
// known remote candidate goes to the agent's packet connection.

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"
#include "ice/agent/inbound_source_filter.hpp"
#include "ice/agent/pair_selector.hpp"
#include "ice/candidate/inbound_checks.hpp"
#include "ice/net/udp_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/util/log.hpp"

#include "base/async/on_strand.hpp"
#include "base/bytes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune {

namespace asio = boost::asio;
using quill::base::async::CloseSignal;
using namespace asio::experimental::awaitable_operators;

namespace {

// One buffer of the largest datagram UDP can carry, allocated once per receive task: a smaller one would cut
// longer datagrams short and pass them on as if whole.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

asio::awaitable<std::size_t> race_signals(CloseSignal first, CloseSignal second) {
    auto a = first.wait();
    auto b = second.wait();
    auto winner = co_await (std::move(a) || std::move(b));
    co_return winner.index();
}

// 0 when `first` fires first, 1 when `second` does. The race runs on a strand of its own, as Asio's cancellation
// is not thread-safe on the many-threaded runtime.
asio::awaitable<std::size_t> first_to_fire(CloseSignal first, CloseSignal second) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    co_return co_await quill::base::async::on_strand(strand, race_signals, std::move(first), std::move(second));
}

bool is_stun(std::span<const std::uint8_t> b) {
    return b.size() >= stun::HEADER_SIZE && b[4] == 0x21 && b[5] == 0x12 && b[6] == 0xA4 && b[7] == 0x42;
}

const char* class_name(stun::StunClass c) {
    switch (c) {
        case stun::StunClass::Request: return "request";
        case stun::StunClass::Indication: return "indication";
        case stun::StunClass::SuccessResponse: return "success response";
        case stun::StunClass::ErrorResponse: break;
    }
    return "error response";
}

// False (after its debug line) when the message shows that both sides claim the same role.
bool role_conflict(AgentInternal& agent, const stun::Message& m) {
    const bool controlling = agent.is_controlling.load();
    const auto role = ice_role_name(agent);
    if (controlling && m.contains(stun::attr::ICE_CONTROLLING)) {
        log::debug(log::TARGET_AGENT_INTERNAL, "[{}]: inbound isControlling && a.isControlling == true", role);
        return true;
    }
    if (controlling && m.contains(stun::attr::USE_CANDIDATE)) {
        log::debug(log::TARGET_AGENT_INTERNAL, "[{}]: useCandidate && a.isControlling == true", role);
        return true;
    }
    if (!controlling && m.contains(stun::attr::ICE_CONTROLLED)) {
        log::debug(log::TARGET_AGENT_INTERNAL, "[{}]: inbound isControlled && a.isControlling == false", role);
        return true;
    }
    return false;
}

asio::awaitable<void> handle_inbound_stun(AgentInternal& agent, const stun::Message& m,
                                          const std::shared_ptr<Candidate>& local, const SocketAddress& source) {
    const auto role = ice_role_name(agent);
    const auto type = m.type();
    if (type.method != stun::method::BINDING || type.klass == stun::StunClass::ErrorResponse) {
        log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: unhandled STUN from {} to {} class({}) method({})", role,
                   source.to_string(), local->display(), class_name(type.klass), type.method);
        co_return;
    }
    if (role_conflict(agent, m)) co_return;

    auto remote = co_await ice_find_remote_candidate(agent, local->network_type(), source);

    if (type.klass == stun::StunClass::SuccessResponse) {
        Result<void> checked;
        {
            auto guard = co_await agent.credentials.mutex.lock();
            checked = check_inbound_integrity(m, quill::base::bytes_of(agent.credentials.value.remote_pwd));
        }
        if (!checked) {
            log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: discard message from ({}), {}", role, source.to_string(),
                      checked.error().text());
            co_return;
        }
        if (!remote) {
            log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: discard success message from ({}), no such remote", role,
                      source.to_string());
            co_return;
        }
        co_await agent.selector().handle_success_response(agent, m, local, remote, source);
    } else if (type.klass == stun::StunClass::Request) {
        Result<void> checked;
        {
            auto guard = co_await agent.credentials.mutex.lock();
            const Credentials& c = agent.credentials.value;
            checked = check_inbound_username(m, c.local_ufrag + ":" + c.remote_ufrag);
            if (checked) checked = check_inbound_integrity(m, quill::base::bytes_of(c.local_pwd));
        }
        if (!checked) {
            log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: discard message from ({}), {}", role, source.to_string(),
                      checked.error().text());
            co_return;
        }
        if (!remote) {
            CandidateParams params;
            params.network = "udp4";  // only says UDP: the address family decides udp4 or udp6
            params.address = source.ip.to_string();
            params.port = source.port;
            params.component = local->component();
            auto made = new_candidate_peer_reflexive(std::move(params));
            if (!made) {
                log::error(log::TARGET_AGENT_INTERNAL, "[{}]: Failed to create new remote prflx candidate ({})", role,
                           made.error().text());
                co_return;
            }
            log::debug(log::TARGET_AGENT_INTERNAL, "[{}]: adding a new peer-reflexive candidate: {} ", role,
                       source.to_string());
            remote = *made;
            const bool held = co_await ice_add_remote_candidate_internal(agent, remote);
            if (!held) co_return;  // past the limit: a source the agent does not know gets no answer
        }
        log::trace(log::TARGET_AGENT_INTERNAL, "[{}]: inbound STUN (Request) from {} to {}", role,
                   source.to_string(), local->display());
        co_await agent.selector().handle_binding_request(agent, m, local, remote);
    }
    if (remote) remote->seen(false, agent.clock->now());
}

asio::awaitable<void> handle_inbound(AgentInternal& agent, const std::shared_ptr<Candidate>& local,
                                     std::span<const std::uint8_t> bytes, const SocketAddress& source,
                                     const SocketAddress& local_addr) {
    if (!inbound_source_allowed(source.ip)) co_return;

    if (is_stun(bytes)) {
        auto message = stun::Message::decode(bytes);
        if (!message) {
            log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: Failed to handle decode ICE from {} to {}: {}",
                      ice_role_name(agent), source.to_string(), local_addr.to_string(), message.error().debug());
            co_return;
        }
        co_await handle_inbound_stun(agent, *message, local, source);
        co_return;
    }

    std::shared_ptr<Candidate> remote;
    // Data on the selected pair, the usual case, needs no look-up.
    if (auto pair = agent.agent_conn->get_selected_pair(); pair && pair->local == local && pair->remote->addr() == source) {
        remote = pair->remote;
    } else {
        remote = co_await ice_find_remote_candidate(agent, local->network_type(), source);
    }
    if (!remote) {
        log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: Discarded message, not a valid remote candidate",
                  ice_role_name(agent));
        co_return;
    }
    remote->seen(false, agent.clock->now());
    auto appended = agent.agent_conn->receive_buffer.append(bytes);
    if (!appended)
        log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: failed to write packet: {}", ice_role_name(agent),
                  appended.error().text());
}

// Gives the candidate's socket back on every way out of a read.
struct SocketHold {
    explicit SocketHold(Candidate& c) : candidate(c) {}
    Candidate& candidate;
    SocketHold(const SocketHold&) = delete;
    SocketHold& operator=(const SocketHold&) = delete;
    ~SocketHold() { candidate.give_socket(); }
};

// The loop of a system UDP socket, which a reader of the agent's connection may read from too: the loop waits
// until a datagram is there and then, holding the socket, takes every waiting datagram to the queue, so that
// whichever of the two reads keeps the socket's order.
asio::awaitable<void> udp_recv_loop(std::shared_ptr<AgentInternal> agent, std::shared_ptr<Candidate> candidate,
                                    CloseSignal closed, std::shared_ptr<UdpConn> udp, SocketAddress addr) {
    auto executor = co_await asio::this_coro::executor;
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
    for (;;) {
        if (closed.is_closed()) co_return;
        // GCC 12: awaited into a local, not in the condition
        auto ready = co_await udp->wait_readable();
        if (!ready || closed.is_closed()) co_return;
        if (!candidate->try_take_socket()) {
            // A reader is taking the datagrams itself: look again once it has had its turn.
            co_await asio::post(executor, asio::use_awaitable);
            continue;
        }
        SocketHold hold{*candidate};
        for (;;) {
            auto got = udp->try_recv_from(buffer);
            if (!got) {
                if (got.error().kind == IoErrorKind::WouldBlock) break;
                co_return;
            }
            if (closed.is_closed()) co_return;
            const std::span<const std::uint8_t> datagram(buffer.data(), got->count);
            co_await handle_inbound(*agent, candidate, datagram, got->source, addr);
        }
    }
}

// Ends when the candidate's closed signal fires or its socket fails; the end is nobody's business.
asio::awaitable<void> ice_candidate_recv_loop(std::shared_ptr<AgentInternal> agent,
                                              std::shared_ptr<Candidate> candidate, CloseSignal closed,
                                              std::optional<CloseSignal> start, std::shared_ptr<PacketConn> conn,
                                              SocketAddress addr) {
    if (start) {
        const std::size_t first = co_await first_to_fire(*start, closed);
        if (first == 1) co_return;
    }

    if (auto udp = std::dynamic_pointer_cast<UdpConn>(conn)) {
        co_await udp_recv_loop(std::move(agent), std::move(candidate), std::move(closed), std::move(udp), addr);
        co_return;
    }
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
    for (;;) {
        // The candidate's close fires the signal and then closes the socket, which wakes a waiting read.
        if (closed.is_closed()) co_return;
        auto got = co_await conn->recv_from(buffer);
        if (!got || closed.is_closed()) co_return;
        const std::span<const std::uint8_t> datagram(buffer.data(), got->count);
        co_await handle_inbound(*agent, candidate, datagram, got->source, addr);
    }
}

}  // namespace

asio::awaitable<std::optional<std::size_t>> ice_read_selected_pair(AgentInternal& agent, const CandidatePair& pair,
                                                                   std::span<std::uint8_t> buf) {
    auto* udp = dynamic_cast<UdpConn*>(pair.local->get_conn().get());
    if (udp == nullptr || buf.size() < UDP_MAX_DATAGRAM) co_return std::nullopt;
    if (!pair.local->try_take_socket()) co_return std::nullopt;
    SocketHold hold{*pair.local};
    const SocketAddress local_addr = pair.local->addr();
    const SocketAddress remote_addr = pair.remote->addr();
    for (;;) {
        // What the loop queued came first.
        if (!agent.agent_conn->receive_buffer.empty()) co_return std::nullopt;
        auto got = udp->try_recv_from(buf);
        if (!got) co_return std::nullopt;
        const std::span<const std::uint8_t> datagram(buf.data(), got->count);
        if (got->source == remote_addr && !is_stun(datagram) && inbound_source_allowed(got->source.ip)) {
            pair.remote->seen(false, agent.clock->now());
            co_return got->count;
        }
        // Checks, and data from elsewhere, go their usual ways.
        co_await handle_inbound(agent, pair.local, datagram, got->source, local_addr);
    }
}

asio::awaitable<void> ice_add_candidate(const std::shared_ptr<AgentInternal>& agent,
                                        std::shared_ptr<Candidate> candidate) {
    const auto role = ice_role_name(*agent);

    std::optional<CloseSignal> start;
    {
        auto guard = co_await agent->start_signal.mutex.lock();
        start = agent->start_signal.value;
    }

    CloseSignal closed;
    {
        auto slot = candidate->get_closed_ch();
        std::optional<CloseSignal> earlier;
        {
            std::lock_guard lock(slot->mutex);
            earlier = std::exchange(slot->sender, closed);
        }
        if (earlier) earlier->close();
    }
    if (auto conn = candidate->get_conn()) {
        ice_spawn(*agent,
                  ice_candidate_recv_loop(agent, candidate, closed, std::move(start), conn, candidate->addr()));
    } else {
        log::error(log::TARGET_AGENT_INTERNAL, "[{}]: Can't start due to conn is_none", role);
    }

    const NetworkType type = candidate->network_type();
    {
        auto guard = co_await agent->local_candidates.mutex.lock();
        auto& locals = agent->local_candidates.value;
        if (locals.closed) {
            // Gathering that outlives the agent's close: its late candidates must not keep sockets open.
            auto closing = co_await candidate->close();
            (void)closing;  // a socket that will not close is gone for us all the same
            co_return;
        }
        auto& list = locals.map[type];
        for (const auto& held : list) {
            if (!held->equal(*candidate)) continue;
            auto closing = co_await candidate->close();
            if (!closing)
                log::warn(log::TARGET_AGENT_INTERNAL, "[{}]: Failed to close duplicate candidate: {}", role,
                          closing.error().text());
            co_return;
        }
        list.push_back(candidate);
    }

    CandidateList remotes;
    {
        auto guard = co_await agent->remote_candidates.mutex.lock();
        const auto& map = agent->remote_candidates.value.map;
        if (auto it = map.find(type); it != map.end()) remotes = it->second;
    }
    for (const auto& remote : remotes) co_await ice_add_pair(*agent, candidate, remote);
    ice_request_contact(*agent);

    auto& events = *agent->candidate_events;
    auto guard = co_await events.mutex.lock();
    if (auto& sender = events.value) {
        auto sent = co_await sender->send(candidate);
        (void)sent;  // a listener that has ended takes no more candidates
    }
}

}  // namespace kestrune
