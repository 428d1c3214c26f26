#include "page/form_field.hpp"

#include "base/text.hpp"
#include "base/utf.hpp"

#include <algorithm>

namespace quill::page {
namespace {

std::string decode_form_value(std::string_view value) {
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < value.size() && base::is_hex_digit(value[i + 1]) &&
                   base::is_hex_digit(value[i + 2])) {
            bytes.push_back(static_cast<char>(base::hex_digit_value(value[i + 1]) * 16 +
                                              base::hex_digit_value(value[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return base::utf8_lossy(bytes);
}

}  // namespace

std::string form_field(std::string_view body, std::string_view name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(body.find('&', start), body.size());
        const std::string_view piece = body.substr(start, end - start);
        const std::size_t equals = piece.find('=');
        if (equals != std::string_view::npos && piece.substr(0, equals) == name) {
            return decode_form_value(piece.substr(equals + 1));
        }
        if (end >= body.size()) return {};
        start = end + 1;
    }
}

}  // namespace quill::page
