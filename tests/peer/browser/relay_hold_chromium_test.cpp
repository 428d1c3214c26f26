// The relay hold against real peers: a peer session on this process's runtime in a namespace of its own, coturn
// in a namespace between it and Chromium, the viewer. When the viewer reaches coturn but not the host, the
// 3-second decision releases the relay candidates, the pair in use is our relay and the mode says relay; with the
// direct path open (1.5 s after the answer) the mode says direct and coturn never sees a permission for the viewer, so no relay pair was
// checked. With the router mapping (one fixed port, the mapped address) and without it. The viewer's REMB reaches
// the link-rate report all the while (transport-wide feedback stays out of the negotiation).

#include "peer/peer_session.hpp"

#include "platform/sim/encoder_world.hpp"
#include "state/connection_mode.hpp"
#include "video/link_rate_hold.hpp"
#include "video/main_picture.hpp"

#include "base/async/runtime.hpp"
#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/coturn_peer.hpp"
#include "support/input_desk.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/viewer_signalling.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <ostream>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using test::ChromiumPeer;

using quill::test::in;

struct RelayCase {
    const char* name;
    state::MappingMode mapping_mode;
    bool direct_path;
    std::uint8_t expected_mode;
};

void PrintTo(const RelayCase& c, std::ostream* os) { *os << c.name; }

// Our session's texts to Chromium and Chromium's to our session, until `done` or the deadline.
class Signalling {
public:
    Signalling(state::TextSender to_session, state::TextReceiver from_session, ChromiumPeer& viewer)
        : to_session_(std::move(to_session)), from_session_(std::move(from_session)), viewer_(viewer) {}

    bool until(const std::function<bool()>& done, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            const auto reports = viewer_.reports_of("candidate");
            for (; forwarded_ < reports.size(); ++forwarded_) {
                const Json text = {{"type", "webrtc_ice_candidate"},
                                   {"candidate", test::viewer_candidate_of(reports[forwarded_])}};
                (void)to_session_.try_send(text.dump());  // a dropped one shows as the test's wait failing
            }
            if (auto text = from_session_.receive_for(100ms)) take(*text);
            if (done()) return true;
        }
        return done();
    }

    // A dropped one shows as the test's wait failing.
    void send(const std::string& text) { (void)to_session_.try_send(text); }
    void close() { to_session_.close(); }

    std::size_t answers = 0;
    std::vector<std::string> our_candidates;

private:
    void take(const std::string& text) {
        const Json j = Json::parse(text, nullptr, false);
        auto command = test::page_command_for(j);
        if (!command) return;
        viewer_.command(*command);
        if (j.value("type", "") == "webrtc_answer") ++answers;
        if (j.value("type", "") == "webrtc_ice_candidate") our_candidates.push_back(j["candidate"].value("candidate", ""));
    }

    state::TextSender to_session_;
    state::TextReceiver from_session_;
    ChromiumPeer& viewer_;
    std::size_t forwarded_ = 0;
};

// host 10.99.N.1 -- 10.99.N.2 relay 10.99.N+1.1 -- 10.99.N+1.2 viewer, each end routed through the relay namespace,
// which forwards (opens the direct path) only while told to.
struct RelayPaths {
    explicit RelayPaths(int net)
        : net_(net),
          host_link(&host, subnet(net) + ".1/24", &relay, subnet(net) + ".2/24"),
          viewer_link(&viewer_ns, subnet(net + 1) + ".2/24", &relay, subnet(net + 1) + ".1/24") {}
    static std::string subnet(int net) { return "10.99." + std::to_string(net); }

    // Call under ASSERT_NO_FATAL_FAILURE.
    void route(bool forwarding) {
        ASSERT_EQ(host.exec("ip route add default via " + subnet(net_) + ".2"), 0);
        ASSERT_EQ(viewer_ns.exec("ip route add default via " + subnet(net_ + 1) + ".1"), 0);
        ASSERT_EQ(relay.exec(std::string("sysctl -qw net.ipv4.ip_forward=") + (forwarding ? "1" : "0")), 0);
    }

    int net_;
    test::NetNamespace host, relay, viewer_ns;
    test::VethLink host_link, viewer_link;
};

class RelayHoldChromium : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayHoldChromium, TheThreeSecondDecisionPicksTheRelayOnlyWhenTheDirectPathIsShut) {
    const RelayCase c = GetParam();
    std::string why;
    QUILL_REQUIRE_CAPABILITY(test::netns_available(&why), why);
    // host 10.99.72.1 -- 10.99.72.2 relay 10.99.73.1 -- 10.99.73.2 viewer. The relay namespace forwards only when
    // the direct path is open; coturn listens on 10.99.72.2, which the viewer reaches as the relay's own address.
    RelayPaths paths(72);
    ASSERT_NO_FATAL_FAILURE(paths.route(false));
    test::NetNamespace& host = paths.host;
    test::NetNamespace& relay = paths.relay;
    test::NetNamespace& viewer_ns = paths.viewer_ns;

