// Window streams over the simulated windows: the window's own picture with its pop-ups, the window checks, pace
// and key frames, and the thread that start_window_stream makes.

#include "loop_fixture.hpp"

#include "video/annex_b.hpp"
#include "video/video_switches.hpp"
#include "video/window_stream.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <set>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using namespace testing_loop;
using platform::WindowId;
using platform::sim::add_sim_window;
using platform::sim::capture_world;
using platform::sim::SimWindow;

platform::sim::SimWindow* find(platform::sim::CaptureWorld& w, WindowId id) {
    for (auto& window : w.windows) {
        if (window.id == id) return &window;
    }
    return nullptr;
}

class WindowStreamTest : public LoopTest {
protected:
    void SetUp() override {
        LoopTest::SetUp();
        program_windows_.clear();
        set_program_window_check([this](WindowId id) {
            ++asked_;
            return program_windows_.count(id) != 0;
        });
    }
    void TearDown() override {
        set_program_window_check({});
        LoopTest::TearDown();
    }

    WindowId add_program_window(platform::EdgeRect rect = {100, 100, 420, 340}, std::uint32_t process = 7) {
        SimWindow window;
        window.rect = rect;
        window.process = process;
        const WindowId id = add_sim_window(window);
        program_windows_.insert(id);
        return id;
    }

    std::shared_ptr<WindowStream> stream(WindowId id) {
        auto s = std::make_shared<WindowStream>();
        s->stop = std::make_shared<std::atomic<bool>>(false);
        s->picture_settings = new_picture_settings();
        s->capture_area = state::new_input_area();
        s->force_key_frame = std::make_shared<std::atomic<bool>>(false);
        s->slot = std::make_shared<FrameSlot>();
        s->wake = std::make_shared<WakeHandle>();
        s->window = id;
        return s;
    }
    void run(WindowLoopState& loop, int passes, std::chrono::milliseconds step = 40ms) {
        for (int i = 0; i < passes; ++i) {
            clock_.advance(step);
            ASSERT_TRUE(window_loop_pass(loop));
        }
    }

    StepClock clock_;
    std::set<WindowId> program_windows_;
    int asked_ = 0;
};

TEST_F(WindowStreamTest, ProgramWindowsAreSentAndTheAreaFollowsTheWindow) {
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto loop = start_window_loop(s, clock_.loop_clock());
    ASSERT_TRUE(loop);
    run(*loop, 1);
    auto first = s->slot->take();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->key_frame);  // more than 2 s since the (never sent) last frame
    EXPECT_TRUE(has_idr_unit(first->bytes));
    EXPECT_TRUE(s->wake->try_take());
    EXPECT_EQ(s->capture_area->read(), (state::AreaRect{100, 100, 320, 240}));
    EXPECT_EQ(loop->encoder.size, (PictureSize{320, 240}));

    find(*capture_world(), id)->rect = {300, 50, 620, 290};  // the user moves it
    run(*loop, 1);
    auto second = s->slot->take();
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->key_frame);
    EXPECT_EQ(second->duration, 40ms);
    EXPECT_EQ(s->capture_area->read(), (state::AreaRect{300, 50, 320, 240}));
}

TEST_F(WindowStreamTest, TheRateIs15Or30AndPassesWithinTheIntervalOnlyWait) {
    const WindowId id = add_program_window();
    struct Case {
        std::uint8_t fps;
        std::uint32_t built;
    };
    for (const Case c : {Case{60, 30}, Case{15, 15}, Case{25, 30}}) {
        auto s = stream(id);
        s->picture_settings->fps.store(c.fps);
        auto loop = start_window_loop(s, clock_.loop_clock());
        run(*loop, 1);
        EXPECT_EQ(loop->encoder.fps, c.built) << int{c.fps};
        EXPECT_TRUE(s->slot->take());
        clock_.sleeps.clear();
        run(*loop, 1, 10ms);  // within the interval
        EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>{8ms});
        EXPECT_FALSE(s->slot->take());
    }
}

