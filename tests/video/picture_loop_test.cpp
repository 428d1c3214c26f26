// The picture loop pass by pass over the simulated desktop with the simulated hardware encoder (real H.264): screen
// choice, duplication and copy mode with their fallbacks, the silent-duplication watch, pacing and back pressure,
// and the statistics line.

#include "loop_fixture.hpp"

#include "platform/sim/screen_world.hpp"
#include "video/annex_b.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using namespace testing_loop;
using platform::sim::capture_world;
using platform::sim::SimAcquire;
using platform::sim::world;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class PictureLoop : public LoopTest {
protected:
    PictureLoopState start(bool main = true, std::int32_t selected = -1) {
        records_ = fresh_records(selected);
        return start_picture_loop(records_, main, clock_.loop_clock());
    }
    // Runs passes, moving the clock by `step` before each.
    void run(PictureLoopState& loop, int passes, std::chrono::milliseconds step = 10ms) {
        for (int i = 0; i < passes; ++i) {
            clock_.advance(step);
            ASSERT_TRUE(picture_loop_pass(loop));
        }
    }
    ScreenState::Published published() { return **records_.screen_state->published().lock(); }
    std::optional<EncodedFrame> take() { return records_.slot->take(); }

    StepClock clock_;
    PictureThreadRecords records_;
};

TEST_F(PictureLoop, MainModeCapturesEncodesAndHandsOffRealKeyFramesFirst) {
    platform::sim::move_sim_cursor(80, 45);
    auto loop = start();
    run(loop, 1);
    auto frame = take();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(frame->key_frame);
    EXPECT_TRUE(has_idr_unit(frame->bytes));
    EXPECT_EQ(published().label, "Screen 1 of 1 \u00B7 DISPLAY1");
    EXPECT_FALSE(published().off);
    EXPECT_EQ(records_.capture_area->read(), (state::AreaRect{0, 0, 320, 180}));
    const auto cursor = **records_.cursor_state->fields().lock();
    EXPECT_TRUE(cursor.on);
    EXPECT_DOUBLE_EQ(cursor.x, 0.25);
    EXPECT_EQ((**records_.encoder_info->settings().lock()).generation, 1u);
    EXPECT_EQ(loop.encoder.size, (PictureSize{320, 180}));  // level 2 never enlarges

    // Moving pictures keep coming as delta frames to a consumer that keeps up (one that holds its frame makes the
    // frames slow, and the level step that follows starts a new encoder, with a key frame, when its build is done).
    std::optional<EncodedFrame> next;
    for (int i = 0; i < 10; ++i) {
        run(loop, 1, 20ms);
        if (auto taken = take()) next = std::move(taken);
        if (next) {
            EXPECT_FALSE(next->key_frame) << "pass " << i;
        }
    }
    ASSERT_TRUE(next);
    EXPECT_GE(next->duration, 8ms);
    EXPECT_LE(next->duration, 50ms);
    run(loop, 1, 0ms);
    EXPECT_FALSE(loop.records.stop->load());
    records_.stop->store(true);
    EXPECT_FALSE(picture_loop_pass(loop));
}

TEST_F(PictureLoop, MonRequestsCycleThroughTheScreensAndTheAreaFollows) {
    world()->screens = small_screens(3);
    auto loop = start();
    run(loop, 1);
    EXPECT_EQ(published().index, 0u);
    const std::uint32_t expected[] = {1, 2, 0};
    const state::AreaRect areas[] = {{320, 0, 256, 192}, {576, 0, 160, 120}, {0, 0, 320, 180}};
    for (int i = 0; i < 3; ++i) {
        records_.screen_state->next_screen.store(true);
        run(loop, 1);
        EXPECT_EQ(published().index, expected[i]);
        EXPECT_EQ(published().count, 3u);
        EXPECT_EQ(records_.capture_area->read(), areas[i]);
        EXPECT_FALSE(records_.screen_state->next_screen.load());
    }
    EXPECT_EQ(capture_world()->duplication.opened, 4u);
}

