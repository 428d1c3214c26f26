// The peer connection on loopback, against a viewer made of our own parts: a controlling kestrune agent, a DTLS
// server and an SCTP association that opens the channel, as a browser would. And the mistakes it refuses.

#include "rtc/peer_connection.hpp"

#include "channel_inbox.hpp"

#include "ice/candidate/candidate_line.hpp"
#include "support/agent_tasks.hpp"
#include "support/candidate_collector.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

#include "base/async/channel.hpp"
#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace quill::rtc {
namespace {

namespace asio = boost::asio;
namespace async = base::async;
using namespace std::chrono_literals;
using test::Inbox;

SettingEngine loopback_settings() {
    SettingEngine s;
    s.mdns_mode = kestrune::MulticastDnsMode::Disabled;
    s.candidate_types = {kestrune::CandidateType::Host};
    s.network_types = {kestrune::NetworkType::Udp4};
    s.ip_filter = [](const kestrune::IpAddress& ip) { return ip == *kestrune::IpAddress::parse("127.0.0.1"); };
    return s;
}

kestrune::IceAgentConfig viewer_agent_config() {
    kestrune::IceAgentConfig c;
    c.mdns_mode = kestrune::MulticastDnsMode::Disabled;
    c.candidate_types = {kestrune::CandidateType::Host};
    c.network_types = {kestrune::NetworkType::Udp4};
    c.ip_filter = [](const kestrune::IpAddress& ip) { return ip == *kestrune::IpAddress::parse("127.0.0.1"); };
    return c;
}

std::string offer_text(const std::string& ufrag, const std::string& pwd, const SdpFingerprint& fp,
                       const std::vector<std::string>& candidates) {
    std::string s =
        "v=0\r\no=- 1234 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + pwd + "\r\na=ice-options:trickle\r\n"
        "a=fingerprint:" + fp.algorithm + " " + fp.value + "\r\na=setup:actpass\r\na=mid:0\r\n"
        "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
    for (const auto& c : candidates) s += "a=" + c + "\r\n";
    return s;
}

// The viewer made of our parts.
struct Viewer {
    std::shared_ptr<kestrune::IceAgent> agent;
    Certificate certificate = *Certificate::generate();
    std::vector<std::string> candidates;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;

    asio::awaitable<base::Result<void>> prepare() {
        auto made = co_await kestrune::ice_agent_new(viewer_agent_config());
        if (!made) co_return base::Error(made.error().text());
        agent = *made;
        quill::test::CandidateCollector collected(*agent);
        if (auto g = kestrune::ice_agent_gather_candidates(*agent); !g) co_return base::Error(g.error().text());
        const bool gathered = co_await collected.wait_gathered(10s);
        if (!gathered) co_return base::Error("viewer gathering timed out");
        candidates = collected.lines();
        co_return base::Result<void>{};
    }

    asio::awaitable<base::Result<std::shared_ptr<DataChannel>>> connect(SessionDescription answer) {
        const auto& m = answer.media.at(0);
        auto [cancel_tx, cancel_rx] = async::make_channel<bool>(1);
        auto conn = co_await kestrune::ice_connect_controlling(*agent, std::move(cancel_rx), m.ice_ufrag, m.ice_pwd);
        if (!conn) co_return base::Error("viewer ICE: " + conn.error().text());
        auto executor = co_await asio::this_coro::executor;
        DtlsConfig dtls_config{certificate, DtlsRole::Server, m.fingerprints};
        auto d = DtlsTransport::create(executor, *conn, std::move(dtls_config));
        if (!d) co_return d.error();
        dtls = *d;
        SctpConfig config;
        config.remote_max_message_size = 262144;
        auto s = SctpTransport::create(executor, dtls, config);
        if (!s) co_return s.error();
        sctp = *s;
        auto dtls_started = co_await dtls->start();
        if (!dtls_started) co_return dtls_started.error();
        auto sctp_started = co_await sctp->start();
        if (!sctp_started) co_return sctp_started.error();
        DataChannelOpen open;
        open.label = "chat";
        co_return co_await sctp->open_channel(open);
    }

