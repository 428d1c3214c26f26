#include "ice/url/authority_url.hpp"

#include "ice/util/ip_address.hpp"

#include "base/text.hpp"

#include <stdexcept>

namespace kestrune {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The forbidden host code points of the standard: an opaque host containing one is refused.
bool forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|': return true;
        default: return false;
    }
}

UrlError fail(const char* text) { return UrlError{text}; }

using HostResult = boost::system::result<std::string, UrlError>;

HostResult parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']') return fail("invalid IPv6 address");
        const auto ip = IpAddress::parse(input.substr(1, input.size() - 2));
        if (!ip || !ip->is_v6()) return fail("invalid IPv6 address");
        std::string bracketed(1, '[');
        bracketed += ip->to_string();
        bracketed += ']';
        return HostResult(boost::system::in_place_value, std::move(bracketed));
    }
    std::string host;
    for (unsigned char c : input) {
        if (forbidden_host_code_point(c)) return fail("invalid domain character");
        // C0 controls and bytes past ASCII are percent-encoded in an opaque host.
        if (c < 0x20 || c > 0x7E) {
            static constexpr char HEX[] = "0123456789ABCDEF";
            host += '%';
            host += HEX[c >> 4];
            host += HEX[c & 0xF];
        } else {
            host += static_cast<char>(c);
        }
    }
    return HostResult(boost::system::in_place_value, std::move(host));
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && quill::base::is_hex_digit(s[i + 1]) &&
            quill::base::is_hex_digit(s[i + 2])) {
            out += static_cast<char>(quill::base::hex_digit_value(s[i + 1]) * 16 +
                                     quill::base::hex_digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

void throw_exception_from_error(const UrlError& e, const boost::source_location&) { throw std::runtime_error(e.text); }

boost::system::result<AuthorityUrl, UrlError> parse_authority_url(std::string_view raw) {
    // Leading and trailing C0 controls and blanks go, and tabs and line breaks anywhere.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string text;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    AuthorityUrl url;
    std::size_t i = 0;
    if (text.empty() || !is_alpha(text[0])) return fail("relative URL without a base");
    while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return fail("relative URL without a base");
    url.scheme = quill::base::ascii_lowered(text.substr(0, i));
    std::string_view rest = std::string_view(text).substr(i + 1);

    // Fragment and query come off the end first; what remains is the authority and the path.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    if (!rest.starts_with("//")) return url;  // no authority: no host
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));

    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
        if (authority.empty()) return fail("empty host");
    }

    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail("invalid IPv6 address");
        host_text = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid domain character");
            port_text = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host_text = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
        if (host_text.empty()) return fail("empty host");
    }

    auto host = parse_host(host_text);
    if (!host) return host.error();
    url.host = std::move(*host);

    if (port_text && !port_text->empty()) {
        std::uint32_t port = 0;
        for (char c : *port_text) {
            if (!is_digit(c)) return fail("invalid port number");
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return fail("invalid port number");
        }
        url.port = static_cast<std::uint16_t>(port);
    }
    return url;
}

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    while (!query.empty()) {
        const auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
        for (auto* s : {&name, &value})
            for (char& c : *s)
                if (c == '+') c = ' ';
        pairs.emplace_back(percent_decode(name), percent_decode(value));
    }
    return pairs;
}

}  // namespace kestrune
