// The whole road of the test viewer: the real program as a test copy on the simulated desktop and headless
// Chromium, both inside a network namespace of the test's own whose one outside link has a private address and
// the default route, so Chromium gathers that address and this copy counts it as its own. Chromium opens
// /watch/boot with a boot token; the page connects, measures and posts its report by itself, and the test reads
// it back from /watch/report with the watch token.

#include "program_run.hpp"

#include "support/capability.hpp"
#include "support/child_process.hpp"
#include "support/chromium_process.hpp"
#include "support/files.hpp"
#include "support/netns.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <thread>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// The body of an HTTP answer.
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

class WatchRun : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
        QUILL_REQUIRE_CAPABILITY(fs::exists(quill::test::CHROMIUM_PATH), "Chromium is not installed");
        ns_.emplace();
        dead_end_.emplace();
        link_.emplace(&*ns_, "10.99.61.1/24", &*dead_end_, "10.99.61.2/24");
        // Chromium gathers only on the default-route interface; the route ends in a namespace with no way on.
        ASSERT_EQ(ns_->exec("ip route add default via 10.99.61.2"), 0);
        folder_ = platform::temp_folder() / "watch-run";
        program_.emplace(folder_ / "program",
                         std::vector<std::string>{"QUILLREST_TEST_PORT=" + std::to_string(PORT),
                                                  "QUILLREST_CONFIG_DIR=" + (folder_ / "copy").string(),
                                                  "QUILL_SIM_H264_ENCODER=Sim H.264 Encoder"},
                         ns_->prefix());
        ASSERT_TRUE(program_->wait_for_log("Quillrest is running.", 60s)) << program_->log();
    }

    void TearDown() override {
        browser_stop();
        if (HasFailure() && program_) std::cerr << "---- program log ----\n" << program_->log() << "---- end ----\n";
        program_.reset();
        link_.reset();
        dead_end_.reset();
        ns_.reset();
    }

    std::string boot_token(std::size_t index) const {
        std::istringstream lines(quill::test::read_all(folder_ / "copy" / "boot.once"));
        std::string line;
        for (std::size_t i = 0; std::getline(lines, line); ++i) {
            if (i == index) return line;
        }
        return {};
    }

    void browser_open(const std::string& path) {
        const fs::path profile = folder_ / ("profile-" + std::to_string(++browsers_));
        fs::create_directories(profile);
        browser_log_ = (folder_ / ("chromium-" + std::to_string(browsers_) + ".log")).string();
        std::vector<std::string> args = quill::test::words(ns_->prefix());
        for (auto& a : quill::test::headless_chromium_args(profile)) args.push_back(a);
        args.push_back("--disable-features=WebRtcHideLocalIpsWithMdns");
        args.push_back("--autoplay-policy=no-user-gesture-required");
        args.push_back("http://127.0.0.1:" + std::to_string(PORT) + path);
        auto started = quill::test::start_logged_child(std::move(args), browser_log_);
        ASSERT_TRUE(started) << started.error().message();
        browser_ = *started;
    }

    void browser_stop() {
        if (browser_ > 0) (void)quill::test::stop_child(browser_, 2000ms);
        browser_ = -1;
    }

    // GET /watch/report with the watch token, until it holds a report of `phase`.
    std::optional<Json> report_of(const std::string& phase, std::chrono::seconds limit) {
        const std::string token = quill::test::read_all(folder_ / "copy" / "watch.token");
        const std::string request = "GET /watch/report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(PORT) +
                                    "\r\nx-quillrest-watch: " + token + "\r\nConnection: close\r\n\r\n";
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto answer = ns_->run([&] { return http_exchange(PORT, request); });
            if (answer) {
                auto report = Json::parse(body_of(*answer), nullptr, false);
                if (report.is_object() && report.value("phase", "") == phase) return report;
            }
            std::this_thread::sleep_for(500ms);
        }
        return std::nullopt;
    }

    std::string browser_log() const { return browser_log_.empty() ? "" : quill::test::read_all(browser_log_); }

    static constexpr std::uint16_t PORT = 18760;
    std::optional<quill::test::NetNamespace> ns_, dead_end_;
    std::optional<quill::test::VethLink> link_;
    fs::path folder_;
    std::optional<ProgramRun> program_;
    pid_t browser_ = -1;
    int browsers_ = 0;
    std::string browser_log_;
};

TEST_F(WatchRun, ThePageConnectsSeesThePictureChangeLevelLoseItAndRecover) {
    ASSERT_TRUE(program_->wait_for_log("Quillrest test viewer: ICE UDP sockets bind on this computer (10.99.61.1:"))
        << program_->log();
    ASSERT_NO_FATAL_FAILURE(browser_open("/watch/boot?once=" + boot_token(0) + "&phase=loss&seconds=10&loss=1"));
    auto report = report_of("loss", 90s);
    ASSERT_TRUE(report) << browser_log();
    const Json& r = *report;
    SCOPED_TRACE(r.dump());
    EXPECT_GT(r.value("frames", 0), 0);
    EXPECT_GT(r.value("fps", 0.0), 0.0);
    // The answer was applied. Our candidate may follow it after the page has set it, and then "got" names it.
    EXPECT_TRUE(r.value("got", "") == "answer-set" || r.value("got", "") == "webrtc_ice_candidate") << r.value("got", "");
    EXPECT_EQ(r.value("conn", ""), "connected");
    EXPECT_GE(r["widths"].size(), 2u);
    EXPECT_TRUE(r.value("reopened", false));
    EXPECT_TRUE(r.value("loss", false));
    EXPECT_FALSE(r["gaps"].empty());
    EXPECT_FALSE(r["recover"].is_null());
    EXPECT_EQ(r.value("failure", "?"), "");
    EXPECT_NE(r.value("pair", ""), "");
    EXPECT_TRUE(program_->wait_for_log("Quillrest test viewer: offer", 1s));
    EXPECT_TRUE(program_->wait_for_log("Quillrest test viewer: dropping packets for 400 ms", 1s));
    EXPECT_TRUE(program_->wait_for_log("Quillrest test viewer: loss window ended, sending a keyframe", 1s));
    browser_stop();

    // A second run with the fixed top level sees the full width.
    ASSERT_NO_FATAL_FAILURE(browser_open("/watch/boot?once=" + boot_token(0) + "&phase=top&seconds=4&level=3"));
    auto top = report_of("top", 60s);
    ASSERT_TRUE(top) << browser_log();
    SCOPED_TRACE(top->dump());
    EXPECT_GT(top->value("frames", 0), 0);
    const auto& widths = (*top)["widths"];
    EXPECT_NE(std::find(widths.begin(), widths.end(), Json(1920)), widths.end());
    EXPECT_EQ(top->value("failure", "?"), "");
}

}  // namespace
}  // namespace quill::app::test
