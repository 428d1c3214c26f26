#include "rtc/dtls_transport.hpp"

#include "memory_conn.hpp"
#include "support/manual_clock.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"
#include "support/captured_lines.hpp"
#include "support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace quill::rtc {
namespace {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;
using test::MemoryConn;

struct Side {
    Certificate certificate = *Certificate::generate();
    std::shared_ptr<DtlsTransport> dtls;
    std::mutex mutex;
    std::vector<std::string> data;
    std::vector<std::vector<std::uint8_t>> rtp;
    std::vector<DtlsState> states;
    std::optional<async::Sender<std::string>> data_tx;
    std::optional<async::Receiver<std::string>> data_rx;
    async::CloseSignal rtp_seen;
    async::CloseSignal closed_seen;

    Side() {
        auto [tx, rx] = async::make_channel<std::string>(256);
        data_tx.emplace(std::move(tx));
        data_rx.emplace(std::move(rx));
    }

    void make(async::Runtime& runtime, std::shared_ptr<MemoryConn> conn, DtlsRole role,
              std::vector<SdpFingerprint> peer,
              std::vector<SrtpProfile> profiles = {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80},
              bool consumer = true, std::shared_ptr<const DtlsContext> context = nullptr) {
        DtlsConfig config{certificate, role, std::move(peer), std::move(profiles)};
        config.handshake_timeout = 5s;
        config.context = std::move(context);
        auto made = DtlsTransport::create(runtime.executor(), std::move(conn), std::move(config));
        ASSERT_TRUE(made) << made.error().message();
        dtls = *made;
        if (consumer) attach();
        dtls->on_rtp([this](std::span<const std::uint8_t> d) {
            std::lock_guard lock(mutex);
            rtp.emplace_back(d.begin(), d.end());
            rtp_seen.close();
        });
        dtls->on_state_change([this](DtlsState s) {
            std::lock_guard lock(mutex);
            states.push_back(s);
            if (s == DtlsState::Closed) closed_seen.close();
        });
    }

    void attach() {
        dtls->on_data([this](std::span<const std::uint8_t> d) {
            std::string text(d.begin(), d.end());
            std::lock_guard lock(mutex);
            data.push_back(text);
            (void)data_tx->try_send(text);  // a dropped one shows as the test's wait failing
        });
    }
};

using Both = std::tuple<base::Result<void>, base::Result<void>>;

Both handshake(async::Runtime& runtime, Side& client, Side& server) {
    auto both = [](std::shared_ptr<DtlsTransport> c, std::shared_ptr<DtlsTransport> s) -> asio::awaitable<Both> {
        using namespace asio::experimental::awaitable_operators;
        auto client_started = c->start();
        auto server_started = s->start();
        co_return co_await (std::move(client_started) && std::move(server_started));
    };
    auto r = runtime.block_on(both(client.dtls, server.dtls));
    EXPECT_TRUE(r);
    return r ? *r : Both{base::Error("runtime"), base::Error("runtime")};
}

// A client and a server handshaken over the two ends, the server's data held until something takes it.
bool connect_without_server_consumer(async::Runtime& runtime, std::shared_ptr<MemoryConn> a,
                                     std::shared_ptr<MemoryConn> b, Side& client, Side& server) {
    client.make(runtime, std::move(a), DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, std::move(b), DtlsRole::Server, {client.certificate.fingerprint()},
                {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80}, false);
    auto [c, s] = handshake(runtime, client, server);
    return c && s;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DtlsTransport, HandshakeChecksFingerprintsAndCarriesData) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(client.dtls->state(), DtlsState::Connected);
    EXPECT_EQ(server.dtls->state(), DtlsState::Connected);
    EXPECT_EQ(client.dtls->remote_fingerprint(), server.certificate.fingerprint());
    EXPECT_EQ(server.dtls->remote_fingerprint(), client.certificate.fingerprint());

    client.dtls->post_send(bytes("hello from the client"));
    EXPECT_TRUE(runtime.block_on(server.dtls->send(bytes("hello from the server"))));
    auto got_s = runtime.block_on(async::with_timeout(server.data_rx->receive(), 5s));
    auto got_c = runtime.block_on(async::with_timeout(client.data_rx->receive(), 5s));
    ASSERT_TRUE(got_s && got_c);
    EXPECT_EQ(*got_s, "hello from the client");
    EXPECT_EQ(*got_c, "hello from the server");

    runtime.block_on(client.dtls->close());
    EXPECT_EQ(client.dtls->state(), DtlsState::Closed);
    // The server hears close_notify.
    EXPECT_TRUE(runtime.block_on(async::with_timeout(server.closed_seen.wait(), 2s)));
    EXPECT_EQ(server.dtls->state(), DtlsState::Closed);
    runtime.block_on(server.dtls->close());
    std::lock_guard lock(server.mutex);
    EXPECT_EQ(server.states, (std::vector<DtlsState>{DtlsState::Connected, DtlsState::Closed}));
}

