#include "webclient/website_http.hpp"

#include "base/tls/client_context.hpp"
#include "base/utf.hpp"
#include "webclient/connection_policy.hpp"
#include "webclient/refusal.hpp"
#include "webclient/stream_impl.hpp"
#include "webclient/website_address.hpp"
#include "webclient/website_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>

namespace quill::webclient {

namespace asio = boost::asio;
namespace beast = boost::beast;

base::Error website_refused_error() { return base::Error("website refused the connection"); }
base::Error did_not_resolve_error() { return base::Error("website address did not resolve"); }

namespace {

constexpr std::size_t READ_CHUNK = 16384;

base::Error stalled_error(std::chrono::steady_clock::duration idle) {
    return base::Error("the website stopped answering: nothing came " + describe_limit(idle));
}

// Writes the request and collects the reply until the website closes the connection. Every write and read may
// take up to `idle`.
template <class Stream>
asio::awaitable<base::Result<std::string>> exchange(Stream& stream, const std::string& request, std::size_t cap,
                                                    std::chrono::steady_clock::duration idle) {
    using Out = base::Result<std::string>;
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(idle);
    auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), as_result);
    if (write_error == beast::error::timeout) co_return Out(boost::system::in_place_error, stalled_error(idle));
    if (write_error) co_return Out(boost::system::in_place_error, network_error(write_error));

    std::string collected;
    std::array<char, READ_CHUNK> chunk;
    for (;;) {
        lowest.expires_after(idle);
        auto [read_error, got] = co_await stream.async_read_some(asio::buffer(chunk), as_result);
        if (read_error == asio::error::eof) break;
        if (read_error == beast::error::timeout) co_return Out(boost::system::in_place_error, stalled_error(idle));
        if (read_error) co_return Out(boost::system::in_place_error, network_error(read_error));
        if (collected.size() + got > cap) co_return Out(boost::system::in_place_error, response_too_large_error());
        collected.append(chunk.data(), got);
    }
    lowest.expires_never();
    co_return Out(boost::system::in_place_value, std::move(collected));
}

// Runs on the stream's own strand: Beast's time limits are only sound when the stream's handlers never run at
// the same time, and the caller's runtime has many threads.
asio::awaitable<base::Result<HttpReply>> talk_on_strand(WebsiteAddress address, WebsiteStream connected,
                                                        std::string text, std::size_t cap, TimeLimits limits) {
    using Out = base::Result<HttpReply>;
    beast::tcp_stream& tcp_layer = connected.impl().stream;
    base::Result<std::string> raw = base::Error("");
    if (address.tls) {
        auto tls = website_tls_config();
        if (!tls) co_return Out(boost::system::in_place_error, tls.error());
        asio::ssl::stream<beast::tcp_stream> secure(std::move(tcp_layer), **tls);
        if (auto named = base::tls::expect_server_name(secure.native_handle(), address.host); !named) {
            co_return Out(boost::system::in_place_error, named.error());
        }
        beast::get_lowest_layer(secure).expires_after(limits.handshake);
        auto [ec] = co_await secure.async_handshake(asio::ssl::stream_base::client, as_result);
        if (ec == beast::error::timeout) {
            co_return Out(boost::system::in_place_error,
                          base::Error("the website did not finish the TLS handshake " + describe_limit(limits.handshake)));
        }
        if (ec) co_return Out(boost::system::in_place_error, network_error(ec));
        auto op = exchange(secure, text, cap, limits.idle);
        raw = co_await std::move(op);
    } else {
        // GCC 12: named before the co_await, not built inside it
        auto op = exchange(tcp_layer, text, cap, limits.idle);
        raw = co_await std::move(op);
    }
    if (!raw) co_return Out(boost::system::in_place_error, raw.error());
    co_return parse_http_reply(*raw);
}

// One request: `first_line`, the Host header, then `rest` (the other headers, the blank line and any body).
asio::awaitable<base::Result<HttpReply>> request(std::string site, std::string first_line, std::string rest,
                                                 std::size_t cap, TimeLimits limits) {
    using Out = base::Result<HttpReply>;
    auto address = parse_website_address(site);
    if (!address) co_return Out(boost::system::in_place_error, address.error());
    std::string text = first_line + "\r\nHost: " + address->host_header + "\r\n" + rest;

    auto connect = [&address, limits](Family family) {
        return connect_website(address->host, address->port, family, limits);
    };
    // GCC 12: named before the co_await, not built inside it
    auto connecting = connect_ipv4_then_ipv6<WebsiteStream>(connect);
    auto connected = co_await std::move(connecting);
    if (!connected) co_return Out(boost::system::in_place_error, connected.error());
    auto strand = connected->impl().stream.get_executor();
    auto op = talk_on_strand(std::move(*address), std::move(*connected), std::move(text), cap, limits);
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace

asio::awaitable<base::Result<HttpReply>> website_http_get(std::string site, std::string path, std::size_t cap,
                                                          TimeLimits limits) {
    std::string first_line = "GET " + path + " HTTP/1.1";
    std::string rest = "Connection: close\r\n\r\n";
    // GCC 12: named before the co_await, not built inside it
    auto op = request(std::move(site), std::move(first_line), std::move(rest), cap, limits);
    co_return co_await std::move(op);
}

asio::awaitable<base::Result<HttpReply>> website_post_json(std::string site, std::string path, std::string body,
                                                           TimeLimits limits) {
    std::string first_line = "POST " + path + " HTTP/1.1";
    std::string rest = "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    // GCC 12: named before the co_await, not built inside it
    auto op = request(std::move(site), std::move(first_line), std::move(rest), POST_REPLY_LIMIT, limits);
    auto reply = co_await std::move(op);
    if (reply) reply->body = base::utf8_lossy(reply->body);
    co_return reply;
}

}  // namespace quill::webclient