    asio::awaitable<void> close() {
        if (sctp) co_await sctp->close();
        if (dtls) co_await dtls->close();
        if (!agent) co_return;
        (void)co_await kestrune::ice_agent_close(*agent);  // it goes with the test either way
        // Its tasks end shortly after; the test's runtime must not go before them.
        (void)co_await quill::test::agent_tasks_ended(*agent, 10s);
    }
};


TEST(PeerConnection, AnswersAViewerAndCarriesItsChannel) {
    async::Runtime runtime;
    Viewer viewer;
    auto prepared = runtime.block_on(viewer.prepare());
    ASSERT_TRUE(prepared) << prepared.error().message();
    auto credentials = runtime.block_on(kestrune::ice_local_credentials(*viewer.agent));
    ASSERT_TRUE(credentials);

    auto made = runtime.block_on(PeerConnection::create({}, loopback_settings()));
    ASSERT_TRUE(made) << made.error().message();
    auto pc = *made;
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::New);
    auto states = std::make_shared<std::pair<std::mutex, std::vector<PeerConnectionState>>>();
    pc->on_connection_state_change([states](PeerConnectionState s) {
        std::lock_guard lock(states->first);
        states->second.push_back(s);
    });
    auto [ctx, crx] = async::make_channel<std::shared_ptr<DataChannel>>(4);
    pc->on_data_channel([tx = std::make_shared<async::Sender<std::shared_ptr<DataChannel>>>(std::move(ctx))](
                            // A dropped one shows as the test's wait failing.
                            std::shared_ptr<DataChannel> c) { (void)tx->try_send(c); });
    // Our candidates trickle to the viewer's agent.
    auto agent = viewer.agent;
    auto end_of_ours = std::make_shared<async::CloseSignal>();
    pc->on_ice_candidate([agent, end_of_ours](std::optional<IceCandidateInit> c) {
        if (!c) {
            end_of_ours->close();
            return;
        }
        EXPECT_EQ(c->sdp_mid, "0");
        auto parsed = kestrune::ice_unmarshal_candidate(std::string_view(c->candidate).substr(10));
        ASSERT_TRUE(parsed);
        // A candidate refused is left out, as in the program.
        (void)kestrune::ice_add_remote_candidate(*agent, *parsed);
    });

