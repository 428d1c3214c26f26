#include "actions/action_text.hpp"

#include "base/utf.hpp"

namespace quill::actions {

bool is_space(char32_t c) {
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
    std::size_t start = std::string_view::npos;
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = base::utf8_decode(text, pos);
        if (!(step.valid && is_space(step.scalar))) {
            if (start == std::string_view::npos) start = pos;
            end = pos + step.length;
        }
        pos += step.length;
    }
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, end - start));
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A decimal number with an optional leading "+", within `limit`; nothing on any other text or on overflow.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t limit) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace quill::actions
