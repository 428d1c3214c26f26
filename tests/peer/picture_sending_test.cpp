// The picture pass on its own: stale delta frames dropped for a key frame, refused key frames granted later, the
// latency line's pace, and a test viewer's loss window that sends nothing and then forces key frames.

#include "peer/loss_window.hpp"
#include "peer/picture_sending.hpp"

#include "base/async/runtime.hpp"
#include "input/watched_desktop.hpp"
#include "video/picture_loop.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

// The lines of standard error that begin with `prefix`.
std::vector<std::string> with_prefix(input::test::CapturedLines& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines.take()) {
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
}

video::EncodedFrame frame(Clock::time_point captured, bool key, std::size_t size = 100) {
    video::EncodedFrame f;
    f.bytes.assign(size, 0);
    f.duration = 33ms;
    f.captured_at = captured;
    f.key_frame = key;
    return f;
}

void put(video::FrameSlot& slot, video::EncodedFrame f) {
    auto guard = slot.contents().lock();
    ASSERT_TRUE(guard);
    **guard = std::move(f);
}

struct Pictures {
    PicturePass pass;
    Pictures() {
        for (std::size_t i = 0; i < 3; ++i) {
            pass.slots[i] = std::make_shared<video::FrameSlot>();
            pass.force_flags[i] = std::make_shared<std::atomic<bool>>(false);
            pass.limiters[i] = std::make_shared<LockedLimiter>();
            auto track = rtc::SampleTrack::create({"video/H264", 90000, 0, "", {}}, "video", "s" + std::to_string(i));
            EXPECT_TRUE(track);
            pass.tracks[i] = *track;
        }
    }
    bool holds(std::size_t i) {
        auto guard = pass.slots[i]->contents().lock();
        return guard && (*guard)->has_value();
    }
};

TEST(PictureSending, TakeFreshFrameSendsKeyFramesOfAnyAgeAndDropsDeltaFramesPastOneSecond) {
    struct Case {
        const char* name;
        std::chrono::milliseconds age;
        bool key;
        bool sent;
    };
    const Case cases[] = {
        {"fresh delta", 10ms, false, true},
        {"delta of exactly one second", 1000ms, false, true},
        {"delta of 1.001 s", 1001ms, false, false},
        {"key frame of five seconds", 5000ms, true, true},
        {"delta from the future", -2000ms, false, true},
    };
    const auto now = Clock::now();
    for (const auto& c : cases) {
        video::FrameSlot slot;
        std::atomic<bool> force{false};
        LockedLimiter limiter;
        put(slot, frame(now - c.age, c.key));
        const auto stale_before = LATENCY_STATS.stale_dropped.load();
        auto taken = take_fresh_frame(slot, force, limiter, now);
        EXPECT_EQ(taken.has_value(), c.sent) << c.name;
        EXPECT_FALSE(slot.take()) << c.name << ": the slot is empty afterwards";
        // A dropped delta frame asks for a key frame (the limiter's first grant is free).
        EXPECT_EQ(force.load(), !c.sent) << c.name;
        EXPECT_EQ(LATENCY_STATS.stale_dropped.load() - stale_before, c.sent ? 0u : 1u) << c.name;
    }
}

TEST(PictureSending, ARefusedRequestIsGrantedByALaterPassOnceTheSpacingIsMet) {
    std::array<std::shared_ptr<LockedLimiter>, 3> limiters{
        std::make_shared<LockedLimiter>(), std::make_shared<LockedLimiter>(), std::make_shared<LockedLimiter>()};
    std::array<SharedFlag, 3> flags{std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<bool>>(false),
                                    std::make_shared<std::atomic<bool>>(false)};
    const auto t0 = Clock::now();
    ASSERT_TRUE(request_keyframe(*flags[1], *limiters[1], t0));
    flags[1]->store(false);
    {  // the key frame went out
        std::lock_guard guard(limiters[1]->lock);
        limiters[1]->limiter.awaiting_key_frame = false;
    }
    EXPECT_FALSE(request_keyframe(*flags[1], *limiters[1], t0 + 200ms));  // spacing of one second after one grant
    grant_pending_keyframes(limiters, flags, t0 + 500ms);
    EXPECT_FALSE(flags[1]->load());
    grant_pending_keyframes(limiters, flags, t0 + 1000ms);
    EXPECT_TRUE(flags[1]->load()) << "granted without a new request";
    EXPECT_FALSE(flags[0]->load());
    EXPECT_FALSE(flags[2]->load());
    // Granted and not yet sent: no grant within four seconds.
    flags[1]->store(false);
    EXPECT_FALSE(request_keyframe(*flags[1], *limiters[1], t0 + 3500ms));
    grant_pending_keyframes(limiters, flags, t0 + 4500ms);
    EXPECT_FALSE(flags[1]->load());
    grant_pending_keyframes(limiters, flags, t0 + 5000ms);
    EXPECT_TRUE(flags[1]->load());
}

