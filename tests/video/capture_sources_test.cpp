// The capture sources over the simulated desktop: screen copies and their limits, the first screen, the simulated
// duplication's frames, and the cursor record's rules.

#include "platform/sim/capture_world.hpp"
#include "platform/sim/screen_world.hpp"
#include "platform/sim/world.hpp"
#include "video/capture_sources.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using platform::sim::capture_world;
using platform::sim::world;

class CaptureSources : public ::testing::Test {
protected:
    void SetUp() override { platform::sim::reset_capture_world(); }
    void TearDown() override { platform::sim::reset_capture_world(); }
};

TEST_F(CaptureSources, ScreenCopiesKeepTheSizeLimitAndSayWhyTheyFail) {
    struct Case {
        std::int32_t width, height;
        bool fails, no_screen;
        const char* error;  // nullptr: a picture of the asked size (sides below 1 count as 1)
        std::uint32_t got_width, got_height;
    };
    const Case cases[] = {
        {7681, 4320, false, false, "picture is too large", 0, 0},
        {7680, 4321, false, false, "picture is too large", 0, 0},
        {0, -5, false, false, nullptr, 1, 1},
        {64, 32, false, false, nullptr, 64, 32},
        {64, 32, true, false, "the screen did not answer", 0, 0},
        {64, 32, false, true, "no screen", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        capture_world()->copy_fails = c.fails;
        capture_world()->copy_no_screen = c.no_screen;
        auto copy = gdi_screen_copy(10, 20, c.width, c.height);
        if (c.error != nullptr) {
            ASSERT_FALSE(copy);
            EXPECT_EQ(copy.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(copy) << copy.error().message();
        EXPECT_EQ(copy->width, c.got_width);
        EXPECT_EQ(copy->height, c.got_height);
        std::vector<std::uint8_t> expected;
        platform::sim::draw_sim_desktop(10, 20, c.got_width, c.got_height, world()->screens.tick, expected);
        EXPECT_EQ(copy->pixels, expected);
    }
    // The largest screen is copied (the simulated copy answers small; the limit is what is checked here).
    capture_world()->copy_fails = false;
    capture_world()->copy_no_screen = false;
    capture_world()->copy_size = std::make_pair(8u, 8u);
    EXPECT_TRUE(gdi_screen_copy(0, 0, 7680, 4320));
}

TEST_F(CaptureSources, TheFirstScreenAndThePointerOnIt) {
    world()->screens = platform::sim::two_screen_world();
    platform::sim::move_sim_cursor(2000, 30);
    auto first = capture_first_screen();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->width, 1920u);
    EXPECT_EQ(first->height, 1080u);
    EXPECT_EQ(cursor_on_first_screen(), (FirstScreenCursor{1920, 1080, 2000, 30}));

    world()->screens.monitors.front().rect = {-1920, 0, 0, 1080};  // the first screen left of the main one
    world()->screens.adapters.front().outputs.front().desktop = {-1920, 0, 0, 1080};
    world()->cursor.position_fails = true;
    EXPECT_EQ(cursor_on_first_screen().dx, 0);

    world()->screens = platform::sim::ScreenWorld{};
    auto none = capture_first_screen();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "no screen");
    EXPECT_EQ(cursor_on_first_screen(), FirstScreenCursor{});
}

TEST_F(CaptureSources, DuplicatedFramesCopyPitchedRowsAndKeepTheBufferWithoutAnImage) {
    using platform::sim::SimAcquire;
    {
        auto w = capture_world();
        w->duplication.row_padding = 12;  // RowPitch longer than the row
        w->duplication.script = {SimAcquire::deliver, SimAcquire::pointer_only, SimAcquire::deliver,
                                 SimAcquire::timeout, SimAcquire::deliver};
    }
    Screen screen{"0:0:0,0,1920x1080", "Screen 1 of 1 · DISPLAY1", 0, 0, 320, 200, 0, 0, false};
    auto dup = open_desktop_duplication(screen);
    ASSERT_TRUE(dup) << dup.error().message();
    EXPECT_EQ((*dup)->staging_width(), 320u);
    EXPECT_EQ((*dup)->copy_time(), std::chrono::nanoseconds(0));

    std::vector<std::uint8_t> frame;
    platform::sim::move_sim_cursor(100, 50);
    auto first = (*dup)->acquire(8, frame);
    EXPECT_EQ(first.kind, AcquireKind::PointerShown);
    EXPECT_TRUE(first.new_image);
    std::vector<std::uint8_t> expected;
    platform::sim::draw_sim_desktop(0, 0, 320, 200, world()->screens.tick, expected);
    EXPECT_EQ(frame, expected);  // no padding bytes in the picture

    const auto kept = frame;
    auto pointer_only = (*dup)->acquire(8, frame);
    EXPECT_EQ(pointer_only.kind, AcquireKind::PointerShown);
    EXPECT_EQ(pointer_only.accumulated_frames, 0u);
    EXPECT_FALSE(pointer_only.new_image);
    EXPECT_EQ(frame, kept);

    capture_world()->duplication.frame_size = std::make_pair(160u, 100u);  // a mode change
    auto smaller = (*dup)->acquire(8, frame);
    EXPECT_EQ(smaller.kind, AcquireKind::PointerNotUpdated);
    EXPECT_EQ(frame.size(), 160u * 100 * 4);
    EXPECT_EQ((*dup)->staging_width(), 160u);
    EXPECT_EQ((*dup)->acquire(8, frame).kind, AcquireKind::NoNewFrame);
    (*dup)->acquire(8, frame);
    EXPECT_EQ(capture_world()->duplication.staging_made, 2u);  // the same size again reuses the staging copy
}

TEST(CopyPitchedRows, SkipsThePaddingOfEachRowAndReadsNothingFromNullData) {
    std::vector<std::uint8_t> frame(3, 7);
    platform::copy_pitched_rows(nullptr, 16, 2, 2, frame);
    std::vector<std::uint8_t> lengthened(16, 0);
    lengthened[0] = lengthened[1] = lengthened[2] = 7;  // only the length changes; new bytes are zero
    EXPECT_EQ(frame, lengthened);
    const std::uint8_t rows[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 10, 11, 12, 13, 14, 15, 16, 17, 9, 9, 9, 9};
    platform::copy_pitched_rows(rows, 12, 2, 2, frame);
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, 15, 16, 17}));
}

