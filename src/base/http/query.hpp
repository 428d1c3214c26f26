#pragma once
// Reading of urlencoded name=value texts: request queries and form bodies.

#include "base/error.hpp"

#include <map>
#include <string>
#include <string_view>

namespace quill::base::http {

// Decodes one urlencoded piece: "+" is a space and "%" with two hex digits is that byte. A "%" without two hex
// digits after it, or a result that is not UTF-8, is an error.
Result<std::string> url_decode(std::string_view text);

// Reads "a=1&b=2" into a map. Empty pieces are skipped, a piece without "=" has an empty value, and a name given
// more than once keeps its last value. Any piece that url_decode refuses makes the whole query unreadable.
Result<std::map<std::string, std::string>> parse_query(std::string_view query);

}  // namespace quill::base::http
