#include "base/utf.hpp"

#include <cstdint>

namespace quill::base {
namespace {

bool is_continuation(std::uint8_t b) { return (b & 0xC0) == 0x80; }

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Walks the text with f(step) for each scalar or ill-formed subpart; f returns false to stop.
template <class F>
void for_each_step(std::string_view text, F&& f) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto b = static_cast<std::uint8_t>(text[pos]);
        Utf8Step step = b < 0x80 ? Utf8Step{b, 1, true} : utf8_decode(text, pos);
        if (!f(step)) return;
        pos += step.length;
    }
}

}  // namespace

Utf8Step utf8_decode(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return {lead, 1, true};

    // The well-formed sequences: the lead byte fixes the length and the range of the second byte, which is what
    // keeps out overlong forms, surrogates and values past U+10FFFF.
    std::size_t length = 0;
    std::uint8_t low = 0x80, high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {REPLACEMENT_CHARACTER, 1, false};
    }

    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= text.size()) return {REPLACEMENT_CHARACTER, i, false};
        std::uint8_t b = byte(i);
        bool in_range = i == 1 ? (b >= low && b <= high) : is_continuation(b);
        if (!in_range) return {REPLACEMENT_CHARACTER, i, false};
        value = (value << 6) | (b & 0x3F);
    }
    return {value, length, true};
}

void utf8_append(std::string& out, char32_t c) {
    if (is_surrogate(c) || c > 0x10FFFF) c = REPLACEMENT_CHARACTER;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool utf8_valid(std::string_view text) {
    bool valid = true;
    for_each_step(text, [&](const Utf8Step& s) { return valid = s.valid; });
    return valid;
}

std::size_t utf8_scalar_count(std::string_view text) {
    std::size_t count = 0;
    for_each_step(text, [&](const Utf8Step&) {
        ++count;
        return true;
    });
    return count;
}

std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t end = 0;
    for_each_step(text, [&](const Utf8Step& s) {
        if (count == 0) return false;
        --count;
        end += s.length;
        return true;
    });
    return text.substr(0, end);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    for_each_step(bytes, [&](const Utf8Step& s) {
        if (s.valid) {
            out.append(bytes.substr(pos, s.length));
        } else {
            utf8_append(out, REPLACEMENT_CHARACTER);
        }
        pos += s.length;
        return true;
    });
    return out;
}

Result<std::u16string> utf8_to_utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    bool valid = true;
    for_each_step(text, [&](const Utf8Step& s) {
        if (!s.valid) return valid = false;
        if (s.scalar < 0x10000) {
            out.push_back(static_cast<char16_t>(s.scalar));
        } else {
            char32_t v = s.scalar - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
        return true;
    });
    if (!valid) return Error("the text is not valid UTF-8");
    return out;
}

namespace {

// Decodes UTF-16; on an unpaired surrogate calls bad() and writes U+FFFD unless bad() returns false.
template <class OnBad>
std::string decode_utf16(std::u16string_view text, OnBad&& bad) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (is_surrogate(c)) {
            if (!bad()) return out;
            c = REPLACEMENT_CHARACTER;
        }
        utf8_append(out, c);
    }
    return out;
}

}  // namespace

Result<std::string> utf16_to_utf8(std::u16string_view text) {
    bool valid = true;
    std::string out = decode_utf16(text, [&] { return valid = false; });
    if (!valid) return Error("the text holds an unpaired UTF-16 surrogate");
    // Error can be made from a std::string too, so the value is named as such.
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

std::string utf16_to_utf8_lossy(std::u16string_view text) {
    return decode_utf16(text, [] { return true; });
}

}  // namespace quill::base
