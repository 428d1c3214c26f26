#pragma once
// The clipboard's Unicode text, for the viewer's clipboard messages and the website's clip action. Each call opens
// the clipboard without an owner window and closes it again; a concurrent opener makes the call fail.

#include <cstddef>
#include <string>
#include <string_view>

namespace quill::platform {

inline constexpr std::size_t CLIPBOARD_CHARACTERS = 8000;

// The clipboard's text as UTF-8, up to its first NUL and at most `max_units` UTF-16 units (an unpaired or cut
// surrogate becomes U+FFFD). Empty when the clipboard cannot be opened or holds no Unicode text.
std::string get_clipboard_text(std::size_t max_units = CLIPBOARD_CHARACTERS);

// Puts the text's first 8000 characters on the clipboard; true when it holds them now. When the set fails after
// the clipboard was emptied, the text it held before is put back, so a failed write loses nothing.
bool set_clipboard_text(std::string_view text);

}  // namespace quill::platform
