#pragma once
// UTF-8 and UTF-16: validation, decoding one scalar at a time, counting, and conversion between the two.
// Ill-formed UTF-8 is replaced by U+FFFD one maximal subpart at a time, as the Unicode standard recommends.

#include "base/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::base {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// One step of decoding: the scalar and the bytes it took, or, when the bytes at that position are ill-formed,
// valid == false, scalar == U+FFFD and length the size of the maximal ill-formed subpart (at least 1).
struct Utf8Step {
    char32_t scalar;
    std::size_t length;
    bool valid;
};

// Decodes at pos, which must be below text.size().
Utf8Step utf8_decode(std::string_view text, std::size_t pos);

// Appends a scalar (a surrogate or a value past U+10FFFF is written as U+FFFD).
void utf8_append(std::string& out, char32_t scalar);

bool utf8_valid(std::string_view text);

// Scalars in the text; each ill-formed subpart counts as one, as it would once replaced.
std::size_t utf8_scalar_count(std::string_view text);

// The text's first `count` scalars (all of it when it has fewer), never cutting a sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t count);

// The bytes as text, each ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Strict conversions: ill-formed UTF-8 or an unpaired surrogate is an error.
Result<std::u16string> utf8_to_utf16(std::string_view text);
Result<std::string> utf16_to_utf8(std::u16string_view text);
// An unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view text);

}  // namespace quill::base
