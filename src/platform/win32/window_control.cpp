// Window control: the top-level windows as EnumWindows offers them, the facts the lists filter by, show states,
// placement and the foreground.

#include "platform/window_control.hpp"
#include "platform/win32/window_handle.hpp"

#include <windows.h>
#include <dwmapi.h>

#include <algorithm>

namespace quill::platform {
namespace {

using win32::to_hwnd;
using win32::to_id;

BOOL CALLBACK collect(HWND window, LPARAM list) {
    reinterpret_cast<std::vector<WindowId>*>(list)->push_back(to_id(window));
    return TRUE;
}

}  // namespace

std::vector<WindowId> top_level_windows() {
    std::vector<WindowId> out;
    (void)EnumWindows(&collect, reinterpret_cast<LPARAM>(&out));  // a failure keeps what was gathered
    return out;
}

WindowId shell_window() { return to_id(GetShellWindow()); }

WindowStyle window_style(WindowId window) {
    const HWND hwnd = to_hwnd(window);
    const auto ex = static_cast<std::uint64_t>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    WindowStyle style;
    style.app_window = (ex & WS_EX_APPWINDOW) != 0;
    style.tool_window = (ex & WS_EX_TOOLWINDOW) != 0;
    style.no_activate = (ex & WS_EX_NOACTIVATE) != 0;
    style.owned = GetWindow(hwnd, GW_OWNER) != nullptr;
    return style;
}

bool window_cloaked(WindowId window) {
    DWORD value = 0;
    return SUCCEEDED(DwmGetWindowAttribute(to_hwnd(window), DWMWA_CLOAKED, &value, sizeof(value))) && value != 0;
}

std::u16string window_title(WindowId window) {
    wchar_t buffer[81] = {};
    const int length = GetWindowTextW(to_hwnd(window), buffer, 81);
    if (length < 1) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), static_cast<std::size_t>(std::min(length, 80)));
}

std::uint32_t window_process(WindowId window) {
    DWORD process = 0;
    GetWindowThreadProcessId(to_hwnd(window), &process);
    return process;
}

UiThreadId window_thread(WindowId window) { return GetWindowThreadProcessId(to_hwnd(window), nullptr); }

std::uint32_t current_process() { return GetCurrentProcessId(); }

std::u16string process_image_path(std::uint32_t process) {
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
    if (handle == nullptr) return {};
    wchar_t buffer[260] = {};
    DWORD size = 260;
    const BOOL ok = QueryFullProcessImageNameW(handle, 0, buffer, &size);
    CloseHandle(handle);
    if (!ok) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), size);
}

WindowId foreground_window_id() { return to_id(GetForegroundWindow()); }

void show_window(WindowId window, ShowCommand command) {
    int show = SW_RESTORE;
    if (command == ShowCommand::minimize) show = SW_MINIMIZE;
    if (command == ShowCommand::show_maximized) show = SW_SHOWMAXIMIZED;
    (void)ShowWindow(to_hwnd(window), show);  // a window that will not show is left as it is
}

std::optional<std::uint32_t> place_window(WindowId window, std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height) {
    SetLastError(0);
    if (SetWindowPos(to_hwnd(window), nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE)) return std::nullopt;
    const DWORD code = GetLastError();
    if (code == 0) return std::nullopt;
    return code;
}

bool attach_thread_input(UiThreadId from, UiThreadId to, bool attach) {
    return AttachThreadInput(from, to, attach ? TRUE : FALSE) != FALSE;
}

// A refusal leaves the window where it is.
void bring_window_to_top(WindowId window) { (void)BringWindowToTop(to_hwnd(window)); }

bool set_foreground_window(WindowId window) { return SetForegroundWindow(to_hwnd(window)) != FALSE; }

}  // namespace quill::platform
