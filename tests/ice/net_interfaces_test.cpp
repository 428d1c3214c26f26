#include "ice/net/network.hpp"
#include "ice/net/udp_conn.hpp"
#include "ice/util/log.hpp"

#include "base/async/runtime.hpp"
#include "platform/sim/world.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace kestrune {
namespace {

namespace asio = boost::asio;
using quill::base::async::Runtime;
using quill::platform::AdapterAddress;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

AdapterAddress adapter(const char* name, const char* address, bool up = true) {
    AdapterAddress a;
    a.adapter = name;
    a.address = address;
    a.ipv6 = std::string_view(address).find(':') != std::string_view::npos;
    a.up = up;
    a.prefix_length = a.ipv6 ? 64 : 24;
    return a;
}

// Scripts the simulated computer's adapters for one test.
class ScriptedAdapters : public ::testing::Test {
protected:
    void TearDown() override { quill::platform::sim::world()->adapters.reset(); }

    std::set<IpAddress> list(const std::vector<AdapterAddress>& adapters, const InterfaceFilter& interface_filter,
                             const IpFilter& ip_filter, std::vector<NetworkType> types) {
        quill::platform::sim::world()->adapters = adapters;
        auto network = make_os_network(rt.executor());
        quill::platform::sim::world()->adapters.reset();  // read once, when made
        return rt
            .block_on(ice_local_interfaces(*network, interface_filter, ip_filter, types))
            .value();
    }

    Runtime rt{4};
    const std::vector<AdapterAddress> machine{
        adapter("lo", "127.0.0.1"),         adapter("lo", "::1"),
        adapter("eth0", "192.168.1.20"),    adapter("eth0", "fe80::1"),
        adapter("eth0", "169.254.3.4"),     adapter("eth1", "192.168.1.20"),
        adapter("eth1", "fd00::5"),         adapter("down0", "10.9.9.9", false),
        adapter("lo2", "127.5.5.5"),
    };
};

TEST_F(ScriptedAdapters, NetworkTypesChooseTheFamiliesAndLoopbackIsLeftOutWithoutAnIpFilter) {
    const std::vector<NetworkType> both{NetworkType::Udp4, NetworkType::Udp6};
    struct Case {
        std::vector<NetworkType> types;
        std::set<IpAddress> expected;
    } cases[] = {
        {{NetworkType::Udp4}, {ip("192.168.1.20"), ip("169.254.3.4")}},
        {{NetworkType::Tcp6}, {ip("fe80::1"), ip("fd00::5")}},
        {both, {ip("192.168.1.20"), ip("169.254.3.4"), ip("fe80::1"), ip("fd00::5")}},
        {{}, {}},
        {{NetworkType::Unspecified}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(list(machine, {}, {}, c.types), c.expected) << c.types.size() << " types";
    }
}

TEST_F(ScriptedAdapters, AnIpFilterAloneDecidesAndIsAskedAboutEveryAddressOfKeptInterfaces) {
    std::vector<IpAddress> asked;
    const IpFilter loopback_only = [&](const IpAddress& a) {
        asked.push_back(a);
        return a.is_loopback();
    };
    // Only IPv4 wanted, yet ::1 is asked about too.
    EXPECT_EQ(list(machine, {}, loopback_only, {NetworkType::Udp4}), (std::set<IpAddress>{ip("127.0.0.1"), ip("127.5.5.5")}));
    EXPECT_NE(std::find(asked.begin(), asked.end(), ip("::1")), asked.end());
    EXPECT_EQ(std::find(asked.begin(), asked.end(), ip("10.9.9.9")), asked.end());  // its adapter is down

    asked.clear();
    const InterfaceFilter only_eth1 = [](const std::string& name) { return name == "eth1"; };
    EXPECT_EQ(list(machine, only_eth1, loopback_only, {NetworkType::Udp4, NetworkType::Udp6}), std::set<IpAddress>{});
    EXPECT_EQ(asked.size(), 2u);

    asked.clear();
    const InterfaceFilter none = [](const std::string&) { return false; };
    EXPECT_TRUE(list(machine, none, loopback_only, {NetworkType::Udp4}).empty());
    EXPECT_TRUE(asked.empty());
}

TEST_F(ScriptedAdapters, InterfacesKeepTheirNamesAddressesAndPrefixes) {
    quill::platform::sim::world()->adapters = machine;
    const auto interfaces = read_os_interfaces();
    quill::platform::sim::world()->adapters.reset();
    ASSERT_EQ(interfaces.size(), 4u);  // lo, eth0, eth1, lo2; down0 is down
    EXPECT_EQ(interfaces[1].name, "eth0");
    ASSERT_EQ(interfaces[1].addresses.size(), 3u);
    EXPECT_EQ(interfaces[1].addresses[1].ip, ip("fe80::1"));
    EXPECT_EQ(interfaces[1].addresses[1].prefix_length, 64);
}

// A network whose binds fail on chosen ports, recording every port tried.
class RecordingNetwork final : public NetworkAccess {
public:
    RecordingNetwork(asio::any_io_executor ex, std::function<bool(std::uint16_t)> fails)
        : executor_(std::move(ex)), fails_(std::move(fails)) {}

    asio::awaitable<std::vector<Interface>> interfaces() override { co_return std::vector<Interface>{}; }
    asio::awaitable<IoResult<std::shared_ptr<PacketConn>>> bind_udp(SocketAddress addr) override {
        tried.push_back(addr.port);
        if (fails_(addr.port)) co_return IoError{IoErrorKind::AddrInUse, "Address already in use"};
        auto conn = UdpConn::bind(executor_, SocketAddress{addr.ip, 0});
        if (!conn) co_return conn.error();
        co_return std::shared_ptr<PacketConn>(*conn);
    }

    std::vector<std::uint16_t> tried;

private:
    asio::any_io_executor executor_;
    std::function<bool(std::uint16_t)> fails_;
};

TEST(PortRange, TriesEveryPortOfTheRangeOnceFromARandomPlaceAndWraps) {
    Runtime rt{4};
    struct Case {
        std::uint16_t max, min, own_port;
        std::uint32_t low, high;  // the ports that must be tried, each once (low > high: none)
        bool single;              // the address is bound as it is
    } cases[] = {
        {18741, 18741, 0, 18741, 18741, false},
        {10, 0, 0, 1, 10, false},
        {10, 1, 0, 1, 10, false},
        {0, 60000, 0, 60000, 65535, false},
        {10000, 20000, 0, 1, 0, false},
        {10100, 10000, 5000, 0, 0, true},
        {0, 0, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.min << ".." << c.max << " port " << c.own_port);
        RecordingNetwork network(rt.executor(), [&](std::uint16_t) { return !c.single; });
        const SocketAddress laddr{ip("127.0.0.1"), c.own_port};
        auto got = rt.block_on(ice_listen_udp_in_port_range(network, c.max, c.min, laddr)).value();
        if (c.single) {
            EXPECT_TRUE(got);
            EXPECT_EQ(network.tried, std::vector<std::uint16_t>{c.own_port});
            continue;
        }
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), IceErrorKind::ErrPort);
        const std::size_t expected = c.low > c.high ? 0 : c.high - c.low + 1;
        ASSERT_EQ(network.tried.size(), expected);
        if (expected == 0) continue;
        std::set<std::uint16_t> unique(network.tried.begin(), network.tried.end());
        EXPECT_EQ(unique.size(), expected);
        EXPECT_EQ(*unique.begin(), c.low);
        EXPECT_EQ(*unique.rbegin(), c.high);
        for (std::size_t i = 1; i < network.tried.size(); ++i) {
            const std::uint32_t prev = network.tried[i - 1];
            EXPECT_EQ(network.tried[i], prev == c.high ? c.low : prev + 1);
        }
    }
}

