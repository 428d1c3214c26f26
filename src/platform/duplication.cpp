#include "platform/duplication.hpp"

#include <algorithm>
#include <cstring>

namespace quill::platform {

DesktopDuplication::DesktopDuplication(const DuplicationTarget& target)
    : staging_width_(static_cast<std::uint32_t>(std::max(target.width, 1))),
      staging_height_(static_cast<std::uint32_t>(std::max(target.height, 1))) {}

void copy_pitched_rows(const std::uint8_t* data, std::uint32_t row_pitch, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& frame) {
    const std::size_t row = std::size_t{4} * width;
    frame.resize(row * height);
    if (data == nullptr || height == 0) return;
    for (std::uint32_t r = 0; r < height; ++r) {
        std::memcpy(frame.data() + row * r, data + std::size_t{row_pitch} * r, row);
    }
}

}  // namespace quill::platform
