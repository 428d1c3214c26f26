#include "platform/screens.hpp"

#include "base/utf.hpp"

#include <algorithm>

namespace quill::platform {

std::string utf16_to_string(std::span<const char16_t> units) {
    std::size_t length = 0;
    const std::size_t limit = std::min(units.size(), DEVICE_NAME_UNITS);
    while (length < limit && units[length] != 0) ++length;
    std::string text = base::utf16_to_utf8_lossy(std::u16string_view(units.data(), length));
    if (text.empty()) return "Display";
    return text;
}

}  // namespace quill::platform
