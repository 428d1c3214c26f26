#pragma once
// A picture of one top-level window as the window draws itself, not of the screen area it covers, with the
// window's own pop-ups (menus, tool tips of the same process, unless cloaked) taken from the screen on top.

#include "platform/screens.hpp"
#include "platform/ui_windows.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quill::platform {

// GetWindowRect; nothing when it fails.
std::optional<EdgeRect> window_rect(WindowId window);

// PrintWindow with PW_RENDERFULLCONTENT into a bitmap of `rect`'s size (positive, the caller's limits checked),
// then the same-process pop-ups above the window copied from the screen where they overlap it. BGRA rows from the
// top, 4 x width x height bytes; nothing when there is no screen, the print failed or the read failed.
std::optional<std::vector<std::uint8_t>> print_window_picture(WindowId window, const EdgeRect& rect);

}  // namespace quill::platform
