#include "video/fetch_reply.hpp"

#include "base/text.hpp"
#include "base/utf.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

namespace quill::video {
namespace {

base::Error incomplete() { return base::Error("Cisco sent an incomplete reply"); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// An unsigned decimal or hexadecimal number with an optional leading plus sign, nothing else.
template <class T>
std::optional<T> parse_number(std::string_view s, int base) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

base::Result<Bytes> dechunk(base::ByteView rest) {
    Bytes body;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t left = rest.size() - pos;
        if (left < 2) return incomplete();
        const std::string_view text(reinterpret_cast<const char*>(rest.data() + pos), left);
        const std::size_t line_end = text.find("\r\n");
        if (line_end == std::string_view::npos) return incomplete();
        const std::string_view line = text.substr(0, line_end);
        if (!base::utf8_valid(line)) return incomplete();
        std::string_view size_text = base::ascii_trimmed(line);
        size_text = size_text.substr(0, size_text.find(';'));
        const std::string_view digits = !size_text.empty() && size_text.front() == '+' ? size_text.substr(1) : size_text;
        if (digits.size() > 16) return incomplete();
        const auto size = parse_number<std::uint64_t>(size_text, 16);
        if (!size) return incomplete();
        pos += line_end + 2;
        if (*size == 0) return body;
        // size + 2 must not wrap: a size near 2^64 is refused by the length checks first.
        const std::size_t after = rest.size() - pos;
        if (*size > after || after - *size < 2) return incomplete();
        if (*size > MAX_DECHUNKED_BODY - body.size()) return incomplete();
        body.insert(body.end(), rest.begin() + static_cast<std::ptrdiff_t>(pos),
                    rest.begin() + static_cast<std::ptrdiff_t>(pos + *size));
        pos += static_cast<std::size_t>(*size) + 2;
    }
}

}  // namespace

base::Result<FetchReply> parse_fetch_reply(base::ByteView raw) {
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    const std::size_t head_end = text.find("\r\n\r\n");
    if (raw.size() < 4 || head_end == std::string_view::npos) return incomplete();
    const std::string_view head = text.substr(0, head_end);
    if (!base::utf8_valid(head)) return incomplete();

    FetchReply reply;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    std::size_t line_start = 0;
    bool first = true;
    while (line_start <= head.size()) {
        std::size_t line_end = head.find("\r\n", line_start);
        if (line_end == std::string_view::npos) line_end = head.size();
        const std::string_view line = head.substr(line_start, line_end - line_start);
        line_start = line_end + 2;
        if (first) {
            first = false;
            // The second word of the status line, words split at runs of whitespace.
            std::size_t i = 0;
            std::vector<std::string_view> words;
            while (i < line.size() && words.size() < 2) {
                while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                const std::size_t start = i;
                while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
                if (i > start) words.push_back(line.substr(start, i - start));
            }
            if (words.size() == 2) reply.status = parse_number<std::uint16_t>(words[1], 10).value_or(0);
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = base::ascii_trimmed(line.substr(colon + 1));
        if (iequals(name, "transfer-encoding")) {
            if (lower(value).find("chunked") != std::string::npos) chunked = true;
        } else if (iequals(name, "content-length")) {
            length = parse_number<std::uint64_t>(value, 10);
        } else if (iequals(name, "location")) {
            reply.location = std::string(value);
        }
    }

    const base::ByteView rest = raw.subspan(head_end + 4);
    if (chunked) {
        auto body = dechunk(rest);
        if (!body) return body.error();
        reply.body = std::move(*body);
    } else if (length) {
        if (rest.size() < *length) return incomplete();
        reply.body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(*length));
    } else {
        reply.body.assign(rest.begin(), rest.end());
    }
    return reply;
}

base::Result<std::string> redirect_path(std::string_view location, std::string_view host) {
    location = base::ascii_trimmed(location);
    if (location.empty()) return base::Error("Cisco redirected off HTTPS");
    if (location.starts_with("/") && !location.starts_with("//")) return base::ok(std::string(location));
    constexpr std::string_view scheme = "https://";
    if (!location.starts_with(scheme)) return base::Error("Cisco redirected off HTTPS");
    std::string_view rest = location.substr(scheme.size());
    rest = rest.substr(0, rest.find_first_of(" \t"));
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
    std::string_view named = authority;
    if (const auto at = named.rfind('@'); at != std::string_view::npos) named = named.substr(at + 1);
    named = named.substr(0, named.find(':'));
    if (iequals(named, host) && path.starts_with("/") && !path.starts_with("//")) return base::ok(path);
    return base::Error("Cisco redirected to another site");
}

}  // namespace quill::video
