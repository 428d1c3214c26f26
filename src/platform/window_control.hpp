#pragma once
// The computer's top-level windows, one fact at a time as the window manager gives it, and what can be done to
// them: show states, placement and the foreground. The filters and their order are the caller's. Plain
// user-interface calls on the calling thread.

#include "platform/ui_windows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform {

// The top-level windows in the order the system enumerates them (EnumWindows); a failing enumeration gives the
// windows seen before it failed.
std::vector<WindowId> top_level_windows();

WindowId shell_window();  // GetShellWindow; 0 when none

struct WindowStyle {
    bool app_window = false;   // WS_EX_APPWINDOW
    bool tool_window = false;  // WS_EX_TOOLWINDOW
    bool no_activate = false;  // WS_EX_NOACTIVATE
    bool owned = false;        // GetWindow(GW_OWNER) names a window
};
WindowStyle window_style(WindowId window);

// DWMWA_CLOAKED is non-zero; a failing query counts as not cloaked.
bool window_cloaked(WindowId window);

// GetWindowTextW into a buffer of 81 UTF-16 units: at most 80 units; empty when there is none or it failed.
std::u16string window_title(WindowId window);

// The window's process and thread; 0 when unknown.
std::uint32_t window_process(WindowId window);
UiThreadId window_thread(WindowId window);
std::uint32_t current_process();

// The process's image path (QueryFullProcessImageNameW, plain Win32 form, a buffer of 260 units); empty when the
// process cannot be opened or queried.
std::u16string process_image_path(std::uint32_t process);

// GetForegroundWindow; 0 when none.
WindowId foreground_window_id();

enum class ShowCommand : std::uint8_t { minimize, show_maximized, restore };
void show_window(WindowId window, ShowCommand command);  // ShowWindow; its result does not matter

// SetWindowPos with no insert-after window, SWP_NOZORDER and SWP_NOACTIVATE. Nothing when it worked or failed
// without an error code; the system's error code when it failed with one.
std::optional<std::uint32_t> place_window(WindowId window, std::int32_t x, std::int32_t y, std::int32_t width,
                                          std::int32_t height);

// AttachThreadInput; whether it worked.
bool attach_thread_input(UiThreadId from, UiThreadId to, bool attach);
void bring_window_to_top(WindowId window);  // its failure does not matter
bool set_foreground_window(WindowId window);

}  // namespace quill::platform
