#pragma once
// The platform's JPEG encoder: BGRA rows in, the encoded stream out. Limits, the stream's checks and the sentences
// belong to the caller; this only encodes. Blocking: call on a worker.

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quill::platform {

// The encoder's own phrase for output it cannot vouch for (it changed the pixel format, or made no frame).
inline constexpr std::string_view JPEG_NOT_ENCODED = "picture was not encoded";

struct JpegStream {
    std::uint64_t size = 0;           // the whole stream's size
    std::vector<std::uint8_t> bytes;  // the stream, read only when its size is within `longest`
};

// Encodes the picture (exactly 4 x width x height bytes: blue, green, red, alpha; rows from the top) at quality
// 1 to 100; the alpha bytes are not used. A stream longer than `longest` is measured, not read. The error is the
// system's text of the failing call, or JPEG_NOT_ENCODED.
base::Result<JpegStream> encode_jpeg_stream(std::span<const std::uint8_t> bgra, std::uint32_t width,
                                            std::uint32_t height, std::uint8_t quality, std::size_t longest);

}  // namespace quill::platform
