#pragma once
// The operating system's random source.

#include <cstdint>
#include <span>

namespace quill::platform {

// Fills the buffer with random bytes from the system; false when the system source failed.
bool system_random(std::span<std::uint8_t> out);

}  // namespace quill::platform
