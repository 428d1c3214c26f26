// Headless Chromium as the viewer's side: its page is the controlling ICE agent, ours answers as the controlled
// one, and Chromium's ICE state must reach "connected" over the host address both gather (this machine's own).

#include "chromium_flow.hpp"

#include "support/candidate_collector.hpp"
#include "support/chromium_peer.hpp"

#include <gtest/gtest.h>


namespace kestrune {
namespace {

using namespace browser_test;
using namespace std::chrono_literals;

// The address of Chromium's first IPv4 UDP host candidate: the one our agent is allowed to gather on too.
std::optional<IpAddress> first_ipv4_host(const std::vector<std::string>& lines) {
    for (const auto& host : host_lines(lines)) {
        auto ip = IpAddress::parse(host.address);
        if (host.udp && ip && ip->is_v4()) return ip;
    }
    return std::nullopt;
}

TEST(AgentChromium, ChromiumReachesConnectedWithOurControlledAgent) {
    auto started = quill::test::ChromiumPeer::start();
    ASSERT_TRUE(started) << started.error().message();
    auto& peer = **started;
    auto credentials = peer.wait_for_credentials(in(30s));
    ASSERT_TRUE(credentials) << credentials.error().message();
    auto lines = peer.wait_for_end_of_candidates(in(30s));
    ASSERT_TRUE(lines) << lines.error().message();
    const auto address = first_ipv4_host(*lines);
    ASSERT_TRUE(address) << "Chromium gathered no IPv4 host candidate";

    async::Runtime runtime;
    IceAgentConfig config;
    config.mdns_mode = MulticastDnsMode::Disabled;
    config.candidate_types = {CandidateType::Host};
    config.network_types = {NetworkType::Udp4};
    const IpAddress only = *address;
    config.ip_filter = [only](const IpAddress& ip) { return ip == only; };
    auto made = runtime.block_on(ice_agent_new(std::move(config)));
    ASSERT_TRUE(made && *made);
    auto agent = **made;

    quill::test::CandidateCollector collected(*agent);
    ASSERT_TRUE(ice_agent_gather_candidates(*agent));
    const auto gathered = runtime.block_on(collected.wait_gathered(10s));
    ASSERT_TRUE(gathered && *gathered) << "gathering did not end";
    const auto ours = collected.lines();
    ASSERT_FALSE(ours.empty());

    add_chromium_candidates(*agent, *lines);
    auto local = runtime.block_on(ice_local_credentials(*agent));
    ASSERT_TRUE(local);
    peer.answer(local->first, local->second, ours);

    ControlledConnect ours_connect(runtime, agent, credentials->ufrag, credentials->pwd);
    auto connected = peer.wait_for_ice_state("connected", in(20s));
    EXPECT_TRUE(connected) << connected.error().message();
    auto ours_done = ours_connect.wait(runtime, 10s);
    ASSERT_TRUE(ours_done) << "our agent selected no pair";
    EXPECT_TRUE(*ours_done) << ours_done->error().text();
    auto pair = peer.wait_for_selected_pair(in(10s));
    ASSERT_TRUE(pair) << pair.error().message();
    // Our check can reach Chromium before our candidate lines do; it then knows our side as peer-reflexive, and
    // its stats hide that candidate's address. The port still names one of ours.
    if (pair->remote.type == "prflx") {
        EXPECT_TRUE(pair->remote.address.empty() || pair->remote.address == address->to_string());
        bool ours_port = false;
        for (const auto& c : collected.candidates()) ours_port = ours_port || c->port() == pair->remote.port;
        EXPECT_TRUE(ours_port) << pair->remote.port;
    } else {
        EXPECT_EQ(pair->remote.address, address->to_string());
    }

    // The agent's own close also waits for its tasks, so none is dropped with the runtime.
    EXPECT_TRUE(runtime.block_on(agent->close()));
}

}  // namespace
}  // namespace kestrune
