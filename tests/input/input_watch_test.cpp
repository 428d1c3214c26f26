// The user-input watch on the simulated desktop: which input counts as a person, the heartbeat, a missed person
// and the reinstall, failures to install, the stop, and the test copy that never watches.

#include "input/input_watch.hpp"

#include "input/injector.hpp"
#include "platform/environment.hpp"
#include "platform/sim/input_world.hpp"

#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quill::input {
namespace {

namespace sim = platform::sim;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string WATCHING = "Quillrest: watching the real mouse and keyboard.";
const std::string STOPPED = "Quillrest: the user-input watch stopped. Agent mouse and keyboard stay off.";
const std::string NO_TIMER = "Quillrest: the user-input watch could not keep time. Agent mouse and keyboard stay off.";
const std::string FAILED = "Quillrest: the user-input watch failed. Agent mouse and keyboard stay off.";
const std::string MISSED =
    "Quillrest: the input watch missed a person. Agent mouse and keyboard stay off until the watch is installed "
    "again.";

std::size_t hooks_installed() {
    auto w = sim::input_world();
    return w->mouse_hooks + w->keyboard_hooks;
}

void wait_for_line(test::CapturedLines& lines, const std::string& line, std::size_t times) {
    while (lines.count(line) < times) std::this_thread::yield();
}

TEST(InputWatchWindow, OwnInputIsUpTo48MsAfterOurSendAndUpTo60SecondsBefore) {
    struct Case {
        std::uint32_t last_input, own_tick;
        bool own;
    };
    const std::vector<Case> cases = {
        {1048, 1000, true},        {1049, 1000, false},         {1000, 1000, true},
        {61000 - 60000, 61000, true}, {61000 - 60001, 61000, false}, {5, 0xFFFFFFF0u, true},  // across the wrap
        {1000, 0, false},          // no injection yet
    };
    for (const auto& c : cases) EXPECT_EQ(in_own_input_window(c.last_input, c.own_tick), c.own) << c.last_input;
}

TEST(InputWatch, HooksCountEveryUnmarkedEventAsAPersonAndLetOurOwnPass) {
    test::WatchedDesktop desk;
    desk.advance(seconds(1));
    {
        Injector injector = new_injector(state::new_input_area(), desk.lock);
        InputSourceScope viewer(InputSource::viewer);
        inject_input(injector, Move{0.3, 0.3});
        inject_input(injector, Key{"KeyA", true});
    }
    sim::wait_input_hooks_idle();
    desk.watch.check_real_input();  // our own, by the last-input time too
    EXPECT_EQ(desk.watch.last_real_ms(), 0u);

    sim::other_program_moves_mouse(1, 1, 42);
    sim::wait_input_hooks_idle();
    EXPECT_EQ(desk.watch.last_real_ms(), 1000u);

    desk.advance(seconds(1));
    sim::person_taps_key();
    sim::wait_input_hooks_idle();
    EXPECT_EQ(desk.watch.last_real_ms(), 2000u);
}

// A person the poll finds while the hooks heard nothing for half a second means the hooks are no longer called.
TEST(InputWatch, APersonTheHooksMissedHasThemInstalledAgain) {
    struct Case {
        milliseconds since_hooks;
        bool restart;
    };
    for (const Case c : {Case{milliseconds(499), false}, Case{milliseconds(500), true}}) {
        test::CapturedLines lines;
        test::WatchedDesktop desk;
        desk.person_moves();
        desk.advance(c.since_hooks);
        sim::input_world()->last_input_tick = 200000;  // input the hooks did not hear
        desk.watch.check_real_input();
        EXPECT_EQ(desk.watch.restart_requested(), c.restart) << c.since_hooks.count();
        EXPECT_EQ(desk.watch.watch_alive(), !c.restart);
        EXPECT_EQ(lines.count(MISSED), c.restart ? 1u : 0u);
        if (!c.restart) continue;

        // A second miss before the reinstall says nothing more.
        desk.clock.advance(milliseconds(600));
        sim::input_world()->last_input_tick = 300000;
        desk.watch.check_real_input();
        EXPECT_EQ(lines.count(MISSED), 1u);

        // The next tick leaves the loop; a second later the hooks are back.
        sim::tick_input_timer();
        wait_for_line(lines, STOPPED, 1);
        desk.clock.advance_after_sleep(1, seconds(1));
        wait_for_line(lines, WATCHING, 2);
        EXPECT_FALSE(desk.watch.restart_requested());
        EXPECT_TRUE(desk.watch.watch_alive());
    }
}

TEST(InputWatch, AFailedLastInputQuestionSkipsThePoll) {
    test::WatchedDesktop desk;
    desk.advance(seconds(1));
    {
        auto w = sim::input_world();
        w->last_input_fails = true;
        w->last_input_tick = 200000;
    }
    desk.watch.check_real_input();
    EXPECT_EQ(desk.watch.last_real_ms(), 0u);
    EXPECT_FALSE(desk.watch.restart_requested());
    sim::input_world()->last_input_fails = false;
    desk.watch.check_real_input();
    EXPECT_EQ(desk.watch.last_real_ms(), 1000u);
}

TEST(InputWatch, ALoopThatStopsTurningIsNotAliveAfterThreeSeconds) {
    test::WatchedDesktop desk;
    desk.advance(seconds(1));
    struct Stall {
        Stall() { sim::input_world()->loop_stalled = true; }
        ~Stall() { sim::input_world()->loop_stalled = false; }
    } stall;
    desk.clock.advance(milliseconds(2999));
    EXPECT_TRUE(desk.watch.watch_alive());
    desk.clock.advance(milliseconds(1));
    EXPECT_FALSE(desk.watch.watch_alive());
    EXPECT_FALSE(desk.watch.restart_requested());
}

TEST(InputWatch, HooksOrATimerThatWillNotInstallAreTriedEverySecond) {
    struct Case {
        bool mouse_fails, timer_fails;
        std::string line;
    };
    for (const auto& c : {Case{true, false, FAILED}, Case{false, true, NO_TIMER}}) {
        test::CapturedLines lines;
        test::WatchedDesktop desk(false);
        {
            auto w = sim::input_world();
            w->mouse_hook_fails = c.mouse_fails;
            w->timer_fails = c.timer_fails;
        }
        std::thread hooks([&] { desk.watch.run_hook_thread(); });
        wait_for_line(lines, c.line, 1);
        EXPECT_FALSE(desk.watch.watch_alive());
        // Nothing half installed is left behind.
        desk.clock.advance_after_sleep(1, seconds(1));
        wait_for_line(lines, c.line, 2);
        EXPECT_EQ(hooks_installed(), 0u);
        {
            auto w = sim::input_world();
            w->mouse_hook_fails = false;
            w->timer_fails = false;
        }
        desk.clock.advance_after_sleep(2, seconds(1));
        wait_for_line(lines, WATCHING, 1);
        EXPECT_TRUE(desk.watch.watch_alive());
        desk.watch.stop_hooks();
        hooks.join();
    }
}

TEST(InputWatch, StoppingEndsTheHookThreadForGood) {
    test::CapturedLines lines;
    test::WatchedDesktop desk;
    desk.stop();
    EXPECT_EQ(lines.count(STOPPED), 1u);
    EXPECT_EQ(desk.watch.hook_thread_id(), 0u);
    EXPECT_FALSE(desk.watch.watch_alive());
    EXPECT_EQ(hooks_installed(), 0u);
    desk.watch.stop_hooks();  // nothing runs: nothing happens
    EXPECT_EQ(lines.count(STOPPED), 1u);
}

TEST(InputWatch, ATestCopyNeverWatchesEvenWithAnEmptyPort) {
    ASSERT_TRUE(platform::set_env_var("QUILLREST_TEST_PORT", std::string()));
    InputWatch watch;
    start_input_watch(watch);
    start_input_watch(watch);
    EXPECT_EQ(sim::input_world()->hook_installs, 0u);
    EXPECT_EQ(watch.hook_thread_id(), 0u);
    EXPECT_FALSE(watch.watch_alive());
    ASSERT_TRUE(platform::set_env_var("QUILLREST_TEST_PORT", std::nullopt));
}

}  // namespace
}  // namespace quill::input