TEST_F(WindowStreamTest, AnEncoderThatFailsIsTriedAtTheFramePaceNotInASpin) {
    // Every picture fails, and OpenH264 is not there to take over: the encoder stays and keeps failing.
    platform::sim::encoder_world().candidates = {
        {.name = "Sim H.264", .good_pictures = 0, .fault = platform::sim::TransformFault::error}};
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto loop = start_window_loop(s, clock_.loop_clock());
    ASSERT_TRUE(loop);
    const Clock::time_point began = clock_.now;
    quill::test::CapturedLines quiet;  // the expected lines stay out of the test's output
    run(*loop, 60, 1ms);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now - began).count();
    const std::size_t tries = platform::sim::encoder_world().input_sizes.size();
    EXPECT_FALSE(s->slot->take());
    EXPECT_GE(tries, 2u);
    EXPECT_LE(tries, static_cast<std::size_t>(elapsed / 33 + 1)) << elapsed << " ms";
    reset_encoder_counters();
    OPENH264_MISSING_REPORTED.store(false);
    OPENH264_RETRY_AT.store(0);
    set_video_notice("");
}

TEST_F(WindowStreamTest, WindowsOutsideTheSizeLimitsGiveNoPicture) {
    struct Case {
        std::int32_t width, height;
    };
    for (const Case c : {Case{15, 300}, Case{300, 15}, Case{7681, 300}, Case{300, 4321}, Case{-40, 300}}) {
        platform::sim::reset_capture_world();
        const WindowId id = add_program_window({0, 0, c.width, c.height});
        auto area = state::new_input_area();
        EXPECT_FALSE(grab_window_picture(id, true, *area)) << c.width << "x" << c.height;
        EXPECT_EQ(area->read(), state::DEFAULT_INPUT_AREA);  // untouched
        EXPECT_EQ(capture_world()->prints, 0u);
    }
    platform::sim::reset_capture_world();
    const WindowId narrow = add_program_window({0, 0, 15, 300});
    auto s = stream(narrow);
    auto loop = start_window_loop(s, clock_.loop_clock());
    clock_.sleeps.clear();
    run(*loop, 3);
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(3, 200ms));
    EXPECT_FALSE(s->slot->take());
    // Render-full-content off takes nothing; a failing print gives nothing.
    const WindowId fine = add_program_window();
    auto area = state::new_input_area();
    EXPECT_FALSE(grab_window_picture(fine, false, *area));
    find(*capture_world(), fine)->print_fails = true;
    EXPECT_FALSE(grab_window_picture(fine, true, *area));
}

TEST_F(WindowStreamTest, SamePopUpsAreAddedUnlessCloakedOrOfAnotherProcess) {
    const WindowId id = add_program_window({100, 100, 200, 200}, 7);
    SimWindow menu;
    menu.process = 7;
    menu.rect = {150, 150, 250, 250};  // half over the window
    menu.bgra = 0xFF00FF00;
    add_sim_window(menu);
    SimWindow cloaked = menu;
    cloaked.rect = {100, 100, 120, 120};
    cloaked.cloaked = true;
    add_sim_window(cloaked);
    SimWindow other = menu;
    other.process = 9;
    other.rect = {100, 180, 120, 200};
    add_sim_window(other);
    auto area = state::new_input_area();
    auto picture = grab_window_picture(id, true, *area);
    ASSERT_TRUE(picture);
    const auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = picture->pixels.data() + (std::size_t{y} * picture->width + x) * 4;
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    };
    EXPECT_EQ(pixel(10, 10), 0xFF3366CCu);  // the cloaked pop-up is not shown
    EXPECT_EQ(pixel(70, 70), 0xFF00FF00u);  // the menu
    EXPECT_EQ(pixel(49, 70), 0xFF3366CCu);
    EXPECT_EQ(pixel(10, 90), 0xFF3366CCu);  // another process's window is not the window's
}

