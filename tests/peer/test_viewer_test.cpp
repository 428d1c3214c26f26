// The test viewer's confinement: the address rules as tables, the shared drop log's once-a-second lines, the hook
// the stored set installs into the ICE agent, the LAN report and the local listing.
// (Each test case runs in a process of its own, so the process-wide slots start empty in each.)

#include "peer/test_viewer.hpp"

#include "ice/agent/inbound_source_filter.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>


namespace quill::peer {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

TEST(TestViewerAddresses, PrivateLocalAndLoopbackRules) {
    struct Case {
        const char* ip;
        bool is_private;
    };
    const Case cases[] = {
        {"172.15.0.1", false},  {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
        {"169.254.1.1", false}, {"fd12::1", true},    {"fe80::1", false},       {"::1", true},
        {"127.3.4.5", true},    {"10.0.0.1", true},   {"192.168.0.9", true},    {"192.169.0.9", false},
        {"fc00::1", true},      {"8.8.8.8", false},   {"::", false},            {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) {
        const auto ip = make_address(c.ip);
        EXPECT_EQ(is_private_address(ip), c.is_private) << c.ip;
        auto parsed = kestrune::IpAddress::parse(c.ip);
        ASSERT_TRUE(parsed) << c.ip;
        EXPECT_EQ(is_private_address(*parsed), c.is_private) << c.ip << " as the agent's address";
    }

    const LocalAddressSet set{make_address("192.168.1.5")};
    const LocalAddressSet empty;
    EXPECT_TRUE(is_local_address(false, make_address("8.8.8.8"), nullptr)) << "no check";
    EXPECT_TRUE(is_local_address(true, make_address("127.9.9.9"), &empty));
    EXPECT_TRUE(is_local_address(true, make_address("::1"), nullptr));
    EXPECT_FALSE(is_local_address(true, make_address("192.168.1.5"), &empty));
    EXPECT_TRUE(is_local_address(true, make_address("192.168.1.5"), &set));
    EXPECT_FALSE(is_local_address(true, make_address("192.168.1.6"), &set));
}

TEST(TestViewerAddresses, TheDropLogPrintsEachSourceOnceASecondUnlessAnotherCameBetween) {
    const LocalAddressSet set{make_address("192.168.1.5"), make_address("127.0.0.1"), make_address("::1")};
    SourceDropLog log;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    const auto nine = make_address("10.0.0.9");
    const auto eight = make_address("10.0.0.8");

    auto first = filter_packet_source(nine, &set, log, t0);
    EXPECT_FALSE(first.pass);
    EXPECT_EQ(first.line, "Quillrest test viewer: dropped a packet from 10.0.0.9");
    auto again = filter_packet_source(nine, &set, log, t0 + 999ms);
    EXPECT_FALSE(again.pass);
    EXPECT_FALSE(again.line) << "the same source within a second";
    EXPECT_EQ(filter_packet_source(eight, &set, log, t0 + 999ms).line,
              "Quillrest test viewer: dropped a packet from 10.0.0.8");
    EXPECT_TRUE(filter_packet_source(nine, &set, log, t0 + 999ms).line) << "another address came between";

    SourceDropLog fresh;
    EXPECT_TRUE(filter_packet_source(make_address("192.168.1.5"), &set, fresh, t0).pass);
    EXPECT_TRUE(filter_packet_source(make_address("127.0.0.2"), nullptr, fresh, t0).pass);
    EXPECT_TRUE(filter_packet_source(make_address("::1"), nullptr, fresh, t0).pass);
    EXPECT_FALSE(fresh.last) << "a pass leaves the log alone";
    EXPECT_EQ(filter_packet_source(make_address("2001:db8:0:0:0:0:0:1"), &set, fresh, t0).line,
              "Quillrest test viewer: dropped a packet from 2001:db8::1");
    EXPECT_TRUE(filter_packet_source(make_address("2001:db8::1"), &set, fresh, t0 + 1s).line) << "a second later";
}

TEST(TestViewerAddresses, WithoutAStoredSetEverySourcePassesAndNoHookIsAsked) {
    const auto addresses = std::make_shared<TestViewerAddresses>();
    ASSERT_FALSE(addresses->local_address_set());
    EXPECT_TRUE(addresses->allow_source_address(make_address("203.0.113.7")));
    EXPECT_TRUE(addresses->allow_source_address(std::nullopt));
    EXPECT_TRUE(addresses->test_viewer_packet_hook(*kestrune::IpAddress::parse("203.0.113.7")));
    EXPECT_TRUE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("203.0.113.7")));
}

TEST(TestViewerAddresses, AStoredSetAddsLoopbackAndConfinesThePageAndTheAgentToIt) {
    auto addresses = std::make_shared<TestViewerAddresses>();
    addresses->store_local_addresses({make_address("192.168.1.5")});
    const auto set = addresses->local_address_set();
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, (LocalAddressSet{make_address("192.168.1.5"), make_address("127.0.0.1"), make_address("::1")}));

