#pragma once
// Resizing BGRA pictures (4 bytes a pixel: blue, green, red, alpha; rows from the top, no gap) to the size a
// picture loop encodes and to the sizes of screenshots. The result is the same bit for bit on every build: the
// source file is compiled without contracted floating point, and sizes are multiplied in 64 bits.

#include "video/simd_level.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// The picture at the target size one row at a time, the same bytes as `scale_picture` gives: for a consumer that
// uses each row at once (the YUV conversion before an encoder), so that a scaled picture is never held whole and
// the source is read once. The source must stay unchanged while this lives.
class ScaledRows {
public:
    ScaledRows(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
               std::uint32_t target_width, std::uint32_t target_height, SimdLevel level = best_simd_level());
    ScaledRows(const ScaledRows&) = delete;
    ScaledRows& operator=(const ScaledRows&) = delete;
    ~ScaledRows();

    std::uint32_t width() const { return tw_; }
    std::uint32_t height() const { return th_; }
    // Target row y (0 <= y < height; fastest top to bottom): 4 x width bytes, written into `scratch`, which has
    // room for them, or at the source's own size the source's row itself, returned without a copy.
    const std::uint8_t* row(std::uint32_t y, std::uint8_t* scratch);
    // The whole source when it is already the picture at the target size, else null.
    const std::uint8_t* source_itself() const;

private:
    struct Way;
    const std::uint8_t* src_;
    std::uint32_t tw_, th_;
    std::size_t stride_;
    std::unique_ptr<Way> way_;
};

// The picture at the target size, as `scale_picture` gives it, without copying when the sizes already match: then
// a view of the source's first 4 x width x height bytes (`out` is left as it was). Otherwise `scale_picture` into
// `out` and a view of `out`. The view lives as long as the buffer it points into, unchanged.
std::span<const std::uint8_t> picture_at_size(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                              std::uint32_t source_height, std::uint32_t target_width,
                                              std::uint32_t target_height, std::vector<std::uint8_t>& out);

}  // namespace quill::video
