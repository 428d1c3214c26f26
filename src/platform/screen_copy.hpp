#pragma once
// Screen copying: the desktop's pixels of one rectangle through a memory bitmap. Works on every screen, also on
// those no duplication can show. May run on any thread, also at the same time.

#include "base/error.hpp"

#include <cstdint>
#include <vector>

namespace quill::platform {

// BGRA rows from the top, exactly 4 x width x height bytes.
struct CopiedPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// The rectangle at (x, y) of width x height (each at least 1; the size limit is the caller's). Errors: "no screen"
// when the screen's device context is missing, "the screen did not answer" when the copy or the read failed.
base::Result<CopiedPixels> copy_screen_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                            std::uint32_t height);

}  // namespace quill::platform