TEST(PortRange, StopsAtTheFirstFreePortAndLogsEachFailure) {
    Runtime rt{4};
    log::Capture capture(log::Level::Debug);
    RecordingNetwork network(rt.executor(), [](std::uint16_t port) { return port != 40003; });
    auto got = rt.block_on(ice_listen_udp_in_port_range(network, 40003, 40000, {ip("127.0.0.1"), 0})).value();
    ASSERT_TRUE(got);
    EXPECT_EQ(network.tried.back(), 40003);
    EXPECT_EQ(capture.records().size(), network.tried.size() - 1);
    if (network.tried.size() > 1) {
        EXPECT_TRUE(capture.has(log::TARGET_UTIL, fmt::format("failed to listen 127.0.0.1:{}: Address already in use",
                                                              network.tried.front())));
    }
}

TEST(PortRange, RealSocketsOnLoopback) {
    Runtime rt{4};
    auto network = make_os_network(rt.executor());
    // Take a free high port, then ask for exactly that port: ErrPort, and a single bind of it: Util.
    auto holder = rt.block_on(ice_listen_udp_in_port_range(*network, 0, 0, {ip("127.0.0.1"), 0})).value();
    ASSERT_TRUE(holder);
    const std::uint16_t taken = (*holder)->local_addr().value().port;
    auto again = rt.block_on(ice_listen_udp_in_port_range(*network, taken, taken, {ip("127.0.0.1"), 0})).value();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), IceErrorKind::ErrPort);
    auto single = rt.block_on(ice_listen_udp_in_port_range(*network, 0, 0, {ip("127.0.0.1"), taken})).value();
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().kind(), IceErrorKind::Util);

    // A free range binds inside it.
    auto inside = rt.block_on(ice_listen_udp_in_port_range(*network, 61020, 61000, {ip("127.0.0.1"), 0})).value();
    ASSERT_TRUE(inside);
    const auto port = (*inside)->local_addr().value().port;
    EXPECT_GE(port, 61000);
    EXPECT_LE(port, 61020);
}

}  // namespace
}  // namespace kestrune
