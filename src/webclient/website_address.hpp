#pragma once
// The saved website address (`site` of Saved) taken apart: the WebSocket address of the connect loop, and the
// host, port and scheme that every connection to the website uses.
//
// Plain http:// (and ws://) carries the website token, the API token's hash and the sign-in password in the
// clear, and updates would be trusted from it, so it is taken only for this computer's own loopback addresses
// (127.0.0.0/8, [::1], localhost); a plain address of any other host is not usable.

#include "base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quill::webclient {

struct WebsiteAddress {
    std::string host;         // as written: a name, an IPv4 address or a bracketed IPv6 literal
    std::string host_header;  // host, with ":" and the port unless it is the scheme's default
    std::uint16_t port = 0;   // never 0
    bool tls = false;         // https
};

// "website address is not usable".
base::Error unusable_address_error();

// Whether a host as written names this computer's loopback: an IPv4 literal in 127.0.0.0/8, the bracketed IPv6
// loopback, or "localhost" (letters in any case).
bool is_loopback_host(std::string_view host);

// The website address parsed: trimmed, trailing slashes dropped, scheme exactly "http" or "https", the authority
// up to the first "/", an optional decimal port after its last ":".
base::Result<WebsiteAddress> parse_website_address(std::string_view site);

// The WebSocket address for `path` on the site: "https://" becomes "wss://", "http://" (loopback only) "ws://".
base::Result<std::string> website_socket_url(std::string_view site, std::string_view path);

}  // namespace quill::webclient
