#pragma once
// The order in which attempts to reach the website are made and how their failures add up, apart from the
// sockets, so that each rule can be followed on its own.

#include "base/error.hpp"
#include "webclient/refusal.hpp"
#include "webclient/website_connect_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <utility>

namespace quill::webclient {

// "website refused the connection" and "website address did not resolve".
base::Error website_refused_error();
base::Error did_not_resolve_error();

// Tries `count` addresses in order with try_one(index) -> awaitable<Result<Stream>>: the first success is the
// result, a refusal-looking failure ends at once as `refused`, and when every one failed the last error is kept.
// No address at all is `no_address`.
template <class Stream, class TryOne>
boost::asio::awaitable<ConnectResult<Stream>> connect_in_order(std::size_t count, TryOne try_one) {
    if (count == 0) co_return ConnectResult<Stream>(boost::system::in_place_error, WebsiteConnectError::no_address());
    base::Error last;
    for (std::size_t i = 0; i < count; ++i) {
        base::Result<Stream> attempt = co_await try_one(i);
        if (attempt) co_return ConnectResult<Stream>(boost::system::in_place_value, std::move(*attempt));
        if (is_refusal_error(attempt.error())) {
            co_return ConnectResult<Stream>(boost::system::in_place_error, WebsiteConnectError::refused());
        }
        last = std::move(attempt).error();
    }
    co_return ConnectResult<Stream>(boost::system::in_place_error, WebsiteConnectError::other(std::move(last)));
}

// The HTTP client's choice between the families, with connect(Family) -> awaitable<ConnectResult<Stream>>:
// IPv4 first; IPv6 when IPv4 has no address or failed otherwise; a refused IPv4 ends it.
template <class Stream, class Connect>
boost::asio::awaitable<base::Result<Stream>> connect_ipv4_then_ipv6(Connect connect) {
    using Out = base::Result<Stream>;
    ConnectResult<Stream> v4 = co_await connect(Family::ipv4);
    if (v4) co_return Out(boost::system::in_place_value, std::move(*v4));
    WebsiteConnectError v4_error = std::move(v4).error();
    if (v4_error.kind == WebsiteConnectError::Kind::refused) {
        co_return Out(boost::system::in_place_error, website_refused_error());
    }
    ConnectResult<Stream> v6 = co_await connect(Family::ipv6);
    if (v6) co_return Out(boost::system::in_place_value, std::move(*v6));
    if (v4_error.kind == WebsiteConnectError::Kind::other) {
        co_return Out(boost::system::in_place_error, std::move(v4_error.error));
    }
    WebsiteConnectError v6_error = std::move(v6).error();
    if (v6_error.kind == WebsiteConnectError::Kind::other) {
        co_return Out(boost::system::in_place_error, std::move(v6_error.error));
    }
    co_return Out(boost::system::in_place_error, did_not_resolve_error());
}

}  // namespace quill::webclient