TEST_F(PictureLoop, AVanishedScreenMovesToTheFirstAndNoScreensArePolledEvery100Ms) {
    world()->screens = small_screens(2);
    auto loop = start();
    records_.screen_state->next_screen.store(true);
    run(loop, 1);
    EXPECT_EQ(published().index, 1u);
    world()->screens = small_screens(1);  // the second screen is unplugged
    run(loop, 1, 1s);
    EXPECT_EQ(published().index, 0u);
    EXPECT_EQ(published().count, 1u);

    world()->screens = platform::sim::ScreenWorld{};
    clock_.sleeps.clear();
    run(loop, 3, 1s);
    EXPECT_TRUE(published().off);
    EXPECT_EQ(published().label, "Screens are off");
    EXPECT_FALSE(loop.duplication);
    EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 100ms, 100ms}));
}

TEST_F(PictureLoop, ScreenNumbersOutOfRangeTurnTheMonitorStreamOff) {
    world()->screens = small_screens(3);
    for (const std::int32_t selected : {3, 1000, INT32_MAX}) {
        auto loop = start(false, selected);
        clock_.sleeps.clear();
        run(loop, 2);
        EXPECT_TRUE(published().off) << selected;
        EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::milliseconds>{100ms, 100ms}));
        EXPECT_FALSE(take());
    }
    auto loop = start(false, 2);
    run(loop, 3);
    EXPECT_EQ(published().index, 2u);
    EXPECT_EQ(records_.capture_area->read(), (state::AreaRect{576, 0, 160, 120}));
    EXPECT_TRUE(take());
}

TEST_F(PictureLoop, AScreenWithoutAnOutputIsCopiedAndNoDuplicationIsTried) {
    world()->screens.adapters.clear();  // GDI knows the monitor, DXGI shows nothing
    capture_world()->copies_move = true;
    quill::test::CapturedLines captured;
    auto loop = start();
    run(loop, 1);
    const std::string err = captured.err();
    EXPECT_NE(err.find("Quillrest: copying Screen 1 of 1 \u00B7 DISPLAY1 with the desktop picture"), std::string::npos)
        << err;
    EXPECT_EQ(capture_world()->duplication.opened, 0u);
    EXPECT_TRUE(loop.copy_mode);
    auto frame = take();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_idr_unit(frame->bytes));
    run(loop, 5, 2s);
    EXPECT_EQ(capture_world()->duplication.opened, 0u);  // never retried
}

TEST_F(PictureLoop, FailingAcquiresReopenThenCopyModeRetriesEverySecondAndLogsEvery10s) {
    capture_world()->duplication.script = {SimAcquire::deliver, SimAcquire::lost};
    capture_world()->copies_move = true;
    quill::test::CapturedLines captured;
    auto loop = start();
    run(loop, 2);
    EXPECT_FALSE(loop.duplication);  // dropped after the failure
    EXPECT_TRUE(loop.frame.empty());
    run(loop, 1);
    EXPECT_EQ(capture_world()->duplication.opened, 2u);  // reopened at once

    // Now access stays lost: the reopen fails and the screen is copied.
    capture_world()->duplication.script = {SimAcquire::lost};
    capture_world()->duplication.open_error = "DuplicateOutput: Not implemented (0x80004001)";
    run(loop, 2);
    EXPECT_TRUE(loop.copy_mode);
    EXPECT_TRUE(take());  // copies are encoded and handed off
    // Retries at most once a second; the "still copying" line at most every 10 s.
    for (int i = 0; i < 25; ++i) run(loop, 1, 500ms);
    capture_world()->duplication.open_error.reset();
    run(loop, 1, 1s);
    EXPECT_FALSE(loop.copy_mode);
    EXPECT_TRUE(loop.duplication);
    EXPECT_EQ(loop.copied.pixels.capacity(), 0u);  // copy mode's screen-sized buffer went with it
    const std::string err = captured.err();
    EXPECT_EQ(count_of(err, "Quill capture: desktop duplication: "), 2u) << err;
    EXPECT_EQ(count_of(err, "Quill screen Screen 1 of 1 \u00B7 DISPLAY1: DuplicateOutput: Not implemented"), 1u);
    EXPECT_EQ(count_of(err, "Quillrest: copying Screen 1 of 1 \u00B7 DISPLAY1 with the desktop picture"), 1u);
    EXPECT_EQ(count_of(err, "still copying, DuplicateOutput: Not implemented"), 2u) << err;  // 0 s and 10 s
    EXPECT_EQ(count_of(err, "Quillrest: graphics capture is back for Screen 1 of 1 \u00B7 DISPLAY1"), 1u);
    auto back = take();  // the first frame after the return is a key frame
    ASSERT_TRUE(back);
    EXPECT_TRUE(has_idr_unit(back->bytes));
}

