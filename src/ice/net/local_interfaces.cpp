#include "ice/net/network.hpp"

#include <algorithm>

namespace kestrune {
namespace {

bool wants(const std::vector<NetworkType>& types, NetworkType a, NetworkType b) {
    return std::find(types.begin(), types.end(), a) != types.end() ||
           std::find(types.begin(), types.end(), b) != types.end();
}

// Without an IP filter: everything but loopback (127.0.0.0/8, and ::1 exactly).
bool usable_by_default(const IpAddress& ip) { return !ip.is_loopback(); }

}  // namespace

boost::asio::awaitable<std::set<IpAddress>> ice_local_interfaces(NetworkAccess& network,
                                                                 const InterfaceFilter& interface_filter,
                                                                 const IpFilter& ip_filter,
                                                                 const std::vector<NetworkType>& network_types) {
    std::set<IpAddress> out;
    const bool want_v4 = wants(network_types, NetworkType::Udp4, NetworkType::Tcp4);
    const bool want_v6 = wants(network_types, NetworkType::Udp6, NetworkType::Tcp6);
    if (!want_v4 && !want_v6) co_return out;
    const auto interfaces = co_await network.interfaces();
    for (const auto& interface : interfaces) {
        if (interface_filter && !interface_filter(interface.name)) continue;
        for (const auto& address : interface.addresses) {
            // The filter is asked about every address, whether its family is wanted or not.
            const bool usable = ip_filter ? ip_filter(address.ip) : usable_by_default(address.ip);
            if (!usable) continue;
            if (address.ip.is_v4() ? want_v4 : want_v6) out.insert(address.ip);
        }
    }
    co_return out;
}

}  // namespace kestrune
