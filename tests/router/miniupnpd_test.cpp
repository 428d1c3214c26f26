// The router client against miniupnpd, a real gateway daemon, running in the test's gateway namespace.

#include "router/lan_topology.hpp"

#include "router/mapping_calls.hpp"
#include "router/process_mapping.hpp"
#include "router/router_port.hpp"
#include "state/public_state.hpp"
#include "support/capability.hpp"
#include "support/miniupnpd_peer.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

namespace quill::router::test {
namespace {

using quill::test::MiniupnpdOptions;
using quill::test::MiniupnpdPeer;

class MiniupnpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why) && quill::test::miniupnpd_available(&why), why);
        take_process_mapping();
        MiniupnpdOptions options;
        options.gateway = &topology().gateway;
        options.lan_ifname = topology().lan_link.end_b();
        options.ext_ifname = topology().wan_link.end_a();
        options.ext_ip = GATEWAY_WAN_IP;
        peer = std::make_unique<MiniupnpdPeer>(options);
        ASSERT_TRUE(peer->wait_ready(std::chrono::seconds(10), &why)) << why;
    }

    bool redirects(std::uint16_t port) const {
        return peer->rules().find("dport " + std::to_string(port)) != std::string::npos;
    }

    std::unique_ptr<MiniupnpdPeer> peer;
};

TEST_F(MiniupnpdTest, MapsRenewsFindsAStaleMappingAndDeletes) {
    const auto mapping = topology().lan.run([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); });
    ASSERT_TRUE(mapping) << peer->output();
    EXPECT_EQ(mapping->external_ip, GATEWAY_WAN_IP);
    EXPECT_EQ(mapping->internal_client, HOST_LAN_IP);
    EXPECT_EQ(mapping->port, MAPPED_PORT);
    EXPECT_TRUE(redirects(MAPPED_PORT)) << peer->rules();

    EXPECT_TRUE(topology().lan.run([&] { return renew_port_mapping(*mapping); })) << peer->output();
    EXPECT_TRUE(redirects(MAPPED_PORT));

    // As a new run would find it: listed among the router's entries and removed.
    topology().lan.run([] { remove_stale_mapping(MAPPED_PORT); });
    EXPECT_FALSE(redirects(MAPPED_PORT)) << peer->rules();

    // Mapped again, then deleted as a close does it.
    const auto again = topology().lan.run([] { return add_port_mapping(HOST_LAN_IP, MAPPED_PORT); });
    ASSERT_TRUE(again) << peer->output();
    EXPECT_TRUE(redirects(MAPPED_PORT));
    EXPECT_TRUE(topology().lan.run([&] { return delete_port_mapping(*again, Clock::now() + REQUEST_DEADLINE); }));
    EXPECT_FALSE(redirects(MAPPED_PORT)) << peer->rules();
}

TEST_F(MiniupnpdTest, OpenAndCloseTheRouterPort) {
    auto state = state::make_public_state(state::Saved{});
    const std::string printed = topology().lan.run([&] {
        base::async::Runtime runtime(4);
        if (!blocking_pool_in_lan(runtime)) {
            ADD_FAILURE() << "the blocking pool runs outside the LAN namespace; nothing was sent";
            return std::string();
        }
        quill::test::CapturedLines captured;
        auto opened = runtime.block_on(open_router_port(state));
        EXPECT_TRUE(opened);
        EXPECT_TRUE(redirects(MAPPED_PORT)) << peer->rules();
        auto closed = runtime.block_on(close_router_port(state));
        EXPECT_TRUE(closed);
        return captured.out();
    });
    EXPECT_EQ(printed, "The router opened UDP 18741 to 45.67.89.1.\nThe router port was closed.\n") << peer->output();
    EXPECT_FALSE(redirects(MAPPED_PORT)) << peer->rules();
    EXPECT_EQ(*state::take(state->map), std::nullopt);
}

}  // namespace
}  // namespace quill::router::test
