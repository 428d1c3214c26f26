#pragma once
// The shapes of an H.264 stream that the encoders hand out: Annex-B (start codes before each NAL unit), and the
// length-prefixed form some hardware transforms write instead.

#include "base/bytes.hpp"

#include <cstdint>
#include <vector>

namespace quill::video {

using Bytes = std::vector<std::uint8_t>;

// Data that already starts with a start code is returned as it is; length-prefixed units (4-byte big-endian
// lengths) become start-code units. A zero length or a unit that runs past the end leaves the input unchanged;
// fewer than 4 trailing bytes after at least one unit are dropped.
Bytes to_annex_b(base::ByteView data);

// The NAL unit types of an Annex-B stream, in order: the low five bits of the byte after each start code.
std::vector<std::uint8_t> split_nal_units(base::ByteView data);

// The stream holds an IDR picture.
bool has_idr_unit(base::ByteView data);

// The stream holds a coded slice (IDR or not).
bool has_slice_unit(base::ByteView data);

// Starts with 00 00 00 01 or 00 00 01.
bool starts_with_start_code(base::ByteView data);

}  // namespace quill::video