    test::CoturnOptions options;
    options.listen_ip = "10.99.72.2";
    options.port = 3478;
    options.prefix = relay.prefix();
    options.extra_flags = "--verbose";
    test::CoturnPeer coturn(options);
    ASSERT_TRUE(coturn.wait_ready(10s, &why)) << why;

    auto started = test::start_media_viewer(&viewer_ns);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& viewer = *started->peer;

    state::CONNECTION_MODE.store(0);
    platform::sim::encoder_world().candidates = {platform::sim::SimTransform{"Simulated H.264 Encoder MFT"}};
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    host.run([&runtime] { runtime.start(); });  // our sockets live in the host namespace
    auto in_queue = state::make_text_queue();
    auto out_queue = state::make_text_queue();
    state::PeerSessionSettings settings{{"stun:10.99.72.2:3478"},
                                        c.mapping_mode,
                                        0,
                                        std::nullopt,
                                        true,
                                        {{{"turn:10.99.72.2:3478?transport=udp"}, options.user, options.password}},
                                        std::move(in_queue.second),
                                        std::move(out_queue.first),
                                        false};
    if (c.mapping_mode == state::MappingMode::router_forwards) {
        settings.udp_port = 18741;
        settings.external_address = "10.99.72.1";
    }
    auto session = boost::asio::co_spawn(
        runtime.executor(), run_peer_session(desk.peer_services(), std::move(settings)), boost::asio::use_future);
    Signalling signalling(std::move(in_queue.first), std::move(out_queue.second), viewer);
    signalling.send(Json{{"type", "webrtc_offer"},
                         {"offer", {{"type", "offer"}, {"sdp", started->offer_sdp}}}}
                        .dump());
    ASSERT_TRUE(signalling.until([&] { return signalling.answers > 0; }, in(30s)));
    if (c.direct_path) {
        // The direct path opens a moment after the answer, well within the 3 s: long enough for a relay pair to
        // be checked meanwhile, were our relay candidate paired.
        const auto opening = Clock::now() + 1500ms;
        (void)signalling.until([] { return false; }, opening);  // the checks after the wait tell what came
        ASSERT_EQ(relay.exec("sysctl -qw net.ipv4.ip_forward=1"), 0);
    }

    // The decision comes 3 s after the answer; the picture flows over whichever path it chose.
    ASSERT_TRUE(signalling.until([&] { return state::CONNECTION_MODE.load() != 0; }, in(20s)))
        << coturn.log();
    EXPECT_EQ(state::CONNECTION_MODE.load(), c.expected_mode);
    std::size_t asked = 0;
    Json stats;
    const bool decoded = signalling.until(
        [&] {
            viewer.command(R"({"type":"stats"})");
            auto report = viewer.wait_for_report("stats", asked++, in(20s));
            if (report) stats = Json::parse(*report);
            return !stats["video"].empty() && stats["video"][0].value("framesDecoded", 0) > 0 && stats.contains("pair");
        },
        in(45s));
    EXPECT_TRUE(decoded) << stats.dump() << "\n" << viewer.log();
    const std::string remote_type = stats.contains("pair") ? stats["pair"].value("remote", "") : "";
    if (c.expected_mode == 2) {
        EXPECT_EQ(remote_type, "relay") << stats.dump();
        // What the direct case looks for: coturn names the peer it permits.
        EXPECT_NE(coturn.log().find("10.99.73.2"), std::string::npos) << coturn.log();
    } else {
        EXPECT_NE(remote_type, "relay") << stats.dump();
        // Held the whole time: no relay pair was ever checked, so coturn never made a permission for the viewer.
        EXPECT_EQ(coturn.log().find("10.99.73.2"), std::string::npos) << coturn.log();
        bool relay_sent = false;
        for (const auto& line : signalling.our_candidates) relay_sent = relay_sent || line.find(" typ relay") != std::string::npos;
        EXPECT_FALSE(relay_sent);
    }
    // The viewer's receive estimate reaches the shared picture's link-rate report.
    EXPECT_TRUE(signalling.until([] { return video::lowest_fresh_link_rate(Clock::now()).has_value(); }, in(20s)));

    signalling.close();
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    auto result = session.get();
    EXPECT_TRUE(result) << result.error().message();
    auto view = video::main_picture_view();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->users, 0u);
    EXPECT_EQ(state::CONNECTION_MODE.load(), c.expected_mode) << "the session's end keeps its decision";
}

