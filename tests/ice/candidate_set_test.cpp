// The candidate set against a peer that trickles without end: the limits on remote candidates and pairs (a flood
// by signalling and one by checks from ever new sources), and the look-up of a datagram's remote candidate by its
// address.

#include "agent_test_support.hpp"

#include "ice/agent/agent_conn.hpp"
#include "ice/stun/stun_attributes.hpp"
#include "ice/stun/stun_message.hpp"
#include "ice/util/log.hpp"

#include "base/async/runtime.hpp"
#include "base/bytes.hpp"
#include "support/captured_lines.hpp"

#include <boost/asio/ip/udp.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;

std::shared_ptr<Candidate> candidate_of(const std::string& line) {
    auto parsed = ice_unmarshal_candidate(line);
    EXPECT_TRUE(parsed) << line;
    return parsed ? *parsed : nullptr;
}

std::shared_ptr<Candidate> remote_host(const std::string& ip, std::uint16_t port) {
    return candidate_of(fmt::format("candidate:1 1 udp 2130706431 {} {} typ host", ip, port));
}

// A local host candidate without a socket: enough for pairing, and nothing is sent from it.
std::shared_ptr<Candidate> local_host(const std::string& ip, std::uint16_t port) {
    CandidateParams params;
    params.network = "udp";
    params.address = ip;
    params.port = port;
    params.component = 1;
    auto made = new_candidate_host(std::move(params));
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
}

// A local relay candidate without a socket or TURN client.
std::shared_ptr<Candidate> local_relay(const std::string& ip, std::uint16_t port) {
    CandidateParams params;
    params.network = "udp";
    params.address = ip;
    params.port = port;
    params.component = 1;
    params.rel_addr = "0.0.0.0";
    params.rel_port = 40000;
    auto made = new_candidate_relay(std::move(params));
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
}

asio::awaitable<std::size_t> relay_pair_count(AgentInternal& agent) {
    auto guard = co_await agent.agent_conn->checklist.mutex.lock();
    const auto& pairs = agent.agent_conn->checklist.value;
    co_return static_cast<std::size_t>(std::count_if(pairs.begin(), pairs.end(), [](const auto& p) {
        return p->local->candidate_type() == CandidateType::Relay;
    }));
}

// The i-th of a flood's candidates, each at an address of its own.
std::string flood_ip(int i) { return fmt::format("10.{}.{}.1", i / 250, i % 250); }

asio::awaitable<std::size_t> checklist_size(AgentInternal& agent) {
    auto guard = co_await agent.agent_conn->checklist.mutex.lock();
    co_return agent.agent_conn->checklist.value.size();
}

asio::awaitable<std::size_t> remote_count(AgentInternal& agent) {
    auto guard = co_await agent.remote_candidates.mutex.lock();
    std::size_t n = 0;
    for (const auto& [type, list] : agent.remote_candidates.value.map) n += list.size();
    co_return n;
}

asio::awaitable<std::shared_ptr<Candidate>> find(AgentInternal& agent, NetworkType type, const std::string& ip,
                                                 std::uint16_t port) {
    const SocketAddress source{*IpAddress::parse(ip), port};
    co_return co_await ice_find_remote_candidate(agent, type, source);
}

bool logged(const log::Capture& capture, std::string_view part) {
    const auto lines = capture.records();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const log::Record& r) { return r.message.find(part) != std::string::npos; });
}

class CandidateSet : public ::testing::Test {
protected:
    async::Runtime runtime;
};

