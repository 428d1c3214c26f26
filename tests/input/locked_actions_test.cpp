// The lock-guarded actions of agents and the website on the simulated desktop: key chords, clicks, drags,
// typing, the door's shared injector and the UI operations, each inside the input lock.

#include "input/locked_actions.hpp"

#include "platform/sim/input_world.hpp"

#include "watched_desktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

namespace quill::input {
namespace {

namespace sim = platform::sim;
using platform::InputRecord;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::sent;

// Each key record as its virtual key in hex, "e" when extended, and v or ^.
std::string keys_sent() {
    std::string out;
    for (const auto& r : sent()) {
        if (r.kind != InputRecord::Kind::keyboard || (r.flags & platform::KEY_UNICODE)) continue;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02X%s%s ", r.vk, (r.flags & platform::KEY_EXTENDED) ? "e" : "",
                      (r.flags & platform::KEY_UP) ? "^" : "v");
        out += buf;
    }
    return out;
}

TEST(LockOutcomes, BecomeTheDesktopActionsOutcomes) {
    const std::vector<std::pair<LockOutcome, ActionOutcome>> cases = {
        {LockOutcome::Busy, ActionOutcome::PointerBusy},     {LockOutcome::PersonActive, ActionOutcome::PersonActive},
        {LockOutcome::Lasted, ActionOutcome::LockLasted},    {LockOutcome::WatchOff, ActionOutcome::WatchOff},
        {LockOutcome::QueueFull, ActionOutcome::PointerBusy}, {LockOutcome::Granted, ActionOutcome::Done},
    };
    for (const auto& [lock, action] : cases) EXPECT_EQ(action_outcome(lock), action) << static_cast<int>(lock);
}

class LockedActionsTest : public testing::Test {
protected:
    // Waits until the action on another thread begins its next pause on the clock, then moves the clock past it.
    void pass_pause(milliseconds pause) { desk.clock.advance_after_sleep(++pauses, pause); }
    std::size_t pauses = 0;

    test::WatchedDesktop desk;
    LockedActions actions{desk.lock, [] { return std::optional(state::AreaRect{0, 0, 1920, 1080}); }};
};

TEST_F(LockedActionsTest, KeyChordsAreParsedTrimmedAndPressedInOrder) {
    struct Case {
        std::string combination;
        ActionOutcome outcome;
        std::string keys;
    };
    const std::vector<Case> cases = {
        {"ctrl+shift+t", ActionOutcome::Done, "A2v A0v 54v 54^ A0^ A2^ "},
        {" Ctrl + C ", ActionOutcome::Done, "A2v 43v 43^ A2^ "},
        {"ctrl+5", ActionOutcome::Done, "A2v 35v 35^ A2^ "},
        {"ctrl+F12", ActionOutcome::Done, "A2v 7Bv 7B^ A2^ "},
        {"alt+left", ActionOutcome::Done, "A4v 25ev 25e^ A4^ "},
        {"win+PAGEUP", ActionOutcome::Done, "5Bv 21ev 21e^ 5B^ "},
        {"ctrl+ctrl+Return", ActionOutcome::Done, "A2v A2v 0Dv 0D^ A2^ A2^ "},
        {"ArrowUp", ActionOutcome::Done, "26ev 26e^ "},
        {"ctrl+\xE2\x80\x83" "a", ActionOutcome::Done, "A2v 41v 41^ A2^ "},  // an em space is trimmed too
        {"ctrl+f12", ActionOutcome::NotLanded, ""},
        {"arrowup", ActionOutcome::NotLanded, ""},
        {"ctrl+", ActionOutcome::NotLanded, ""},
        {"+ctrl", ActionOutcome::NotLanded, ""},
        {"a+b", ActionOutcome::NotLanded, ""},
        {"ctrl+alt+shift+meta+x", ActionOutcome::NotLanded, ""},
        {"", ActionOutcome::NotLanded, ""},
        {"ctrl+nokey", ActionOutcome::NotLanded, ""},
    };
    for (const auto& c : cases) {
        sim::input_world()->sent.clear();
        EXPECT_EQ(actions.press_key_chord(c.combination), c.outcome) << c.combination;
        EXPECT_EQ(keys_sent(), c.keys) << c.combination;
        EXPECT_EQ(desk.lock.status().holder, std::nullopt) << c.combination;
        EXPECT_TRUE(sim::input_world()->keys_down.empty()) << c.combination;
    }
}

TEST_F(LockedActionsTest, ClicksArePairsSeventyMillisecondsApartAtAPointOrWhereThePointerIs) {
    auto at_point = std::async(std::launch::async, [&] {
        return actions.locked_click("A", 2, std::pair{0.5, 0.5}, 0);
    });
    pass_pause(milliseconds(70));
    EXPECT_EQ(at_point.get(), LockOutcome::Granted);
    std::vector<std::uint32_t> flags;
    for (const auto& r : sent()) flags.push_back(r.flags);
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{0xC003, 0xC005, 0xC003, 0xC005}));

    sim::input_world()->sent.clear();
    EXPECT_EQ(actions.locked_click("A", 1, std::nullopt, 2), LockOutcome::Granted);
    flags.clear();
    for (const auto& r : sent()) flags.push_back(r.flags);
    EXPECT_EQ(flags, (std::vector<std::uint32_t>{platform::MOUSE_RIGHTDOWN, platform::MOUSE_RIGHTUP}));
    EXPECT_EQ(actions.locked_click("A", 0, std::nullopt, 0), LockOutcome::Granted);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(LockedActionsTest, ADragWithBadArgumentsNeverAsksForTheLock) {
    ASSERT_EQ(desk.lock.take("B", seconds(1)), LockOutcome::Granted);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A take would wait on the test's clock, which does not move: these return at once.
    EXPECT_EQ(actions.website_drag(0.1, 0.1, 0.2, 0.2, 3), ActionOutcome::NotLanded);
    EXPECT_EQ(actions.website_drag(0.1, 0.1, 1.5, 0.2, 0), ActionOutcome::NotLanded);
    EXPECT_EQ(actions.website_drag(0.1, nan, 0.2, 0.2, 0), ActionOutcome::NotLanded);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(desk.lock.status().waiting, 0u);
    desk.lock.release("B");

    auto drag = std::async(std::launch::async, [&] { return actions.website_drag(0.1, 0.1, 0.9, 0.9, 2); });
    pass_pause(milliseconds(30));
    pass_pause(milliseconds(30));
    EXPECT_EQ(drag.get(), ActionOutcome::Done);
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[0].flags, 0xC001u | platform::MOUSE_RIGHTDOWN);
    EXPECT_EQ(sent()[1].flags, 0xC001u);
    EXPECT_EQ(sent()[2].flags, 0xC001u | platform::MOUSE_RIGHTUP);
}

