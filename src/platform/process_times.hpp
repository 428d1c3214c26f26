#pragma once
// The processor time this process has used, for the test copy's processor line.

#include <cstdint>
#include <optional>

namespace quill::platform {

// Kernel plus user time of the process in milliseconds (GetProcessTimes); nothing when the call fails.
std::optional<std::uint64_t> process_cpu_milliseconds();

}  // namespace quill::platform
