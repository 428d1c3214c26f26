#pragma once
// Conversions between the agent's socket addresses and Asio's endpoints, for the socket code only.

#include "ice/util/ip_address.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kestrune {

boost::asio::ip::address to_asio_address(const IpAddress& ip);
// An IPv4-mapped IPv6 address comes back as the IPv4 address.
IpAddress from_asio_address(const boost::asio::ip::address& address);

boost::asio::ip::udp::endpoint to_udp_endpoint(const SocketAddress& addr);
SocketAddress from_udp_endpoint(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace kestrune
