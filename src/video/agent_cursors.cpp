#include "video/agent_cursors.hpp"

#include <cmath>
#include <limits>

namespace quill::video {
namespace {

constexpr std::uint32_t OUTLINE = 0xFF000000;
constexpr std::int64_t CURSOR_ROWS = 14;

// A fraction clamped to 0..1; NaN stays NaN and becomes 0 below.
double clamp_fraction(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

// Saturating conversion: NaN gives 0, out-of-range values the nearest end.
std::int32_t to_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

void put_pixel(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height, std::int64_t col,
               std::int64_t row, std::uint32_t colour) {
    if (col < 0 || row < 0 || col >= width || row >= height) return;
    const std::uint64_t at = (static_cast<std::uint64_t>(row) * width + static_cast<std::uint64_t>(col)) * 4;
    if (at + 4 > picture.size()) return;
    for (int b = 0; b < 4; ++b) picture[at + b] = static_cast<std::uint8_t>(colour >> (8 * b));
}

}  // namespace

void draw_cursor_overlays(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height,
                          const std::vector<AgentCursorOverlay>& overlays) {
    if (width == 0 || height == 0) return;
    for (const auto& overlay : overlays) {
        const std::int64_t tx = to_i32(clamp_fraction(overlay.x) * width);
        const std::int64_t ty = to_i32(clamp_fraction(overlay.y) * height);
        for (std::int64_t r = 0; r < CURSOR_ROWS; ++r) {
            if (ty + r >= height) continue;
            const std::int64_t last = r / 2;
            for (std::int64_t c = 0; c <= last; ++c) {
                const bool outline = c == 0 || c == last || r == CURSOR_ROWS - 1;
                put_pixel(picture, width, height, tx + c, ty + r, outline ? OUTLINE : overlay.colour);
            }
        }
    }
}

void draw_agent_cursors(std::span<std::uint8_t> picture, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return;
    const auto* source = AGENT_CURSOR_OVERLAYS.get();
    if (source == nullptr || !*source) return;
    draw_cursor_overlays(picture, width, height, (*source)());
}

}  // namespace quill::video