// A close that finds the reader inside a send (its socket full, a send that cancelling does not end) waits for the
// send to end; the close_notify then leaves behind the datagram the reader was sending.
TEST(DtlsTransport, ACloseWaitsForTheReadersSendAndTheCloseNotifyFollowsIt) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    ASSERT_TRUE(connect_without_server_consumer(runtime, a, b, client, server));
    // The server answers from its reader, as SCTP does.
    server.dtls->on_data([&server](std::span<const std::uint8_t> d) {
        server.dtls->post_send(bytes("echo " + std::string(d.begin(), d.end())));
    });

    b->hold_sends();
    client.dtls->post_send(bytes("ping"));
    ASSERT_TRUE(quill::test::eventually([&b] { return b->waiting_sends() == 1; }));
    auto closing = asio::co_spawn(runtime.executor(), server.dtls->close(), asio::use_future);
    ASSERT_TRUE(runtime.block_on(async::with_timeout(server.closed_seen.wait(), 5s)));
    b->release_sends();
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);

    auto echo = runtime.block_on(async::with_timeout(client.data_rx->receive(), 5s));
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "echo ping");
    EXPECT_TRUE(runtime.block_on(async::with_timeout(client.closed_seen.wait(), 5s)));
    runtime.block_on(client.dtls->close());
}

// The context may be made before the path exists; the connection is given later, and a start without one fails.
TEST(DtlsTransport, TheConnectionMayComeAfterTheContext) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    client.make(runtime, nullptr, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto early = runtime.block_on(client.dtls->start());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "DTLS: started without a packet connection");

    client.make(runtime, nullptr, DtlsRole::Client, {server.certificate.fingerprint()});
    client.dtls->attach(a);
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(s) << s.error().message();
    client.dtls->post_send(bytes("over the connection given later"));
    auto got = runtime.block_on(async::with_timeout(server.data_rx->receive(), 5s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "over the connection given later");
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

// The client's first flight is made with the transport, while the path is still being found; when the path takes
// longer than the first retransmission interval, the flight still leaves once at start, not twice back to back.
TEST(DtlsTransport, AClientHelloMadeAheadLeavesOnceWhenThePathCameLate) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    auto hellos = std::make_shared<std::atomic<int>>(0);
    a->set_filter([hellos](std::span<const std::uint8_t> d) {
        if (d.size() > 13 && d[0] == 22 && d[13] == 1) ++*hellos;  // a handshake record holding a ClientHello
        return true;
    });
    Side client, server;
    client.make(runtime, nullptr, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    // Past the first retransmission interval (400 ms), as when ICE needs a relay.
    std::this_thread::sleep_for(600ms);
    client.dtls->attach(a);
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(hellos->load(), 1);
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, ApplicationDataWaitsForItsConsumer) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    ASSERT_TRUE(connect_without_server_consumer(runtime, a, b, client, server));

    // More records than the server holds reach it before anything takes them; one datagram of media right behind
    // them (in place of the client's last record) shows when the server has read them all.
    const std::size_t sent = DtlsTransport::HELD_RECORDS + 5;
    auto passed = std::make_shared<std::size_t>(0);
    a->set_filter([server_end = b, passed, sent](std::span<const std::uint8_t>) {
        if (++*passed <= sent) return true;
        const std::uint8_t media[12] = {0x80, 96};
        server_end->inject(media);
        return false;
    });
    quill::test::CapturedLines captured;
    for (std::size_t i = 0; i <= sent; ++i) {
        ASSERT_TRUE(runtime.block_on(client.dtls->send(bytes("record " + std::to_string(i)))));
    }
    const bool read_all = bool(runtime.block_on(async::with_timeout(server.rtp_seen.wait(), 5s)));
    const std::string log = captured.err();
    ASSERT_TRUE(read_all);
    EXPECT_NE(log.find("DTLS dropped application data that came before anything took it"), std::string::npos) << log;

    // The consumer gets what was held first, in order; then what comes later.
    server.attach();
    for (std::size_t i = 0; i < DtlsTransport::HELD_RECORDS; ++i) {
        auto got = runtime.block_on(async::with_timeout(server.data_rx->receive(), 5s));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "record " + std::to_string(i));
    }
    a->set_filter({});
    ASSERT_TRUE(runtime.block_on(client.dtls->send(bytes("later"))));
    auto later = runtime.block_on(async::with_timeout(server.data_rx->receive(), 5s));
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, "later");
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, SrtpKeysMirrorEachOther) {
    for (auto offered : {std::vector<SrtpProfile>{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80},
                         std::vector<SrtpProfile>{SrtpProfile::Aes128CmHmacSha1_80}}) {
        async::Runtime runtime;
        auto [a, b] = MemoryConn::pair();
        Side client, server;
        client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()}, offered);
        server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
        auto [c, s] = handshake(runtime, client, server);
        ASSERT_TRUE(c && s);
        auto ck = client.dtls->srtp_keys();
        auto sk = server.dtls->srtp_keys();
        ASSERT_TRUE(ck && sk);
        EXPECT_EQ(ck->profile, offered.front());
        EXPECT_EQ(sk->profile, offered.front());
        const std::size_t salt = offered.front() == SrtpProfile::AeadAes128Gcm ? 12 : 14;
        EXPECT_EQ(ck->local_key.size(), 16u);
        EXPECT_EQ(ck->local_salt.size(), salt);
        EXPECT_EQ(ck->local_key, sk->remote_key);
        EXPECT_EQ(ck->local_salt, sk->remote_salt);
        EXPECT_EQ(ck->remote_key, sk->local_key);
        EXPECT_EQ(ck->remote_salt, sk->local_salt);
        EXPECT_NE(ck->local_key, ck->remote_key);
        runtime.block_on(client.dtls->close());
        runtime.block_on(server.dtls->close());
    }
}

