// The whole road of the test viewer: the real program as a test copy on the simulated desktop and headless
// Chromium, both inside a network namespace of the test's own (watch_copy.hpp). Chromium opens /watch/boot with a
// boot token; the page connects, measures and posts its report by itself, and the test reads it back.

#include "watch_copy.hpp"

#include "support/capability.hpp"

#include "platform/folders.hpp"

#include <gtest/gtest.h>

namespace quill::app::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class WatchRun : public testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(WatchCopy::available(&why), why);
        copy_.emplace(platform::temp_folder() / "watch-run");
        ASSERT_TRUE(copy_->program().wait_for_log("Quillrest is running.", 60s)) << copy_->program().log();
    }

    void TearDown() override {
        if (HasFailure() && copy_) {
            std::cerr << "---- program log ----\n" << copy_->program().log() << "---- browser log ----\n"
                      << copy_->browser_log() << "---- end ----\n";
        }
        copy_.reset();
    }

    std::optional<WatchCopy> copy_;
};

TEST_F(WatchRun, ThePageConnectsSeesThePictureChangeLevelLoseItAndRecover) {
    auto& program = copy_->program();
    ASSERT_TRUE(program.wait_for_log("Quillrest test viewer: ICE UDP sockets bind on this computer (" +
                                     std::string(WatchCopy::LAN_ADDRESS) + ":"))
        << program.log();
    const auto opened = copy_->open("/watch/boot?once=" + copy_->boot_token() + "&phase=loss&seconds=10&loss=1");
    ASSERT_FALSE(opened) << *opened;
    auto report = copy_->report_of("loss", 90s);
    ASSERT_TRUE(report) << "no report";
    const Json& r = *report;
    SCOPED_TRACE(r.dump());
    EXPECT_GT(r.value("frames", 0), 0);
    EXPECT_GT(r.value("fps", 0.0), 0.0);
    // The answer was applied. Our candidate may reach the page after it has set the answer, and "got" then
    // names the candidate.
    EXPECT_TRUE(r.value("got", "") == "answer-set" || r.value("got", "") == "webrtc_ice_candidate")
        << r.value("got", "");
    EXPECT_EQ(r.value("conn", ""), "connected");
    EXPECT_GE(r["widths"].size(), 2u) << "the level-0 request after the run time";
    EXPECT_TRUE(r.value("reopened", false));
    EXPECT_TRUE(r.value("loss", false));
    EXPECT_FALSE(r["gaps"].empty());
    EXPECT_FALSE(r["recover"].is_null());
    EXPECT_EQ(r.value("failure", "?"), "");
    // The page reads the pair once, from the statistics at "connected"; Chromium's statistics can lag that change
    // under load and list no succeeded pair yet. One of the two runs must name it.
    const std::string pair = r.value("pair", "");
    EXPECT_TRUE(program.wait_for_log("Quillrest test viewer: offer", 1s));
    EXPECT_TRUE(program.wait_for_log("Quillrest test viewer: dropping packets for 400 ms", 1s));
    EXPECT_TRUE(program.wait_for_log("Quillrest test viewer: loss window ended, sending a keyframe", 1s));

    // A second run with the fixed top level sees the full width.
    const auto top_opened = copy_->open("/watch/boot?once=" + copy_->boot_token() + "&phase=top&seconds=4&level=3");
    ASSERT_FALSE(top_opened) << *top_opened;
    auto top = copy_->report_of("top", 60s);
    ASSERT_TRUE(top) << "no report";
    SCOPED_TRACE(top->dump());
    EXPECT_GT(top->value("frames", 0), 0);
    const auto& widths = (*top)["widths"];
    EXPECT_NE(std::find(widths.begin(), widths.end(), Json(1920)), widths.end());
    EXPECT_EQ(top->value("failure", "?"), "");
    const std::string top_pair = top->value("pair", "");
    EXPECT_NE(pair.empty() ? top_pair : pair, "");
    for (const auto& p : {pair, top_pair}) EXPECT_TRUE(p.empty() || p.find(" -> ") != std::string::npos) << p;
}

}  // namespace
}  // namespace quill::app::test