// Pairs on the local relay candidate are not held to the pair limit: they are the way through when the direct
// path is blocked, and they come last.
TEST_F(CandidateSet, ATrickleFloodIsHeldToTheLimitsWithALogLine) {
    log::Capture capture(log::Level::Warn);
    quill::test::CapturedLines captured;
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto made = co_await ice_agent_new(loopback_config());
        CO_ASSERT(made, made.error().text());
        auto agent = *made;
        AgentInternal& internal = *IceAgentParts::internal(*agent);
        // Three local candidates of the flood's network type: without a limit on pairs, three per remote one.
        for (std::uint16_t port : {1001, 1002, 1003}) {
            auto local = local_host("127.0.0.1", port);
            co_await ice_add_candidate(IceAgentParts::internal(*agent), local);
        }
        co_await ice_add_candidate(IceAgentParts::internal(*agent), local_relay("127.0.0.1", 2001));

        for (int i = 0; i < 1000; ++i) {
            auto remote = remote_host(flood_ip(i), 5000);
            const bool held = co_await ice_add_remote_candidate_internal(internal, remote);
            EXPECT_EQ(held, i < static_cast<int>(MAX_REMOTE_CANDIDATES)) << i;
        }
        // An equal candidate of one already held is no new candidate, even at the limit.
        auto equal_one = remote_host(flood_ip(7), 5000);
        const bool again = co_await ice_add_remote_candidate_internal(internal, equal_one);
        EXPECT_TRUE(again);

        const std::size_t remotes = co_await remote_count(internal);
        const std::size_t pairs = co_await checklist_size(internal);
        EXPECT_EQ(remotes, MAX_REMOTE_CANDIDATES);
        const std::size_t relay_pairs = co_await relay_pair_count(internal);
        EXPECT_EQ(relay_pairs, MAX_REMOTE_CANDIDATES) << "every held remote candidate has its relay pair";
        EXPECT_EQ(pairs, MAX_CANDIDATE_PAIRS + relay_pairs);
        // The earliest are kept and found by their address; the refused never are.
        for (int i : {0, 99, 100, 999}) {
            auto found = co_await find(internal, NetworkType::Udp4, flood_ip(i), 5000);
            EXPECT_EQ(found != nullptr, i < 100) << i;
        }
        auto closed = co_await ice_agent_close(*agent);
        EXPECT_TRUE(closed);
    }());
    const std::string stderr_text = captured.err();
    ASSERT_TRUE(outcome) << outcome.error().message();

    EXPECT_TRUE(logged(capture, "refused remote candidate udp4 host 10.0.100.1:5000"));
    EXPECT_TRUE(logged(capture, "refused remote candidate udp4 host 10.3.249.1:5000"));
    EXPECT_TRUE(logged(capture, "refused candidate pair"));
    // The program's log hears of it once, however long the flood.
    const std::string line = "Quillrest: a peer sent more than 100 candidates; the rest are ignored";
    const auto at = stderr_text.find(line);
    EXPECT_NE(at, std::string::npos) << stderr_text;
    EXPECT_EQ(stderr_text.find(line, at + 1), std::string::npos) << stderr_text;
    const std::string pair_line = "Quillrest: a connection has more than 100 candidate pairs besides its relay ones";
    const auto pair_at = stderr_text.find(pair_line);
    EXPECT_NE(pair_at, std::string::npos) << stderr_text;
    EXPECT_EQ(stderr_text.find(pair_line, pair_at + 1), std::string::npos) << stderr_text;
}

