#pragma once
// The building blocks with which the program reaches its website: a TCP connection restricted to one address
// family, the TLS client configuration, and the WebSocket client handshake. Nothing here retries, waits or
// prints: every failure goes back to the caller.

#include "base/error.hpp"
#include "base/http/message.hpp"
#include "webclient/time_limits.hpp"
#include "webclient/website_connect_error.hpp"
#include "webclient/website_socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace quill::webclient {

// A connected TCP stream. What it holds is private to this module.
class WebsiteStream {
public:
    struct Impl;
    explicit WebsiteStream(std::unique_ptr<Impl> impl);
    WebsiteStream(WebsiteStream&&) noexcept;
    WebsiteStream& operator=(WebsiteStream&&) noexcept;
    ~WebsiteStream();

    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

using TlsConfig = std::shared_ptr<boost::asio::ssl::context>;

// The resolved addresses split into an IPv4 and an IPv6 list, each in the resolver's order.
std::pair<std::vector<base::http::SocketAddress>, std::vector<base::http::SocketAddress>> split_by_family(
    const std::vector<base::http::SocketAddress>& resolved);

// Resolves host (a bracketed IPv6 literal loses its brackets) on the blocking pool and connects to its addresses
// of the family in turn: the first that connects wins, a refusal-looking failure ends the attempt at once, and
// when all fail the last error is given.
boost::asio::awaitable<ConnectResult<WebsiteStream>> connect_website(std::string host, std::uint16_t port,
                                                                     Family family, TimeLimits limits = {});

// A fresh TLS client configuration: TLS 1.2 and 1.3, the compiled-in public roots (and any anchor a test
// added), the server's chain and name verified.
base::Result<TlsConfig> website_tls_config();

// The WebSocket client handshake for a "wss://" or "ws://" URL over the connected stream: TLS first for "wss"
// (the URL's host as the server name), then an upgrade request with the standard headers only. A 403 answer,
// or a failure whose text passes the refusal test, is `refused`; anything else is `other`.
boost::asio::awaitable<ConnectResult<std::unique_ptr<WebsiteSocket>>> website_handshake(std::string url,
                                                                                       WebsiteStream stream,
                                                                                       TlsConfig tls,
                                                                                       TimeLimits limits = {});

}  // namespace quill::webclient
