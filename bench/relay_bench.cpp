// The relay's costs: cutting STUN and ChannelData messages out of a TLS stream (coalesced into one read, or split
// across reads), and a round trip through coturn on loopback set beside a direct loopback round trip in the same
// run.

#include "ice/net/network.hpp"
#include "ice/net/udp_conn.hpp"
#include "ice/turn/channel_data.hpp"
#include "ice/turn/relay_frame.hpp"
#include "ice/turn/turn_client.hpp"

#include "base/async/runtime.hpp"
#include "support/coturn_peer.hpp"

#include <boost/asio/this_coro.hpp>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace async = quill::base::async;
using namespace kestrune;
using Bytes = std::vector<std::uint8_t>;

// A stream of alternating small STUN messages (a Refresh-sized 44 bytes) and ChannelData messages carrying a
// 1200-byte media datagram.
Bytes relay_stream(int pairs) {
    Bytes out;
    for (int i = 0; i < pairs; ++i) {
        Bytes stun(44, 0x11);
        stun[0] = 0x01;
        stun[1] = 0x04;
        stun[2] = 0;
        stun[3] = 24;
        out.insert(out.end(), stun.begin(), stun.end());
        const Bytes payload(1200, 0x22);
        auto cd = turn::encode_channel_data(0x4000, payload, turn::ChannelDataPadding::ToFour);
        out.insert(out.end(), cd->begin(), cd->end());
    }
    return out;
}

// Feeds the stream in reads of `range(0)` bytes (2048, the connection's own read size, coalesces small messages;
// 100 splits every message) and takes every message out.
void BM_RelayFraming(benchmark::State& state) {
    const Bytes stream = relay_stream(64);
    const auto chunk = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> out(65535);
    std::size_t messages = 0;
    for (auto _ : state) {
        turn::RelayFramer framer;
        std::size_t at = 0;
        while (true) {
            auto next = framer.next(out);
            if (next && *next) {
                ++messages;
                continue;
            }
            if (at == stream.size()) break;
            const std::size_t n = std::min(chunk, stream.size() - at);
            at += framer.feed(quill::base::ByteView(stream).subspan(at, n));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayFraming)->Arg(2048)->Arg(100);

// One 1200-byte datagram out and its echo back, `count` times, between `a` and a peer socket that echoes.
asio::awaitable<void> round_trips(PacketConn& a, SocketAddress to, PacketConn& echo, int count) {
    const Bytes datagram(1200, 0x33);
    Bytes buf(65536);
    for (int i = 0; i < count; ++i) {
        (void)co_await a.send_to(datagram, to);  // timed, not checked
        auto in = co_await echo.recv_from(buf);
        if (!in) co_return;
        const auto echoed = quill::base::ByteView(buf).first(in->count);
        (void)co_await echo.send_to(echoed, in->source);  // timed, not checked
        (void)co_await a.recv_from(buf);  // timed, not checked
    }
}

struct RelayFixture {
    quill::test::CoturnPeer coturn;
    async::Runtime runtime;
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<PacketConn> relayed;
    std::shared_ptr<UdpConn> peer;
    std::shared_ptr<UdpConn> direct;

    RelayFixture() {
        if (!coturn.wait_ready(std::chrono::seconds(10))) return;
        runtime.block_on([this]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            const SocketAddress loopback{*IpAddress::parse("127.0.0.1"), 0};
            TurnClientConfig config;
            config.turn_serv_addr = "127.0.0.1:" + std::to_string(coturn.port());
            config.username = coturn.options().user;
            config.password = coturn.options().password;
            config.conn = *UdpConn::bind(executor, loopback);
            config.net = make_os_network(executor);
            auto made = co_await TurnClient::create(std::move(config));
            if (!made) co_return;
            client = *made;
            // GCC 12: awaited into a local, not in the condition
            auto listening = co_await client->listen();
            if (!listening) co_return;
            auto allocated = co_await client->allocate();
            if (!allocated) co_return;
            relayed = *allocated;
            peer = *UdpConn::bind(executor, loopback);
            direct = *UdpConn::bind(executor, loopback);
            // The permission and the channel come with the first datagrams; keep them out of the figures.
            co_await round_trips(*relayed, *peer->local_addr(), *peer, 20);
        }());
    }
    ~RelayFixture() {
        if (client) runtime.block_on(client->close());
    }
};

RelayFixture& fixture() {
    static RelayFixture f;
    return f;
}

void BM_RoundTrip(benchmark::State& state) {
    const bool relayed = state.range(0) == 1;
    auto& f = fixture();
    if (!f.relayed) {
        state.SkipWithError("no relay allocation (is coturn installed?)");
        return;
    }
    PacketConn& from = relayed ? *f.relayed : static_cast<PacketConn&>(*f.direct);
    constexpr int BATCH = 100;
    for (auto _ : state) f.runtime.block_on(round_trips(from, *f.peer->local_addr(), *f.peer, BATCH));
    state.SetItemsProcessed(state.iterations() * BATCH);
    state.counters["round trip"] = benchmark::Counter(static_cast<double>(state.iterations() * BATCH),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel(relayed ? "through coturn" : "direct");
}
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