TEST(PictureSending, TheLatencyLineComesAtOnceThenEveryFiveSecondsOrEverySecondWhileFramesAreSlow) {
    input::test::CapturedLines err;
    {
        std::lock_guard guard(LATENCY_STATS.line_lock);
        LATENCY_STATS.last_line.reset();
    }
    LATENCY_STATS.stale_dropped = 0;
    LATENCY_STATS.frames = 0;
    LATENCY_STATS.since_capture_ms = 0;
    LATENCY_STATS.send_ms = 0;
    const auto t0 = Clock::now();
    log_picture_latency(40ms, 2ms, t0);
    log_picture_latency(20ms, 4ms, t0 + 1s);
    log_picture_latency(20ms, 4ms, t0 + 4s);
    log_picture_latency(60ms, 6ms, t0 + 5s);
    log_picture_latency(150ms, 6ms, t0 + 6s);  // slow: the interval is one second
    const auto lines = with_prefix(err, "Quillrest picture latency: ");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Quillrest picture latency: 40 ms since the screen was read, send 2 ms, stale dropped 0\n");
    EXPECT_EQ(lines[1], "Quillrest picture latency: 33 ms since the screen was read, send 4 ms, stale dropped 0\n");
    EXPECT_EQ(lines[2], "Quillrest picture latency: 150 ms since the screen was read, send 6 ms, stale dropped 0\n");
}

TEST(PictureSending, APassSendsEachPicturesNewestFrameAndCountsOnlyTheMainPicture) {
    base::async::Runtime runtime(2);
    runtime.start();
    Pictures p;
    const auto now = Clock::now();
    put(*p.pass.slots[0], frame(now, true, 300));
    put(*p.pass.slots[2], frame(now, false, 50));
    put(*p.pass.slots[1], frame(now - 2s, false, 70));  // stale
    {
        std::lock_guard guard(p.pass.limiters[0]->lock);
        p.pass.limiters[0]->limiter.awaiting_key_frame = true;
    }
    const auto frames = video::MAIN_FRAMES_SENT.load();
    const auto bytes = video::MAIN_BYTES_SENT.load();
    ASSERT_TRUE(runtime.block_on(picture_pass(p.pass)));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(p.holds(i)) << i;
    EXPECT_EQ(video::MAIN_FRAMES_SENT.load() - frames, 1u);
    EXPECT_EQ(video::MAIN_BYTES_SENT.load() - bytes, 300u);
    EXPECT_TRUE(p.pass.force_flags[1]->load()) << "the stale monitor frame asks for a key frame";
    std::lock_guard guard(p.pass.limiters[0]->lock);
    EXPECT_FALSE(p.pass.limiters[0]->limiter.awaiting_key_frame) << "the main key frame was delivered";
}

TEST(PictureSending, DuringATestViewersLossWindowNothingIsSentAndItsEndForcesKeyFramesOnce) {
    base::async::Runtime runtime(2);
    runtime.start();
    input::test::CapturedLines err;
    start_loss_window(false);
    EXPECT_EQ(loss_window_step(Clock::now()), LossStep::none) << "only a test viewer opens the window";

    Pictures p;
    p.pass.test_mode = true;
    const auto frames = video::MAIN_FRAMES_SENT.load();
    start_loss_window(true);
    put(*p.pass.slots[0], frame(Clock::now(), false));
    put(*p.pass.slots[1], frame(Clock::now(), false));
    // The pass waits the window out, discarding what arrives, and then asks every picture for a key frame.
    ASSERT_TRUE(runtime.block_on(picture_pass(p.pass)));
    EXPECT_EQ(video::MAIN_FRAMES_SENT.load(), frames);
    EXPECT_FALSE(p.holds(0));
    EXPECT_FALSE(p.holds(1));
    for (const auto& flag : p.pass.force_flags) EXPECT_TRUE(flag->load());
    EXPECT_EQ(with_prefix(err, "Quillrest test viewer: dropping packets for 400 ms").size(), 1u);
    EXPECT_EQ(with_prefix(err, "Quillrest test viewer: loss window ended, sending a keyframe").size(), 1u);
    EXPECT_EQ(loss_window_step(Clock::now()), LossStep::none);

    // A second ask within the window moves its end.
    const auto t0 = Clock::now();
    start_loss_window(true, t0);
    start_loss_window(true, t0 + 300ms);
    EXPECT_EQ(loss_window_step(t0 + 500ms), LossStep::discard);
    EXPECT_EQ(loss_window_step(t0 + 700ms), LossStep::key_frames);
    EXPECT_EQ(loss_window_step(t0 + 710ms), LossStep::none);
}

}  // namespace
}  // namespace quill::peer
