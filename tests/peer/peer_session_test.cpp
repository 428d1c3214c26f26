// A peer session on the multi-threaded runtime against offers written as a browser writes them: the end before an
// offer, a refused offer, the answer with the early candidates, cancellation through the runner's race, and
// several sessions ending at once on a runtime of four threads.

#include "peer/peer_session.hpp"
#include "peer/signalling.hpp"

#include "base/async/close_signal.hpp"
#include "base/async/runtime.hpp"
#include "video/main_picture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <future>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

const std::string FINGERPRINT =
    "6B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:D0:A1:2C:19:08";

// The watch page's offer: one receive-only H.264 section and a data channel.
std::string viewer_offer() {
    const std::string common = "c=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab3d\r\na=ice-pwd:0123456789abcdefghijklmn\r\n"
                               "a=ice-options:trickle\r\na=fingerprint:sha-256 " + FINGERPRINT +
                               "\r\na=setup:actpass\r\n";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 106\r\n" + common +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtpmap:106 H264/90000\r\n"
           "a=rtcp-fb:106 goog-remb\r\na=rtcp-fb:106 nack pli\r\n"
           "a=fmtp:106 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" + common +
           "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
}

std::string offer_text(const std::string& sdp) {
    return nlohmann::json{{"type", "webrtc_offer"}, {"offer", {{"sdp", sdp}}}}.dump();
}

struct Viewer {
    state::TextSender to_session;
    state::TextReceiver from_session;
    state::PeerSessionSettings settings;

    Viewer() : Viewer(state::make_text_queue(), state::make_text_queue()) {}
    Viewer(std::pair<state::TextSender, state::TextReceiver> in, std::pair<state::TextSender, state::TextReceiver> out)
        : to_session(in.first), from_session(std::move(out.second)),
          settings{{}, 0, 0, std::nullopt, false, {}, std::move(in.second), std::move(out.first), true} {
        // The sender the settings hold is the only one besides ours.
    }

    // The next text the session sent, waiting on this plain thread.
    std::optional<nlohmann::json> next_text() {
        auto text = from_session.receive_for(20s);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text, nullptr, false);
    }
};

void expect_capture_released() {
    auto view = video::main_picture_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->users, 0u);
    EXPECT_FALSE(view->thread_running);
}

TEST(PeerSession, AQueueClosedBeforeAnyOfferEndsWellAndReleasesEverything) {
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    ASSERT_TRUE(viewer.to_session.try_send(R"({"type":"webrtc_ice_candidate","candidate":{"candidate":"x"}})"));
    ASSERT_TRUE(viewer.to_session.try_send("not json"));
    viewer.to_session.close();
    auto result = runtime.block_on(run_peer_session({}, std::move(viewer.settings)));
    EXPECT_TRUE(result) << result.error().message();
    expect_capture_released();
}

TEST(PeerSession, AnOfferThatIsNotSdpEndsTheSessionWithTheStacksErrorAndNoAnswer) {
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    ASSERT_TRUE(viewer.to_session.try_send(offer_text("not SDP at all")));
    auto result = runtime.block_on(run_peer_session({}, std::move(viewer.settings)));
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    auto left = viewer.from_session.try_receive();
    EXPECT_FALSE(left);
    expect_capture_released();
}

TEST(PeerSession, AnswersTheFirstOfferAndIgnoresTheSecond) {
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer viewer;
    auto settings = std::move(viewer.settings);
    auto done = boost::asio::co_spawn(runtime.executor(), run_peer_session({}, std::move(settings)), boost::asio::use_future);
    ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
    std::optional<nlohmann::json> answer;
    for (int i = 0; i < 20 && !answer; ++i) {
        auto text = viewer.next_text();
        if (!text && done.wait_for(0s) == std::future_status::ready) {
            auto ended = done.get();
            FAIL() << (ended ? std::string("ended") : ended.error().message());
        }
        ASSERT_TRUE(text);
        if ((*text)["type"] == "webrtc_answer") answer = text;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["from"], "quill");
    const std::string sdp = (*answer)["answer"]["sdp"];
    EXPECT_NE(sdp.find("m=video"), std::string::npos);
    EXPECT_EQ(sdp.find("typ relay"), std::string::npos);
    ASSERT_TRUE(viewer.to_session.try_send(offer_text(viewer_offer())));
    viewer.to_session.close();
    auto result = done.get();
    EXPECT_TRUE(result) << result.error().message();
    expect_capture_released();
}

