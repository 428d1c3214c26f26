#pragma once
// What a window stream checks about its window before each picture.

#include "platform/ui_windows.hpp"

namespace quill::platform {

bool window_exists(WindowId window);     // IsWindow
bool window_visible(WindowId window);    // IsWindowVisible
bool window_minimised(WindowId window);  // IsIconic
void restore_window(WindowId window);    // ShowWindow with SW_RESTORE

}  // namespace quill::platform
