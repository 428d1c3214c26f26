#pragma once
// Read-only views of bytes, and of text as its bytes.

#include <cstdint>
#include <span>
#include <string_view>

namespace quill::base {

using ByteView = std::span<const std::uint8_t>;

inline ByteView bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quill::base
