// A viewer's whole session through the real program: a normal copy signed in inside a network namespace of the
// test's own, the fake website beside it relaying signalling, and headless Chromium as the viewer with sound,
// three pictures and the data channel. Over the channel the viewer pings, picks a level, lists and fetches a
// 20 MiB file, is refused a pipe, puts and reads the clipboard, moves the pointer and turns the sound on.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/eventually.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"

#include "base/hash.hpp"
#include "platform/folders.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace quill::app::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quill::test::AgentFrame;
using quill::test::ChromiumPeer;
using quill::test::FakeWebsite;

constexpr const char* VIEWER = "v1";
constexpr const char* HOST_IP = "10.99.61.1";

using quill::test::in;

// The program's texts for the viewer go to the page; the others are kept for the test.
class SignallingRelay {
public:
    SignallingRelay(FakeWebsite& site, ChromiumPeer& page) : site_(site), page_(page) {
        thread_ = std::thread([this] { pump(); });
    }
    ~SignallingRelay() {
        stop_.store(true);
        thread_.join();
    }

private:
    void pump() {
        while (!stop_.load()) {
            auto text = site_.next_agent_text(200ms);
            if (!text) continue;
            auto m = json::parse(*text, nullptr, false);
            if (!m.is_object()) continue;
            if (m.value("type", "") == "webrtc_answer") {
                page_.command(json{{"type", "answer"}, {"sdp", m["answer"]["sdp"]}}.dump());
            } else if (m.value("type", "") == "webrtc_ice_candidate") {
                const auto& c = m["candidate"];
                page_.command(json{{"type", "candidate"},
                                   {"candidate", c["candidate"]},
                                   {"mid", c["sdpMid"]},
                                   {"index", c["sdpMLineIndex"]}}
                                  .dump());
            }
        }
    }

