#pragma once
// Program windows: the top-level windows a viewer may open as a window picture of their own. The viewer's "wins"
// message, the door's GET /windows and the window picture's check use this list, and focus_window acts only on
// its members. Plain user-interface calls: the list is made anew on every call.

#include "platform/ui_windows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::actions {

struct ProgramWindow {
    std::int64_t handle = 0;
    std::string title;  // 1 to 80 characters, trimmed
    friend bool operator==(const ProgramWindow&, const ProgramWindow&) = default;
};

std::vector<ProgramWindow> list_program_windows();
bool is_program_window(platform::WindowId window);
// Restores and brings a program window to the front (attaching to the foreground thread's input meanwhile);
// any other window is left as it is.
void focus_window(platform::WindowId window);

// The viewer's "wins" message when the list differs from the one `last` stands for (which is then updated);
// nothing when it is unchanged. `last` belongs to the caller, one per viewer session.
std::optional<std::string> wins_message(std::uint64_t& last);

// The video module's window picture asks through this check whether its window is a program window.
void register_program_window_check();

}  // namespace quill::actions
