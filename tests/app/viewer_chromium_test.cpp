// Chromium as the viewer of the real program: a normal copy on the simulated desktop, signed in to the fake
// website inside a network namespace of the test's own, with Chromium in the same namespace. The website engages
// the viewer and relays the offer, the answer and the candidates both ways; Chromium decodes the H.264 picture,
// its picture-loss reports reach the session's key-frame limiter, and the release ends the session with every
// thread it started joined.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/chromium_peer.hpp"
#include "support/fake_website.hpp"
#include "support/netns.hpp"
#include "support/viewer_signalling.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using quill::test::AgentFrame;
using quill::test::ChromiumPeer;
using quill::test::FakeWebsite;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using quill::test::in;

// The names of the process's threads.
std::vector<std::string> threads_of(pid_t pid) {
    std::error_code ec;
    std::vector<std::string> names;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += n + ", ";
    return out;
}

// The website between the program and Chromium: what one sends for the viewer goes to the other.
class Relay {
public:
    Relay(FakeWebsite& site, ChromiumPeer& viewer, std::string name)
        : site_(site), viewer_(viewer), name_(std::move(name)) {}

    // Relays until `done` holds or the deadline passes; true when it held.
    bool until(const std::function<bool()>& done, Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            forward_viewer_candidates();
            if (auto text = site_.next_agent_text(100ms)) take_program_text(*text);
            if (done()) return true;
        }
        return done();
    }

    std::vector<std::string> program_texts;
    std::size_t answers = 0;
    std::vector<std::string> program_candidate_lines;

private:
    void forward_viewer_candidates() {
        const auto reports = viewer_.reports_of("candidate");
        for (; sent_ < reports.size(); ++sent_) {
            const Json text = {{"type", "webrtc_ice_candidate"},
                               {"viewer", name_},
                               {"candidate", quill::test::viewer_candidate_of(reports[sent_])}};
            site_.send_to_agent(AgentFrame::text(text.dump()));
        }
    }

    void take_program_text(const std::string& text) {
        const Json j = Json::parse(text, nullptr, false);
        if (!j.is_object()) return;
        const std::string type = j.value("type", "");
        if (auto command = quill::test::page_command_for(j)) {
            viewer_.command(*command);
            if (type == "webrtc_answer") ++answers;
            if (type == "webrtc_ice_candidate") program_candidate_lines.push_back(j["candidate"].value("candidate", ""));
        } else if (type != "ping") {
            program_texts.push_back(text);
        }
    }

    FakeWebsite& site_;
    ChromiumPeer& viewer_;
    std::string name_;
    std::size_t sent_ = 0;
};

// The viewer's inbound video statistics, asked for anew.
class Stats {
public:
    explicit Stats(ChromiumPeer& viewer) : viewer_(viewer) {}
    Json video() {
        viewer_.command(R"({"type":"stats"})");
        auto report = viewer_.wait_for_report("stats", asked_++, in(20s));
        if (!report) return Json::object();
        const Json all = Json::parse(*report);
        return all["video"].empty() ? Json::object() : all["video"][0];
    }

private:
    ChromiumPeer& viewer_;
    std::size_t asked_ = 0;
};

// The thread count once it stops falling.
std::size_t settled_threads(pid_t pid) {
    std::size_t last = threads_of(pid).size();
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(500ms);
        const std::size_t now = threads_of(pid).size();
        if (now == last) return now;
        last = now;
    }
    return last;
}

