#pragma once
// The console title and the process's DPI awareness.

#include "base/error.hpp"

#include <string_view>

namespace quill::platform {

base::Result<void> set_console_title(std::string_view title);
// Per-monitor DPI awareness, version 2. The system's error when it refuses (or lacks the call).
base::Result<void> set_dpi_awareness_per_monitor_v2();

}  // namespace quill::platform