TEST_F(PictureLoop, ASilentDuplicationIsFoundByTheWatchAndTheCopiesAreSent) {
    capture_world()->duplication.script = {SimAcquire::deliver, SimAcquire::deliver};
    capture_world()->duplication.then = SimAcquire::silent;
    quill::test::CapturedLines captured;
    auto loop = start();
    run(loop, 2);
    ASSERT_TRUE(take());
    const std::size_t copies_before = capture_world()->copies;
    run(loop, 10, 100ms);  // silent for a second: no check yet, the watch waits 2 s after a delivered image
    EXPECT_EQ(capture_world()->copies, copies_before);
    run(loop, 12, 100ms);
    EXPECT_EQ(capture_world()->copies, copies_before + 1);  // the first check keeps a reference
    EXPECT_FALSE(loop.watch.from_copy);
    run(loop, 20, 100ms);
    EXPECT_GE(capture_world()->copies, copies_before + 2);  // the next one finds the screen changed
    EXPECT_TRUE(loop.watch.from_copy);
    auto from_copy = take();
    ASSERT_TRUE(from_copy);
    // Once found, copies come every 33 ms while the screen keeps changing.
    const std::size_t copies_found = capture_world()->copies;
    run(loop, 10, 40ms);
    EXPECT_EQ(capture_world()->copies, copies_found + 10);
    const std::string err = captured.err();
    EXPECT_EQ(count_of(err, "Quillrest: graphics capture reports nothing while the screen changes. Copying the "
                            "screen instead."),
              1u)
        << err;
}

TEST_F(PictureLoop, ASilentDuplicationOfAStillScreenKeepsItsFrameAndOnlyADigestOfTheCopy) {
    world()->screens.still = true;
    capture_world()->duplication.script = {SimAcquire::deliver, SimAcquire::deliver};
    capture_world()->duplication.then = SimAcquire::silent;
    auto loop = start();
    run(loop, 2);
    ASSERT_TRUE(take());
    const std::size_t copies_before = capture_world()->copies;
    run(loop, 80, 100ms);  // 8 s of checks on a screen that does not change
    EXPECT_GE(capture_world()->copies, copies_before + 3);
    EXPECT_FALSE(loop.watch.from_copy);
    EXPECT_GE(loop.watch.same_count, 2u);
    ASSERT_TRUE(loop.watch.reference);
    EXPECT_EQ(loop.watch.reference->size, loop.frame.size());
}

// Screen copies go into one kept buffer that trades places with the frame, so copying every pass takes no new
// memory (a whole screen taken and given back 30 times a second otherwise).
TEST_F(PictureLoop, ScreenCopiesTradeTwoBuffersWithTheFrame) {
    world()->screens.adapters.clear();  // copy mode
    capture_world()->copies_move = true;
    auto copying = start();
    run(copying, 2);
    ASSERT_TRUE(copying.copy_mode);
    std::set<const std::uint8_t*> buffers;
    for (int i = 0; i < 10; ++i) {
        run(copying, 1, 40ms);
        buffers.insert(copying.frame.data());
        buffers.insert(copying.copied.pixels.data());
    }
    EXPECT_EQ(buffers.size(), 2u);
    EXPECT_FALSE(copying.frame.empty());
}

TEST_F(PictureLoop, ASlowDuplicationWatchGivesItsCopyBufferBack) {
    world()->screens.still = true;
    capture_world()->duplication.script = {SimAcquire::deliver, SimAcquire::deliver};
    capture_world()->duplication.then = SimAcquire::silent;
    auto watching = start();
    run(watching, 2);
    const std::size_t copies_before = capture_world()->copies;
    run(watching, 80, 100ms);
    EXPECT_GE(capture_world()->copies, copies_before + 3);
    // Checks a second or more apart keep no screen-sized buffer between them.
    EXPECT_EQ(watching.copied.pixels.capacity(), 0u);
    EXPECT_FALSE(watching.frame.empty());
}

