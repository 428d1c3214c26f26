// Relay candidates and the TURN client against coturn: an allocation used directly, with its refreshes and its
// release; and two agents that cannot reach each other connecting through their relays, over UDP and over TLS
// (with UDP to the server blocked and a refusing address ahead of the server's).

#include "../agent_test_support.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/agent/agent_internal.hpp"
#include "ice/net/network.hpp"
#include "ice/turn/turn_client.hpp"

#include "base/async/runtime.hpp"
#include "base/tls/client_context.hpp"
#include "support/capability.hpp"
#include "support/coturn_peer.hpp"
#include "support/manual_clock.hpp"
#include "support/netns.hpp"
#include "support/test_ca.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
using quill::test::CoturnOptions;
using quill::test::CoturnPeer;
using quill::test::NetNamespace;
using quill::test::VethLink;

using quill::test::COTURN_START;

quill::base::ByteView bytes_of(std::string_view text) { return quill::base::bytes_of(text); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// One datagram each way between the relayed connection and a plain peer socket.
asio::awaitable<void> expect_relayed_round_trip(PacketConn& relayed, PacketConn& peer, std::string_view text) {
    const SocketAddress relayed_addr = *relayed.local_addr();
    const SocketAddress peer_addr = *peer.local_addr();
    auto sent = co_await relayed.send_to(bytes_of(text), peer_addr);
    CO_ASSERT(sent, sent.error().message);
    std::array<std::uint8_t, 2048> buf{};
    auto got = co_await async::with_timeout(peer.recv_from(buf), PATIENCE);
    CO_ASSERT(got && *got, "nothing reached the peer");
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), (*got)->count), text);
    EXPECT_EQ((*got)->source, relayed_addr) << "the peer sees the relayed address";

    const std::string reply = std::string(text) + " back";
    auto answered = co_await peer.send_to(bytes_of(reply), relayed_addr);
    CO_ASSERT(answered, answered.error().message);
    auto back = co_await async::with_timeout(relayed.recv_from(buf), PATIENCE);
    CO_ASSERT(back && *back, "nothing came back through the relay");
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), (*back)->count), reply);
    EXPECT_EQ((*back)->source, peer_addr);
}

struct DirectClient {
    std::shared_ptr<TurnClient> client;
    std::shared_ptr<PacketConn> relayed;
};

asio::awaitable<Result<DirectClient>> allocate_on(
    const CoturnPeer& coturn, std::string password, TurnRefreshTiming timing = {},
    std::shared_ptr<quill::base::async::SessionClock> clock = quill::base::async::steady_session_clock()) {
    auto net = make_os_network(co_await asio::this_coro::executor);
    const SocketAddress any_port{*IpAddress::parse("127.0.0.1"), 0};
    auto socket = co_await net->bind_udp(any_port);
    if (!socket) co_return to_ice_error(socket.error());
    TurnClientConfig config;
    config.turn_serv_addr = "127.0.0.1:" + std::to_string(coturn.port());
    config.username = coturn.options().user;
    config.password = std::move(password);
    config.conn = *socket;
    config.net = net;
    config.refresh = timing;
    config.clock = std::move(clock);
    auto client = co_await TurnClient::create(std::move(config));
    if (!client) co_return client.error();
    auto listening = co_await (*client)->listen();
    if (!listening) co_return listening.error();
    auto relayed = co_await (*client)->allocate();
    if (!relayed) {
        auto closed = co_await (*client)->close();
        (void)closed;  // it goes with the test either way
        co_return relayed.error();
    }
    co_return DirectClient{*client, *relayed};
}

class TurnClientCoturn : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(coturn.wait_ready(COTURN_START, &why)) << why;
    }
    CoturnPeer coturn{CoturnOptions{.extra_flags = "--verbose"}};
    async::Runtime runtime;
};