TEST_F(CandidateSet, ADatagramFindsTheRemoteCandidateOfItsSourceAddress) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        auto made = co_await ice_agent_new(loopback_config());
        CO_ASSERT(made, made.error().text());
        auto agent = *made;
        AgentInternal& internal = *IceAgentParts::internal(*agent);
        auto add = [&internal](std::shared_ptr<Candidate> c) -> asio::awaitable<void> {
            const bool held = co_await ice_add_remote_candidate_internal(internal, std::move(c));
            EXPECT_TRUE(held);
        };
        // Many others first, so that the ones looked for are deep in the set.
        std::vector<std::shared_ptr<Candidate>> many;
        for (int i = 0; i < 90; ++i) {
            auto one = remote_host(flood_ip(i), static_cast<std::uint16_t>(6000 + i));
            many.push_back(one);
            co_await add(one);
        }
        auto host = remote_host("10.0.0.5", 5000);
        auto other_port = remote_host("10.0.0.5", 5001);
        auto srflx_same_place =
            candidate_of("candidate:2 1 udp 1694498815 10.0.0.5 5000 typ srflx raddr 192.168.1.5 rport 5000");
        auto v6 = remote_host("2001:db8::1", 6000);
        auto v6_not_canonical = remote_host("2001:DB8:0:0::2", 6001);
        for (const auto& c : {host, other_port, srflx_same_place, v6, v6_not_canonical}) co_await add(c);

        struct Case {
            const char* name;
            NetworkType type;
            const char* ip;
            std::uint16_t port;
            std::shared_ptr<Candidate> expected;
        };
        const Case cases[] = {
            {"address and port", NetworkType::Udp4, "10.0.0.5", 5000, host},
            {"the same address on another port", NetworkType::Udp4, "10.0.0.5", 5001, other_port},
            {"a port nobody named", NetworkType::Udp4, "10.0.0.5", 5002, nullptr},
            {"another network type", NetworkType::Udp6, "10.0.0.5", 5000, nullptr},
            {"IPv6", NetworkType::Udp6, "2001:db8::1", 6000, v6},
            {"IPv6 written otherwise by the peer", NetworkType::Udp6, "2001:db8::2", 6001, nullptr},
            {"one of the many", NetworkType::Udp4, "10.0.42.1", 6042, many[42]},
        };
        for (const auto& c : cases) {
            auto found = co_await find(internal, c.type, c.ip, c.port);
            EXPECT_EQ(found, c.expected) << c.name;
        }

        // A restart forgets every remote candidate, and the limit counts afresh.
        auto restarted = co_await ice_agent_restart(*agent, "", "");
        CO_ASSERT(restarted, restarted.error().text());
        auto forgotten = co_await find(internal, NetworkType::Udp4, "10.0.0.5", 5000);
        EXPECT_FALSE(forgotten);
        for (int i = 0; i < static_cast<int>(MAX_REMOTE_CANDIDATES); ++i) {
            auto again = remote_host(flood_ip(i), 7000);
            co_await add(again);
        }
        auto last = co_await find(internal, NetworkType::Udp4, flood_ip(99), 7000);
        EXPECT_TRUE(last);
        auto closed = co_await ice_agent_close(*agent);
        EXPECT_TRUE(closed);
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// A signed Binding request as the peer's agent, in the other role, sends it.
stun::Message binding_request(const std::string& username, const std::string& password, bool peer_controlling) {
    stun::MessageBuilder b(stun::MessageType{stun::method::BINDING, stun::StunClass::Request},
                           stun::new_transaction_id());
    b.add_text(stun::attr::USERNAME, username);
    b.add_u64(peer_controlling ? stun::attr::ICE_CONTROLLING : stun::attr::ICE_CONTROLLED, 1);
    b.add_u32(stun::attr::PRIORITY, 1845501695);
    b.add_message_integrity(quill::base::bytes_of(password));
    b.add_fingerprint();
    auto built = b.build();
    EXPECT_TRUE(built);
    return *built;
}

// The class of the agent's answer to the request `id` on `socket`, skipping the agent's own checks that arrive
// there too; none when no answer comes.
asio::awaitable<std::optional<stun::StunClass>> answer_to(asio::ip::udp::socket& socket, const stun::TransactionId& id) {
    std::array<std::uint8_t, 1500> datagram{};
    for (;;) {
        auto receive = socket.async_receive(asio::buffer(datagram), asio::use_awaitable);
        auto got = co_await async::with_timeout(std::move(receive), PATIENCE);
        if (!got) co_return std::nullopt;
        auto message = stun::Message::decode(quill::base::ByteView(datagram.data(), *got));
        if (message && message->transaction_id() == id) co_return message->type().klass;
    }
}

