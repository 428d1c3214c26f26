// A peer session on the multi-threaded runtime with headless Chromium as its viewer, on the simulated desktop
// with two screens and a working hardware encoder: a new level comes back as the encoder's pic text, the sound
// turned on arrives as Opus with the simulated tone's level, the main picture is decoded, and input with the focus
// on a monitor stream of the second screen moves the simulated cursor within that screen.

#include "peer/peer_session.hpp"

#include "platform/sim/capture_world.hpp"
#include "platform/sim/encoder_world.hpp"
#include "platform/sim/world.hpp"
#include "state/peer_session_settings.hpp"

#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/input_desk.hpp"
#include "support/netns.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::ChromiumPeer;

constexpr const char* HOST_IP = "10.99.62.1";

using quill::test::in;

bool saw_text(ChromiumPeer& page, const std::string& exact, std::chrono::seconds limit = 30s) {
    const auto until = in(limit);
    do {
        for (const auto& r : page.reports_of("text")) {
            if (json::parse(r).value("text", "") == exact) return true;
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

TEST(ViewerMediaChromium, LevelSoundSecondPictureAndFocusedInputReachTheViewerAndTheDesktop) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(test::netns_available(&why), why);
    test::NetNamespace ns;
    test::NetNamespace dead_end;
    test::VethLink link(&ns, std::string(HOST_IP) + "/24", &dead_end, "10.99.62.2/24");
    ASSERT_EQ(ns.exec("ip route add default via 10.99.62.2"), 0);

    platform::sim::world()->screens = platform::sim::two_screen_world();
    platform::sim::reset_capture_world();
    platform::sim::reset_encoder_world();
    platform::sim::encoder_world().candidates = {platform::sim::SimTransform{.name = "Sim H.264"}};

    test::InputDesk desk;
    base::async::Runtime runtime(4);
    ns.run([&] { runtime.start(); });  // our sockets live in the namespace
    auto [to_session, inbound] = state::make_text_queue();
    auto [outbound, from_session] = state::make_text_queue();
    // No router mapping and no STUN server: the session gathers the namespace's own address, as Chromium does.
    state::PeerSessionSettings settings{{}, state::MappingMode::unmapped, 0, std::nullopt, false, {},
                                        std::move(inbound), std::move(outbound), false};
    auto ended = boost::asio::co_spawn(runtime.executor(), run_peer_session(desk.peer_services(), std::move(settings)),
                                       boost::asio::use_future);

    test::ChromiumPeerOptions options;
    options.page = "rtc_media_viewer.html";
    options.netns = &ns;
    options.extra_flags = {"--autoplay-policy=no-user-gesture-required"};
    auto started = ChromiumPeer::start(options);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& page = **started;
    page.command(R"({"type":"offer","layout":"four"})");
    auto offer = page.wait_for_report("offer", 0, in(30s));
    ASSERT_TRUE(offer) << offer.error().message();
    ASSERT_TRUE(page.wait_for_report("end-of-candidates", 0, in(30s)));

    std::atomic<bool> relaying{true};
    std::thread relay([&] {
        while (relaying.load()) {
            auto text = from_session.receive_for(200ms);
            if (!text) continue;
            auto m = json::parse(*text, nullptr, false);
            if (m.value("type", "") == "webrtc_answer") {
                page.command(json{{"type", "answer"}, {"sdp", m["answer"]["sdp"]}}.dump());
            } else if (m.value("type", "") == "webrtc_ice_candidate") {
                const auto& c = m["candidate"];
                page.command(json{{"type", "candidate"}, {"candidate", c["candidate"]}, {"mid", c["sdpMid"]},
                                  {"index", c["sdpMLineIndex"]}}
                                 .dump());
            }
        }
    });
    ASSERT_TRUE(to_session.try_send(
        json{{"type", "webrtc_offer"}, {"offer", {{"sdp", json::parse(*offer)["sdp"]}, {"type", "offer"}}}}.dump()));
    for (const auto& r : page.reports_of("candidate")) {
        const auto c = json::parse(r);
        ASSERT_TRUE(to_session.try_send(
            json{{"type", "webrtc_ice_candidate"},
                 {"candidate", {{"candidate", c["candidate"]}, {"sdpMid", c["mid"]}, {"sdpMLineIndex", 0}}}}
                .dump()));
    }
    auto send = [&](const std::string& text) { page.command(json{{"type", "send-text"}, {"text", text}}.dump()); };

    EXPECT_TRUE(page.wait_for_report("channel-open", 0, in(30s)));
    send(R"({"t":"q","n":1,"fps":15})");
    EXPECT_TRUE(saw_text(page, R"({"t":"pic","n":1,"fps":15})"));

    send(R"({"t":"aud","on":true})");
    send(R"({"t":"surface","kind":"mon","n":1})");
    send(R"({"t":"focus","slot":1})");
    // The focus takes effect with the stream's area, which its loop writes once it captures.
    bool moved = false;
    for (int i = 0; i < 100 && !moved; ++i) {
        send(R"({"t":"move","x":0.5,"y":0.5})");
        std::this_thread::sleep_for(100ms);
        const auto cursor = platform::sim::sim_cursor();
        moved = std::abs(cursor.x - (1920 + 640)) <= 2 && std::abs(cursor.y - 512) <= 2;
    }
    EXPECT_TRUE(moved) << "the cursor is at " << platform::sim::sim_cursor().x << ", " << platform::sim::sim_cursor().y;

    std::this_thread::sleep_for(1s);
    page.command(R"({"type":"level"})");
    auto level = page.wait_for_report("level", 0, in(30s));
    ASSERT_TRUE(level);
    EXPECT_GT(json::parse(*level)["rms"].get<double>(), 0.05) << *level;

    // The monitor stream runs (the focused input above landed on its screen) and its frames reach the second video
    // track: both tracks decode pictures.
    constexpr int PICTURES_SENT = 2;
    int pictures = 0;
    for (std::size_t round = 0; round < 20 && pictures < PICTURES_SENT; ++round) {
        page.command(R"({"type":"stats"})");
        auto stats = page.wait_for_report("stats", round, in(30s));
        ASSERT_TRUE(stats);
        pictures = 0;
        const json figures = json::parse(*stats);
        for (const auto& v : figures["video"]) pictures += v.value("framesDecoded", 0) > 0 ? 1 : 0;
        if (pictures < PICTURES_SENT) std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(pictures, PICTURES_SENT);
    EXPECT_TRUE(page.page_errors().empty());

    relaying.store(false);
    relay.join();
    to_session.close();
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(ended.get());
}

}  // namespace
}  // namespace quill::peer
