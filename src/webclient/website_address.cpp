#include "webclient/website_address.hpp"

#include "base/text.hpp"
#include "base/unicode.hpp"

#include <boost/asio/ip/address.hpp>

#include <limits>

namespace quill::webclient {
namespace {

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

base::Error plain_address_error() {
    return base::Error(
        "website address is not usable: a plain http:// address must name this computer (127.0.0.1, [::1] or "
        "localhost); use https://");
}

}  // namespace

base::Error unusable_address_error() { return base::Error("website address is not usable"); }

bool is_loopback_host(std::string_view host) {
    if (base::equals_ignoring_ascii_case(host, "localhost")) return true;
    boost::system::error_code ec;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        auto v6 = boost::asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return !ec && v6.is_loopback();
    }
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), ec);
    return !ec && v4.is_loopback();
}

base::Result<WebsiteAddress> parse_website_address(std::string_view site) {
    std::string_view text = without_trailing_slashes(base::trim(site));

    auto separator = text.find("://");
    if (separator == std::string_view::npos) return unusable_address_error();
    std::string_view scheme = text.substr(0, separator);
    WebsiteAddress address;
    std::uint16_t default_port = 0;
    if (scheme == "https") {
        address.tls = true;
        default_port = 443;
    } else if (scheme == "http") {
        default_port = 80;
    } else {
        return unusable_address_error();
    }

    std::string_view rest = text.substr(separator + 3);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos) return unusable_address_error();

    std::string_view host = authority;
    std::uint16_t port = default_port;
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos && colon != 0 && all_digits(authority.substr(colon + 1))) {
        host = authority.substr(0, colon);
        std::string_view digits = authority.substr(colon + 1);
        if (digits.empty()) return base::Error("cannot parse integer from empty string");
        unsigned long value = 0;
        for (char c : digits) {
            value = value * 10 + static_cast<unsigned long>(c - '0');
            if (value > std::numeric_limits<std::uint16_t>::max()) {
                return base::Error("number too large to fit in target type");
            }
        }
        if (value == 0) return unusable_address_error();
        port = static_cast<std::uint16_t>(value);
    }

    if (!address.tls && !is_loopback_host(host)) return plain_address_error();
    address.host = std::string(host);
    address.port = port;
    address.host_header = port == default_port ? address.host : address.host + ":" + std::to_string(port);
    return address;
}

base::Result<std::string> website_socket_url(std::string_view site, std::string_view path) {
    std::string_view text = without_trailing_slashes(site);
    std::string url;
    if (text.starts_with("https://")) {
        url = "wss://" + std::string(text.substr(8));
    } else if (text.starts_with("http://")) {
        auto address = parse_website_address(text);
        if (!address) return address.error();
        url = "ws://" + std::string(text.substr(7));
    } else {
        return unusable_address_error();
    }
    url += path;
    return base::ok(std::move(url));
}

}  // namespace quill::webclient
