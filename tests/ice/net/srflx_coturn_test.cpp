// Server-reflexive gathering against coturn: on loopback, and from a namespace whose traffic a NAT namespace
// masquerades on its way to the server, so that the server sees another address than the host's own.

#include "../agent_test_support.hpp"

#include "ice/util/log.hpp"

#include "base/async/runtime.hpp"
#include "support/capability.hpp"
#include "support/coturn_peer.hpp"
#include "support/netns.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
using quill::test::CoturnOptions;
using quill::test::CoturnPeer;
using quill::test::NetNamespace;
using quill::test::VethLink;

using quill::test::COTURN_START;

std::vector<std::shared_ptr<Candidate>> of_type(const std::vector<std::shared_ptr<Candidate>>& all, CandidateType t) {
    std::vector<std::shared_ptr<Candidate>> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [t](const auto& c) { return c->candidate_type() == t; });
    return out;
}

std::string lines_of(const log::Capture& capture) {
    std::string out;
    for (const auto& r : capture.records()) out += r.target + ": " + r.message + "\n";
    return out;
}

// Gathers with `config` and gives every candidate once gathering is complete (empty with a failure when it never
// completes). The agent is closed before the answer.
asio::awaitable<std::vector<std::shared_ptr<Candidate>>> gather_all(IceAgentConfig config) {
    auto made = co_await ice_agent_new(std::move(config));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) co_return std::vector<std::shared_ptr<Candidate>>{};
    auto agent = *made;
    auto events = std::make_shared<Events>();
    record(*agent, events);
    EXPECT_TRUE(ice_agent_gather_candidates(*agent));
    const bool done = co_await events->wait_gathered();
    EXPECT_TRUE(done) << "gathering did not complete";
    auto closed = co_await ice_agent_close(*agent);
    EXPECT_TRUE(closed);
    const bool ended = co_await all_tasks_ended(*agent);
    EXPECT_TRUE(ended);
    co_return events->gathered();
}

void expect_srflx_form(const Candidate& c) {
    ASSERT_TRUE(c.related_address().has_value());
    EXPECT_EQ(c.related_address()->address, "0.0.0.0");
    EXPECT_NE(c.related_address()->port, 0);
    EXPECT_EQ(c.component(), 1);
    EXPECT_EQ(network_type_name(c.network_type()), "udp4");
}

// coturn on loopback, asked through a STUN and a TURN URL (both queried over UDP at their own host and port). No
// NAT lies between, so each candidate carries the socket's own loopback port; the candidate is kept all the same.
// udp6 finds no IPv6 address for the host and says so.
TEST(SrflxCoturn, LoopbackServerGivesOneCandidatePerUrlUnderTheSocketsOwnAddress) {
    CoturnPeer coturn;
    std::string why;
    ASSERT_TRUE(coturn.wait_ready(COTURN_START, &why)) << why;
    log::Capture capture(log::Level::Warn);

    IceAgentConfig config = loopback_config();
    config.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
    const std::string port = std::to_string(coturn.port());
    config.server_urls = {*ice_url_parse("stun:127.0.0.1:" + port),
                          *ice_url_parse("turn:127.0.0.1:" + port + "?transport=udp")};

    async::Runtime runtime;
    auto gathered = runtime.block_on(gather_all(std::move(config)));
    ASSERT_TRUE(gathered);
    const auto srflx = of_type(*gathered, CandidateType::ServerReflexive);
    ASSERT_EQ(srflx.size(), 2u) << lines_of(capture);
    for (const auto& c : srflx) {
        expect_srflx_form(*c);
        EXPECT_EQ(c->address(), "127.0.0.1");
        EXPECT_EQ(c->port(), c->related_address()->port);
    }
    EXPECT_NE(srflx[0]->port(), srflx[1]->port()) << "each query has a socket of its own";
    EXPECT_FALSE(of_type(*gathered, CandidateType::Host).empty());

    const std::string lines = lines_of(capture);
    EXPECT_NE(lines.find("failed to resolve stun host: 127.0.0.1:" + port), std::string::npos) << lines;
    EXPECT_EQ(lines.find("could not get server reflexive address"), std::string::npos) << lines;
}

// client (10.201.1.2) -> nat (masquerades as 10.201.2.1) -> server (10.201.2.2, coturn). The agent's runtime
// runs inside the client namespace, so every socket it opens lives there.
TEST(SrflxCoturn, ServerBehindANatSeesTheNatsAddress) {
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    NetNamespace client, nat, server;
    VethLink inner(&client, "10.201.1.2/24", &nat, "10.201.1.1/24");
    VethLink outer(&nat, "10.201.2.1/24", &server, "10.201.2.2/24");
    ASSERT_EQ(client.exec("ip route add default via 10.201.1.1"), 0);
    ASSERT_EQ(nat.exec("sysctl -qw net.ipv4.ip_forward=1"), 0);
    ASSERT_EQ(nat.exec("nft add table ip quill_nat"), 0);
    ASSERT_EQ(nat.exec("nft 'add chain ip quill_nat post { type nat hook postrouting priority 100; }'"), 0);
    ASSERT_EQ(nat.exec("nft add rule ip quill_nat post oifname " + outer.end_a() + " masquerade"), 0);

    CoturnOptions options;
    options.listen_ip = "10.201.2.2";
    options.port = 3478;
    options.prefix = server.prefix();
    CoturnPeer coturn(options);
    ASSERT_TRUE(coturn.wait_ready(COTURN_START, &why)) << why;
    log::Capture capture(log::Level::Warn);

    IceAgentConfig config;
    config.mdns_mode = MulticastDnsMode::Disabled;
    config.candidate_types = {CandidateType::Host, CandidateType::ServerReflexive};
    config.network_types = {NetworkType::Udp4};
    config.server_urls = {*ice_url_parse("stun:10.201.2.2:3478")};

    auto gathered = client.run([&config] {
        async::Runtime runtime;
        return runtime.block_on(gather_all(std::move(config)));
    });
    ASSERT_TRUE(gathered);
    const auto hosts = of_type(*gathered, CandidateType::Host);
    const auto srflx = of_type(*gathered, CandidateType::ServerReflexive);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0]->address(), "10.201.1.2");
    ASSERT_EQ(srflx.size(), 1u) << lines_of(capture);
    expect_srflx_form(*srflx[0]);
    EXPECT_EQ(srflx[0]->address(), "10.201.2.1");
    EXPECT_NE(srflx[0]->port(), 0);
}

}  // namespace
}  // namespace kestrune::test