TEST_F(WindowStreamTest, AMinimisedWindowPausesAndComesBackWithAKeyFrameAfterTwoSeconds) {
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto loop = start_window_loop(s, clock_.loop_clock());
    run(*loop, 2);
    ASSERT_TRUE(s->slot->take());
    find(*capture_world(), id)->minimised = true;
    clock_.sleeps.clear();
    run(*loop, 12, 200ms);
    EXPECT_FALSE(s->slot->take());
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(12, 200ms));
    const int asked_before = asked_;
    find(*capture_world(), id)->minimised = false;
    run(*loop, 1);
    EXPECT_EQ(asked_, asked_before + 1);  // asked again at once
    auto back = s->slot->take();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->key_frame);
    EXPECT_TRUE(has_idr_unit(back->bytes));
}

TEST_F(WindowStreamTest, AnUnsentKeyFrameIsReplacedByTheNextDeltaFrame) {
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto loop = start_window_loop(s, clock_.loop_clock());
    run(*loop, 2);
    auto newest = s->slot->take();
    ASSERT_TRUE(newest);
    EXPECT_FALSE(newest->key_frame);
    s->force_key_frame->store(true);
    run(*loop, 1);
    EXPECT_FALSE(s->force_key_frame->load());
    EXPECT_TRUE((**s->slot->contents().lock())->key_frame);
    run(*loop, 1);
    EXPECT_FALSE((**s->slot->contents().lock())->key_frame);
}

TEST_F(WindowStreamTest, TheStreamEndsWhenTheWindowGoesOrAtOnceForANonProgramWindow) {
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto loop = start_window_loop(s, clock_.loop_clock());
    run(*loop, 1);
    // Leaving the program-window list pauses the stream without ending it; it is asked again once a second.
    program_windows_.erase(id);
    const int asked_before = asked_;
    run(*loop, 1, 1s);  // the confirmation is a second old: asked again, and refused
    EXPECT_EQ(asked_, asked_before + 1);
    s->slot->take();
    run(*loop, 10, 0ms);  // each check waits 200 ms: two more seconds
    EXPECT_FALSE(s->slot->take());
    EXPECT_EQ(asked_, asked_before + 3);
    quill::test::CapturedLines captured;
    find(*capture_world(), id)->exists = false;  // closed
    EXPECT_FALSE(window_loop_pass(*loop));
    EXPECT_EQ(captured.err(), "");

    SimWindow stranger;
    const WindowId not_program = add_sim_window(stranger);
    EXPECT_FALSE(start_window_loop(stream(not_program), clock_.loop_clock()));
    set_program_window_check({});  // nothing registered: every window is refused
    EXPECT_FALSE(start_window_loop(stream(add_program_window()), clock_.loop_clock()));
}

TEST_F(WindowStreamTest, StartWindowStreamRunsTheLoopOnItsThreadUntilTheStopFlag) {
    const WindowId id = add_program_window();
    auto s = stream(id);
    auto thread = start_window_stream(s->stop, s->picture_settings, s->capture_area, s->force_key_frame, s->slot,
                                      s->wake, id);
    ASSERT_TRUE(thread);
    bool woke = false;
    for (int i = 0; i < 3000 && !woke; ++i) {  // the bound of a failure, not a wait
        woke = s->wake->try_take();
        if (!woke) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(woke);
    EXPECT_TRUE(s->slot->take());
    s->stop->store(true);
    thread->join();

    // A window that is not a program window: the thread ends by itself.
    program_windows_.clear();
    auto refused = start_window_stream(s->stop, s->picture_settings, s->capture_area, s->force_key_frame, s->slot,
                                       s->wake, id);
    ASSERT_TRUE(refused);
    refused->join();
}

}  // namespace
}  // namespace quill::video
