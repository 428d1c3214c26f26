#include "webclient/website_connection.hpp"

#include "base/async/run_blocking.hpp"
#include "base/async/with_timeout.hpp"
#include "base/async/async_mutex.hpp"
#include "base/async/on_strand.hpp"
#include "base/tls/client_context.hpp"
#include "webclient/connection_policy.hpp"
#include "webclient/refusal.hpp"
#include "webclient/stream_impl.hpp"
#include "webclient/website_address.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>

namespace quill::webclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::http::SocketAddress;

std::string describe_limit(std::chrono::steady_clock::duration limit) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (ms % 1000 == 0) return "within " + std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return "within " + std::to_string(ms) + " ms";
}

WebsiteStream::WebsiteStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebsiteStream::WebsiteStream(WebsiteStream&&) noexcept = default;
WebsiteStream& WebsiteStream::operator=(WebsiteStream&&) noexcept = default;
WebsiteStream::~WebsiteStream() = default;

std::pair<std::vector<SocketAddress>, std::vector<SocketAddress>> split_by_family(
    const std::vector<SocketAddress>& resolved) {
    std::pair<std::vector<SocketAddress>, std::vector<SocketAddress>> out;
    for (const auto& address : resolved) (address.v6 ? out.second : out.first).push_back(address);
    return out;
}

namespace {

base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // No flags: the loopback addresses count even on a computer without a configured address of that family.
    auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::flags(), ec);
    if (ec) return base::Error(ec.message());
    std::vector<SocketAddress> out;
    for (const auto& entry : results) {
        auto endpoint = entry.endpoint();
        out.push_back({endpoint.address().to_string(), endpoint.port(), endpoint.address().is_v6()});
    }
    return out;
}

// Runs on the stream's own strand: Beast's time limits are only sound when the stream's handlers never run at
// the same time, and the caller's runtime has many threads.
asio::awaitable<base::Result<std::unique_ptr<WebsiteStream::Impl>>> connect_on_strand(
    SocketAddress address, std::chrono::steady_clock::duration limit) {
    using Out = base::Result<std::unique_ptr<WebsiteStream::Impl>>;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) co_return Out(boost::system::in_place_error, base::Error(ec.message()));
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    stream.expires_after(limit);
    auto [connect_error] = co_await stream.async_connect(tcp::endpoint(ip, address.port), as_result);
    if (connect_error == beast::error::timeout) {
        co_return Out(boost::system::in_place_error,
                      base::Error("the website did not accept the connection " + describe_limit(limit)));
    }
    if (connect_error) co_return Out(boost::system::in_place_error, network_error(connect_error));
    stream.expires_never();
    co_return Out(boost::system::in_place_value, std::make_unique<WebsiteStream::Impl>(std::move(stream)));
}

asio::awaitable<base::Result<WebsiteStream>> connect_one(SocketAddress address,
                                                         std::chrono::steady_clock::duration limit) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto connected = co_await base::async::on_strand(strand, connect_on_strand, std::move(address), limit);
    if (!connected) co_return connected.error();
    co_return WebsiteStream(std::move(*connected));
}

// The parts of a WebSocket URL that the handshake needs.
struct SocketUrl {
    bool tls = false;
    WebsiteAddress address;
    std::string target;
};

base::Result<SocketUrl> parse_socket_url(std::string_view url) {
    SocketUrl out;
    std::string_view rest;
    if (url.starts_with("wss://")) {
        out.tls = true;
        rest = url.substr(6);
    } else if (url.starts_with("ws://")) {
        rest = url.substr(5);
    } else {
        return unusable_address_error();
    }
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // The address rules of the site, the plain-text rule included, hold for the socket's URL too.
    auto address = parse_website_address((out.tls ? "https://" : "http://") + std::string(authority));
    if (!address) return address.error();
    out.address = std::move(*address);
    return out;
}

// The stream and its send lock are shared with every operation in flight, so that an operation that outlives a
// cancelled caller never touches a freed socket. Operations run on the stream's strand.
template <class NextLayer>
class BeastWebsiteSocket final : public WebsiteSocket {
public:
    explicit BeastWebsiteSocket(websocket::stream<NextLayer> ws) : shared_(std::make_shared<Shared>(std::move(ws))) {}

    asio::awaitable<base::Result<void>> send_text(std::string text) override {
        auto shared = shared_;
        auto held = co_await shared->send_lock.lock();
        auto executor = shared->ws.get_executor();
        auto op = write(shared, std::move(text));
        co_return co_await asio::co_spawn(executor, std::move(op), asio::use_awaitable);
    }

    asio::awaitable<base::Result<std::optional<WebsiteMessage>>> receive() override {
        auto executor = shared_->ws.get_executor();
        auto op = read(shared_);
        co_return co_await asio::co_spawn(executor, std::move(op), asio::use_awaitable);
    }

    asio::awaitable<base::Result<void>> close() override {
        auto shared = shared_;
        auto held = co_await shared->send_lock.lock();
        auto executor = shared->ws.get_executor();
        auto op = close_on_strand(shared);
        co_return co_await asio::co_spawn(executor, std::move(op), asio::use_awaitable);
    }

private:
    struct Shared {
        explicit Shared(websocket::stream<NextLayer> s) : ws(std::move(s)) {}
        websocket::stream<NextLayer> ws;
        base::async::AsyncMutex send_lock;
    };

    static asio::awaitable<base::Result<void>> write(std::shared_ptr<Shared> shared, std::string text) {
        shared->ws.text(true);
        auto [ec, n] = co_await shared->ws.async_write(asio::buffer(text), as_result);
        if (ec) co_return network_error(ec);
        co_return base::Result<void>{};
    }

