#include "page/account_email.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"

namespace quill::page {

std::string prepared_email(std::string_view email) { return base::to_lower_full(base::trim(email)); }

bool same_email(std::string_view a, std::string_view b) { return base::equals_ignoring_ascii_case(a, b); }

}  // namespace quill::page
