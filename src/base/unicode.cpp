#include "base/unicode.hpp"

#include "base/unicode_tables.hpp"
#include "base/utf.hpp"

#include <algorithm>
#include <cstdint>

namespace quill::base {
namespace {

constexpr char32_t CAPITAL_SIGMA = 0x03A3;
constexpr char32_t SMALL_SIGMA = 0x03C3;
constexpr char32_t FINAL_SIGMA = 0x03C2;

// The last table entry whose first code point is at or below c, or nullptr.
template <class T>
const T* entry_at_or_below(std::span<const T> table, char32_t c) {
    auto it = std::upper_bound(table.begin(), table.end(), c, [](char32_t v, const T& e) { return v < e.first; });
    if (it == table.begin()) return nullptr;
    return &*std::prev(it);
}

bool in_ranges(std::span<const unicode::Range> ranges, char32_t c) {
    const unicode::Range* r = entry_at_or_below(ranges, c);
    return r != nullptr && c <= r->last;
}

bool is_cased(char32_t c) { return in_ranges(unicode::cased_ranges(), c); }
bool is_case_ignorable(char32_t c) { return in_ranges(unicode::case_ignorable_ranges(), c); }

// The single-scalar lower-case mapping (the scalar itself when it has none).
char32_t simple_lower(char32_t c) {
    const unicode::LowerRun* run = entry_at_or_below(unicode::lower_runs(), c);
    if (run == nullptr || c > run->last || (c - run->first) % run->stride != 0) return c;
    return static_cast<char32_t>(static_cast<std::int64_t>(c) + run->delta);
}

const unicode::LowerSpecial* special_lower(char32_t c) {
    auto table = unicode::lower_specials();
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const unicode::LowerSpecial& e, char32_t v) { return e.from < v; });
    return it != table.end() && it->from == c ? &*it : nullptr;
}

// Final_Sigma, after-part: the sigma is not followed by case-ignorable scalars and then a cased one.
bool ends_word(std::string_view text, std::size_t pos) {
    while (pos < text.size()) {
        Utf8Step s = utf8_decode(text, pos);
        if (!s.valid) return true;
        if (is_cased(s.scalar)) return false;
        if (!is_case_ignorable(s.scalar)) return true;
        pos += s.length;
    }
    return true;
}

}  // namespace

bool is_white_space(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return in_ranges(unicode::white_space_ranges(), c);
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Utf8Step s = utf8_decode(text, pos);
        if (!s.valid || !is_white_space(s.scalar)) break;
        pos += s.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Forward, remembering where the last scalar that is not white space ends: stepping backwards through
    // ill-formed bytes could not tell where a sequence starts.
    std::size_t pos = 0, end = 0;
    while (pos < text.size()) {
        Utf8Step s = utf8_decode(text, pos);
        pos += s.length;
        if (!s.valid || !is_white_space(s.scalar)) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Final_Sigma, before-part: a cased scalar came earlier, with only case-ignorable ones after it.
    bool after_cased = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            bool upper = byte >= 'A' && byte <= 'Z';
            bool lower = byte >= 'a' && byte <= 'z';
            out.push_back(static_cast<char>(upper ? byte + ('a' - 'A') : byte));
            if (upper || lower) {
                after_cased = true;
            } else if (!is_case_ignorable(byte)) {
                after_cased = false;
            }
            ++pos;
            continue;
        }
        Utf8Step s = utf8_decode(text, pos);
        if (!s.valid) {
            out.append(text.substr(pos, s.length));
            after_cased = false;
            pos += s.length;
            continue;
        }
        const char32_t c = s.scalar;
        if (c == CAPITAL_SIGMA) {
            utf8_append(out, after_cased && ends_word(text, pos + s.length) ? FINAL_SIGMA : SMALL_SIGMA);
        } else if (const unicode::LowerSpecial* special = special_lower(c)) {
            for (std::uint8_t i = 0; i < special->count; ++i) utf8_append(out, special->to[i]);
        } else {
            utf8_append(out, simple_lower(c));
        }
        if (is_cased(c)) {
            after_cased = true;
        } else if (!is_case_ignorable(c)) {
            after_cased = false;
        }
        pos += s.length;
    }
    return out;
}

}  // namespace quill::base
