#include "ice/net/endpoint.hpp"

namespace kestrune {

namespace ip = boost::asio::ip;

ip::address to_asio_address(const IpAddress& a) {
    if (a.is_v4()) return ip::address_v4(a.v4_bytes());
    return ip::address_v6(a.bytes());
}

IpAddress from_asio_address(const ip::address& address) {
    if (address.is_v4()) return IpAddress::v4(address.to_v4().to_bytes());
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return IpAddress::v4(ip::make_address_v4(ip::v4_mapped, v6).to_bytes());
    return IpAddress::v6(v6.to_bytes());
}

ip::udp::endpoint to_udp_endpoint(const SocketAddress& addr) { return {to_asio_address(addr.ip), addr.port}; }

SocketAddress from_udp_endpoint(const ip::udp::endpoint& endpoint) {
    return SocketAddress{from_asio_address(endpoint.address()), endpoint.port()};
}

}  // namespace kestrune
