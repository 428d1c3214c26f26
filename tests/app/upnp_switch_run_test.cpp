// The page's router switch while a viewer watches, through the real program: a normal copy signed in to the fake
// website in a LAN namespace, Chromium as the engaged viewer beside it, and miniupnpd as the router in a gateway
// namespace between the LAN and a WAN. Switched on, the page maps the port at once for the viewer already there;
// switched off, it deletes the mapping at once; the viewer's session goes on through both, and the release of the
// last viewer closes a mapping the page made.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/fake_website.hpp"
#include "support/miniupnpd_peer.hpp"
#include "support/netns.hpp"
#include "support/viewer_signalling.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using quill::test::AgentFrame;
using quill::test::ChromiumPeer;
using quill::test::FakeWebsite;
using quill::test::NetNamespace;
using quill::test::VethLink;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using quill::test::in;

constexpr const char* GATEWAY_LAN_IP = "10.62.0.1";
constexpr const char* HOST_LAN_IP = "10.62.0.2";
// miniupnpd refuses to map behind a private WAN address; this one exists only in the test's namespaces.
constexpr const char* GATEWAY_WAN_IP = "45.67.90.1";

// Whether the log holds these lines, the last one written after the first (other lines may come between).
bool in_order(ProgramRun& program, const std::vector<std::string>& lines) {
    if (!program.wait_for_log(lines.back())) return false;
    const std::string log = program.log();
    std::size_t at = 0;
    for (const auto& line : lines) {
        at = log.find(line, at);
        if (at == std::string::npos) return false;
        at += line.size();
    }
    return true;
}

// The website between the program and Chromium, for one viewer.
class SwitchRelay {
public:
    SwitchRelay(FakeWebsite& site, ChromiumPeer& viewer) : site_(site), viewer_(viewer) {}

    bool until(const std::function<bool()>& done, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            const auto reports = viewer_.reports_of("candidate");
            for (; sent_ < reports.size(); ++sent_) {
                const Json text = {{"type", "webrtc_ice_candidate"},
                                   {"viewer", "v"},
                                   {"candidate", quill::test::viewer_candidate_of(reports[sent_])}};
                site_.send_to_agent(AgentFrame::text(text.dump()));
            }
            if (auto text = site_.next_agent_text(100ms)) take(*text);
            if (done()) return true;
        }
        return done();
    }

    // Until the viewer has decoded more frames than it had when asked; false when the deadline passed first.
    bool decodes_on(Clock::time_point deadline) {
        const int before = frames_decoded();
        return until([&] { return frames_decoded() > before + 5; }, deadline);
    }

    int frames_decoded() {
        viewer_.command(R"({"type":"stats"})");
        auto report = viewer_.wait_for_report("stats", asked_++, in(20s));
        if (!report) return -1;
        const Json all = Json::parse(*report, nullptr, false);
        if (!all.is_object() || all["video"].empty()) return 0;
        return all["video"][0].value("framesDecoded", 0);
    }

    std::vector<std::string> program_texts;
    std::size_t answers = 0;

private:
    void take(const std::string& text) {
        const Json j = Json::parse(text, nullptr, false);
        if (!j.is_object()) return;
        const std::string type = j.value("type", "");
        if (auto command = quill::test::page_command_for(j)) {
            viewer_.command(*command);
            if (type == "webrtc_answer") ++answers;
        } else if (type != "ping") {
            program_texts.push_back(text);
        }
    }

    FakeWebsite& site_;
    ChromiumPeer& viewer_;
    std::size_t sent_ = 0;
    std::size_t asked_ = 0;
};

