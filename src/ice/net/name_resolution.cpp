#include "ice/net/endpoint.hpp"
#include "ice/net/network.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

namespace kestrune {

namespace asio = boost::asio;

boost::asio::awaitable<IoResult<std::vector<SocketAddress>>> NetworkAccess::resolve(std::string host,
                                                                                    std::uint16_t port) {
    constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, asio::ip::udp::resolver::numeric_service,
                                                         as_tuple);
    if (ec) co_return io_error_from(ec);
    std::vector<SocketAddress> out;
    for (const auto& entry : results) out.push_back(from_udp_endpoint(entry.endpoint()));
    co_return out;
}

}  // namespace kestrune
