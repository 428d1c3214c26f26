#pragma once
// The agent's network access: where its interface list comes from and how its UDP sockets are bound. The
// operating system's sockets are one such access (os_network); a virtual network for tests can be another.
// Also the two routines of the agent built on it: the listing of usable local addresses and the bind inside a
// port range.

#include "ice/candidate/candidate_type.hpp"
#include "ice/ice_error.hpp"
#include "ice/net/net_error.hpp"
#include "ice/net/packet_conn.hpp"
#include "ice/util/ip_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kestrune {

struct InterfaceAddress {
    IpAddress ip;
    std::uint8_t prefix_length = 0;
};

// A network interface: its name as the system reports it and every address on it, in the system's order.
struct Interface {
    std::string name;
    std::vector<InterfaceAddress> addresses;
};

class NetworkAccess {
public:
    NetworkAccess() = default;
    NetworkAccess(const NetworkAccess&) = delete;
    NetworkAccess& operator=(const NetworkAccess&) = delete;
    virtual ~NetworkAccess() = default;

    // The interface list (for the system's sockets, the one read when the access was made).
    virtual boost::asio::awaitable<std::vector<Interface>> interfaces() = 0;
    // A UDP socket bound to `addr` (port 0: any port).
    virtual boost::asio::awaitable<IoResult<std::shared_ptr<PacketConn>>> bind_udp(SocketAddress addr) = 0;
    // Every address of `host` (a name or an IP text) with `port`, in the resolver's order. By default the
    // operating system's resolver; a virtual network answers with its own names.
    virtual boost::asio::awaitable<IoResult<std::vector<SocketAddress>>> resolve(std::string host,
                                                                                std::uint16_t port);
};

// The operating system's sockets on `executor`; the interface list is read here, once.
std::shared_ptr<NetworkAccess> make_os_network(boost::asio::any_io_executor executor);

// The interface list of the system's network adapters, grouped by adapter in the order first seen. Adapters that
// are down are left out.
std::vector<Interface> read_os_interfaces();

// Filters of the agent's configuration; an empty function means no filter.
using InterfaceFilter = std::function<bool(const std::string& name)>;
using IpFilter = std::function<bool(const IpAddress& ip)>;

// The addresses of this computer on which candidates may be gathered. With an IP filter its answer alone decides
// (loopback included); without one every address but loopback (127.0.0.0/8, ::1) is usable. udp4/tcp4 in
// `network_types` ask for IPv4, udp6/tcp6 for IPv6. Never fails.
boost::asio::awaitable<std::set<IpAddress>> ice_local_interfaces(NetworkAccess& network,
                                                                 const InterfaceFilter& interface_filter,
                                                                 const IpFilter& ip_filter,
                                                                 const std::vector<NetworkType>& network_types);

// A UDP socket on `laddr`. `laddr` with its own port, or a range of 0 and 0, binds `laddr` as it is (a failure
// is Util with the network's error). Otherwise every port of the range is tried once, from a random place and
// wrapping; ErrPort when none binds or the range is empty. 0 at either end of the range means that end is open.
boost::asio::awaitable<Result<std::shared_ptr<PacketConn>>> ice_listen_udp_in_port_range(NetworkAccess& network,
                                                                                        std::uint16_t port_max,
                                                                                        std::uint16_t port_min,
                                                                                        SocketAddress laddr);

}  // namespace kestrune
