#pragma once
// The console title and the process's DPI awareness.

#include <string_view>

namespace quill::platform {

bool set_console_title(std::string_view title);
// Per-monitor DPI awareness, version 2. False when the system refuses.
bool set_dpi_awareness_per_monitor_v2();

}  // namespace quill::platform
