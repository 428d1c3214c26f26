#pragma once
// The viewer's clipboard requests: read the computer's clipboard text, or put text on it. Each call opens the
// system clipboard: run it on the blocking pool.

#include <string>
#include <string_view>

namespace quill::peer {

// The clipboard's text (at most 8000 UTF-16 units); empty when there is none or it cannot be read.
std::string get_clipboard_text();
// {"s":...,"t":"clip"} with at most the text's first 8000 characters.
std::string clip_reply(std::string_view text);
// Puts at most the text's first 8000 characters on the clipboard; true when it holds them.
bool set_clipboard_text(std::string_view text);

}  // namespace quill::peer
