#include "actions/jpeg_picture.hpp"

#include "platform/jpeg.hpp"
#include "video/agent_cursors.hpp"
#include "video/capture_sources.hpp"
#include "video/picture_scaling.hpp"

#include <algorithm>
#include <cstdint>

namespace quill::actions {

base::Result<std::vector<std::uint8_t>> encode_jpeg(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                    std::uint32_t height, std::uint32_t quality) {
    if (width < 1 || width > JPEG_MAX_WIDTH || height < 1 || height > JPEG_MAX_HEIGHT) {
        return base::Error("picture is too large");
    }
    const std::size_t needed = std::size_t{4} * width * height;
    if (pixels.size() < needed) return base::Error("picture was incomplete");
    const auto q = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(quality, 1, 100));

    auto stream = platform::encode_jpeg_stream(pixels.first(needed), width, height, q, JPEG_MAX_BYTES);
    if (!stream) return stream.error();
    if (stream->size < 4 || stream->size > JPEG_MAX_BYTES) return base::Error("picture is too large");
    auto& bytes = stream->bytes;
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
        return base::Error(std::string(platform::JPEG_NOT_ENCODED));
    }
    return std::move(bytes);
}

void draw_pointer_arrow(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t x,
                        std::int32_t y) {
    constexpr std::int64_t ROWS = 14;
    for (std::int64_t i = 0; i < ROWS; ++i) {
        const std::int64_t row = std::int64_t{y} + i;
        const std::int64_t last = i >> 1;
        for (std::int64_t j = 0; j <= last; ++j) {
            const std::int64_t col = std::int64_t{x} + j;
            if (col < 0 || row < 0 || col >= width || row >= height) continue;
            const std::uint64_t at = (static_cast<std::uint64_t>(row) * width + static_cast<std::uint64_t>(col)) * 4;
            if (at + 4 > pixels.size()) continue;
            const bool outline = j == 0 || j == last || i == ROWS - 1;
            pixels[at] = pixels[at + 1] = pixels[at + 2] = outline ? 0 : 255;
            pixels[at + 3] = 255;
        }
    }
}

PictureSize fitted_picture_size(std::uint32_t width, std::uint32_t height, std::uint32_t widest) {
    std::uint64_t tw = std::max<std::uint32_t>(width, 2);
    std::uint64_t th = std::max<std::uint32_t>(height, 2);
    if (width > widest) {
        th = std::max<std::uint64_t>(th * widest / tw, 2);
        tw = widest;
    }
    if (th > JPEG_MAX_HEIGHT) {
        tw = std::max<std::uint64_t>(tw * JPEG_MAX_HEIGHT / th, 2);
        th = JPEG_MAX_HEIGHT;
    }
    return PictureSize{static_cast<std::uint32_t>(tw & ~std::uint64_t{1}), static_cast<std::uint32_t>(th & ~std::uint64_t{1})};
}

base::Result<std::vector<std::uint8_t>> take_screenshot() {
    auto captured = video::capture_first_screen();
    if (!captured) return captured.error();
    auto& picture = *captured;
    const std::uint32_t w = picture.width;
    const std::uint32_t h = picture.height;

    const video::FirstScreenCursor cursor = video::cursor_on_first_screen();
    if (cursor.width > 0 && cursor.height > 0) {
        // A pointer far off the screen stays far off it: the tip is clamped to the signed 32-bit range, not wrapped.
        const auto scaled = [](std::int64_t size, std::int64_t offset, std::int64_t whole) {
            return static_cast<std::int32_t>(std::clamp<std::int64_t>(size * offset / whole, INT32_MIN, INT32_MAX));
        };
        const std::int32_t px = scaled(w, cursor.dx, cursor.width);
        const std::int32_t py = scaled(h, cursor.dy, cursor.height);
        draw_pointer_arrow(picture.pixels, w, h, px, py);
    }
    video::draw_agent_cursors(picture.pixels, w, h);

    const PictureSize size = fitted_picture_size(w, h, 1280);
    std::vector<std::uint8_t> scaled;
    auto view = video::picture_at_size(picture.pixels, w, h, size.width, size.height, scaled);
    return encode_jpeg(view, size.width, size.height, SCREENSHOT_QUALITY);
}

}  // namespace quill::actions
