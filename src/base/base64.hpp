#pragma once
// Base64 with the standard alphabet and "=" padding (RFC 4648), no line breaks.

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::base {

std::string base64_encode(ByteView data);
// The encoding appended to `out`, in its room when it has enough.
void base64_append(std::string& out, ByteView data);
inline std::string base64_encode(std::string_view data) { return base64_encode(bytes_of(data)); }

// Strict: the length is a multiple of 4, every character is of the alphabet, "=" pads only the last group (one or
// two of them), the unused bits before the padding are zero, and nothing else (no white space) is accepted.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace quill::base
