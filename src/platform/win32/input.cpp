#include "platform/input.hpp"

#include <windows.h>

#include <atomic>
#include <vector>

namespace quill::platform {
namespace {

static_assert(sizeof(INPUT) == 40, "SendInput is told the record is 40 bytes");

// The portable handlers of the two hooks; a hook procedure has no context argument.
std::atomic<HookEvent> mouse_event{nullptr};
std::atomic<HookEvent> keyboard_event{nullptr};

LRESULT CALLBACK low_level_mouse_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code >= 0) {
        auto* info = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
        if (auto handler = mouse_event.load()) handler(static_cast<std::uint64_t>(info->dwExtraInfo));
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

LRESULT CALLBACK low_level_keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
    if (code >= 0) {
        auto* info = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
        if (auto handler = keyboard_event.load()) handler(static_cast<std::uint64_t>(info->dwExtraInfo));
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

constexpr UINT_PTR TIMER_ID = 1;
// With no window the system chooses the timer's id and returns it; KillTimer needs that one.
thread_local UINT_PTR thread_timer = 0;

}  // namespace

std::uint32_t send_input(std::span<const InputRecord> records) {
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        INPUT& in = inputs[i];
        ZeroMemory(&in, sizeof in);
        if (r.kind == InputRecord::Kind::mouse) {
            in.type = INPUT_MOUSE;
            in.mi.dx = r.dx;
            in.mi.dy = r.dy;
            in.mi.mouseData = r.mouse_data;
            in.mi.dwFlags = r.flags;
            in.mi.time = r.time;
            in.mi.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
        } else {
            in.type = INPUT_KEYBOARD;
            in.ki.wVk = r.vk;
            in.ki.wScan = r.scan;
            in.ki.dwFlags = r.flags;
            in.ki.time = r.time;
            in.ki.dwExtraInfo = static_cast<ULONG_PTR>(r.extra);
        }
    }
    if (inputs.empty()) return 0;
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
}

VirtualDesktop virtual_desktop() {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

std::uint32_t tick_count() { return GetTickCount(); }

std::optional<std::uint32_t> last_input_tick() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) return std::nullopt;
    return info.dwTime;
}

HookHandle install_input_hook(HookKind kind, HookEvent on_event) {
    HHOOK hook = nullptr;
    if (kind == HookKind::mouse) {
        mouse_event.store(on_event);
        hook = SetWindowsHookExW(WH_MOUSE_LL, low_level_mouse_proc, nullptr, 0);
    } else {
        keyboard_event.store(on_event);
        hook = SetWindowsHookExW(WH_KEYBOARD_LL, low_level_keyboard_proc, nullptr, 0);
    }
    if (hook == nullptr || hook == reinterpret_cast<HHOOK>(static_cast<INT_PTR>(-1))) return 0;
    return reinterpret_cast<HookHandle>(hook);
}

void remove_input_hook(HookHandle hook) {
    if (hook != 0) UnhookWindowsHookEx(reinterpret_cast<HHOOK>(hook));
}

std::uint32_t current_thread_id() { return GetCurrentThreadId(); }

void make_thread_message_queue() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

bool set_thread_timer(std::uint32_t period_ms) {
    thread_timer = SetTimer(nullptr, TIMER_ID, period_ms, nullptr);
    return thread_timer != 0;
}

void kill_thread_timer() {
    if (thread_timer != 0) KillTimer(nullptr, thread_timer);
    thread_timer = 0;
}

ThreadMessage next_thread_message() {
    MSG msg;
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) return ThreadMessage::failed;
    if (got == 0 || msg.message == WM_QUIT) return ThreadMessage::quit;
    if (msg.message == WM_TIMER) return ThreadMessage::timer;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    return ThreadMessage::other;
}

bool post_quit_to_thread(std::uint32_t thread_id) { return PostThreadMessageW(thread_id, WM_QUIT, 0, 0) != 0; }

}  // namespace quill::platform