// One viewer, Chromium in `host`, from the engage to the release; with `loss`, a picture lost on the way too.
void one_viewer(const quill::test::NetNamespace& host, FakeWebsite& site, ProgramRun& program,
                const std::string& name, bool loss) {
    auto started = quill::test::start_media_viewer(&host);
    ASSERT_TRUE(started) << started.error().message();
    ChromiumPeer& viewer = *started->peer;

    Relay relay(site, viewer, name);
    const std::size_t closed_before = count_of(program.log(), "Quill peer closed\n");
    site.send_to_agent(AgentFrame::text(Json{{"type", "engage"}, {"viewer", name}}.dump()));
    ASSERT_TRUE(relay.until([&] { return !relay.program_texts.empty(); }, in(30s))) << program.log();
    EXPECT_EQ(relay.program_texts.front(), Json({{"type", "armed"}, {"viewer", name}}).dump());
    const Json offer_text = {{"type", "webrtc_offer"},
                             {"viewer", name},
                             {"offer", {{"type", "offer"}, {"sdp", started->offer_sdp}}}};
    site.send_to_agent(AgentFrame::text(offer_text.dump()));
    ASSERT_TRUE(relay.until([&] { return relay.answers > 0; }, in(30s))) << program.log();
    ASSERT_TRUE(relay.until([&] { return !viewer.reports_of("answer-set").empty(); }, in(20s)))
        << viewer.log() << program.log();

    // Candidates both ways, then the picture decoded.
    Stats stats(viewer);
    Json video;
    const bool decoded = relay.until(
        [&] {
            video = stats.video();
            return video.value("framesDecoded", 0) > 0;
        },
        in(60s));
    ASSERT_TRUE(decoded) << video.dump() << "\n" << viewer.log() << program.log();
    EXPECT_GT(relay.program_candidate_lines.size(), 0u);

    if (loss) {
        // Nothing the program sends reaches the viewer until it reports picture loss (its checks and reports
        // still reach the program); the session asks for a key frame of the main picture.
        std::string ports;
        for (const auto& line : relay.program_candidate_lines) {
            std::istringstream fields(line);
            std::string foundation, component, protocol, priority, address, port;
            if (fields >> foundation >> component >> protocol >> priority >> address >> port) {
                ports += (ports.empty() ? "" : ", ") + port;
            }
        }
        ASSERT_FALSE(ports.empty());
        ASSERT_EQ(host.exec("nft add table inet quill_loss"), 0);
        ASSERT_EQ(host.exec("nft 'add chain inet quill_loss in { type filter hook input priority 0; }'"), 0);
        ASSERT_EQ(host.exec("nft 'add rule inet quill_loss in udp sport { " + ports + " } drop'"), 0);
        const std::string loss_line =
            "Quillrest picture loss on the main picture: keyframe asked for that picture only";
        const bool lost = relay.until([&] { return program.log().find(loss_line) != std::string::npos; }, in(30s));
        ASSERT_EQ(host.exec("nft delete table inet quill_loss"), 0);
        EXPECT_TRUE(lost) << stats.video().dump() << "\n" << program.log();
        // The picture comes back with the key frame.
        const auto decoded_at_loss = stats.video().value("framesDecoded", 0);
        EXPECT_TRUE(relay.until([&] { return stats.video().value("framesDecoded", 0) > decoded_at_loss + 10; },
                                in(30s)))
            << program.log();
    }

    // The release ends the session and its connection.
    site.send_to_agent(AgentFrame::text(Json{{"type", "release"}, {"viewer", name}}.dump()));
    EXPECT_TRUE(relay.until([&] { return count_of(program.log(), "Quill peer closed\n") > closed_before; }, in(30s)))
        << program.log();
}

TEST(ViewerChromium, ChromiumDecodesTheProgramsPictureAsksForKeyFramesAndEachReleaseJoinsEveryThread) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    quill::test::NetNamespace host;
    quill::test::NetNamespace dead_end;
    quill::test::VethLink link(&host, "10.99.71.1/24", &dead_end, "10.99.71.2/24");
    // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
    ASSERT_EQ(host.exec("ip route add default via 10.99.71.2"), 0);

    auto site = host.run([] { return std::make_unique<FakeWebsite>(); });
    site->answer("POST", "/api/agent/enroll",
                 quill::test::HttpAnswer::json(200, R"({"token":"T-signed","computerId":"C-1"})"));
    ProgramRun program(platform::temp_folder() / "viewer-chromium-program",
                       {"QUILL_PUBLIC_SITE=" + site->site(),
                        "XDG_DATA_HOME=" + (platform::temp_folder() / "viewer-chromium-data").string()},
                       host.prefix());
    ASSERT_NO_FATAL_FAILURE(sign_in_fresh_copy(host, program, *site));
    const auto hello = site->next_agent_text(30s);
    ASSERT_TRUE(hello && hello->find(R"("type":"hello")") != std::string::npos) << program.log();
    ASSERT_NO_FATAL_FAILURE(let_viewers_in(host, program, *site));

    // The first viewer may start what lives as long as the process (the SCTP library's threads); a second one
    // must leave no thread behind: the session's capture, input and picture threads are all joined.
    ASSERT_NO_FATAL_FAILURE(one_viewer(host, *site, program, "v1", true));
    const std::size_t after_first = settled_threads(program.pid());
    ASSERT_NO_FATAL_FAILURE(one_viewer(host, *site, program, "v2", false));
    const std::size_t after_second = settled_threads(program.pid());
    EXPECT_LE(after_second, after_first) << joined(threads_of(program.pid()));
    EXPECT_NE(program.log().find("Quill peer connected"), std::string::npos);

    // Still serving the website.
    site->send_to_agent(AgentFrame::text(R"({"type":"ping"})"));
    bool pong = false;
    for (int i = 0; i < 50 && !pong; ++i) {
        auto text = site->next_agent_text(1s);
        pong = text && *text == R"({"type":"pong"})";
    }
    EXPECT_TRUE(pong) << program.log();
    EXPECT_TRUE(program.running());
}

}  // namespace
}  // namespace quill::app::test
