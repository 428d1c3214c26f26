// Every media packet passes the agent's packet connection both ways (and the process-wide source filter's lock on
// the way in), so its throughput on loopback is set beside a plain pair of UDP sockets in the same run.

#include "ice/agent/ice_agent.hpp"
#include "ice/candidate/candidate_line.hpp"
#include "ice/net/udp_conn.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <benchmark/benchmark.h>

#include "goal.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace async = quill::base::async;
using namespace kestrune;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t PAYLOAD = 1200;  // a typical media datagram
constexpr int BATCH = 256;

struct Peer {
    std::shared_ptr<IceAgent> agent;
    std::mutex mutex;
    std::vector<std::shared_ptr<Candidate>> candidates;
    std::optional<async::Sender<bool>> done_tx;
    std::optional<async::Receiver<bool>> done_rx;
    std::shared_ptr<PacketConn> conn;
};

IceAgentConfig loopback_config(bool controlling) {
    IceAgentConfig c;
    c.is_controlling = controlling;
    c.candidate_types = {CandidateType::Host};
    c.network_types = {NetworkType::Udp4};
    c.ip_filter = [](const IpAddress& ip) { return ip == *IpAddress::parse("127.0.0.1"); };
    return c;
}

asio::awaitable<void> make_peer(Peer& p, bool controlling) {
    auto made = co_await ice_agent_new(loopback_config(controlling));
    if (!made) {
        std::fprintf(stderr, "agent: %s\n", made.error().text().c_str());
        std::abort();
    }
    p.agent = *made;
    auto [tx, rx] = async::make_channel<bool>(1);
    p.done_tx.emplace(std::move(tx));
    p.done_rx.emplace(std::move(rx));
    Peer* peer = &p;
    ice_on_candidate(*p.agent, [peer](std::shared_ptr<Candidate> c) -> asio::awaitable<void> {
        if (!c) {
            (void)peer->done_tx->try_send(true);  // a dropped one shows as the test's wait failing
            co_return;
        }
        std::lock_guard lock(peer->mutex);
        peer->candidates.push_back(std::move(c));
    });
    (void)ice_agent_gather_candidates(*p.agent);  // a failed gathering shows as the wait below never ending
    auto done = co_await p.done_rx->receive();
    (void)done;  // the signal is all that matters
}

void hand_over(Peer& from, Peer& to) {
    for (const auto& c : from.candidates)
        // A candidate refused is left out, as in the program.
        (void)ice_add_remote_candidate(*to.agent, *ice_unmarshal_candidate(c->marshal()));
}

asio::awaitable<void> connect_both(Peer& a, Peer& b) {
    auto [au, ap] = co_await ice_local_credentials(*a.agent);
    auto [bu, bp] = co_await ice_local_credentials(*b.agent);
    auto [atx, arx] = async::make_channel<bool>(1);
    auto [btx, brx] = async::make_channel<bool>(1);
    auto ca = ice_connect_controlling(*a.agent, std::move(arx), bu, bp);
    auto cb = ice_connect_controlled(*b.agent, std::move(brx), au, ap);
    auto both = co_await (std::move(ca) && std::move(cb));
    if (!std::get<0>(both) || !std::get<1>(both)) std::abort();
    a.conn = *std::get<0>(both);
    b.conn = *std::get<1>(both);
}

asio::awaitable<void> setup(Peer& a, Peer& b) {
    co_await make_peer(a, true);
    co_await make_peer(b, false);
    hand_over(a, b);
    hand_over(b, a);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto both = connect_both(a, b);
    co_await asio::co_spawn(strand, std::move(both), asio::use_awaitable);
}

struct World {
    async::Runtime runtime;
    Peer a, b;
    std::shared_ptr<UdpConn> u, v;
    SocketAddress v_addr;

    World() {
        auto ready = runtime.block_on(setup(a, b));
        if (!ready) std::abort();
        const SocketAddress loopback{*IpAddress::parse("127.0.0.1"), 0};
        u = *UdpConn::bind(runtime.executor(), loopback);
        v = *UdpConn::bind(runtime.executor(), loopback);
        v_addr = *v->local_addr();
    }
};

World& world() {
    static World w;
    return w;
}

// One datagram out and the same one in, BATCH times: the receiver never falls behind, so nothing is dropped.
asio::awaitable<void> agent_batch(PacketConn& from, PacketConn& to) {
    std::vector<std::uint8_t> out(PAYLOAD, 0x5a);
    std::vector<std::uint8_t> in(65536);
    for (int i = 0; i < BATCH; ++i) {
        auto sent = co_await from.send(out);
        // GCC 12: awaited into a local, not in the condition
        auto got = co_await to.recv(in);
        if (!sent || !got) std::abort();
    }
}

asio::awaitable<void> udp_batch(UdpConn& from, UdpConn& to, SocketAddress target) {
    std::vector<std::uint8_t> out(PAYLOAD, 0x5a);
    std::vector<std::uint8_t> in(65536);
    for (int i = 0; i < BATCH; ++i) {
        auto sent = co_await from.send_to(out, target);
        // GCC 12: awaited into a local, not in the condition
        auto got = co_await to.recv_from(in);
        if (!sent || !got) std::abort();
    }
}

// Each iteration times one batch through the agent's connection and one through the plain pair, one after the
// other, so both see the same machine; the ratio of their rates has its goal beside it.
void BM_AgentConnBesidePlainUdp(benchmark::State& state) {
    auto& w = world();
    using Clock = std::chrono::steady_clock;
    Clock::duration agent{}, udp{};
    for (auto _ : state) {
        const auto began = Clock::now();
        (void)w.runtime.block_on(agent_batch(*w.a.conn, *w.b.conn));  // timed, not checked
        const auto between = Clock::now();
        (void)w.runtime.block_on(udp_batch(*w.u, *w.v, w.v_addr));  // timed, not checked
        agent += between - began;
        udp += Clock::now() - between;
    }
    const double bytes = static_cast<double>(state.iterations()) * BATCH * static_cast<double>(PAYLOAD);
    const double agent_rate = bytes / std::chrono::duration<double>(agent).count();
    const double udp_rate = bytes / std::chrono::duration<double>(udp).count();
    state.counters["agent_MBps"] = agent_rate / 1e6;
    state.counters["udp_MBps"] = udp_rate / 1e6;
    quill::bench::at_least(state, "agent/udp", agent_rate / udp_rate, 0.7);
}
BENCHMARK(BM_AgentConnBesidePlainUdp)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the start of the checks to a selected pair on both sides, with fresh agents each time: on loopback this
// should take one check period (200 ms) at most.
asio::awaitable<double> time_to_selected_pair() {
    Peer a, b;
    co_await make_peer(a, true);
    co_await make_peer(b, false);
    hand_over(a, b);
    hand_over(b, a);
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    const auto start = std::chrono::steady_clock::now();
    auto both = connect_both(a, b);
    co_await asio::co_spawn(strand, std::move(both), asio::use_awaitable);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    (void)co_await ice_agent_close(*a.agent);  // it goes with the test either way
    (void)co_await ice_agent_close(*b.agent);  // it goes with the test either way
    co_return took.count();
}

void BM_ChecksToSelectedPair(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state) {
        auto took = w.runtime.block_on(time_to_selected_pair());
        if (!took) std::abort();
        state.SetIterationTime(*took);
    }
}
BENCHMARK(BM_ChecksToSelectedPair)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
