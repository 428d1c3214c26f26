#include "ice/net/network.hpp"
#include "ice/net/udp_conn.hpp"

#include "platform/network.hpp"

#include <algorithm>

namespace kestrune {
namespace {

class OsNetwork final : public NetworkAccess {
public:
    OsNetwork(boost::asio::any_io_executor executor, std::vector<Interface> interfaces)
        : executor_(std::move(executor)), interfaces_(std::move(interfaces)) {}

    boost::asio::awaitable<std::vector<Interface>> interfaces() override { co_return interfaces_; }

    boost::asio::awaitable<IoResult<std::shared_ptr<PacketConn>>> bind_udp(SocketAddress addr) override {
        auto conn = UdpConn::bind(executor_, addr);
        if (!conn) co_return conn.error();
        co_return std::shared_ptr<PacketConn>(std::move(*conn));
    }

private:
    boost::asio::any_io_executor executor_;
    const std::vector<Interface> interfaces_;
};

}  // namespace

std::vector<Interface> read_os_interfaces() {
    std::vector<Interface> out;
    for (const auto& a : quill::platform::adapter_addresses()) {
        if (!a.up) continue;
        auto ip = IpAddress::parse(a.address);
        if (!ip) continue;
        auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a.adapter; });
        if (it == out.end()) it = out.insert(out.end(), Interface{a.adapter, {}});
        it->addresses.push_back(InterfaceAddress{*ip, a.prefix_length});
    }
    return out;
}

std::shared_ptr<NetworkAccess> make_os_network(boost::asio::any_io_executor executor) {
    return std::make_shared<OsNetwork>(std::move(executor), read_os_interfaces());
}

}  // namespace kestrune
