#include "platform/network.hpp"

#include "platform/sim/world.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace quill::platform {
namespace {

std::uint8_t prefix_of(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    const auto* bytes = mask->sa_family == AF_INET6
                            ? reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr)
                            : reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    const int size = mask->sa_family == AF_INET6 ? 16 : 4;
    int bits = 0;
    for (int i = 0; i < size; ++i) bits += __builtin_popcount(bytes[i]);
    return static_cast<std::uint8_t>(bits);
}

}  // namespace

// The simulated computer's adapters are this Linux machine's own unless a test sets them, so that sockets bound
// to them work (in the test's network namespaces too).
std::vector<AdapterAddress> adapter_addresses() {
    if (auto w = sim::world(); w->adapters) return *w->adapters;
    std::vector<AdapterAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr) continue;
        const int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                            : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
        if (::inet_ntop(family, raw, text, sizeof text) == nullptr) continue;
        AdapterAddress entry;
        entry.adapter = a->ifa_name;
        entry.address = text;
        entry.ipv6 = family == AF_INET6;
        entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        entry.up = (a->ifa_flags & IFF_UP) != 0;
        entry.interface_index = ::if_nametoindex(a->ifa_name);
        entry.prefix_length = prefix_of(a->ifa_netmask);
        out.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace quill::platform
