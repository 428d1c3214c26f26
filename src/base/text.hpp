#pragma once
// Small text helpers: hexadecimal, random tokens, HTML escaping and comparison of secrets.

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quill::base {

// Two lower-case hexadecimal digits per byte, in order, no separators ("" for no bytes).
std::string hex_lower(ByteView bytes);
inline std::string hex_lower(std::string_view bytes) { return hex_lower(bytes_of(bytes)); }

// Where random bytes come from: fills the buffer, or gives the source's error. The platform layer sits above this
// library, so the program's start installs its system source here (platform::system_random); until then, and in
// programs without the platform layer, OpenSSL's generator serves, which the operating system's source seeds.
using RandomSource = Result<void> (*)(std::span<std::uint8_t> out);
void set_random_source(RandomSource source);

// Fills the buffer from the random source. A failing source is a fault of the program: it is reported on standard
// error with a line beginning "system rng" that carries the source's error, and the process stops.
void random_bytes(std::span<std::uint8_t> out);

// 32 random bytes as 64 lower-case hexadecimal digits; a fresh text each call.
std::string random_hex_token();

// For HTML text and attribute values: "&" becomes "&amp;", "<" "&lt;", ">" "&gt;" and the double quote "&quot;";
// everything else, the apostrophe included, stays.
std::string html_escape(std::string_view text);

// Whether `given` equals `secret`, in a time that depends on the secret's length only: the contents are never
// compared with an early exit, and a length mismatch still walks the whole secret.
bool constant_time_equal(std::string_view given, std::string_view secret);

}  // namespace quill::base
