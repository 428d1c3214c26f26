// The WebRTC stack's hot and costly steps: reading a browser's offer and writing the answer, making the DTLS
// certificate, the DTLS handshake, and data channel throughput through DTLS and SCTP (in memory, so the numbers
// are the stack's own and not the network's).

#include "rtc/certificate.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/sctp_transport.hpp"
#include "rtc/sdp.hpp"

#include "rtc/memory_conn.hpp"

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

namespace {

namespace asio = boost::asio;
namespace async = quill::base::async;
using namespace quill::rtc;
using namespace std::chrono_literals;

constexpr const char* offer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
    "a=extmap-allow-mixed\r\na=msid-semantic: WMS\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126\r\n"
    "c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:aB3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
    "a=ice-options:trickle\r\na=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\na=mid:0\r\na=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\na=sendrecv\r\n"
    "a=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\na=rtcp-fb:111 transport-cc\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:9 G722/8000\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:13 CN/8000\r\na=rtpmap:110 telephone-event/48000\r\n"
    "a=rtpmap:126 telephone-event/8000\r\na=ssrc:1001 cname:abcdefghijklmnop\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0\r\n"
    "a=ice-ufrag:aB3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\na=ice-options:trickle\r\na=fingerprint:sha-256 "
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08\r\n"
    "a=setup:actpass\r\na=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

void BM_ParseOffer(benchmark::State& state) {
    for (auto _ : state) {
        auto d = parse_sdp(offer);
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::strlen(offer)));
}
BENCHMARK(BM_ParseOffer);

void BM_WriteAnswer(benchmark::State& state) {
    auto d = parse_sdp(offer);
    AnswerParams p;
    p.ice_ufrag = "OurUfragOurUfrag";
    p.ice_pwd = "OurPasswordOurPasswordOurPasswor";
    p.fingerprint = {"sha-256", "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58"};
    for (auto _ : state) {
        auto text = write_sdp(*make_answer(*d, p));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteAnswer);

void BM_GenerateCertificate(benchmark::State& state) {
    for (auto _ : state) {
        auto c = Certificate::generate();
        if (!c) die(c.error().message());
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_GenerateCertificate)->Unit(benchmark::kMicrosecond);

struct Link {
    async::Runtime runtime{4};
    Certificate a = *Certificate::generate();
    Certificate b = *Certificate::generate();
    std::shared_ptr<DtlsTransport> client, server;
    std::shared_ptr<SctpTransport> sctp_client, sctp_server;

    void dtls() {
        auto [conn_a, conn_b] = test::MemoryConn::pair();
        client = *DtlsTransport::create(runtime.executor(), conn_a, {a, DtlsRole::Client, {b.fingerprint()}});
        server = *DtlsTransport::create(runtime.executor(), conn_b, {b, DtlsRole::Server, {a.fingerprint()}});
    }
    void handshake() {
        auto both = [](Link* l) -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto client_started = l->client->start();
            auto server_started = l->server->start();
            auto [c, s] = co_await (std::move(client_started) && std::move(server_started));
            if (!c || !s) die("handshake failed");
        };
        runtime.block_on(both(this));
    }
    void close() {
        if (sctp_client) runtime.block_on(sctp_client->close());
        if (sctp_server) runtime.block_on(sctp_server->close());
        runtime.block_on(client->close());
        runtime.block_on(server->close());
    }
};

void BM_DtlsHandshake(benchmark::State& state) {
    Link link;
    for (auto _ : state) {
        link.dtls();
        link.handshake();
        state.PauseTiming();
        link.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Messages of range(0) bytes from one end's channel to the other's, every send awaited.
void BM_DataChannelThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    constexpr int batch = 64;
    Link link;
    link.dtls();
    SctpConfig config;
    config.remote_max_message_size = 262144;
    link.sctp_client = *SctpTransport::create(link.runtime.executor(), link.client, config);
    link.sctp_server = *SctpTransport::create(link.runtime.executor(), link.server, config);
    auto [opened_tx, opened_rx] = async::make_channel<std::shared_ptr<DataChannel>>(1);
    link.sctp_server->on_data_channel(
        [tx = std::make_shared<async::Sender<std::shared_ptr<DataChannel>>>(std::move(opened_tx))](auto c) {
            (void)tx->try_send(c);  // a dropped one shows as the test's wait failing
        });
    link.handshake();
    auto up = [](Link* l) -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        auto client_started = l->sctp_client->start();
        auto server_started = l->sctp_server->start();
        auto [c, s] = co_await (std::move(client_started) && std::move(server_started));
        if (!c || !s) die("association failed");
    };
    link.runtime.block_on(up(&link));
    DataChannelOpen open;
    open.label = "bench";
    auto ours = link.runtime.block_on(link.sctp_client->open_channel(open));
    if (!ours || !*ours) die("open failed");
    auto theirs = link.runtime.block_on(async::with_timeout(opened_rx.receive(), 10s));
    if (!theirs) die("no channel");
    auto [got_tx, got_rx] = async::make_channel<std::size_t>(1 << 16);
    (*theirs)->on_message([tx = std::make_shared<async::Sender<std::size_t>>(std::move(got_tx))](DataChannelMessage m) {
        (void)tx->try_send(m.data.size());  // a dropped one shows as the test's wait failing
    });
    std::vector<std::uint8_t> payload(size, 0xFF);
    auto run = [&payload](std::shared_ptr<DataChannel> c, async::Receiver<std::size_t>& rx) -> asio::awaitable<void> {
        for (int i = 0; i < batch; ++i) {
            // GCC 12: awaited into a local, not in the condition
            auto sent = co_await c->send_binary(payload);
            if (!sent) die("send failed");
        }
        for (int i = 0; i < batch; ++i) {
            // GCC 12: awaited into a local, not in the condition
            auto received = co_await rx.receive();
            if (!received) die("receive failed");
        }
    };
    for (auto _ : state) link.runtime.block_on(run(*ours, got_rx));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch * size));
    link.close();
}
BENCHMARK(BM_DataChannelThroughput)->Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
