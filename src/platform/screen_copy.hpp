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

// The rectangle at (x, y) of width x height (each at least 1; the size limit is the caller's) into `into`, whose
// pixel buffer is reused: a loop that copies the screen again and again keeps one buffer rather than take and give
// back a whole screen's worth of memory each time. Errors: "no screen" when the screen's device context is missing,
// "the screen did not answer" when the copy or the read failed; `into` then holds no picture.
base::Result<void> copy_screen_rect(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                    CopiedPixels& into);

// The same into a new buffer.
inline base::Result<CopiedPixels> copy_screen_rect(std::int32_t x, std::int32_t y, std::uint32_t width,
                                                   std::uint32_t height) {
    CopiedPixels copy;
    auto done = copy_screen_rect(x, y, width, height, copy);
    if (!done) return done.error();
    return copy;
}

}  // namespace quill::platform