// Checks from ever new sources would each make a peer-reflexive candidate: past the limit their source is not
// taken in, and they get no answer in either role.
TEST_F(CandidateSet, ChecksFromNewSourcesPastTheLimitGetNoAnswer) {
    for (const bool controlling : {false, true}) {
        SCOPED_TRACE(controlling ? "controlling" : "controlled");
        log::Capture capture(log::Level::Warn);
        quill::test::CapturedLines quiet;  // the refusals' lines are read from the capture above
        auto body = [&capture, controlling]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            auto made = co_await ice_agent_new(loopback_config());
            CO_ASSERT(made, made.error().text());
            auto agent = *made;
            auto events = std::make_shared<Events>();
            record(*agent, events);
            CO_ASSERT(ice_agent_gather_candidates(*agent), "");
            const bool gathered = co_await events->wait_gathered();
            CO_ASSERT(gathered, "");
            std::optional<SocketAddress> target;
            for (const auto& c : events->gathered())
                if (c->network_type() == NetworkType::Udp4) target = c->addr();
            CO_ASSERT(target, "no IPv4 loopback candidate");

            // The peer's honest socket is one of the candidates it named; the others fill the set on loopback
            // addresses where nothing listens.
            const auto loopback = asio::ip::make_address("127.0.0.1");
            asio::ip::udp::socket honest(executor, asio::ip::udp::endpoint(loopback, 0));
            asio::ip::udp::socket stranger(executor, asio::ip::udp::endpoint(loopback, 0));
            AgentInternal& internal = *IceAgentParts::internal(*agent);
            auto honest_candidate = remote_host("127.0.0.1", honest.local_endpoint().port());
            const bool honest_held = co_await ice_add_remote_candidate_internal(internal, honest_candidate);
            CO_ASSERT(honest_held, "");
            for (int i = 1; i < static_cast<int>(MAX_REMOTE_CANDIDATES); ++i) {
                auto filler = remote_host(fmt::format("127.1.0.{}", i), 9);
                const bool held = co_await ice_add_remote_candidate_internal(internal, filler);
                CO_ASSERT(held, i);
            }

            auto [local_ufrag, local_pwd] = co_await ice_local_credentials(*agent);
            auto begun = co_await ice_begin_checking(IceAgentParts::internal(*agent), controlling, "peerufrag",
                                                     "peerpassword0123456789");
            CO_ASSERT(begun, begun.error().text());
            const auto request = binding_request(local_ufrag + ":peerufrag", local_pwd, !controlling);
            const asio::ip::udp::endpoint to(asio::ip::make_address(target->ip.to_string()), target->port);

            // Both arrive on the one candidate socket in this order and are handled in turn: once the honest
            // check's answer is in, the stranger's would be too.
            const auto bytes = request.bytes();
            stranger.send_to(asio::buffer(bytes.data(), bytes.size()), to);
            honest.send_to(asio::buffer(bytes.data(), bytes.size()), to);
            const auto answer = co_await answer_to(honest, request.transaction_id());
            EXPECT_EQ(answer, stun::StunClass::SuccessResponse) << "the honest check got no success answer";
            EXPECT_EQ(stranger.available(), 0u) << "a check from a source past the limit was answered";

            const std::size_t remotes = co_await remote_count(internal);
            EXPECT_EQ(remotes, MAX_REMOTE_CANDIDATES);
            const std::uint16_t stranger_port = stranger.local_endpoint().port();
            auto found = co_await find(internal, NetworkType::Udp4, "127.0.0.1", stranger_port);
            EXPECT_FALSE(found);
            EXPECT_TRUE(logged(capture, fmt::format("refused remote candidate udp4 prflx 127.0.0.1:{}", stranger_port)));
            auto closed = co_await ice_agent_close(*agent);
            EXPECT_TRUE(closed);
            const bool ended = co_await all_tasks_ended(*agent);
            EXPECT_TRUE(ended);
        };
        auto outcome = runtime.block_on(body());
        ASSERT_TRUE(outcome) << outcome.error().message();
    }
}

}  // namespace
}  // namespace kestrune::test
