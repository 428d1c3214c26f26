#pragma once
// Tables of the Unicode Character Database, generated at build time (scripts/gen-unicode-tables.py). Every table
// is sorted by code point and free of overlaps, for binary search. Used by unicode.cpp only.

#include <cstdint>
#include <span>

namespace quill::base::unicode {

// Code points first..last inclusive.
struct Range {
    char32_t first;
    char32_t last;
};

// Code points first, first + stride, ... up to last map to themselves plus delta.
struct LowerRun {
    char32_t first;
    char32_t last;
    std::int32_t delta;
    std::uint8_t stride;
};

// A lower-case mapping to more than one scalar (SpecialCasing's unconditional entries).
struct LowerSpecial {
    char32_t from;
    std::uint8_t count;
    char32_t to[3];
};

std::span<const Range> white_space_ranges();
std::span<const Range> cased_ranges();
std::span<const Range> case_ignorable_ranges();
std::span<const LowerRun> lower_runs();
std::span<const LowerSpecial> lower_specials();

}  // namespace quill::base::unicode