    // The viewer's candidates come inside the offer.
    auto set = runtime.block_on(pc->set_remote_offer(
        offer_text(credentials->first, credentials->second, viewer.certificate.fingerprint(), viewer.candidates)));
    ASSERT_TRUE(set) << set.error().message();
    auto answer_text = runtime.block_on(pc->create_answer());
    ASSERT_TRUE(answer_text) << answer_text.error().message();
    auto answer = parse_sdp(*answer_text);
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_EQ(answer->media.size(), 1u);
    EXPECT_EQ(answer->media[0].setup, SdpSetup::Active);
    EXPECT_EQ(answer->media[0].fingerprints.at(0), pc->certificate().fingerprint());
    EXPECT_EQ(answer->media[0].mid, "0");
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Connecting);

    auto channel = runtime.block_on(viewer.connect(*answer));
    ASSERT_TRUE(channel) << channel.error().message();
    auto up = runtime.block_on(pc->wait_connected(10000ms));
    ASSERT_TRUE(up && *up) << pc->failure();
    // The end of our candidates comes although the checks began while gathering ended (a lost end-of-candidates
    // in the agent's notifier once).
    EXPECT_TRUE(runtime.block_on(async::with_timeout(end_of_ours->wait(), 10s)));
    EXPECT_EQ(pc->ice_gathering_state(), kestrune::GatheringState::Complete);
    // The answer carries our host candidates, gathered before it was written; the local description holds them
    // too, each once (they also trickled), and the end of gathering.
    auto local = pc->local_description();
    ASSERT_TRUE(local);
    auto described = parse_sdp(*local);
    ASSERT_TRUE(described) << described.error().message();
    EXPECT_FALSE(answer->media[0].candidates.empty());
    EXPECT_EQ(described->media[0].candidates, answer->media[0].candidates);
    EXPECT_TRUE(described->media[0].end_of_candidates);
    auto ours = runtime.block_on(async::with_timeout(crx.receive(), 10s));
    ASSERT_TRUE(ours);
    EXPECT_EQ((*ours)->label(), "chat");
    EXPECT_EQ((*ours)->id() % 2, 1);  // the viewer is the DTLS server here
    auto keys = pc->srtp_keys();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->profile, SrtpProfile::AeadAes128Gcm);
    EXPECT_EQ(keys->local_key, viewer.dtls->srtp_keys()->remote_key);

    Inbox ours_in(**ours), theirs_in(**channel);
    ASSERT_TRUE(runtime.block_on((*channel)->send_text("hi")));
    auto hi = runtime.block_on(async::with_timeout(ours_in.rx->receive(), 10s));
    ASSERT_TRUE(hi);
    EXPECT_EQ(hi->text(), "hi");
    ASSERT_TRUE(runtime.block_on((*ours)->send_text("hello")));
    auto hello = runtime.block_on(async::with_timeout(theirs_in.rx->receive(), 10s));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->text(), "hello");

    // Our close ends the viewer's channel (SCTP ABORT) and its DTLS (close_notify).
    runtime.block_on(pc->close());
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
    EXPECT_TRUE(runtime.block_on(async::with_timeout(theirs_in.state->closed.wait(), 10s)));
    EXPECT_TRUE(runtime.block_on(async::with_timeout(ours_in.state->closed.wait(), 10s)));
    // The handler hears each change on the connection's strand, so the last one may still be on its way.
    EXPECT_TRUE(quill::test::eventually([&] {
        std::lock_guard lock(states->first);
        return !states->second.empty() && states->second.back() == PeerConnectionState::Closed;
    }));
    {
        std::lock_guard lock(states->first);
        EXPECT_EQ(states->second, (std::vector<PeerConnectionState>{PeerConnectionState::Connecting,
                                                                    PeerConnectionState::Connected,
                                                                    PeerConnectionState::Closed}));
    }
    runtime.block_on(pc->close());  // a second close does nothing more
    runtime.block_on(viewer.close());
}

