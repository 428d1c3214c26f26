#pragma once
// Unicode White_Space and full lower-casing of UTF-8 text, from tables generated out of the Unicode Character
// Database at build time.

#include <string>
#include <string_view>

namespace quill::base {

// The White_Space property: tab, line feed, vertical tab, form feed, carriage return, space, U+0085 and the Unicode
// spaces (no-break space, the typographic spaces, line and paragraph separators, ideographic space...).
bool is_white_space(char32_t scalar);

// The text without White_Space at either end. Ill-formed bytes are not white space.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The full lower-case mapping of every scalar: multi-scalar mappings included (U+0130 gives "i" followed by
// U+0307), capital sigma as final sigma at the end of a word, no language-specific rules. Ill-formed bytes are
// copied as they are.
std::string to_lower_full(std::string_view text);

}  // namespace quill::base
