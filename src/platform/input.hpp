#pragma once
// Input: SendInput records, the virtual desktop's rectangle, the tick count, the last-input time, and the
// low-level mouse and keyboard hooks with their thread's timer and message loop. Facts and the system's own
// values only; which records to send and what the hooks mean is decided above.

#include <cstdint>
#include <optional>
#include <span>

namespace quill::platform {

// Flags of a mouse record (dwFlags of MOUSEINPUT).
inline constexpr std::uint32_t MOUSE_MOVE = 0x0001;
inline constexpr std::uint32_t MOUSE_LEFTDOWN = 0x0002;
inline constexpr std::uint32_t MOUSE_LEFTUP = 0x0004;
inline constexpr std::uint32_t MOUSE_RIGHTDOWN = 0x0008;
inline constexpr std::uint32_t MOUSE_RIGHTUP = 0x0010;
inline constexpr std::uint32_t MOUSE_MIDDLEDOWN = 0x0020;
inline constexpr std::uint32_t MOUSE_MIDDLEUP = 0x0040;
inline constexpr std::uint32_t MOUSE_WHEEL = 0x0800;
inline constexpr std::uint32_t MOUSE_HWHEEL = 0x1000;
inline constexpr std::uint32_t MOUSE_VIRTUALDESK = 0x4000;
inline constexpr std::uint32_t MOUSE_ABSOLUTE = 0x8000;
// Flags of a keyboard record (dwFlags of KEYBDINPUT).
inline constexpr std::uint32_t KEY_EXTENDED = 0x0001;
inline constexpr std::uint32_t KEY_UP = 0x0002;
inline constexpr std::uint32_t KEY_UNICODE = 0x0004;

// One INPUT record with every field SendInput reads.
struct InputRecord {
    enum class Kind : std::uint32_t { mouse = 0, keyboard = 1 };
    Kind kind = Kind::mouse;
    // mouse
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    std::uint32_t mouse_data = 0;
    // keyboard
    std::uint16_t vk = 0;
    std::uint16_t scan = 0;
    // both
    std::uint32_t flags = 0;
    std::uint32_t time = 0;
    std::uint64_t extra = 0;
    friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// SendInput: how many records the system inserted into the input stream (0 when blocked).
std::uint32_t send_input(std::span<const InputRecord> records);

// The virtual desktop: GetSystemMetrics of SM_XVIRTUALSCREEN, SM_YVIRTUALSCREEN, SM_CXVIRTUALSCREEN and
// SM_CYVIRTUALSCREEN, read on every call.
struct VirtualDesktop {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const VirtualDesktop&, const VirtualDesktop&) = default;
};
VirtualDesktop virtual_desktop();

// GetTickCount: milliseconds since the system started, wrapping at 2^32.
std::uint32_t tick_count();

// GetLastInputInfo's dwTime (a tick count); nothing when the call fails.
std::optional<std::uint32_t> last_input_tick();

// The low-level hooks. `on_event` runs on the installing thread's message loop for every event with nCode >= 0,
// given the event's dwExtraInfo; the seam always passes the event on (CallNextHookEx).
enum class HookKind { mouse, keyboard };
using HookEvent = void (*)(std::uint64_t extra_info);
using HookHandle = std::uintptr_t;  // 0: none
// SetWindowsHookExW(WH_MOUSE_LL or WH_KEYBOARD_LL, ..., no module, thread 0); 0 when it fails.
HookHandle install_input_hook(HookKind kind, HookEvent on_event);
void remove_input_hook(HookHandle hook);

// The calling thread's id, and a message queue for it (PeekMessageW with PM_NOREMOVE).
std::uint32_t current_thread_id();
void make_thread_message_queue();
// SetTimer with no window on the calling thread, id 1: false when it fails. KillTimer of it.
bool set_thread_timer(std::uint32_t period_ms);
void kill_thread_timer();

// One turn of the calling thread's message loop (GetMessageW with no window and no filter). Other messages are
// translated and dispatched (the hooks run from here) before this returns.
enum class ThreadMessage { failed, quit, timer, other };
ThreadMessage next_thread_message();

// PostThreadMessageW(thread, WM_QUIT, 0, 0); false when it fails.
bool post_quit_to_thread(std::uint32_t thread_id);

}  // namespace quill::platform