// Data moves both ways before and after the refreshes, the first datagram as a Send indication and the later ones
// over the bound channel; the close gives the allocation back. The client's clock is the test's: it stands still
// while coturn answers (so nothing is sent twice), and the test moves it to each round of refreshes.
TEST_F(TurnClientCoturn, RelaysBothWaysKeepsTheAllocationAliveAndGivesItBack) {
    static constexpr auto REFRESH = 300ms;
    TurnRefreshTiming fast;
    fast.allocation = REFRESH;
    fast.permission = REFRESH;
    fast.channel = REFRESH;
    auto clock = std::make_shared<quill::test::ManualClock>();
    // Every request has been answered and the refresh loop waits for its next round, a whole interval away.
    auto only_the_refresh_loop_waits = [&clock] {
        const auto due = clock->due();
        return due.size() == 1 && due.front() == clock->now() + REFRESH;
    };

    auto direct = runtime.block_on(allocate_on(coturn, coturn.options().password, fast, clock));
    ASSERT_TRUE(direct && *direct) << (direct ? direct->error().text() : direct.error().message());
    EXPECT_TRUE((*(*direct)->relayed->local_addr()).ip.is_v4());
    auto net = make_os_network(runtime.executor());
    auto peer = runtime.block_on(net->bind_udp(SocketAddress{*IpAddress::parse("127.0.0.1"), 0}));
    ASSERT_TRUE(peer && *peer);
    PacketConn& relayed = *(*direct)->relayed;
    PacketConn& plain = ***peer;

    const auto sleeps_before = clock->sleeps_begun();
    ASSERT_TRUE(runtime.block_on(expect_relayed_round_trip(relayed, plain, "first")));
    // The first datagram asked for a permission and began binding a channel; both answered, the next goes over it.
    ASSERT_TRUE(clock->wait_for_state(
        [&] { return clock->sleeps_begun() >= sleeps_before + 2 && only_the_refresh_loop_waits(); }))
        << "the channel binding was not answered";
    ASSERT_TRUE(runtime.block_on(expect_relayed_round_trip(relayed, plain, "second")));
    for (int round = 1; round <= 3; ++round) {
        clock->advance(REFRESH);
        ASSERT_TRUE(clock->wait_for_state(only_the_refresh_loop_waits)) << "refresh round " << round;
    }
    ASSERT_TRUE(runtime.block_on(expect_relayed_round_trip(relayed, plain, "third")));

    runtime.block_on([](DirectClient& d, PacketConn& p) -> asio::awaitable<void> {
        auto closed = co_await d.client->close();
        EXPECT_TRUE(closed);
        auto closed_again = co_await d.client->close();
        EXPECT_TRUE(closed_again);
        std::array<std::uint8_t, 64> buf{};
        auto after = co_await async::with_timeout(d.relayed->recv_from(buf), PATIENCE);
        CO_ASSERT(after, "a receive after the close hangs");
        EXPECT_FALSE(*after);
        auto late_send = co_await d.relayed->send_to(bytes_of("late"), *p.local_addr());
        EXPECT_FALSE(late_send);
        co_await p.close();
    }(**direct, plain));
    const std::string log = coturn.log();
    EXPECT_NE(log.find("CHANNEL_BIND processed, success"), std::string::npos) << log;
    EXPECT_NE(log.find("REFRESH processed, success"), std::string::npos) << log;
    EXPECT_NE(log.find("lifetime=0"), std::string::npos) << "no Refresh with lifetime 0:\n" << log;
}

TEST_F(TurnClientCoturn, WrongPasswordFailsTheAllocationWithTheServersAnswer) {
    auto direct = runtime.block_on(allocate_on(coturn, "not-the-password"));
    ASSERT_TRUE(direct);
    ASSERT_FALSE(*direct);
    EXPECT_NE(direct->error().text().find("error 401"), std::string::npos) << direct->error().text();
}

// Two agents in one namespace, each on an address of its own, with a filter that drops every datagram between
// the two addresses and every datagram the server's relay ports send to them directly: only relay-to-relay
// pairs can work. coturn runs in a second namespace.
struct RelayCase {
    const char* name;
    bool tls;
};