TEST(UpnpSwitchRun, ThePagesRouterSwitchMapsAndUnmapsAtOnceWhileTheViewerWatchesOn) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why) && quill::test::miniupnpd_available(&why), why);
    NetNamespace lan, gateway, wan;
    VethLink lan_link(&lan, std::string(HOST_LAN_IP) + "/24", &gateway, std::string(GATEWAY_LAN_IP) + "/24");
    VethLink wan_link(&gateway, std::string(GATEWAY_WAN_IP) + "/24", &wan, "45.67.90.2/24");
    ASSERT_EQ(lan.exec(std::string("ip route add default via ") + GATEWAY_LAN_IP), 0);
    ASSERT_EQ(lan.exec("ip route add 239.255.255.250/32 dev " + lan_link.end_a()), 0);
    quill::test::MiniupnpdOptions options;
    options.gateway = &gateway;
    options.lan_ifname = lan_link.end_b();
    options.ext_ifname = wan_link.end_a();
    options.ext_ip = GATEWAY_WAN_IP;
    quill::test::MiniupnpdPeer router(options);
    ASSERT_TRUE(router.wait_ready(10s, &why)) << why;
    const auto mapped = [&router] { return router.rules().find("dport 18741") != std::string::npos; };

    auto site = lan.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));
    ProgramRun program(platform::temp_folder() / "upnp-switch-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(),
                        "XDG_DATA_HOME=" + (platform::temp_folder() / "upnp-switch-data").string()},
                       lan.prefix());
    ASSERT_NO_FATAL_FAILURE(sign_in_fresh_copy(lan, program, *site));
    const auto hello = site->next_agent_text(30s);
    ASSERT_TRUE(hello && hello->find(R"("type":"hello")") != std::string::npos) << program.log();
    ASSERT_NO_FATAL_FAILURE(let_viewers_in(lan, program, *site));

    // A fresh copy keeps the router switch off: the viewer is engaged without a mapping.
    auto started = quill::test::start_media_viewer(&lan);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& viewer = *started->peer;
    SwitchRelay relay(*site, viewer);
    site->send_to_agent(AgentFrame::text(R"({"type":"engage","viewer":"v"})"));
    ASSERT_TRUE(relay.until([&] { return !relay.program_texts.empty(); }, in(30s))) << program.log();
    ASSERT_EQ(relay.program_texts.front(), R"({"type":"armed","viewer":"v"})");
    site->send_to_agent(AgentFrame::text(
        Json{{"type", "webrtc_offer"}, {"viewer", "v"}, {"offer", {{"type", "offer"}, {"sdp", started->offer_sdp}}}}
            .dump()));
    ASSERT_TRUE(relay.until([&] { return relay.answers > 0; }, in(30s))) << program.log();
    ASSERT_TRUE(relay.decodes_on(in(60s))) << viewer.log() << program.log();
    EXPECT_FALSE(mapped()) << router.rules();
    EXPECT_EQ(program.log().find("The router opened"), std::string::npos) << program.log();

    // The page's answer comes once the router work is done, so the router is looked at right after it.
    const auto flip = [&]() -> std::string {
        auto page = lan.run([] { return http_exchange(18740, get_request(18740, "/")); });
        if (!page) return "the page did not answer";
        const std::string body = "k=" + page_key(*page);
        auto answer = lan.run([&] { return http_exchange(18740, post_request(18740, "/upnp", body)); });
        if (!answer) return "the switch was not answered";
        return answer->substr(0, 12);
    };

    // On while the viewer is engaged: the port is mapped now, to this computer, and the session goes on.
    EXPECT_EQ(flip(), "HTTP/1.1 303") << program.log();
    EXPECT_TRUE(in_order(program, {"A router port will be opened while someone is connected.\n",
                                   "The router opened UDP 18741 to " + std::string(GATEWAY_WAN_IP) + ".\n"}))
        << program.log() << router.output();
    EXPECT_TRUE(mapped()) << router.rules();
    EXPECT_NE(router.rules().find(HOST_LAN_IP), std::string::npos) << router.rules();
    EXPECT_TRUE(relay.decodes_on(in(30s))) << viewer.log() << program.log();

    // Off: the mapping is deleted now; still the same session, still decoding.
    EXPECT_EQ(flip(), "HTTP/1.1 303") << program.log();
    EXPECT_TRUE(in_order(program, {"A router port will not be opened.\n", "The router port was closed.\n"}))
        << program.log() << router.output();
    EXPECT_FALSE(mapped()) << router.rules();
    EXPECT_TRUE(relay.decodes_on(in(30s))) << viewer.log() << program.log();

    // On again, then the last viewer leaves: the release closes what the page opened.
    EXPECT_EQ(flip(), "HTTP/1.1 303") << program.log();
    // The log reaches its file through the program's own pipe and thread, so it may trail the page's answer.
    EXPECT_TRUE(relay.until([&] { return count_of(program.log(), "The router opened UDP 18741") == 2; }, in(30s)))
        << program.log();
    EXPECT_TRUE(mapped()) << router.rules();
    EXPECT_EQ(count_of(program.log(), "Quill peer closed\n"), 0u) << "one session all along\n" << program.log();
    site->send_to_agent(AgentFrame::text(R"({"type":"release","viewer":"v"})"));
    EXPECT_TRUE(relay.until([&] { return count_of(program.log(), "The router port was closed.\n") == 2; }, in(30s)))
        << program.log();
    EXPECT_FALSE(mapped()) << router.rules();
    EXPECT_TRUE(program.wait_for_log("Quill peer closed\n")) << program.log();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
