#pragma once
// What a WebsiteStream holds: a Beast TCP stream on a strand of its own. Only this module's sources include it.

#include "webclient/website_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace quill::webclient {

struct WebsiteStream::Impl {
    explicit Impl(boost::beast::tcp_stream s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
};

// The completion token of this module's awaited operations: the error comes back in a tuple, never thrown.
inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// "… within 10 seconds" for a limit, in the words of a sentence.
std::string describe_limit(std::chrono::steady_clock::duration limit);

}  // namespace quill::webclient
