#pragma once
// Small text helpers: hexadecimal, ASCII case, random tokens, HTML escaping and comparison of secrets.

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

// The value of one hexadecimal digit of either case (0 to 15), or -1 for any other byte.
int hex_digit_value(char c);
inline bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
// Whether every byte is a hexadecimal digit of either case (true for "").
bool all_hex_digits(std::string_view text);
// Exactly 64 hexadecimal digits of either case: a SHA-256 digest or a 32-byte token written out.
bool is_hex64(std::string_view text);

// Protocol words (header names, schemes, host names) fold A-Z only; every other byte, UTF-8 included, stays.
char ascii_lower(char c);
std::string ascii_lowered(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// Without leading and trailing ASCII white space (space, tab, CR, LF, VT, FF), as protocol text is trimmed.
std::string_view ascii_trimmed(std::string_view text);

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
