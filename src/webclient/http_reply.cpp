#include "webclient/http_reply.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"
#include "base/utf.hpp"

#include <limits>
#include <optional>

namespace quill::webclient {
namespace {

// An unsigned number in `radix` (10 or 16) with an optional leading "+"; nothing else, and no overflow.
template <class T>
std::optional<T> parse_unsigned(std::string_view text, unsigned radix) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        const int digit = base::hex_digit_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        if (value > (std::numeric_limits<T>::max() - static_cast<T>(digit)) / radix) return std::nullopt;
        value = static_cast<T>(value * radix + static_cast<T>(digit));
    }
    return value;
}

// The second word of the head, words being split at Unicode white space.
std::string_view second_word(std::string_view head) {
    std::size_t pos = 0;
    int word = 0;
    while (pos < head.size()) {
        // Skip white space.
        while (pos < head.size()) {
            auto step = base::utf8_decode(head, pos);
            if (!base::is_white_space(step.scalar)) break;
            pos += step.length;
        }
        std::size_t start = pos;
        while (pos < head.size()) {
            auto step = base::utf8_decode(head, pos);
            if (base::is_white_space(step.scalar)) break;
            pos += step.length;
        }
        if (pos > start && ++word == 2) return head.substr(start, pos - start);
    }
    return {};
}

base::Result<std::string> decode_chunked(std::string_view data) {
    std::string body;
    for (;;) {
        auto line_end = data.size() >= 2 ? data.find("\r\n") : std::string_view::npos;
        if (line_end == std::string_view::npos) return incomplete_response_error();
        std::string_view size_line = data.substr(0, line_end);
        if (!base::utf8_valid(size_line)) return incomplete_response_error();
        auto size = parse_unsigned<std::uint64_t>(base::trim(size_line.substr(0, size_line.find(';'))), 16);
        if (!size) return incomplete_response_error();
        if (*size == 0) return base::ok(std::move(body));
        data.remove_prefix(line_end + 2);
        if (data.size() < 2 || data.size() - 2 < *size) return incomplete_response_error();
        if (body.size() + *size > CHUNKED_BODY_LIMIT) return response_too_large_error();
        body.append(data.substr(0, *size));
        data.remove_prefix(*size);
        if (!data.starts_with("\r\n")) return incomplete_response_error();
        data.remove_prefix(2);
    }
}

}  // namespace

base::Error incomplete_response_error() { return base::Error("response was incomplete"); }
base::Error response_too_large_error() { return base::Error("response is too large"); }

base::Result<HttpReply> parse_http_reply(std::string_view reply) {
    auto head_end = reply.size() >= 4 ? reply.find("\r\n\r\n") : std::string_view::npos;
    if (head_end == std::string_view::npos) return incomplete_response_error();
    std::string_view head = reply.substr(0, head_end);
    if (!base::utf8_valid(head)) return incomplete_response_error();
    std::string_view rest = reply.substr(head_end + 4);

    HttpReply out;
    out.status = parse_unsigned<std::uint16_t>(second_word(head), 10).value_or(0);

    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string_view lines = head;
    bool first = true;
    while (true) {
        auto end = lines.find("\r\n");
        std::string_view line = lines.substr(0, end);
        if (!first) {
            auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                std::string_view name = line.substr(0, colon);
                std::string_view value = line.substr(colon + 1);
                if (base::equals_ignoring_ascii_case(name, "content-length")) {
                    content_length = parse_unsigned<std::uint64_t>(base::trim(value), 10);
                } else if (base::equals_ignoring_ascii_case(name, "transfer-encoding")) {
                    if (base::to_lower_full(value).find("chunked") != std::string::npos) chunked = true;
                }
            }
        }
        first = false;
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + 2);
    }

    if (chunked) {
        auto body = decode_chunked(rest);
        if (!body) return body.error();
        out.body = std::move(*body);
    } else if (content_length) {
        if (rest.size() < *content_length) return incomplete_response_error();
        out.body = std::string(rest.substr(0, static_cast<std::size_t>(*content_length)));
    } else {
        out.body = std::string(rest);
    }
    return out;
}

}  // namespace quill::webclient
