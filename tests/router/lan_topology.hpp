#pragma once
// The test's small Internet: a LAN namespace where the router client runs, a gateway namespace between it and a
// WAN namespace. Made once per test process and shared, because the blocking pool (where the client's sockets
// are made) is process-wide: it is first started from inside the LAN namespace and its threads stay there. Every
// use of the pool first checks that, so that no search ever goes out on the machine's own network.

#include "base/async/run_blocking.hpp"
#include "base/async/runtime.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

namespace quill::router::test {

using quill::test::NetNamespace;
using quill::test::VethLink;

inline constexpr const char* GATEWAY_LAN_IP = "10.61.0.1";
inline constexpr const char* HOST_LAN_IP = "10.61.0.2";
// Public-looking on purpose (miniupnpd refuses to map behind a private WAN address); it exists only in the test's
// namespaces.
inline constexpr const char* GATEWAY_WAN_IP = "45.67.89.1";

struct LanTopology {
    NetNamespace lan, gateway, wan;
    VethLink lan_link{&lan, std::string(HOST_LAN_IP) + "/24", &gateway, std::string(GATEWAY_LAN_IP) + "/24"};
    VethLink wan_link{&gateway, std::string(GATEWAY_WAN_IP) + "/24", &wan, "45.67.89.2/24"};

    LanTopology() {
        lan.exec(std::string("ip route add default via ") + GATEWAY_LAN_IP);
        lan.exec("ip route add 239.255.255.250/32 dev " + lan_link.end_a());
    }
};

inline LanTopology& topology() {
    static LanTopology made;  // removed at the process's exit
    return made;
}

inline ino_t net_namespace_inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the blocking pool's threads are in the LAN namespace. Call from inside topology().lan.run().
inline bool blocking_pool_in_lan(base::async::Runtime& runtime) {
    auto probe = [] { return net_namespace_inode("/proc/thread-self/ns/net"); };
    auto inode = runtime.block_on(base::async::run_blocking(std::move(probe)));
    const ino_t lan = net_namespace_inode("/var/run/netns/" + topology().lan.name());
    return inode && *inode != 0 && *inode == lan;
}

}  // namespace quill::router::test