// The watch reads the screen a band of rows at a time. A copy that differs becomes the frame exactly as a whole copy
// of the screen would, wherever the change lies and whatever the frame was checked against: the digests of the copy
// after a duplicated frame (then the bands above the change matched only that copy, not the frame) or the frame
// itself once it came from a copy. A copy that does not differ leaves the frame alone, and no check holds a
// screen-sized buffer beside the frame.
TEST_F(PictureLoop, AWatchReadingBandsTakesAChangedScreenWhole) {
    using platform::sim::SimPaint;
    using platform::EdgeRect;
    const auto rows = [](std::int32_t top, std::int32_t bottom, std::uint32_t bgra) {
        return SimPaint{EdgeRect{10, top, 300, bottom}, bgra};
    };
    const auto whole_copy = [] {
        auto copy = gdi_screen_copy(0, 0, 320, 180);
        return copy ? copy->pixels : std::vector<std::uint8_t>{};
    };
    struct Case {
        const char* name;
        SimPaint on_reference;  // on the screen from the first check on (not in duplication's frame)
        SimPaint change;        // added before the next check
    };
    // Bands of 16 rows: eleven, and a last one of 4 rows.
    const Case cases[] = {
        {"first band", rows(40, 44, 0xFF0000FF), rows(0, 2, 0xFF00FF00)},
        {"middle band below a matched one", rows(2, 6, 0xFF0000FF), rows(100, 104, 0xFF00FF00)},
        {"last short band", rows(20, 22, 0xFF0000FF), rows(178, 180, 0xFF00FF00)},
        {"across two bands", rows(60, 61, 0xFF0000FF), rows(30, 34, 0xFF00FF00)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::sim::reset_capture_world();
        world()->screens.still = true;
        capture_world()->duplication.script = {SimAcquire::deliver, SimAcquire::deliver};
        capture_world()->duplication.then = SimAcquire::silent;
        auto loop = start();
        loop.watch.band_bytes = 4 * 320 * 16;
        const auto check = [&] {
            const std::size_t before = capture_world()->copies;
            for (int i = 0; i < 40 && capture_world()->copies == before; ++i) run(loop, 1, 100ms);
            ASSERT_GT(capture_world()->copies, before);
        };
        run(loop, 2);
        ASSERT_TRUE(take());
        const std::vector<std::uint8_t> duplicated = loop.frame;

        capture_world()->paints = {c.on_reference};
        check();
        ASSERT_TRUE(loop.watch.reference);
        EXPECT_EQ(loop.watch.reference->size, loop.frame.size());
        EXPECT_FALSE(loop.watch.from_copy);
        EXPECT_EQ(loop.frame, duplicated);
        check();  // the same copy again
        EXPECT_EQ(loop.watch.same_count, 1u);
        EXPECT_EQ(loop.frame, duplicated);

        capture_world()->paints.push_back(c.change);
        check();
        EXPECT_TRUE(loop.watch.from_copy);
        EXPECT_FALSE(loop.watch.reference);
        EXPECT_EQ(loop.watch.same_count, 0u);
        EXPECT_TRUE(loop.frame == whole_copy()) << "taken from the digests";
        EXPECT_TRUE(take());

        // Now against the frame itself: a change further up, then none.
        capture_world()->paints.push_back(rows(c.change.rect.top / 2, c.change.rect.top / 2 + 1, 0xFFFF0000));
        check();
        EXPECT_TRUE(loop.frame == whole_copy()) << "taken from the frame";
        const std::vector<std::uint8_t> taken = loop.frame;
        check();
        EXPECT_GE(loop.watch.same_count, 1u);
        EXPECT_TRUE(loop.frame == taken);
        EXPECT_EQ(loop.copied.pixels.capacity(), 0u);
        EXPECT_LE(loop.watch.band.pixels.capacity(), std::size_t{4} * 320 * 16);
    }
}

// Copies that differ anywhere, in a word, in the tail past the last whole 32 bytes, by order or by length, have
// different digests; equal ones have the same.
TEST(PictureDigest, AnyChangedByteOrLengthChangesIt) {
    std::vector<std::uint8_t> picture(4 * 37 * 3 + 5);
    for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const PictureDigest digest = picture_digest(picture);
    EXPECT_EQ(digest, picture_digest(std::vector<std::uint8_t>(picture)));
    EXPECT_EQ(digest.size, picture.size());
    for (const std::size_t at : {std::size_t{0}, std::size_t{31}, std::size_t{32}, picture.size() / 2,
                                 picture.size() - 6, picture.size() - 1}) {
        auto changed = picture;
        changed[at] ^= 1;
        EXPECT_NE(picture_digest(changed), digest) << "byte " << at;
    }
    auto swapped = picture;
    std::swap_ranges(swapped.begin(), swapped.begin() + 8, swapped.begin() + 32);
    EXPECT_NE(picture_digest(swapped), digest);
    auto shorter = picture;
    shorter.pop_back();
    EXPECT_NE(picture_digest(shorter), digest);
    const std::vector<std::uint8_t> zeros(64), more_zeros(72);
    EXPECT_NE(picture_digest(zeros), picture_digest(more_zeros));
    EXPECT_EQ(picture_digest({}).size, 0u);
}

TEST_F(PictureLoop, EqualCopiesAreNotEncodedButAKeepAliveFrameGoesOutEverySecond) {
    world()->screens.adapters.clear();
    world()->screens.still = true;
    auto loop = start();
    run(loop, 1, 1s);  // past the start's one-shot key frames
    run(loop, 2);
    ASSERT_TRUE(take());
    run(loop, 15, 40ms);  // 0.6 s (and the copies' waits) of equal copies
    EXPECT_FALSE(take());
    run(loop, 10, 40ms);
    auto keep_alive = take();
    ASSERT_TRUE(keep_alive);
    EXPECT_FALSE(keep_alive->key_frame);
}

TEST_F(PictureLoop, AMonitorStreamWaitsWhileItsConsumerHoldsAFreshFrame) {
    auto loop = start(false, 0);
    run(loop, 1, 1s);  // past the start's one-shot key frames
    run(loop, 2);
    ASSERT_TRUE(take());
    run(loop, 2, 40ms);  // a frame waits in the slot, unsent
    ASSERT_TRUE(**records_.slot->contents().lock());
    clock_.sleeps.clear();
    run(loop, 5, 40ms);
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(5, 2ms));  // back pressure ends each pass
    EXPECT_TRUE(take());
}