TEST(FormatWarning, NamesTheFormatOnlyWhenItIsNotBgra) {
    EXPECT_EQ(format_warning(87), "");
    EXPECT_EQ(format_warning(88), "Quill capture format is DXGI_FORMAT(88); expected BGRA");
}

TEST(CopySizeMismatch, IsLoggedOnceUntilTheRecordIsCleared) {
    CopyProblems record;
    quill::test::CapturedLines captured;
    note_copy_size_mismatch(record, 1280, 720, 1920, 1080);
    note_copy_size_mismatch(record, 1280, 720, 1920, 1080);
    const std::string err = captured.err();
    EXPECT_EQ(err, "Quillrest: screen copy is 1280x720, capture is 1920x1080\n");
    EXPECT_EQ(record.problems, 1u);
}

TEST(CursorState, ChangesAreCountedAtMostOncePer8MsAndTinyMovesAreDropped) {
    const Clock::time_point t0 = Clock::now();
    auto cursor = new_cursor_state(t0);
    set_cursor_state(*cursor, true, 0.5, 0.5, 960, 540, 1920, 1080, t0);
    set_cursor_state(*cursor, true, 0.6, 0.5, 1152, 540, 1920, 1080, t0 + 3ms);
    auto seen = read_cursor_state(*cursor, t0 + 5ms);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->changes, 1u);
    EXPECT_TRUE(seen->settling);
    EXPECT_EQ(seen->px, 1152);  // stored, not yet counted
    seen = read_cursor_state(*cursor, t0 + 11ms);
    EXPECT_EQ(seen->changes, 2u);  // the reader counted it
    EXPECT_FALSE(seen->settling);

    set_cursor_state(*cursor, true, 0.6005, 0.5, 1, 1, 1920, 1080, t0 + 30ms);  // less than 0.001: nothing
    EXPECT_EQ(read_cursor_state(*cursor, t0 + 30ms)->px, 1152);
    set_cursor_state(*cursor, false, 0, 0, 0, 0, 1920, 1080, t0 + 31ms);  // hiding counts at once
    EXPECT_EQ(read_cursor_state(*cursor, t0 + 31ms)->changes, 3u);
}

TEST(CursorState, FromADuplicatedFrameOrTheSystemPointer) {
    const state::AreaRect screen{1920, 0, 1920, 1080};
    const Clock::time_point t0 = Clock::now();
    struct Case {
        const char* name;
        AcquireKind kind;
        std::int32_t pointer_x;
        std::int32_t system_x;  // desktop pixels
        bool on;
        double x;
    };
    const Case cases[] = {
        {"right edge", AcquireKind::PointerShown, 1919, 0, true, 1919.0 / 1920},
        {"beyond the edge", AcquireKind::PointerShown, 2500, 0, true, 1.0},
        {"hidden", AcquireKind::PointerHidden, 10, 0, false, 0},
        {"not updated reads the system", AcquireKind::PointerNotUpdated, 0, 1920 + 480, true, 0.25},
        {"system pointer on another screen", AcquireKind::NoNewFrame, 0, 100, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cursor = new_cursor_state(t0);
        platform::sim::move_sim_cursor(c.system_x, 540);
        AcquireOutcome outcome;
        outcome.kind = c.kind;
        outcome.pointer_x = c.pointer_x;
        outcome.pointer_y = 540;
        cursor_from_duplicated_frame(*cursor, outcome, 1920, 1080, screen, t0);
        const auto seen = read_cursor_state(*cursor, t0);
        EXPECT_EQ(seen->on, c.on);
        EXPECT_DOUBLE_EQ(seen->x, c.x);
        EXPECT_EQ(seen->changes, 1u);
    }
    // A failing pointer position stores nothing.
    auto cursor = new_cursor_state(t0);
    world()->cursor.position_fails = true;
    update_cursor_from_system(*cursor, 1920, 1080, screen, t0);
    EXPECT_EQ(read_cursor_state(*cursor, t0)->changes, 0u);
}

}  // namespace
}  // namespace quill::video
