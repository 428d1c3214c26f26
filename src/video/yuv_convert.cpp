#include "video/yuv_convert.hpp"

namespace quill::video {
namespace {

inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int chroma_u(int r, int g, int b) { return (112 * b - 74 * g - 38 * r + 128) >> 8; }
inline int chroma_v(int r, int g, int b) { return (112 * r - 94 * g - 18 * b + 128) >> 8; }

// Walks the picture in rows of 2 x 2 blocks: Y for all four pixels, one U and V for the block. The block's sum is
// shifted, not divided, so a negative sum rounds down.
template <class PutChroma>
void convert(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* y_plane,
             PutChroma put) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    for (std::uint32_t r = 0; r < height; r += 2) {
        const std::uint8_t* top = bgra + r * row_bytes;
        const std::uint8_t* bottom = top + row_bytes;
        std::uint8_t* y_top = y_plane + std::size_t{r} * width;
        std::uint8_t* y_bottom = y_top + width;
        for (std::uint32_t c = 0; c < width; c += 2) {
            int su = 0, sv = 0;
            const std::uint8_t* px[4] = {top + c * 4, top + c * 4 + 4, bottom + c * 4, bottom + c * 4 + 4};
            std::uint8_t* ys[4] = {y_top + c, y_top + c + 1, y_bottom + c, y_bottom + c + 1};
            for (int i = 0; i < 4; ++i) {
                const int b = px[i][0], g = px[i][1], rd = px[i][2];
                *ys[i] = static_cast<std::uint8_t>(luma(rd, g, b));
                su += chroma_u(rd, g, b);
                sv += chroma_v(rd, g, b);
            }
            put(r / 2, c / 2, static_cast<std::uint8_t>((su >> 2) + 128), static_cast<std::uint8_t>((sv >> 2) + 128));
        }
    }
}

}  // namespace

Yuv pixel_yuv(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return {static_cast<std::uint8_t>(luma(r, g, b)), static_cast<std::uint8_t>(chroma_u(r, g, b) + 128),
            static_cast<std::uint8_t>(chroma_v(r, g, b) + 128)};
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    const std::size_t luma_size = std::size_t{width} * height;
    const std::size_t half_w = width / 2, chroma_size = half_w * (height / 2);
    out.resize(luma_size + 2 * chroma_size);
    std::uint8_t* u = out.data() + luma_size;
    std::uint8_t* v = u + chroma_size;
    convert(bgra, width, height, out.data(), [&](std::uint32_t row, std::uint32_t col, std::uint8_t cu, std::uint8_t cv) {
        u[row * half_w + col] = cu;
        v[row * half_w + col] = cv;
    });
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    const std::size_t luma_size = std::size_t{width} * height;
    out.resize(luma_size + luma_size / 2);
    std::uint8_t* uv = out.data() + luma_size;
    convert(bgra, width, height, out.data(), [&](std::uint32_t row, std::uint32_t col, std::uint8_t cu, std::uint8_t cv) {
        uv[std::size_t{row} * width + col * 2] = cu;
        uv[std::size_t{row} * width + col * 2 + 1] = cv;
    });
}

}  // namespace quill::video