class RelayOnlyPath : public ::testing::TestWithParam<RelayCase> {};

TEST_P(RelayOnlyPath, AgentsWithoutADirectPathConnectThroughTheirRelays) {
    const RelayCase c = GetParam();
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    NetNamespace agents, server;
    VethLink link(&agents, "10.210.1.2/24", &server, "10.210.1.1/24");
    ASSERT_EQ(agents.exec("ip addr add 10.210.1.3/24 dev " + link.end_a()), 0);
    ASSERT_EQ(agents.exec("nft add table inet quill_block"), 0);
    ASSERT_EQ(agents.exec("nft 'add chain inet quill_block in { type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr 10.210.1.2 ip daddr 10.210.1.3 meta l4proto udp drop"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr 10.210.1.3 ip daddr 10.210.1.2 meta l4proto udp drop"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr 10.210.1.1 udp sport != 3478 drop"), 0);
    if (c.tls) {
        ASSERT_EQ(agents.exec("nft 'add chain inet quill_block out { type filter hook output priority 0; }'"), 0);
        ASSERT_EQ(agents.exec("nft add rule inet quill_block out ip daddr 10.210.1.1 meta l4proto udp drop"), 0);
    }
    // The first address refuses: the first agent's own, where nothing listens. The resolver sorts by RFC 6724,
    // which puts it first for both agents (the longest prefix shared with their source address).
    agents.write_hosts("10.210.1.2 relay.test\n10.210.1.1 relay.test\n");

    CoturnOptions options;
    options.listen_ip = "10.210.1.1";
    options.port = 3478;
    options.prefix = server.prefix();
    quill::test::TestCa ca;
    if (c.tls) {
        const auto issued = ca.issue({"relay.test"}, {});
        options.tls_certificate_pem = issued.certificate_pem;
        options.tls_key_pem = issued.key_pem;
        options.tls_port = 5349;
        options.udp = false;
        ASSERT_TRUE(quill::base::tls::add_trust_anchor_pem(ca.certificate_pem()));
    }
    CoturnPeer coturn(options);
    ASSERT_TRUE(coturn.wait_ready(COTURN_START, &why)) << why;

    const std::string url_text = c.tls ? "turns:relay.test:5349?transport=tcp" : "turn:10.210.1.1:3478?transport=udp";
    auto url = ice_url_parse(url_text);
    ASSERT_TRUE(url);
    url->username = options.user;
    url->password = options.password;
    auto config_for = [&](const char* own) {
        IceAgentConfig config;
        config.mdns_mode = MulticastDnsMode::Disabled;
        config.candidate_types = {CandidateType::Host, CandidateType::Relay};
        config.network_types = {NetworkType::Udp4};
        config.server_urls = {*url};
        const IpAddress mine = *IpAddress::parse(own);
        config.ip_filter = [mine](const IpAddress& ip) { return ip == mine; };
        return config;
    };

    quill::test::CapturedLines captured;
    // Facts, not candidates: a candidate holds executors of the runtime, which ends inside run().
    std::optional<CandidateType> local_type, remote_type;
    std::vector<std::string> relays;  // "network address related-address:port"
    agents.run([&] {
        async::Runtime runtime;
        runtime.block_on([&]() -> asio::awaitable<void> {
            Side a, b;
            auto config_a = config_for("10.210.1.2");
            config_a.is_controlling = true;
            const bool made_a = co_await make_side(a, std::move(config_a));
            const bool made_b = co_await make_side(b, config_for("10.210.1.3"));
            const bool exchanged = made_a && made_b && co_await gather_and_exchange(a, b);
            auto has_relay = [](Side& s) {
                for (const auto& cand : s.events->gathered())
                    if (cand->candidate_type() == CandidateType::Relay) return true;
                return false;
            };
            // Without relays nothing could connect, and the connect would wait for ever.
            if (exchanged && has_relay(a) && has_relay(b)) {
                auto [ra, rb] = co_await connect_on_strand(a, b);
                EXPECT_TRUE(ra && rb);
                if (ra) a.conn = *ra;
                if (rb) b.conn = *rb;
            }
            if (a.conn && b.conn) {
                co_await expect_carried(*a.conn, *b.conn, "through the relays");
                co_await expect_carried(*b.conn, *a.conn, "and back");
                if (auto* conn = a.conn->as_any().downcast<AgentConn>()) {
                    if (auto pair = conn->get_selected_pair()) {
                        local_type = pair->local->candidate_type();
                        remote_type = pair->remote->candidate_type();
                    }
                }
                for (const auto& cand : a.events->gathered()) {
                    if (cand->candidate_type() != CandidateType::Relay) continue;
                    const auto& related = cand->related_address();
                    relays.push_back(fmt::format("{} {} {}:{}", network_type_name(cand->network_type()),
                                                 cand->address(), related ? related->address : "-",
                                                 related ? related->port : 0));
                }
            }
            for (Side* s : {&a, &b}) {
                if (!s->agent) continue;
                auto closed = co_await ice_agent_close(*s->agent);
                EXPECT_TRUE(closed);
                // Its tasks let it go before the runtime does, or one still running is dropped with it.
                const bool ended = co_await all_tasks_ended(*s->agent);
                EXPECT_TRUE(ended);
            }
        }());
    });
    const std::string err = captured.err();

    ASSERT_TRUE(local_type && remote_type) << err;
    EXPECT_EQ(*local_type, CandidateType::Relay);
    EXPECT_EQ(*remote_type, CandidateType::Relay);
    // Over UDP the related address is the unspecified one the socket is bound to; over TLS the TCP connection's.
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_TRUE(relays[0].starts_with(c.tls ? "udp4 10.210.1.1 10.210.1.2:" : "udp4 10.210.1.1 0.0.0.0:")) << relays[0];
    EXPECT_FALSE(relays[0].ends_with(":0")) << relays[0];

    const std::string server_text = c.tls ? "relay.test:5349" : "10.210.1.1:3478";
    std::vector<std::string> expected;
    if (c.tls) {
        expected = {"Quillrest: contacting relay relay.test at 10.210.1.2:5349",
                    "Quillrest: relay 10.210.1.2:5349 failed: Connection refused",
                    "Quillrest: contacting relay relay.test at 10.210.1.1:5349",
                    "Quillrest: relay TLS is up at 10.210.1.1:5349"};
    }
    expected.push_back("Quillrest: relay allocation is ready at " + server_text);
    // Each agent prints its own lines; the first agent's come in this order.
    std::size_t at = 0;
    for (const std::string& line : expected) {
        const auto found = err.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << err;
        at = found + line.size();
    }
}