TEST_F(LockedActionsTest, AnotherAgentsLockMakesTheWebsiteWaitASecondThenBusy) {
    ASSERT_EQ(desk.lock.take("door-agent", seconds(1)), LockOutcome::Granted);
    auto click = std::async(std::launch::async, [&] {
        return action_outcome(actions.locked_click(std::string(WEBSITE_AGENT), 1, std::pair{0.5, 0.5}, 0));
    });
    while (desk.clock.waiting() == 0) std::this_thread::yield();
    desk.clock.advance(seconds(1));
    EXPECT_EQ(click.get(), ActionOutcome::PointerBusy);
    EXPECT_TRUE(sent().empty());
}

TEST_F(LockedActionsTest, TheDoorsAgentKeepsALockItTookAndTheDoorInjectorKeepsItsKeys) {
    auto door = share_injector(new_injector(state::new_input_area(state::AreaRect{0, 0, 100, 100}), desk.lock));
    ASSERT_EQ(desk.lock.take("A", seconds(1)), LockOutcome::Granted);
    EXPECT_EQ(actions.locked_door_click("A", *door, 0.5, 0.5, 0), LockOutcome::Granted);
    EXPECT_EQ(desk.lock.status().holder, std::optional<std::string>("A"));
    // Before a click the door's area is pointed at the first screen.
    EXPECT_EQ((**door->lock()).area->read(), (state::AreaRect{0, 0, 1920, 1080}));
    ASSERT_TRUE(desk.lock.release("A"));

    EXPECT_EQ(actions.locked_door_key("B", *door, "ShiftLeft", true), LockOutcome::Granted);
    EXPECT_EQ(desk.lock.status().holder, std::nullopt);
    EXPECT_TRUE(sim::key_held(0xA0, false));
    EXPECT_EQ(actions.locked_door_type("B", *door, "hi"), LockOutcome::Granted);
    EXPECT_EQ(sim::input_world()->typed, u"hi");
    door.reset();  // the door's state goes: the key it still held is released
    EXPECT_FALSE(sim::key_held(0xA0, false));
}

