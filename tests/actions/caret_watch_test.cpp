// The caret watch on the simulated focus: which focus takes text, the on/off rule over polls, the messages a
// viewer's session sends, and a watch that stops.

#include "actions/caret_watch.hpp"
#include "platform/sim/ui_world.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quill::actions {
namespace {

class Caret : public ::testing::Test {
protected:
    void SetUp() override { platform::sim::reset_ui_world(); }
    void TearDown() override { platform::sim::reset_ui_world(); }
    void focus(std::int32_t type, const std::function<void(platform::sim::SimUiElement&)>& script = {}) {
        auto e = platform::sim::ui_element(type, u"f", {0, 0, 10, 10});
        if (script) script(*e);
        platform::sim::with_ui_world([&](platform::sim::UiWorld& w) { w.focused = e; });
    }
    bool takes_text() {
        auto client = platform::open_ui_client(platform::UiApartment::single_threaded);
        return focus_takes_text(client ? client->get() : nullptr);
    }
};

TEST_F(Caret, TheFocusTakesTextByCaretKindAndPattern) {
    using E = platform::sim::SimUiElement;
    struct Case {
        std::string what;
        std::int32_t type;
        std::function<void(E&)> script;
        bool caret;
        bool on;
    };
    const std::vector<Case> cases = {
        {"writable edit", 50004, [](E& e) { e.value_settable = true; }, false, true},
        {"read-only edit", 50004, [](E& e) { e.value_settable = true; e.read_only = true; }, false, false},
        {"read-only edit with a caret", 50004, [](E& e) { e.value_settable = true; e.read_only = true; }, true, true},
        {"edit whose flag fails", 50004, [](E& e) { e.value_settable = true; e.value_unreadable = true; }, false, true},
        {"combo without a value pattern", 50003, {}, false, true},
        {"document with a selection", 50030, [](E& e) { e.text_selection = true; }, false, true},
        {"document without one", 50030, [](E& e) { e.text_selection = false; }, false, false},
        {"custom without a text pattern", 50025, {}, false, false},
        {"button", 50000, {}, false, false},
        {"button with a caret", 50000, {}, true, true},
    };
    for (const auto& c : cases) {
        focus(c.type, c.script);
        platform::sim::with_ui_world([&](platform::sim::UiWorld& w) { w.system_caret = c.caret; });
        EXPECT_EQ(takes_text(), c.on) << c.what;
    }
    // Without UI Automation only the system caret decides.
    focus(50004, [](E& e) { e.value_settable = true; });
    platform::sim::with_ui_world([](platform::sim::UiWorld& w) { w.available = false; w.system_caret = false; });
    EXPECT_FALSE(takes_text());
    platform::sim::with_ui_world([](platform::sim::UiWorld& w) { w.system_caret = true; });
    EXPECT_TRUE(takes_text());
}

TEST_F(Caret, OnAtOnceOffAfterSixPollsAndOneMessagePerChange) {
    CaretState state;
    CaretPolls polls(state);
    std::uint64_t sent = 0;
    for (int i = 0; i < 10; ++i) polls.poll(false);
    EXPECT_FALSE(caret_message(state, sent));  // never on: nothing, not even off
    polls.poll(true);
    EXPECT_EQ(caret_message(state, sent), R"({"t":"caret","on":true})");
    EXPECT_FALSE(caret_message(state, sent));
    for (int i = 0; i < 5; ++i) polls.poll(false);
    polls.poll(true);
    EXPECT_FALSE(caret_message(state, sent));  // five off polls: no flicker
    for (int i = 0; i < 6; ++i) polls.poll(false);
    EXPECT_EQ(caret_message(state, sent), R"({"t":"caret","on":false})");
    EXPECT_EQ(sent, 2u);
}

TEST_F(Caret, AStoppedWatchEndsAndPublishesNothingWithoutTextFocus) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watch = start_caret_watch(stop);
    ASSERT_TRUE(watch.thread);
    stop->store(true);
    stop_caret_watch(watch);
    EXPECT_FALSE(watch.thread);
    std::uint64_t sent = 0;
    EXPECT_FALSE(caret_message(*watch.state, sent));
}

// A session that drops its watch on an error path without stopping it: the process goes on, and the thread still
// ends (letting go of the state) once the flag is set.
TEST_F(Caret, AWatchDroppedWithoutStopEndsAtTheFlag) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<CaretState> dropped;
    std::weak_ptr<CaretState> replaced;
    {
        auto watch = start_caret_watch(stop);
        ASSERT_TRUE(watch.thread);
        dropped = watch.state;
        CaretWatch moved_onto = start_caret_watch(stop);
        replaced = moved_onto.state;
        moved_onto = std::move(watch);  // the watch it held is let go the same way
    }
    stop->store(true);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(dropped.expired() && replaced.expired()) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(dropped.expired());
    EXPECT_TRUE(replaced.expired());
}

// Whatever escapes a poll ends the watch's thread, never the process: the session's stop still finds it ended.
TEST_F(Caret, AWatchWhosePollThrowsEndsAloneAndStopsCleanly) {
    focus(50004, [](platform::sim::SimUiElement& e) { e.value_settable = true; });
    std::atomic<bool> thrown{false};
    platform::sim::with_ui_world([&thrown](platform::sim::UiWorld& w) {
        w.on_read = [&thrown] {
            thrown = true;
            throw std::runtime_error("the element went away");
        };
    });
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto watch = start_caret_watch(stop);
    ASSERT_TRUE(watch.thread);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!thrown && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_TRUE(thrown);
    stop->store(true);
    stop_caret_watch(watch);
    std::uint64_t sent = 0;
    EXPECT_FALSE(caret_message(*watch.state, sent));
}

}  // namespace
}  // namespace quill::actions