TEST(PeerConnection, RefusesWhatItCannotServe) {
    async::Runtime runtime;
    RtcConfiguration bad_url;
    bad_url.ice_servers = {{{"stun:"}, "", ""}};
    EXPECT_FALSE(runtime.block_on(PeerConnection::create(bad_url, loopback_settings())));
    RtcConfiguration turn_without_credentials;
    turn_without_credentials.ice_servers = {{{"turn:127.0.0.1:3478"}, "", ""}};
    EXPECT_FALSE(runtime.block_on(PeerConnection::create(turn_without_credentials, loopback_settings())));
    RtcConfiguration good;
    good.ice_servers = {{{"stun:127.0.0.1:3478", "turn:127.0.0.1:3478?transport=udp"}, "user", "secret"}};
    auto settings = loopback_settings();
    settings.candidate_types.clear();  // the agent refuses server URLs that host candidates alone would not use
    auto made = runtime.block_on(PeerConnection::create(good, settings));
    ASSERT_TRUE(made) << made.error().message();
    auto pc = *made;

    EXPECT_FALSE(runtime.block_on(pc->create_answer()));  // nothing to answer yet
    EXPECT_FALSE(runtime.block_on(pc->add_ice_candidate("candidate:1 1 udp 1 127.0.0.1 9 typ host")));
    EXPECT_FALSE(runtime.block_on(pc->set_remote_offer("not SDP")));
    EXPECT_FALSE(runtime.block_on(pc->set_remote_offer(
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n")));
    auto fp = pc->certificate().fingerprint();
    ASSERT_TRUE(runtime.block_on(pc->set_remote_offer(offer_text("ufrag", "passwordpasswordpassword", fp, {}))));
    EXPECT_FALSE(runtime.block_on(pc->set_remote_offer(offer_text("ufrag", "passwordpasswordpassword", fp, {}))));
    EXPECT_FALSE(runtime.block_on(pc->add_ice_candidate("candidate:garbage")));
    EXPECT_FALSE(runtime.block_on(pc->add_ice_candidate("nonsense")));
    EXPECT_TRUE(runtime.block_on(pc->add_ice_candidate("")));  // the end of candidates
    EXPECT_TRUE(runtime.block_on(pc->add_ice_candidate("a=candidate:1 1 udp 2130706431 127.0.0.1 9 typ host")));

    // Closed before any answer: nothing else may happen to it.
    runtime.block_on(pc->close());
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
    EXPECT_FALSE(runtime.block_on(pc->create_answer()));
}

// A new connection starts the SRTP library beside it, which takes tens of milliseconds. A process that ends
// meanwhile (a program quit as its first viewer came, a short test) must end cleanly, not with OpenSSL torn down
// under that start while the process exits.
TEST(PeerConnection, AProcessEndingJustAfterItsFirstConnectionExitsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before OpenSSL's own clean-up, so run after it: the exit lingers there, as one does when
            // other clean-up (a leak check, say) takes its time, and a start still running would meet freed state.
            std::atexit([] { std::this_thread::sleep_for(300ms); });
            bool made_and_closed = false;
            {
                async::Runtime runtime;
                auto made = runtime.block_on(PeerConnection::create({}, loopback_settings()));
                if (made) runtime.block_on((*made)->close());
                made_and_closed = made.has_value();
            }
            std::exit(made_and_closed ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The connect deadline runs on the connection's clock: the test moves it past the deadline, which lies far past
// the test's patience, instead of waiting.
TEST(PeerConnection, FailsWhenIceFindsNoPath) {
    static constexpr auto DEADLINE = 60000ms;
    async::Runtime runtime;
    auto clock = std::make_shared<quill::test::ManualClock>();
    auto settings = loopback_settings();
    settings.ice_connect_timeout = DEADLINE;
    settings.clock = clock;
    std::thread mover([&clock] {
        if (clock->wait_for_state([&] { return clock->sleeping_until(DEADLINE); })) clock->advance(DEADLINE);
    });
    auto made = runtime.block_on(PeerConnection::create({}, settings));
    ASSERT_TRUE(made);
    auto pc = *made;
    auto stranger = Certificate::generate();
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(runtime.block_on(pc->set_remote_offer(
        offer_text("ufrag", "passwordpasswordpassword", stranger->fingerprint(), {}))));
    ASSERT_TRUE(runtime.block_on(pc->create_answer()));
    auto up = runtime.block_on(async::with_timeout(pc->wait_connected(2 * DEADLINE), 10s));
    mover.join();
    ASSERT_TRUE(up) << "the deadline did not follow the connection's clock";
    EXPECT_FALSE(*up);
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Failed);
    EXPECT_NE(pc->failure().find("ICE"), std::string::npos) << pc->failure();
    runtime.block_on(pc->close());
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
}

TEST(PeerConnection, CloseWhileConnecting) {
    async::Runtime runtime;
    auto made = runtime.block_on(PeerConnection::create({}, loopback_settings()));
    ASSERT_TRUE(made);
    auto pc = *made;
    auto stranger = Certificate::generate();
    ASSERT_TRUE(runtime.block_on(pc->set_remote_offer(
        offer_text("ufrag", "passwordpasswordpassword", stranger->fingerprint(), {}))));
    ASSERT_TRUE(runtime.block_on(pc->create_answer()));
    const auto began = std::chrono::steady_clock::now();
    runtime.block_on(pc->close());
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::Closed);
}

}  // namespace
}  // namespace quill::rtc