TEST_F(PictureLoop, FramesOfOtherFormatsAndSizesAreUsedAndLogged) {
    capture_world()->duplication.format = 88;
    capture_world()->duplication.row_padding = 64;
    quill::test::CapturedLines captured;
    auto loop = start();
    run(loop, 2);
    ASSERT_TRUE(take());
    capture_world()->duplication.frame_size = std::make_pair(200u, 150u);  // the mode changed
    run(loop, 1, 40ms);
    EXPECT_EQ(loop.encoder.size, (PictureSize{200, 150}));
    auto frame = take();
    ASSERT_TRUE(frame);
    EXPECT_TRUE(has_idr_unit(frame->bytes));  // a new encoder starts with a key frame
    const std::string err = captured.err();
    EXPECT_NE(err.find("Quill capture format is DXGI_FORMAT(88); expected BGRA"), std::string::npos);
}

TEST_F(PictureLoop, AViewerLevelChangeRebuildsTheEncoderAtTheNewSize) {
    auto loop = start();
    run(loop, 2);
    EXPECT_EQ(loop.encoder.size, (PictureSize{320, 180}));
    records_.picture_settings->level.store(0);
    world()->screens = small_screens(1);
    world()->screens.monitors[0].rect = {0, 0, 1280, 720};  // a larger screen, so the level shows
    world()->screens.adapters[0].outputs[0].desktop = {0, 0, 1280, 720};
    run(loop, 3, 1s);
    EXPECT_EQ(loop.encoder.size, (PictureSize{640, 360}));
    EXPECT_EQ((**records_.encoder_info->settings().lock()).level, 0u);
    EXPECT_EQ((**records_.encoder_info->settings().lock()).generation, 2u);
}

