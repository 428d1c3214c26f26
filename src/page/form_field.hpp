#pragma once
// Reading one field of an application/x-www-form-urlencoded body, as the page's forms send them.

#include <string>
#include <string_view>

namespace quill::page {

// The decoded value of the first field of that name; empty when there is none. Names are compared as sent,
// without decoding; "+" is a space, "%" with two hex digits is that byte, any other "%" stays as it is, and
// bytes that are not UTF-8 become U+FFFD.
std::string form_field(std::string_view body, std::string_view name);

}  // namespace quill::page
