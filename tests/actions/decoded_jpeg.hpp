#pragma once
// A JPEG decoded back to BGRA with libjpeg-turbo, so tests look at the pixels a program would see.

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quill::test {

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
    // Blue, green, red of one pixel.
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return {bgra[i], bgra[i + 1], bgra[i + 2]};
    }
};

inline std::optional<DecodedJpeg> decode_jpeg(std::span<const std::uint8_t> jpeg) {
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return std::nullopt;
    DecodedJpeg out;
    int subsampling = 0;
    int colours = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    if (tjDecompressHeader3(handle, data, jpeg.size(), &out.width, &out.height, &subsampling, &colours) != 0) {
        tjDestroy(handle);
        return std::nullopt;
    }
    out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    const int done = tjDecompress2(handle, data, jpeg.size(), out.bgra.data(), out.width, 0, out.height, TJPF_BGRX, 0);
    tjDestroy(handle);
    if (done != 0) return std::nullopt;
    return out;
}

}  // namespace quill::test