    quill::test::CapturedLines captured;
    EXPECT_FALSE(addresses->allow_source_address(std::nullopt));
    EXPECT_TRUE(addresses->allow_source_address(make_address("192.168.1.5")));
    EXPECT_FALSE(addresses->allow_source_address(make_address("10.0.0.9")));
    // The agent's receive path asks the same filter with the same drop log: no second line within the second.
    EXPECT_FALSE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("10.0.0.9")));
    EXPECT_TRUE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("192.168.1.5")));
    EXPECT_TRUE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("127.0.0.1")));
    EXPECT_EQ(captured.err(), "Quillrest test viewer: dropped a packet from 10.0.0.9\n");

    // A refresh stores a new set; a reader keeps the one it took.
    addresses->store_local_addresses({make_address("10.0.0.9")});
    EXPECT_EQ(set->size(), 3u);
    EXPECT_TRUE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("10.0.0.9")));
    EXPECT_FALSE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("192.168.1.5")));

    // The agent's hook holds the addresses weakly: once they are gone, every source passes again.
    addresses.reset();
    EXPECT_TRUE(kestrune::inbound_source_allowed(*kestrune::IpAddress::parse("192.168.1.5")));
}

TEST(TestViewerAddresses, TheLanReportTakesTheFirstPrivateIpv4AndSaysWhenThereIsNone) {
    TestViewerAddresses addresses;
    quill::test::CapturedLines captured;
    addresses.report_lan_bind({make_address("::1"), make_address("127.0.0.1"), make_address("203.0.113.7"),
                     make_address("fd00::5")});
    EXPECT_EQ(captured.err(),
              "Quillrest test viewer: this computer has no private LAN address\n");

    // 127.0.0.2 stands in for a LAN address this machine has none of: it cannot be taken, so the bind of the first
    // private one is tried and its failure said.
    quill::test::CapturedLines captured_again;
    addresses.report_lan_bind({make_address("127.0.0.2"), make_address("192.0.2.44"), make_address("10.255.255.254"),
                     make_address("192.168.77.1")});
    const std::string line = captured_again.err();
    EXPECT_EQ(line.rfind("Quillrest test viewer: could not bind 10.255.255.254 (", 0), 0u) << line;
}

TEST(TestViewerAddresses, TheLocalListingHoldsLoopbackAndNoUnspecifiedAddress) {
    boost::asio::io_context io;
    LocalAddressSet listed;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { listed = co_await local_interface_addresses(); },
        boost::asio::detached);
    io.run();
    EXPECT_TRUE(listed.contains(make_address("127.0.0.1")));
    EXPECT_TRUE(listed.contains(make_address("::1")));
    EXPECT_FALSE(listed.contains(make_address("0.0.0.0")));
    EXPECT_FALSE(listed.contains(make_address("::")));
}

}  // namespace
}  // namespace quill::peer