// The website session drops its handle: the runner loses a race and must still take every end step.
TEST(PeerSession, ACancelledSessionStillEndsInOrderAndFourEndingAtOnceLeaveTheRuntimeServing) {
    using namespace boost::asio::experimental::awaitable_operators;
    base::async::Runtime runtime(4);
    runtime.start();
    std::vector<Viewer> viewers(4);
    std::vector<base::async::CloseSignal> stops(4);
    std::vector<std::future<void>> done;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
        auto settings = std::move(viewers[i].settings);
        auto stop = stops[i];
        auto race = [](state::PeerSessionSettings s, base::async::CloseSignal signal) -> boost::asio::awaitable<void> {
            auto session = run_peer_session({}, std::move(s));
            auto stopped = signal.wait();
            auto both = std::move(session) || std::move(stopped);
            (void)co_await std::move(both);
        };
        done.push_back(boost::asio::co_spawn(runtime.executor(), race(std::move(settings), stop), boost::asio::use_future));
        ASSERT_TRUE(viewers[i].to_session.try_send(offer_text(viewer_offer())));
    }
    for (auto& viewer : viewers) {
        bool answered = false;
        for (int i = 0; i < 20 && !answered; ++i) {
            auto text = viewer.next_text();
            ASSERT_TRUE(text);
            answered = (*text)["type"] == "webrtc_answer";
        }
        ASSERT_TRUE(answered);
    }
    for (auto& stop : stops) stop.close();
    for (auto& d : done) EXPECT_EQ(d.wait_for(60s), std::future_status::ready);
    expect_capture_released();
    auto alive = []() -> boost::asio::awaitable<int> { co_return 7; };
    auto got = runtime.block_on(alive());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
}

// The router forwards one port to one place: while a mapped session holds it, a second viewer runs unmapped and
// still gets its answer; the claim goes with the first session's end.
TEST(PeerSession, OneMappedSessionHoldsTheRouterPortAtATime) {
    base::async::Runtime runtime(4);
    runtime.start();
    Viewer first;
    Viewer second;
    for (auto* v : {&first, &second}) {
        v->settings.test_mode = false;
        v->settings.mapping_mode = 1;
        v->settings.udp_port = 18741;
        v->settings.external_address = "203.0.113.1";
    }
    auto first_done = boost::asio::co_spawn(runtime.executor(), run_peer_session({}, std::move(first.settings)),
                                            boost::asio::use_future);
    ASSERT_TRUE(first.to_session.try_send(offer_text(viewer_offer())));
    bool answered = false;
    for (int i = 0; i < 20 && !answered; ++i) {
        auto text = first.next_text();
        ASSERT_TRUE(text);
        answered = (*text)["type"] == "webrtc_answer";
    }
    ASSERT_TRUE(answered);
    EXPECT_TRUE(MAPPED_PORT_CLAIMED.load());

    ASSERT_TRUE(second.to_session.try_send(offer_text(viewer_offer())));
    second.to_session.close();
    auto second_result = runtime.block_on(run_peer_session({}, std::move(second.settings)));
    EXPECT_TRUE(second_result) << second_result.error().message();
    EXPECT_TRUE(MAPPED_PORT_CLAIMED.load());  // still the first session's

    first.to_session.close();
    auto first_result = first_done.get();
    EXPECT_TRUE(first_result) << first_result.error().message();
    EXPECT_FALSE(MAPPED_PORT_CLAIMED.load());
}

}  // namespace
}  // namespace quill::peer
