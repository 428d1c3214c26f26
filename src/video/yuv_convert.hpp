#pragma once
// BGRA pictures (4 bytes a pixel, rows without gaps) to the two YUV 4:2:0 layouts the encoders take, BT.601
// limited range in integer arithmetic. Width and height must be even and at least 2; the callers check.

#include "video/picture_scaling.hpp"
#include "video/simd_level.hpp"

#include <cstdint>
#include <vector>

namespace quill::video {

struct Yuv {
    std::uint8_t y, u, v;
};

// One pixel's Y, U and V (U = u + 128, V = v + 128), as the checks sample them.
Yuv pixel_yuv(std::uint8_t b, std::uint8_t g, std::uint8_t r);

// Y plane, then U and V planes of (width / 2) x (height / 2). `out` is resized and reused.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);
// The picture `picture` makes, converted as it is made: the same bytes as scale_picture into a buffer and then
// bgra_to_i420 of that buffer, without the buffer (the scaled rows pass through a cache-sized one, two at a time).
void bgra_to_i420(ScaledRows& picture, std::vector<std::uint8_t>& out, SimdLevel level = best_simd_level());
// Y plane, then height / 2 rows of U and V alternately.
void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out);

// The same with vector instructions of at most the given width (the tests' way to reach each path); the results
// are the same bit for bit whichever path runs.
void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level);
void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level);

}  // namespace quill::video
