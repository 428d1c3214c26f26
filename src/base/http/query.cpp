#include "base/http/query.hpp"

#include "base/text.hpp"
#include "base/utf.hpp"

namespace quill::base::http {

Result<std::string> url_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (text.size() - i < 3) return Error("the query holds a broken percent escape");
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) return Error("the query holds a broken percent escape");
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    if (!utf8_valid(out)) return Error("the query is not UTF-8");
    // Error is constructible from a string too, so the value is named as such.
    return Result<std::string>(boost::system::in_place_value, std::move(out));
}

Result<std::map<std::string, std::string>> parse_query(std::string_view query) {
    std::map<std::string, std::string> values;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        auto name = url_decode(piece.substr(0, eq));
        if (!name) return name.error();
        auto value = url_decode(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        if (!value) return value.error();
        values.insert_or_assign(std::move(*name), std::move(*value));
    }
    return values;
}

}  // namespace quill::base::http
