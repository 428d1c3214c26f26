#pragma once
// The simulated desktop's input: what SendInput inserted, field by field, and what it did (the cursor, the keys
// and buttons held, the typed text, the last-input time); the low-level hooks and the threads that installed
// them; a person at the keyboard whose events carry no mark; and failure switches. Tests script it here.

#include "platform/input.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform::sim {

struct InputWorld {
    // Every record SendInput inserted, in order. Moves move the simulated cursor (world()->cursor), over the
    // virtual desktop that the simulated monitors make (world()->screens).
    std::vector<InputRecord> sent;
    // Keys held down, each as the virtual key with the extended flag it went down with: a key released without
    // its flag stays down, as on Windows.
    std::set<std::pair<std::uint16_t, bool>> keys_down;
    // Buttons held: MOUSE_LEFTDOWN, MOUSE_RIGHTDOWN, MOUSE_MIDDLEDOWN bits.
    std::uint32_t buttons_down = 0;
    // UTF-16 units of the Unicode strokes (key-down halves), in order.
    std::u16string typed;
    // GetTickCount: the steady clock's milliseconds plus this offset, unless `fixed_tick` is set.
    std::uint32_t tick_offset = 0;
    std::optional<std::uint32_t> fixed_tick;
    // GetLastInputInfo: the tick of the last input of any kind, marked or not (0 before the first).
    std::uint32_t last_input_tick = 0;

    // Failure switches.
    bool send_blocked = false;         // SendInput inserts nothing
    bool send_stalled = false;         // SendInput waits until this is cleared: a desktop that is slow to take input
    std::size_t stalled_sends = 0;     // SendInput calls waiting now
    bool mouse_hook_fails = false;     // SetWindowsHookExW(WH_MOUSE_LL) fails
    bool keyboard_hook_fails = false;  // SetWindowsHookExW(WH_KEYBOARD_LL) fails
    bool timer_fails = false;          // SetTimer fails
    bool last_input_fails = false;     // GetLastInputInfo fails
    bool loop_stalled = false;         // message loops stop turning (nothing is dispatched, no timer tick)
    // The timer ticks only when tick_input_timer() says so, instead of every period of real time.
    bool manual_timer = false;

    // Hooks installed now, and how many installs were ever asked for.
    std::size_t mouse_hooks = 0;
    std::size_t keyboard_hooks = 0;
    std::size_t hook_installs = 0;
};

// The input world, locked for the caller's use. Keep the lock short: seam calls take it too.
class InputWorldLock {
public:
    InputWorldLock();
    ~InputWorldLock();
    InputWorldLock(const InputWorldLock&) = delete;
    InputWorldLock& operator=(const InputWorldLock&) = delete;
    InputWorld* operator->() { return world_; }
    InputWorld& operator*() { return *world_; }

private:
    std::unique_lock<std::mutex> lock_;
    InputWorld* world_;
};

InputWorldLock input_world();

// Back to a fresh input world: nothing sent, nothing held, no failures, no hooks counted. Message queues of live
// threads keep what is queued.
void reset_input_world();

// The rectangle around every simulated monitor, as GetSystemMetrics reports the virtual desktop; all zero without
// a monitor.
VirtualDesktop sim_virtual_desktop();

// A person moves the mouse to (x, y) or presses and releases a key: the events carry no mark, reach the hooks and
// advance the last-input time, as the system's own would.
void person_moves_mouse(std::int32_t x, std::int32_t y);
void person_taps_key();

// Another program injects a mouse move with its own extra information (not the system's mark).
void other_program_moves_mouse(std::int32_t x, std::int32_t y, std::uint64_t extra);

// A timer tick for every thread that set one (manual_timer mode).
void tick_input_timer();

// Waits until every hook event queued so far has been dispatched by the thread that installed the hook. Not to be
// called while loops are stalled.
void wait_input_hooks_idle();

// Waits until every thread with a timer has taken all its messages and waits for more: what a tick asked of its
// loop is done. Not to be called while loops are stalled.
void wait_input_loops_waiting();

// Whether the key with that extended flag is held down.
bool key_held(std::uint16_t vk, bool extended);

}  // namespace quill::platform::sim
