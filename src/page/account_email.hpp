#pragma once
// How the page compares and stores the e-mail addresses of linked accounts.

#include <string>
#include <string_view>

namespace quill::page {

// Trimmed of Unicode white space at both ends and fully lower-cased: the form in which addresses are stored.
std::string prepared_email(std::string_view email);

// Same length and equal bytes once ASCII letters are lowered (no other folding).
bool same_email(std::string_view a, std::string_view b);

}  // namespace quill::page
