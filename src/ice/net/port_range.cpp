#include "ice/net/network.hpp"
#include "ice/util/log.hpp"

#include <random>

namespace kestrune {
namespace {

std::uint16_t random_u16() {
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint16_t>(generator() & 0xffffu);
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_listen_udp_in_port_range(NetworkAccess& network,
                                                                                        std::uint16_t port_max,
                                                                                        std::uint16_t port_min,
                                                                                        SocketAddress laddr) {
    if (laddr.port != 0 || (port_min == 0 && port_max == 0)) {
        auto conn = co_await network.bind_udp(laddr);
        if (!conn) co_return to_ice_error(conn.error());
        co_return std::move(*conn);
    }
    const std::uint32_t low = port_min <= 1 ? 1 : port_min;
    const std::uint32_t high = port_max == 0 ? 65535 : port_max;
    if (low > high) co_return IceError(IceErrorKind::ErrPort);

    const std::uint32_t first = low + random_u16() % (high - low + 1);
    std::uint32_t port = first;
    do {
        const SocketAddress candidate{laddr.ip, static_cast<std::uint16_t>(port)};
        auto conn = co_await network.bind_udp(candidate);
        if (conn) co_return std::move(*conn);
        log::debug(log::TARGET_UTIL, "failed to listen {}: {}", candidate.to_string(), conn.error().text());
        port = port == high ? low : port + 1;
    } while (port != first);
    co_return IceError(IceErrorKind::ErrPort);
}

}  // namespace kestrune
