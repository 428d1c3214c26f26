#pragma once
// The tests both window lists share (inside the desktop actions only).

#include "platform/ui_windows.hpp"

#include <optional>
#include <string>

namespace quill::actions::detail {

// Unless WS_EX_APPWINDOW: no tool window, no no-activate window, no owned window.
bool passes_style(platform::WindowId window);
// The window text, decoded, trimmed and cut to 80 characters; nothing when empty.
std::optional<std::string> listed_title(platform::WindowId window);

}  // namespace quill::actions::detail