    static asio::awaitable<base::Result<std::optional<WebsiteMessage>>> read(std::shared_ptr<Shared> shared) {
        using Out = base::Result<std::optional<WebsiteMessage>>;
        beast::flat_buffer buffer;
        auto [ec, n] = co_await shared->ws.async_read(buffer, as_result);
        if (ec == websocket::error::closed) co_return Out(std::nullopt);
        if (ec) co_return Out(boost::system::in_place_error, network_error(ec));
        co_return Out(WebsiteMessage{!shared->ws.got_text(), beast::buffers_to_string(buffer.data())});
    }

    static asio::awaitable<base::Result<void>> close_on_strand(std::shared_ptr<Shared> shared) {
        auto [ec] = co_await shared->ws.async_close(websocket::close_code::normal, as_result);
        if (ec) co_return network_error(ec);
        co_return base::Result<void>{};
    }

    std::shared_ptr<Shared> shared_;
};

using SocketOutcome = ConnectResult<std::unique_ptr<WebsiteSocket>>;

SocketOutcome classify(base::Error error) {
    if (is_refusal_error(error)) return SocketOutcome(boost::system::in_place_error, WebsiteConnectError::refused());
    return SocketOutcome(boost::system::in_place_error, WebsiteConnectError::other(std::move(error)));
}

template <class NextLayer>
asio::awaitable<SocketOutcome> upgrade(websocket::stream<NextLayer> ws, const SocketUrl& url,
                                       std::chrono::steady_clock::duration limit) {
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // The request carries the upgrade headers and nothing else: the token goes in the first message.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));

    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, url.address.host_header, url.target, as_result);
    if (ec == websocket::error::upgrade_declined) {
        if (response.result_int() == 403) {
            co_return SocketOutcome(boost::system::in_place_error, WebsiteConnectError::refused());
        }
        co_return classify(base::Error("the website answered the WebSocket upgrade with HTTP " +
                                       std::to_string(response.result_int()) + " " +
                                       std::string(response.reason())));
    }
    if (ec == beast::error::timeout) {
        co_return classify(base::Error("the website did not answer the WebSocket upgrade " + describe_limit(limit)));
    }
    if (ec) co_return classify(network_error(ec));
    std::unique_ptr<WebsiteSocket> socket = std::make_unique<BeastWebsiteSocket<NextLayer>>(std::move(ws));
    co_return SocketOutcome(boost::system::in_place_value, std::move(socket));
}

}  // namespace

asio::awaitable<ConnectResult<WebsiteStream>> connect_website(std::string host, std::uint16_t port, Family family,
                                                              TimeLimits limits) {
    using Out = ConnectResult<WebsiteStream>;
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    auto job = [name, port] { return resolve(name, port); };
    auto resolving = base::async::run_blocking(std::move(job));
    // GCC 12: named before the co_await, not built inside it
    auto bounded = base::async::with_timeout(std::move(resolving), limits.connect);
    auto resolved = co_await std::move(bounded);
    if (!resolved) {
        base::Error error = resolved.error() == base::async::timed_out_error()
                                ? base::Error("the website's name did not resolve " + describe_limit(limits.connect))
                                : resolved.error();
        co_return Out(boost::system::in_place_error, WebsiteConnectError::other(std::move(error)));
    }
    auto [v4, v6] = split_by_family(*resolved);
    std::vector<SocketAddress> addresses = family == Family::ipv4 ? std::move(v4) : std::move(v6);
    auto limit = limits.connect;
    auto try_one = [&addresses, limit](std::size_t i) { return connect_one(addresses[i], limit); };
    // GCC 12: named before the co_await, not built inside it
    auto attempts = connect_in_order<WebsiteStream>(addresses.size(), try_one);
    co_return co_await std::move(attempts);
}

base::Result<TlsConfig> website_tls_config() { return base::tls::make_client_context(); }

namespace {

asio::awaitable<SocketOutcome> handshake_on_strand(SocketUrl url, WebsiteStream stream, TlsConfig tls,
                                                   TimeLimits limits) {
    beast::tcp_stream& tcp_layer = stream.impl().stream;
    if (!url.tls) {
        websocket::stream<beast::tcp_stream> plain(std::move(tcp_layer));
        // GCC 12: named before the co_await, not built inside it
        auto op = upgrade(std::move(plain), url, limits.handshake);
        co_return co_await std::move(op);
    }
    if (!tls) {
        co_return SocketOutcome(boost::system::in_place_error,
                                WebsiteConnectError::other(base::Error("no TLS configuration")));
    }
    asio::ssl::stream<beast::tcp_stream> secure(std::move(tcp_layer), *tls);
    if (auto named = base::tls::expect_server_name(secure.native_handle(), url.address.host); !named) {
        co_return classify(named.error());
    }
    beast::get_lowest_layer(secure).expires_after(limits.handshake);
    auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, as_result);
    if (ec == beast::error::timeout) {
        co_return classify(base::Error("the website did not finish the TLS handshake " +
                                       describe_limit(limits.handshake)));
    }
    if (ec) co_return classify(network_error(ec));
    websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(secure));
    // GCC 12: named before the co_await, not built inside it
    auto op = upgrade(std::move(ws), url, limits.handshake);
    co_return co_await std::move(op);
}

}  // namespace

asio::awaitable<ConnectResult<std::unique_ptr<WebsiteSocket>>> website_handshake(std::string url,
                                                                                WebsiteStream stream, TlsConfig tls,
                                                                                TimeLimits limits) {
    auto parsed = parse_socket_url(url);
    if (!parsed) co_return SocketOutcome(boost::system::in_place_error, WebsiteConnectError::other(parsed.error()));
    auto strand = stream.impl().stream.get_executor();
    auto op = handshake_on_strand(std::move(*parsed), std::move(stream), std::move(tls), limits);
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace quill::webclient