    FakeWebsite& site_;
    ChromiumPeer& page_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Every text the page has reported so far, oldest first, each parsed (discarded when it is not JSON).
std::vector<json> texts(ChromiumPeer& page) {
    std::vector<json> seen;
    for (const auto& r : page.reports_of("text")) {
        auto report = json::parse(r, nullptr, false);
        if (report.is_object()) seen.push_back(json::parse(report.value("text", ""), nullptr, false));
    }
    return seen;
}

// The first text report the predicate accepts, waiting for it.
std::optional<json> wait_text(ChromiumPeer& page, const std::function<bool(const json&)>& accept,
                              std::chrono::seconds limit = 30s) {
    const auto until = in(limit);
    do {
        for (auto& text : texts(page)) {
            if (accept(text)) return std::move(text);
        }
        std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

std::function<bool(const json&)> is_text(const std::string& exact) {
    return [exact](const json& t) { return t.is_object() && t.dump() == json::parse(exact).dump(); };
}

std::function<bool(const json&)> of_kind(const std::string& kind) {
    return [kind](const json& t) { return t.is_object() && t.value("t", "") == kind; };
}

json stats(ChromiumPeer& page, std::size_t& asked) {
    page.command(R"({"type":"stats"})");
    auto report = page.wait_for_report("stats", asked++, in(30s));
    if (!report) return json::object();
    return json::parse(*report);
}

void send(ChromiumPeer& page, const std::string& text) { page.command(json{{"type", "send-text"}, {"text", text}}.dump()); }

// The texts of every cursor report so far, oldest first.
std::vector<json> cursor_reports(ChromiumPeer& page) {
    auto seen = texts(page);
    std::erase_if(seen, [](const json& t) { return !of_kind("cur")(t); });
    return seen;
}

bool cursor_at(const json& cur, double x, double y) {
    return std::abs(cur.value("x", -1.0) - x) < 0.002 && std::abs(cur.value("y", -1.0) - y) < 0.002;
}

TEST(ViewerChannelRun, AViewerUsesTheWholeChannelOfTheRealProgram) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace ns;
    quill::test::NetNamespace dead_end;
    quill::test::VethLink link(&ns, std::string(HOST_IP) + "/24", &dead_end, "10.99.61.2/24");
    // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
    ASSERT_EQ(ns.exec("ip route add default via 10.99.61.2"), 0);

    auto site = ns.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));
    const fs::path data = platform::temp_folder() / "viewer-channel-data";
    ProgramRun program(platform::temp_folder() / "viewer-channel-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(), "XDG_DATA_HOME=" + data.string()}, ns.prefix());
    ASSERT_TRUE(program.wait_for_log("Sign this computer in at http://127.0.0.1:18740\n")) << program.log();
    const auto sign_in_failed = sign_in_through_page(ns, 18740);
    ASSERT_FALSE(sign_in_failed) << *sign_in_failed;
    ASSERT_TRUE(site->wait_for_agent(30s)) << program.log();
    const auto ask_failed = submit_page_form(ns, 18740, "/ask", "");
    ASSERT_FALSE(ask_failed) << *ask_failed;
    ASSERT_TRUE(program.wait_for_log("Ask before a viewer connects is off.\n")) << program.log();
    site->send_to_agent(AgentFrame::text(R"({"type":"ready"})"));

    // A file in the simulated computer's Documents folder (its C: drive is the world's folder).
    const fs::path documents = data / "quillrest-sim" / "Users" / "quill" / "Documents";
    ASSERT_TRUE(fs::is_directory(documents));
    std::string content(20 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::ofstream(documents / "big.bin", std::ios::binary) << content;
    const std::string digest = base::sha256_hex(content);

    quill::test::ChromiumPeerOptions options;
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

    site->send_to_agent(AgentFrame::text(json{{"type", "engage"}, {"viewer", VIEWER}}.dump()));
    bool armed = false;
    for (int i = 0; i < 50 && !armed; ++i) {
        auto text = site->next_agent_text(1s);
        armed = text && text->find(R"("type":"armed")") != std::string::npos;
    }
    ASSERT_TRUE(armed) << program.log();
    SignallingRelay relay(*site, page);
    site->send_to_agent(AgentFrame::text(
        json{{"type", "webrtc_offer"}, {"viewer", VIEWER}, {"offer", {{"sdp", json::parse(*offer)["sdp"]}, {"type", "offer"}}}}
            .dump()));
    for (const auto& r : page.reports_of("candidate")) {
        const auto c = json::parse(r);
        site->send_to_agent(AgentFrame::text(json{{"type", "webrtc_ice_candidate"},
                                                  {"viewer", VIEWER},
                                                  {"candidate",
                                                   {{"candidate", c["candidate"]},
                                                    {"sdpMid", c["mid"]},
                                                    {"sdpMLineIndex", 0}}}}
                                                 .dump()));
    }
    ASSERT_TRUE(page.wait_for_report("channel-open", 0, in(30s))) << program.log();

    send(page, R"({"t":"ping","n":41.5})");
    EXPECT_TRUE(wait_text(page, is_text(R"({"t":"pong","n":41.5})")));
    EXPECT_TRUE(wait_text(page, of_kind("screens")));
    EXPECT_TRUE(wait_text(page, of_kind("cur")));

    send(page, R"({"t":"dir","id":1,"path":"C:\\Users\\quill\\Documents"})");
    auto listing = wait_text(page, of_kind("dir"));
    ASSERT_TRUE(listing);
    bool listed = false;
    for (const auto& e : (*listing)["entries"]) listed = listed || (e["n"] == "big.bin" && e["size"] == content.size());
    EXPECT_TRUE(listed) << listing->dump();
    send(page, R"({"t":"get","id":3,"path":"\\\\.\\pipe\\quill"})");
    EXPECT_TRUE(wait_text(page, is_text(R"({"error":"closed","id":3,"t":"file"})")));
    send(page, R"({"t":"get","id":2,"path":"C:\\Users\\quill\\Documents\\big.bin"})");
    auto fetched = page.wait_for_report("file", 0, in(120s));
    ASSERT_TRUE(fetched) << fetched.error().message();
    const auto file = json::parse(*fetched);
    EXPECT_EQ(file["size"], content.size());
    EXPECT_EQ(file["sha256"], digest);
    EXPECT_EQ(file["chunks"], 854);
    EXPECT_EQ(file["in_order"], true);

    const std::string clip = "h\u00e9llo \U0001F600 clip";
    send(page, json{{"t", "clip"}, {"dir", "put"}, {"s", clip}}.dump());
    send(page, R"({"t":"clip","dir":"get"})");
    EXPECT_TRUE(wait_text(page, [&](const json& t) { return t.is_object() && t.value("t", "") == "clip" && t.value("s", "") == clip; }));

    // The viewer's pointer moves the computer's, whose reports come back over the channel. Then a run of moves sent
    // in one go, with a key inside it, crosses the channel's reader and the input thread: the pointer must end at
    // the run's last point and stay there.
    send(page, R"({"t":"move","x":0.25,"y":0.75})");
    EXPECT_TRUE(wait_text(page, [](const json& t) { return of_kind("cur")(t) && cursor_at(t, 0.25, 0.75); }))
        << program.log();
    json run = json::array();
    constexpr int MOVES = 200;
    for (int i = 1; i <= MOVES; ++i) {
        run.push_back(json{{"t", "move"}, {"x", 0.25 + 0.45 * i / MOVES}, {"y", 0.75 - 0.45 * i / MOVES}}.dump());
        if (i == MOVES / 2) run.push_back(R"({"t":"key","code":"ShiftLeft","down":false})");
    }
    page.command(json{{"type", "send-texts"}, {"texts", run}}.dump());
    EXPECT_TRUE(wait_text(page, [](const json& t) { return of_kind("cur")(t) && cursor_at(t, 0.70, 0.30); }))
        << program.log();
    // The cursor is reported again every 250 ms while it shows: the next two reports must hold the same point.
    const auto settled = cursor_reports(page).size();
    std::vector<json> after;
    quill::test::eventually([&] { return (after = cursor_reports(page)).size() >= settled + 2; }, 30s);
    ASSERT_GE(after.size(), settled + 2);
    for (std::size_t i = settled; i < after.size(); ++i) EXPECT_TRUE(cursor_at(after[i], 0.70, 0.30)) << after[i].dump();

    // The sound as Opus; its level and the pictures are checked where the simulated desktop encodes
    // (tests/peer/browser): the copy here has neither a hardware encoder nor the OpenH264 library.
    send(page, R"({"t":"aud","on":true})");
    std::size_t asked = 0;
    bool sound = false;
    for (int round = 0; round < 30 && !sound; ++round) {
        std::this_thread::sleep_for(1s);
        for (const auto& a : stats(page, asked).value("audio", json::array())) {
            sound = sound || a.value("packetsReceived", 0) > 20;
        }
    }
    EXPECT_TRUE(sound) << "no sound reached the viewer";
    EXPECT_TRUE(page.page_errors().empty());

    site->send_to_agent(AgentFrame::text(json{{"type", "release"}, {"viewer", VIEWER}}.dump()));
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
