#pragma once
// The clipboard's Unicode text (CF_UNICODETEXT). Each call opens and closes the clipboard once; another program
// holding it open makes the call fail, and nothing retries.

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::platform {

// The text up to its first NUL, at most `max_units` UTF-16 units of it, each unpaired surrogate (a pair cut by the
// limit included) as U+FFFD; empty when the clipboard holds no text or cannot be read.
std::string read_clipboard_text(std::size_t max_units);

// Replaces the clipboard's contents with the text; true when the clipboard now holds it.
bool write_clipboard_text(std::string_view text);

}  // namespace quill::platform