TEST(DtlsTransport, NoSrtpWhenNotOffered) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()}, {});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_TRUE(c && s);
    EXPECT_FALSE(client.dtls->srtp_keys());
    EXPECT_FALSE(server.dtls->srtp_keys());
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, WrongFingerprintIsRefused) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    auto stranger = Certificate::generate();
    ASSERT_TRUE(stranger);
    client.make(runtime, a, DtlsRole::Client, {stranger->fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message().find("matches no fingerprint"), std::string::npos) << c.error().message();
    EXPECT_FALSE(s);  // the bad_certificate alert ends the server's handshake too
    EXPECT_EQ(client.dtls->state(), DtlsState::Failed);
    EXPECT_EQ(server.dtls->state(), DtlsState::Failed);
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

// A context made ahead is shared by the transports of its certificate, and each of them checks its own peer's
// fingerprints: both are made before either handshake, so a check that found its transport through the context
// would judge one peer by the other's description.
TEST(DtlsTransport, TransportsSharingAContextEachCheckTheirOwnPeer) {
    async::Runtime runtime;
    Side first, second, first_peer, second_peer;
    second.certificate = first.certificate;
    const std::vector<SrtpProfile> profiles{SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80};
    auto context = DtlsContext::create(first.certificate, profiles);
    ASSERT_TRUE(context) << context.error().message();
    auto [a1, b1] = MemoryConn::pair();
    auto [a2, b2] = MemoryConn::pair();
    first.make(runtime, a1, DtlsRole::Server, {first_peer.certificate.fingerprint()}, profiles, true, *context);
    second.make(runtime, a2, DtlsRole::Server, {second_peer.certificate.fingerprint()}, profiles, true, *context);
    first_peer.make(runtime, b1, DtlsRole::Client, {first.certificate.fingerprint()});
    second_peer.make(runtime, b2, DtlsRole::Client, {first.certificate.fingerprint()});
    for (auto [ours, theirs] : {std::pair{&first, &first_peer}, std::pair{&second, &second_peer}}) {
        auto [c, s] = handshake(runtime, *theirs, *ours);
        EXPECT_TRUE(c) << c.error().message();
        EXPECT_TRUE(s) << s.error().message();
        EXPECT_EQ(ours->dtls->remote_fingerprint(), theirs->certificate.fingerprint());
    }
    for (auto* side : {&first, &second, &first_peer, &second_peer}) runtime.block_on(side->dtls->close());
}

// A context made for another certificate is not taken: the transport makes its own and shows its own certificate.
TEST(DtlsTransport, AContextOfAnotherCertificateIsNotTaken) {
    async::Runtime runtime;
    Side client, server;
    auto other = Certificate::generate();
    ASSERT_TRUE(other);
    auto context = DtlsContext::create(*other, {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80});
    ASSERT_TRUE(context);
    auto [a, b] = MemoryConn::pair();
    client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()},
                {SrtpProfile::AeadAes128Gcm, SrtpProfile::Aes128CmHmacSha1_80}, true, *context);
    auto [c, s] = handshake(runtime, client, server);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(s) << s.error().message();
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, LostFlightsAreSentAgain) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    // The first two datagrams of each side are lost.
    auto lose_two = [] {
        return [n = std::make_shared<std::atomic<int>>(0)](std::span<const std::uint8_t>) { return ++*n > 2; };
    };
    a->set_filter(lose_two());
    b->set_filter(lose_two());
    Side client, server;
    client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto [c, s] = handshake(runtime, client, server);
    EXPECT_TRUE(c) << c.error().message();
    EXPECT_TRUE(s) << s.error().message();
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, HandshakeTimesOutWithoutAPeer) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client;
    auto other = Certificate::generate();
    auto clock = std::make_shared<quill::test::ManualClock>();
    DtlsConfig config{client.certificate, DtlsRole::Client, {other->fingerprint()}};
    config.clock = clock;
    // OpenSSL times the ClientHello's retransmission itself: its second copy is what the test waits for.
    async::CloseSignal sent_again;
    auto seen = std::make_shared<std::atomic<int>>(0);
    a->set_filter([seen, sent_again](std::span<const std::uint8_t>) mutable {
        if (++*seen == 2) sent_again.close();
        return true;
    });
    auto dtls = DtlsTransport::create(runtime.executor(), a, config);
    ASSERT_TRUE(dtls);
    auto started = asio::co_spawn(runtime.executor(), (*dtls)->start(), asio::use_future);
    ASSERT_TRUE(runtime.block_on(async::with_timeout(sent_again.wait(), 10s)));
    clock->advance(config.handshake_timeout);  // the handshake's deadline passes on its clock
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "the deadline did not follow the clock";
    auto r = started.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "DTLS handshake timed out");
    EXPECT_GE(a->sent(), 2u);  // the ClientHello went out again
    runtime.block_on((*dtls)->close());
}

