#pragma once
// Screen pictures as JPEG: the one encoder every picture goes through, the pointer arrow drawn into screenshots
// and snapshots, and the door's screenshot of the first screen. Blocking: run on the blocking pool.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quill::actions {

inline constexpr std::uint32_t JPEG_MAX_WIDTH = 7680;
inline constexpr std::uint32_t JPEG_MAX_HEIGHT = 4320;
inline constexpr std::size_t JPEG_MAX_BYTES = 2'097'152;
inline constexpr std::uint8_t SCREENSHOT_QUALITY = 80;

// The picture (BGRA, rows from the top) as a JPEG at quality 1..100 (0 counts as 1, above 100 as 100). Errors:
// "picture is too large" (sides outside 1..7680 x 1..4320, or a stream outside 4..2,097,152 bytes), "picture was
// incomplete", "picture was not encoded", or the platform's text of a failing call.
base::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t quality);

// The pointer arrow, its tip at picture pixel (x, y): 14 rows, 7 pixels wide at the bottom, white inside a black
// outline; pixels outside the picture are skipped.
void draw_pointer_arrow(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t x,
                        std::int32_t y);

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size a picture of width x height is encoded at when it may be at most `widest` wide and 4320 high: never
// enlarged, at least 2 x 2, the aspect kept in integer steps, both sides even.
PictureSize fitted_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t widest);

// The first screen with the pointer and the agents' cursors, at most 1280 wide, as a JPEG at quality 80; the
// capture's error unchanged, or the encoder's.
base::Result<std::vector<std::uint8_t>> take_screenshot();

}  // namespace quill::actions