asio::awaitable<std::size_t> remote_count(AgentInternal& agent) {
    auto guard = co_await agent.remote_candidates.mutex.lock();
    co_return agent.remote_candidates.value.count;
}

// A host with more addresses than its checklist has room for (virtual adapters, say) holds its relay candidates
// until the host pairs are in, as a viewer's session does: when the hold ends the checklist is full, and with the
// direct path blocked the relay pairs are the only way through. The other agent has one address.
TEST(RelayOnlyPathManyAddresses, AFullChecklistStillTakesTheRelayPairs) {
    constexpr int HOST_ADDRESSES = 60;  // 120 host pairs against the other agent's host and relay candidates
    std::string why;
    QUILL_REQUIRE_CAPABILITY(quill::test::netns_available(&why), why);
    NetNamespace agents, server;
    VethLink link(&agents, "10.210.2.2/24", &server, "10.210.2.1/24");
    for (int i = 10; i < 10 + HOST_ADDRESSES; ++i)
        ASSERT_EQ(agents.exec(fmt::format("ip addr add 10.210.2.{}/24 dev {}", i, link.end_a())), 0);
    const std::string many = fmt::format("10.210.2.10-10.210.2.{}", 9 + HOST_ADDRESSES);
    ASSERT_EQ(agents.exec("nft add table inet quill_block"), 0);
    ASSERT_EQ(agents.exec("nft 'add chain inet quill_block in { type filter hook input priority 0; }'"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr 10.210.2.2 ip daddr " + many + " meta l4proto udp drop"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr " + many + " ip daddr 10.210.2.2 meta l4proto udp drop"), 0);
    ASSERT_EQ(agents.exec("nft add rule inet quill_block in ip saddr 10.210.2.1 udp sport != 3478 drop"), 0);

    CoturnOptions options;
    options.listen_ip = "10.210.2.1";
    options.port = 3478;
    options.prefix = server.prefix();
    CoturnPeer coturn(options);
    ASSERT_TRUE(coturn.wait_ready(COTURN_START, &why)) << why;

    auto url = ice_url_parse("turn:10.210.2.1:3478?transport=udp");
    ASSERT_TRUE(url);
    url->username = options.user;
    url->password = options.password;
    auto config_with = [&](IpFilter filter) {
        IceAgentConfig config;
        config.mdns_mode = MulticastDnsMode::Disabled;
        config.candidate_types = {CandidateType::Host, CandidateType::Relay};
        config.network_types = {NetworkType::Udp4};
        config.server_urls = {*url};
        config.ip_filter = std::move(filter);
        return config;
    };

    quill::test::CapturedLines captured;
    std::optional<CandidateType> local_type, remote_type;
    std::size_t host_candidates = 0;
    agents.run([&] {
        async::Runtime runtime;
        runtime.block_on([&]() -> asio::awaitable<void> {
            Side viewer, host;
            auto viewer_config = config_with([](const IpAddress& ip) { return ip == *IpAddress::parse("10.210.2.2"); });
            viewer_config.is_controlling = true;
            auto host_config = config_with([](const IpAddress& ip) {
                const std::string text = ip.to_string();
                return text.starts_with("10.210.2.") && text != "10.210.2.1" && text != "10.210.2.2";
            });
            host_config.hold_relay_candidates = true;
            const bool made_viewer = co_await make_side(viewer, std::move(viewer_config));
            const bool made_host = co_await make_side(host, std::move(host_config));
            bool exchanged = false;
            if (made_viewer && made_host) exchanged = co_await gather_and_exchange(viewer, host);
            for (const auto& cand : host.events->gathered())
                host_candidates += cand->candidate_type() == CandidateType::Host ? 1 : 0;
            // The hold ends once the viewer's candidates are all in, so the relay pairs come last.
            const std::size_t expected = exchanged ? viewer.events->gathered().size() : 0;
            for (int i = 0; i < 200 && exchanged; ++i) {
                const std::size_t in = co_await remote_count(*IceAgentParts::internal(*host.agent));
                if (in == expected) break;
                co_await sleep_for(50ms);
            }
            if (exchanged) co_await ice_release_relay_candidates(*host.agent);

            // Nothing but a relay pair can connect: a cancel after a long while keeps a failure from hanging.
            asio::steady_timer deadline(co_await asio::this_coro::executor, 4 * PATIENCE);
            auto connect = [&]() -> asio::awaitable<std::pair<ConnResult, ConnResult>> {
                auto both = co_await connect_on_strand(viewer, host);
                deadline.cancel();
                co_return both;
            };
            auto give_up = [&]() -> asio::awaitable<void> {
                auto [ec] = co_await deadline.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                (void)viewer.cancel_tx->try_send(true);  // a dropped one shows as the test's wait failing
                (void)host.cancel_tx->try_send(true);  // a dropped one shows as the test's wait failing
            };
            if (exchanged) {
                using namespace boost::asio::experimental::awaitable_operators;
                auto connecting = connect();
                auto watching = give_up();
                // GCC 12: named before the co_await, not built inside it
                auto both = std::move(connecting) && std::move(watching);
                auto outcome = co_await std::move(both);
                auto& [rv, rh] = outcome;
                EXPECT_TRUE(rv && rh) << "no connection through the relays";
                if (rv) viewer.conn = *rv;
                if (rh) host.conn = *rh;
            }
            if (viewer.conn && host.conn) {
                co_await expect_carried(*viewer.conn, *host.conn, "through the relays");
                co_await expect_carried(*host.conn, *viewer.conn, "and back");
                if (auto* conn = host.conn->as_any().downcast<AgentConn>()) {
                    if (auto pair = conn->get_selected_pair()) {
                        local_type = pair->local->candidate_type();
                        remote_type = pair->remote->candidate_type();
                    }
                }
            }
            for (Side* s : {&viewer, &host}) {
                if (!s->agent) continue;
                auto closed = co_await ice_agent_close(*s->agent);
                EXPECT_TRUE(closed);
                // Its tasks let it go before the runtime does, or one still running is dropped with it.
                const bool ended = co_await all_tasks_ended(*s->agent);
                EXPECT_TRUE(ended);
            }
        }());
    });
    const std::string err = captured.err();

    EXPECT_EQ(host_candidates, static_cast<std::size_t>(HOST_ADDRESSES));
    ASSERT_TRUE(local_type && remote_type) << err;
    EXPECT_EQ(*local_type, CandidateType::Relay);
    EXPECT_EQ(*remote_type, CandidateType::Relay);
    // The refused host pairs are named once in the program's log.
    const std::string line = "Quillrest: a connection has more than 100 candidate pairs besides its relay ones";
    const auto at = err.find(line);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

// A relay that takes the TCP connection and never answers the handshake (a listening socket nobody accepts on):
// the handshake gives up after its deadline, the URL gives no candidate and gathering still completes.
TEST(RelayStuckHandshake, GatheringCompletesWithoutTheRelay) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto url = ice_url_parse("turns:" + where + "?transport=tcp");
    ASSERT_TRUE(url);
    url->username = "quill";
    url->password = "quill-secret";
    IceAgentConfig config = loopback_config();
    config.candidate_types = {CandidateType::Host, CandidateType::Relay};
    config.server_urls = {*url};

    quill::test::CapturedLines captured;
    async::Runtime runtime;
    std::vector<CandidateType> types;
    runtime.block_on([&]() -> asio::awaitable<void> {
        auto made = co_await ice_agent_new(std::move(config));
        CO_ASSERT(made, made.error().text());
        auto events = std::make_shared<Events>();
        record(**made, events);
        EXPECT_TRUE(ice_agent_gather_candidates(**made));
        bool done = false;
        // The handshake's own deadline is what ends it; PATIENCE alone would be too short a wait.
        for (int i = 0; i < 3 && !done; ++i) done = co_await events->wait_gathered();
        EXPECT_TRUE(done) << "gathering never completed";
        for (const auto& c : events->gathered()) types.push_back(c->candidate_type());
        auto closed = co_await ice_agent_close(**made);
        EXPECT_TRUE(closed);
        const bool ended = co_await all_tasks_ended(**made);
        EXPECT_TRUE(ended);
    }());
    const std::string err = captured.err();
    ::close(listener);

    EXPECT_FALSE(types.empty());
    EXPECT_EQ(std::count(types.begin(), types.end(), CandidateType::Relay), 0);
    const std::string contacting = "Quillrest: contacting relay 127.0.0.1 at " + where;
    const std::string failed = "Quillrest: relay TLS to " + where + " failed: TLS handshake timed out";
    const auto first = err.find(contacting);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(failed, first), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Transports, RelayOnlyPath,
                         ::testing::Values(RelayCase{"Udp", false}, RelayCase{"TlsWithUdpBlocked", true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kestrune::test
