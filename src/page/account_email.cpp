#include "page/account_email.hpp"

#include "base/unicode.hpp"

namespace quill::page {
namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string prepared_email(std::string_view email) { return base::to_lower_full(base::trim(email)); }

bool same_email(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

}  // namespace quill::page
