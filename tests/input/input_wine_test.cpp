// The input seam's real calls under Wine: an absolute move lands where our arithmetic says on the virtual desktop
// that GetSystemMetrics reports, the low-level hooks see our mark, the timer ticks on the hook thread, the
// last-input time advances, and a right Control pressed with the extended flag stays down unless it is released
// with it too.

#include "input/injector.hpp"
#include "platform/input.hpp"

#include "support/eventually.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quill::input {
namespace {

using platform::InputRecord;

// Waits for a condition that another thread or the system makes true; the bound only ends a test that fails.
using quill::test::eventually;

InputRecord key(std::uint16_t vk, std::uint32_t flags) {
    InputRecord r;
    r.kind = InputRecord::Kind::keyboard;
    r.vk = vk;
    r.flags = flags;
    r.extra = OWN_INPUT_MARK;
    return r;
}

bool key_down_now(int vk) { return (GetAsyncKeyState(vk) & 0x8000) != 0; }

TEST(InputSeamUnderWine, AbsoluteMoveLandsWhereTheArithmeticSays) {
    const auto desktop = platform::virtual_desktop();
    ASSERT_GT(desktop.width, 1);
    ASSERT_GT(desktop.height, 1);
    EXPECT_EQ(desktop.width, GetSystemMetrics(SM_CXVIRTUALSCREEN));
    const state::AreaRect area{desktop.x, desktop.y, desktop.width, desktop.height};
    InputWatch watch(base::async::steady_clock());  // a lock of the test's own, as the program makes its one
    InputLock lock(watch, base::async::steady_clock());
    Injector injector = new_injector(state::new_input_area(area), lock);
    InputSourceScope viewer(InputSource::viewer);
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0.5, 0.5}, {0.25, 0.75}, {1, 1}}) {
        inject_input(injector, Move{x, y});
        const auto [ax, ay] = absolute_point(area, desktop, x, y);
        // Windows maps 0..65535 back onto the desktop's pixels.
        const long want_x = desktop.x + static_cast<long>(static_cast<long long>(ax) * desktop.width / 65536);
        const long want_y = desktop.y + static_cast<long>(static_cast<long long>(ay) * desktop.height / 65536);
        POINT at{};
        ASSERT_TRUE(eventually([&] {
            GetCursorPos(&at);
            return std::abs(at.x - want_x) <= 1 && std::abs(at.y - want_y) <= 1;
        })) << x << "," << y << ": at " << at.x << "," << at.y << ", wanted " << want_x << "," << want_y;
    }
}

std::mutex seen_mutex;
std::vector<std::uint64_t> seen_mouse;
std::vector<std::uint64_t> seen_keyboard;

void saw_mouse(std::uint64_t extra) {
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen_mouse.push_back(extra);
}
void saw_keyboard(std::uint64_t extra) {
    std::lock_guard<std::mutex> guard(seen_mutex);
    seen_keyboard.push_back(extra);
}

TEST(InputSeamUnderWine, HooksSeeTheMarkTheTimerTicksAndTheLastInputTimeAdvances) {
    std::atomic<std::uint32_t> thread_id{0};
    std::atomic<bool> installed{false};
    std::atomic<int> ticks{0};
    std::thread hooks([&] {
        platform::make_thread_message_queue();
        const auto mouse = platform::install_input_hook(platform::HookKind::mouse, saw_mouse);
        const auto keyboard = platform::install_input_hook(platform::HookKind::keyboard, saw_keyboard);
        const bool timer = platform::set_thread_timer(50);
        installed = mouse != 0 && keyboard != 0 && timer;
        thread_id = platform::current_thread_id();
        for (;;) {
            const auto m = platform::next_thread_message();
            if (m == platform::ThreadMessage::quit || m == platform::ThreadMessage::failed) break;
            if (m == platform::ThreadMessage::timer) ++ticks;
        }
        platform::kill_thread_timer();
        platform::remove_input_hook(mouse);
        platform::remove_input_hook(keyboard);
    });
    ASSERT_TRUE(eventually([&] { return thread_id.load() != 0; }));
    EXPECT_TRUE(installed.load());

    const auto before = platform::last_input_tick();
    ASSERT_TRUE(before);
    InputRecord marked;
    marked.kind = InputRecord::Kind::mouse;
    marked.dx = 3;
    marked.flags = platform::MOUSE_MOVE;
    marked.extra = OWN_INPUT_MARK;
    InputRecord unmarked = marked;
    unmarked.extra = 0;
    const InputRecord records[] = {marked, unmarked, key(0x10, 0), key(0x10, platform::KEY_UP)};
    EXPECT_EQ(platform::send_input(records), 4u);

    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> guard(seen_mutex);
        return seen_mouse.size() >= 2 && seen_keyboard.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> guard(seen_mutex);
        ASSERT_GE(seen_mouse.size(), 2u);
        EXPECT_EQ(seen_mouse[0], OWN_INPUT_MARK);
        EXPECT_EQ(seen_mouse[1], 0u);
        ASSERT_GE(seen_keyboard.size(), 1u);
        EXPECT_EQ(seen_keyboard[0], OWN_INPUT_MARK);
    }
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 2; }));
    const auto after = platform::last_input_tick();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);

    EXPECT_TRUE(platform::post_quit_to_thread(thread_id.load()));
    hooks.join();
}

TEST(InputSeamUnderWine, RightControlStaysDownUnlessReleasedWithItsExtendedFlag) {
    // The platform's own rule, which the injector's release has to follow.
    const InputRecord press[] = {key(VK_RCONTROL, platform::KEY_EXTENDED)};
    const InputRecord bare_release[] = {key(VK_RCONTROL, platform::KEY_UP)};
    const InputRecord flagged_release[] = {key(VK_RCONTROL, platform::KEY_UP | platform::KEY_EXTENDED)};
    ASSERT_EQ(platform::send_input(press), 1u);
    EXPECT_TRUE(eventually([] { return key_down_now(VK_RCONTROL); }));
    ASSERT_EQ(platform::send_input(bare_release), 1u);
    EXPECT_TRUE(key_down_now(VK_RCONTROL));
    ASSERT_EQ(platform::send_input(flagged_release), 1u);
    EXPECT_TRUE(eventually([] { return !key_down_now(VK_RCONTROL); }));

    // An injector that goes while it holds right Control and AltGr leaves neither down.
    {
        InputWatch watch(base::async::steady_clock());
        InputLock lock(watch, base::async::steady_clock());
        Injector injector = new_injector(state::new_input_area(), lock);
        InputSourceScope viewer(InputSource::viewer);
        inject_input(injector, Key{"ControlRight", true});
        inject_input(injector, Key{"AltRight", true});
        EXPECT_TRUE(eventually([] { return key_down_now(VK_RCONTROL) && key_down_now(VK_RMENU); }));
    }
    EXPECT_TRUE(eventually([] { return !key_down_now(VK_RCONTROL) && !key_down_now(VK_RMENU); }));
}

}  // namespace
}  // namespace quill::input