TEST(DtlsTransport, DemultiplexesByFirstByte) {
    async::Runtime runtime;
    auto [a, b] = MemoryConn::pair();
    Side client, server;
    client.make(runtime, a, DtlsRole::Client, {server.certificate.fingerprint()});
    server.make(runtime, b, DtlsRole::Server, {client.certificate.fingerprint()});
    auto [c, s] = handshake(runtime, client, server);
    ASSERT_TRUE(c && s);
    const std::uint8_t rtp[] = {0x80, 0x60, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const std::uint8_t junk[] = {100, 1, 2, 3};
    const std::uint8_t zero_rtt[] = {17, 1, 2, 3};  // ZRTP range (16..19): not ours
    b->inject(junk);
    b->inject(zero_rtt);
    b->inject(rtp);
    client.dtls->post_send(bytes("after"));
    auto got = runtime.block_on(async::with_timeout(server.data_rx->receive(), 5s));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "after");
    {
        std::lock_guard lock(server.mutex);
        ASSERT_EQ(server.rtp.size(), 1u);
        EXPECT_EQ(server.rtp[0], std::vector<std::uint8_t>(std::begin(rtp), std::end(rtp)));
    }
    EXPECT_EQ(server.dtls->state(), DtlsState::Connected);
    runtime.block_on(client.dtls->close());
    runtime.block_on(server.dtls->close());
}

TEST(DtlsTransport, RecordsArePackedUpToTheMtu) {
    auto record = [](std::uint8_t type, std::size_t length) {
        std::vector<std::uint8_t> r(13 + length, 0);
        r[0] = type;
        r[11] = static_cast<std::uint8_t>(length >> 8);
        r[12] = static_cast<std::uint8_t>(length);
        return r;
    };
    std::vector<std::uint8_t> run;
    for (auto r : {record(22, 100), record(22, 200), record(22, 1000), record(20, 1), record(22, 1500)})
        run.insert(run.end(), r.begin(), r.end());
    run.push_back(22);  // a truncated header is dropped
    auto datagrams = pack_dtls_records(run, 1200);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].size(), 113u + 213u);
    EXPECT_EQ(datagrams[1].size(), 1013u + 14u);
    EXPECT_EQ(datagrams[2].size(), 1513u);
}

TEST(DtlsTransport, KeyingMaterialIsSplitByRole) {
    std::vector<std::uint8_t> m(2 * (16 + 14));
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
    auto client = split_srtp_keying_material(SrtpProfile::Aes128CmHmacSha1_80, DtlsRole::Client, m);
    auto server = split_srtp_keying_material(SrtpProfile::Aes128CmHmacSha1_80, DtlsRole::Server, m);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->local_key.front(), 0);
    EXPECT_EQ(client->remote_key.front(), 16);
    EXPECT_EQ(client->local_salt.front(), 32);
    EXPECT_EQ(client->remote_salt.front(), 46);
    EXPECT_EQ(server->local_key, client->remote_key);
    EXPECT_EQ(server->local_salt, client->remote_salt);
    EXPECT_FALSE(split_srtp_keying_material(SrtpProfile::AeadAes128Gcm, DtlsRole::Client, m));
}

}  // namespace
}  // namespace quill::rtc
