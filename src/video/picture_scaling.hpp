#pragma once
// Resizing BGRA pictures (4 bytes a pixel: blue, green, red, alpha; rows from the top, no gap) to the size a
// picture loop encodes and to the sizes of screenshots. The result is the same bit for bit on every build: the
// source file is compiled without contracted floating point, and sizes are multiplied in 64 bits.

#include "video/simd_level.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quill::video {

// Fills `out` (the caller's, reused from call to call) with the picture at the target size: its length becomes
// 4 x target width x target height. A source shorter than its sizes, or any size 0, gives transparent black.
// Same size: a copy. Larger in either direction: bilinear. Exactly half: the mean of each 2x2 block. Otherwise:
// the mean of each target pixel's box of source pixels.
void scale_picture(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::uint32_t target_width, std::uint32_t target_height, std::vector<std::uint8_t>& out);
// The same with vector instructions of at most the given width (the tests' way to reach each path); the results
// are the same bit for bit whichever path runs. At SimdLevel::scalar the shrink takes its general way, also for
// boxes of at most 2 x 2 pixels and exact halves.
void scale_picture(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::uint32_t target_width, std::uint32_t target_height, std::vector<std::uint8_t>& out,
                   SimdLevel level);

// The picture at the target size, as `scale_picture` gives it, without copying when the sizes already match: then
// a view of the source's first 4 x width x height bytes (`out` is left as it was). Otherwise `scale_picture` into
// `out` and a view of `out`. The view lives as long as the buffer it points into, unchanged.
std::span<const std::uint8_t> picture_at_size(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                              std::uint32_t source_height, std::uint32_t target_width,
                                              std::uint32_t target_height, std::vector<std::uint8_t>& out);

}  // namespace quill::video
