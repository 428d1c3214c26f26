#pragma once
// The operating system's random source.

#include "base/error.hpp"

#include <cstdint>
#include <span>

namespace quill::platform {

// Fills the buffer with random bytes from the system; the system's error when its source failed.
base::Result<void> system_random(std::span<std::uint8_t> out);

}  // namespace quill::platform
