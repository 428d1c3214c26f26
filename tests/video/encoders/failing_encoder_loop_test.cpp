// A broken hardware encoder in the picture loop: the loop builds a new encoder after every failed picture, and the
// failures still add up to OpenH264 (or to the notice when OpenH264 is missing), while a good compared picture
// between them restarts the count. The loop runs pass by pass on a clock that moves only when the test says.

#include "../loop_fixture.hpp"
#include "openh264_copy.hpp"

#include "video/h264_encoder.hpp"
#include "video/video_switches.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using namespace testing_loop;
using platform::sim::encoder_world;
using platform::sim::SimTransform;
using platform::sim::TransformFault;
using testing_support::OpenH264Folder;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class FailingEncoderLoop : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        reset_encoder_counters();
    }
    void TearDown() override {
        reset_encoder_counters();
        LoopTest::TearDown();
    }

    void script(SimTransform transform) {
        transform.name = "Sim H.264";
        encoder_world().candidates = {transform};
    }
    PictureLoopState start() {
        records_ = fresh_records();
        return start_picture_loop(records_, true, clock_.loop_clock());
    }
    // One pass 40 ms after the last (a new picture each time, as the desktop moves), its frame taken.
    void pass(PictureLoopState& loop) {
        clock_.advance(40ms);
        ASSERT_TRUE(picture_loop_pass(loop));
        (void)records_.slot->take();  // the frame is dropped; the test reads the loop's records
    }
    static bool on_openh264(const PictureLoopState& loop) {
        return loop.encoder.encoder && loop.encoder.encoder->name == "OpenH264";
    }
    // Passes until `done` holds or `limit` passes went by; what the loop logged meanwhile.
    template <class Done>
    std::string run_until(PictureLoopState& loop, int limit, Done done) {
        std::string err;
        for (int n = 0; n < limit && !done(err); ++n) {
            quill::test::CapturedLines captured;
            pass(loop);
            err += captured.err();
        }
        return err;
    }
    std::string run_until_openh264(PictureLoopState& loop, int limit) {
        return run_until(loop, limit, [&](const std::string&) { return on_openh264(loop); });
    }

    StepClock clock_;
    PictureThreadRecords records_;
};

TEST_F(FailingEncoderLoop, AnEncoderBrokenForGoodReachesOpenH264AfterThreeFailures) {
    struct Case {
        TransformFault fault;
        std::string reason;
        int limit;  // passes: a stall shows only after 3 s of the same packet
    };
    const Case cases[] = {
        {TransformFault::green, "the graphics encoder picture was green", 60},
        {TransformFault::stalled, "the graphics encoder stopped producing a new picture", 150},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        SetUp();
        OpenH264Folder folder;
        script({.good_pictures = 0, .fault = c.fault});
        auto loop = start();
        const std::string err = run_until_openh264(loop, c.limit);
        ASSERT_TRUE(on_openh264(loop)) << err;
        // Two failed pictures are logged; the third is encoded again by OpenH264 and goes out.
        EXPECT_EQ(count_of(err, "Quill encode: "), 2u) << err;
        EXPECT_EQ(count_of(err, "Quill encode: " + c.reason), 2u) << err;
        EXPECT_GE(encoder_world().activated.size(), 3u) << "the loop built a new hardware encoder after each";
        EXPECT_TRUE(SOFTWARE_VIDEO.load());
        EXPECT_EQ(video_notice(), c.reason);
        EXPECT_NE(err.find("Quillrest: " + c.reason + ", so video is using OpenH264."), std::string::npos) << err;
        TearDown();
    }
}

TEST_F(FailingEncoderLoop, WithoutOpenH264AStalledEncoderBringsTheNotice) {
    OpenH264Folder folder(false);
    script({.good_pictures = 0, .fault = TransformFault::stalled});
    auto loop = start();
    const std::string err = run_until(loop, 150, [](const std::string&) { return !video_notice().empty(); });
    EXPECT_EQ(video_notice(), OPENH264_NOT_DOWNLOADED) << err;
    EXPECT_TRUE(OPENH264_MISSING_REPORTED.load());
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
    // The loop goes on with the hardware encoder it has.
    const std::size_t built = encoder_world().activated.size();
    quill::test::CapturedLines quiet;  // the expected lines stay out of the test's output
    pass(loop);
    EXPECT_EQ(encoder_world().activated.size(), built + 1);
}

TEST_F(FailingEncoderLoop, AGoodComparedPictureBetweenFailuresRestartsTheCount) {
    OpenH264Folder folder;
    // Green from the start: two failures, each followed by a new encoder.
    script({.good_pictures = 0, .fault = TransformFault::green});
    auto loop = start();
    const std::string first = run_until(loop, 60, [](const std::string& err) {
        return count_of(err, "Quill encode: ") == 2;
    });
    ASSERT_EQ(count_of(first, "Quill encode: "), 2u) << first;
    // The encoder built after the second failure is healthy for 8 pictures (two of them compared), then green: the
    // count starts again, so this failure is only the first.
    script({.good_pictures = 8, .fault = TransformFault::green});
    const std::string again = run_until(loop, 60, [&](const std::string& err) {
        return on_openh264(loop) || count_of(err, "Quill encode: ") == 1;
    });
    ASSERT_FALSE(on_openh264(loop)) << again;
    ASSERT_EQ(count_of(again, "Quill encode: the graphics encoder picture was green"), 1u) << again;
    // Green from then on: one more failure is logged, and the third is the switch.
    script({.good_pictures = 0, .fault = TransformFault::green});
    const std::string last = run_until_openh264(loop, 60);
    ASSERT_TRUE(on_openh264(loop)) << last;
    EXPECT_EQ(count_of(last, "Quill encode: "), 1u) << last;
}

}  // namespace
}  // namespace quill::video