// A person who comes in between a press and its release stops the agent's further input, but the release of
// what the agent already pressed still goes out: nothing is left down for the person.
TEST_F(LockedActionsTest, APersonMidClickOrMidChordStillGetsTheReleases) {
    auto door = share_injector(new_injector(state::new_input_area(state::AreaRect{0, 0, 100, 100}), desk.lock));
    sim::input_world()->send_stalled = true;
    auto click = std::async(std::launch::async, [&] { return actions.locked_door_click("A", *door, 0.5, 0.5, 2); });
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    desk.person_moves();
    sim::input_world()->send_stalled = false;
    EXPECT_EQ(click.get(), LockOutcome::PersonActive);
    EXPECT_EQ(sim::input_world()->buttons_down, 0u);
    EXPECT_TRUE((**door->lock()).buttons_down.empty());

    EXPECT_EQ(actions.locked_door_key("A", *door, "ControlLeft", true), LockOutcome::Granted);
    ASSERT_TRUE(sim::key_held(0xA2, false));
    ASSERT_EQ(desk.lock.take("B", seconds(1)), LockOutcome::Granted);
    // A's release comes while B holds the lock: it still goes out, since the key is the door's own.
    {
        auto injector = door->lock();
        InputSourceScope as_agent(InputSource::agent);
        set_current_agent("A");
        inject_input(**injector, Key{"ControlLeft", false});
        EXPECT_TRUE((**injector).keys_down.empty());
    }
    EXPECT_FALSE(sim::key_held(0xA2, false));
}

TEST_F(LockedActionsTest, TextGoesInChunksOf48AndAPersonStopsTheRest) {
    const std::string hundred(100, 'q');
    auto typed = actions.locked_type_text(std::string(WEBSITE_AGENT), hundred, true);
    EXPECT_EQ(typed.outcome, LockOutcome::Granted);
    EXPECT_EQ(typed.count, 100u);
    EXPECT_EQ(sim::input_world()->typed, std::u16string(100, u'q'));
    EXPECT_EQ(keys_sent(), "0Dv 0D^ ");

    sim::input_world()->sent.clear();
    sim::input_world()->send_stalled = true;
    auto interrupted = std::async(std::launch::async, [&] {
        return actions.locked_type_text(std::string(WEBSITE_AGENT), hundred, false);
    });
    while (sim::input_world()->stalled_sends == 0) std::this_thread::yield();
    desk.person_moves();
    sim::input_world()->send_stalled = false;
    const auto result = interrupted.get();
    EXPECT_EQ(result.outcome, LockOutcome::PersonActive);
    EXPECT_EQ(action_outcome(result.outcome), ActionOutcome::PersonActive);
    EXPECT_EQ(sent().size(), 2u);  // the first stroke was on its way
}

TEST_F(LockedActionsTest, UiOperationsRunInTheLockAndPassTheirSentencesThrough) {
    std::vector<std::string> calls;
    actions.set_ui_element_ops({
        [&](const std::string& id, const std::string& text) -> base::Result<void> {
            calls.push_back("set " + id + " " + text);
            return base::Error("That text could not be set. The field may be read-only.");
        },
        [&](const std::string& id) -> base::Result<void> {
            calls.push_back("click " + id + (input_source() == InputSource::agent ? " as agent" : ""));
            return {};
        },
        [&](const std::string& id) -> base::Result<void> {
            calls.push_back("focus " + id);
            return {};
        },
        [&](const std::string& id) -> base::Result<void> {
            calls.push_back("invoke " + id);
            return {};
        },
    });
    EXPECT_EQ(actions.locked_ui_action("website", "copy", "e1", ""), UiActionResult{});
    EXPECT_EQ(actions.locked_ui_action("website", "focus", "e2", ""), UiActionResult{});
    const UiActionResult failed{UiActionResult::Kind::failed, LockOutcome::Granted,
                                "That text could not be set. The field may be read-only."};
    EXPECT_EQ(actions.locked_ui_set("A", "e3", "x"), failed);
    EXPECT_EQ(actions.locked_ui_invoke("A", "e4"), UiActionResult{});
    EXPECT_EQ(calls, (std::vector<std::string>{"click e1 as agent", "focus e2", "set e3 x", "invoke e4"}));

    desk.stop();
    EXPECT_EQ(actions.locked_ui_invoke("A", "e5"),
              (UiActionResult{UiActionResult::Kind::refused, LockOutcome::WatchOff, ""}));
    EXPECT_EQ(calls.size(), 4u);
}

}  // namespace
}  // namespace quill::input