// A direct connection that drops before the 3-second decision releases the relay hold at once. The session's
// clock never moves here, so its relay timer cannot fire: only the drop can release.
TEST(RelayHoldChromiumDrop, ADirectConnectionThatDropsBeforeTheDecisionReleasesTheHoldAtOnce) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(test::netns_available(&why), why);
    RelayPaths paths(74);
    ASSERT_NO_FATAL_FAILURE(paths.route(true));
    test::NetNamespace& host = paths.host;
    test::NetNamespace& relay = paths.relay;
    test::NetNamespace& viewer_ns = paths.viewer_ns;

    test::CoturnOptions options;
    options.listen_ip = "10.99.74.2";
    options.port = 3478;
    options.prefix = relay.prefix();
    test::CoturnPeer coturn(options);
    ASSERT_TRUE(coturn.wait_ready(10s, &why)) << why;
    auto started = test::start_media_viewer(&viewer_ns);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& viewer = *started->peer;

    state::CONNECTION_MODE.store(0);
    platform::sim::encoder_world().candidates = {platform::sim::SimTransform{"Simulated H.264 Encoder MFT"}};
    test::InputDesk desk;
    base::async::Runtime runtime(4);
    host.run([&runtime] { runtime.start(); });
    auto in_queue = state::make_text_queue();
    auto out_queue = state::make_text_queue();
    state::PeerSessionSettings settings{{"stun:10.99.74.2:3478"},
                                        state::MappingMode::unmapped,
                                        0,
                                        std::nullopt,
                                        true,
                                        {{{"turn:10.99.74.2:3478?transport=udp"}, options.user, options.password}},
                                        std::move(in_queue.second),
                                        std::move(out_queue.first),
                                        false};
    PeerServices services = desk.peer_services();
    auto clock = std::make_shared<test::ManualClock>();
    services.clock = clock;
    auto session = boost::asio::co_spawn(runtime.executor(), run_peer_session(services, std::move(settings)),
                                         boost::asio::use_future);
    Signalling signalling(std::move(in_queue.first), std::move(out_queue.second), viewer);
    signalling.send(Json{{"type", "webrtc_offer"},
                         {"offer", {{"type", "offer"}, {"sdp", started->offer_sdp}}}}
                        .dump());
    ASSERT_TRUE(signalling.until([&] { return signalling.answers > 0; }, in(30s)));

    // Pictures decode over the direct path.
    std::size_t asked = 0;
    int decoded = 0;
    // Whether the viewer decoded more frames than `before` and its pair in use ends at our candidate of that type.
    auto decoded_over = [&](const std::string& remote_type, int before = 0) {
        viewer.command(R"({"type":"stats"})");
        auto report = viewer.wait_for_report("stats", asked++, in(20s));
        if (!report) return false;
        const Json stats = Json::parse(*report);
        if (stats["video"].empty()) return false;
        decoded = stats["video"][0].value("framesDecoded", 0);
        return decoded > before && stats.contains("pair") && stats["pair"].value("remote", "") == remote_type;
    };
    ASSERT_TRUE(signalling.until([&] { return decoded_over("host") || decoded_over("srflx") || decoded_over("prflx"); },
                                 in(45s)))
        << viewer.log();
    EXPECT_EQ(state::CONNECTION_MODE.load(), 0) << "no decision yet: the session's clock stands still";

    // The direct path goes: the drop releases the hold, our relay candidate goes out and the viewer comes back
    // through coturn. Our agent, the controlled side, had its pair selected: it must check the relay pairs (which
    // opens coturn's permission for the viewer) and follow the viewer's nomination of one of them.
    ASSERT_EQ(relay.exec("sysctl -qw net.ipv4.ip_forward=0"), 0);
    ASSERT_TRUE(signalling.until([] { return state::CONNECTION_MODE.load() == 2; }, in(60s))) << coturn.log();
    bool relay_sent = false;
    EXPECT_TRUE(signalling.until(
        [&] {
            for (const auto& line : signalling.our_candidates)
                relay_sent = relay_sent || line.find(" typ relay") != std::string::npos;
            return relay_sent;
        },
        in(20s)));
    const int before_drop = decoded;
    EXPECT_TRUE(signalling.until([&] { return decoded_over("relay", before_drop + 5); }, in(60s))) << viewer.log();

    signalling.close();
    ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
    auto result = session.get();
    EXPECT_TRUE(result) << result.error().message();
    // The update task sleeps on the standing clock; moved, it wakes to its stop and ends before the runtime goes.
    clock->advance(std::chrono::hours(1));
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayHoldChromium,
                         ::testing::Values(
                             RelayCase{"unmapped_relay_only", state::MappingMode::unmapped, false, 2},
                             RelayCase{"unmapped_direct", state::MappingMode::unmapped, true, 1},
                             RelayCase{"mapped_relay_only", state::MappingMode::router_forwards, false, 2},
                             RelayCase{"mapped_direct", state::MappingMode::router_forwards, true, 1}),
                         [](const ::testing::TestParamInfo<RelayCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quill::peer