// A level step's new encoder is built on a thread of its own. While it is being built (its activation held here,
// as a slow hardware encoder holds it), the old encoder goes on sending pictures at the old size and the viewer is
// told of no new level; the first picture after it is made is a key frame at the new size, and only then is the
// new level told.
TEST_F(PictureLoop, ALevelStepKeepsPicturesComingWhileTheNewEncoderIsBuilt) {
    auto gate = std::make_shared<platform::sim::ActivationGate>();
    platform::sim::encoder_world().candidates[0].activation_gate = gate;
    platform::sim::ScreenWorld screens;
    platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, 848, 480);  // level 2 keeps it, level 0 shrinks it
    world()->screens = screens;
    auto loop = start();
    run(loop, 1, 1s);
    run(loop, 2, 40ms);
    ASSERT_EQ(loop.encoder.size, (PictureSize{848, 480}));
    const auto told = [&] { return **records_.encoder_info->settings().lock(); };
    ASSERT_EQ(told().generation, 1u);

    const auto& made = platform::sim::encoder_world();
    const std::size_t activated_before = made.activated.size();
    gate->close();
    records_.picture_settings->level.store(0);
    for (int i = 0; i < 3; ++i) {
        run(loop, 1, 40ms);
        auto frame = take();
        ASSERT_TRUE(frame) << "no picture in pass " << i << " of the build";
        EXPECT_FALSE(frame->key_frame);
        EXPECT_EQ(loop.stats.width, 848u);
    }
    EXPECT_EQ(loop.encoder.size, (PictureSize{848, 480}));
    EXPECT_EQ(told().generation, 1u);
    EXPECT_EQ(told().level, 2u);
    EXPECT_EQ(gate->gave_up(), 0) << "the loop's own thread waited for the new encoder";

    gate->let_go();
    loop.encoder.wait_for_next();
    run(loop, 1, 40ms);
    auto first = take();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key_frame);
    EXPECT_TRUE(has_idr_unit(first->bytes));
    EXPECT_EQ(loop.encoder.size, (PictureSize{636, 360}));  // 640 wide gives 362 high, over 360
    EXPECT_EQ(loop.stats.width, 636u);
    EXPECT_EQ(told().generation, 2u);
    EXPECT_EQ(told().level, 0u);
    EXPECT_FALSE(loop.encoder.next);
    // The new encoder was shown the newest picture at its own size before its first one (handed to the build in
    // NV12), not started cold again: one transform made for the step, two pictures of 636 x 360 given to it.
    EXPECT_EQ(made.activated.size(), activated_before + 1);
    EXPECT_EQ(std::count(made.input_sizes.begin(), made.input_sizes.end(), std::size_t{636} * 360 * 3 / 2), 2);
}

TEST_F(PictureLoop, TheStatisticsLineComesEveryFiveSecondsWhenSomethingHappened) {
    quill::test::CapturedLines captured;
    auto loop = start();
    const std::uint64_t sent = MAIN_FRAMES_SENT.load();
    run(loop, 2, 0ms);
    MAIN_FRAMES_SENT += 100;
    MAIN_BYTES_SENT += 625'000;
    run(loop, 1, 5s);
    std::string err = captured.err();
    EXPECT_NE(err.find("Quillrest main picture, last 5 s: desktop 0.4/s, captured 0.4/s, encoded 0.2/s, sent "
                       "20.0/s, replaced before send 0.0/s, 1000 kbit/s; copy "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("320x180 at 30 fps chosen"), std::string::npos);
    EXPECT_EQ(count_of(err, "Quillrest main picture"), 1u);
    EXPECT_GE(MAIN_FRAMES_SENT.load(), sent + 100);  // never reset

    // Nothing captured, encoded or sent: no line.
    LoopStatistics quiet;
    EXPECT_FALSE(statistics_line(quiet, 5, 0, 7, 0));  // bytes alone are not a frame
    quiet.frames_sent_at_start = 9;
    EXPECT_FALSE(statistics_line(quiet, 5, 7, 0, 0));  // a smaller count is no growth
}

TEST_F(PictureLoop, AFailingPassIsLoggedAndOnlyTheStopFlagEndsTheLoop) {
    records_ = fresh_records();
    // A clock whose sixth and twelfth readings fail.
    struct Breaking final : base::async::Clock {
        Breaking(StepClock& c, PictureThreadRecords& r) : step(c), records(r) {}
        time_point now() override {
            ++reads;
            if (reads == 6 || reads == 12) throw std::runtime_error("the clock broke");
            return step.now;
        }
        void sleep_for(duration d) override {
            step.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d));
            if (d == 250ms && ++pauses == 2) records.stop->store(true);
        }
        bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point) override { return false; }
        StepClock& step;
        PictureThreadRecords& records;
        int reads = 0, pauses = 0;
    } breaking{clock_, records_};
    quill::test::CapturedLines captured;
    picture_loop(records_, true, breaking);  // returns only through the stop flag
    const std::string err = captured.err();
    EXPECT_EQ(count_of(err, "Quill capture: the clock broke"), 2u) << err;  // it went on after the first
    EXPECT_EQ(breaking.pauses, 2);
}

}  // namespace
}  // namespace quill::video
