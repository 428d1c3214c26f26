// Two agents, one controlling and one controlled, connect over loopback and carry data both ways through their
// packet connections; then the connection state follows silence, a restart and the close.

#include "agent_test_support.hpp"

#include "ice/agent/agent_conn.hpp"

#include "base/async/runtime.hpp"
#include "support/manual_clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace kestrune::test {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

class AgentLoopback : public ::testing::Test {
protected:
    async::Runtime runtime;
};

TEST_F(AgentLoopback, ConnectsCarriesDataBothWaysAndReportsStatesInOrder) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        Side a, b;
        co_await connected_pair(a, b, loopback_config(), loopback_config());
        CO_ASSERT(a.conn && b.conn, "not connected");

        co_await expect_carried(*a.conn, *b.conn, "from the controlling side");
        co_await expect_carried(*b.conn, *a.conn, "from the controlled side");
        // Both sides settle on one path: each one's remote is the other's local address.
        EXPECT_EQ(*a.conn->remote_addr(), *b.conn->local_addr());
        EXPECT_EQ(*b.conn->remote_addr(), *a.conn->local_addr());

        // A datagram longer than 8 KiB arrives whole.
        const std::string big(20000, 'x');
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(big.data()), big.size());
        auto big_sent = co_await a.conn->send(bytes);
        CO_ASSERT(big_sent, big_sent.error().message);
        std::vector<std::uint8_t> buf(65536);
        auto got = co_await async::with_timeout(b.conn->recv(buf), PATIENCE);
        CO_ASSERT(got && *got, "the large datagram did not arrive");
        EXPECT_EQ(**got, big.size());

        // STUN on the pair belongs to the agent.
        std::array<std::uint8_t, 20> stunlike{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42};
        auto refused = co_await a.conn->send(stunlike);
        CO_ASSERT(!refused, "a STUN-looking datagram was sent");
        EXPECT_EQ(refused.error().message, "ErrIceWriteStunMessage");

        for (Side* s : {&a, &b}) {
            const bool connected = co_await s->events->wait_for_state(ConnectionState::Connected);
            EXPECT_TRUE(connected);
            auto pair_seen = co_await async::with_timeout(s->events->pair_rx->receive(), PATIENCE);
            EXPECT_TRUE(pair_seen) << "no selected-pair event";
        }
        EXPECT_EQ(a.events->seen_states(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
        EXPECT_EQ(b.events->seen_states(), (std::vector{ConnectionState::Checking, ConnectionState::Connected}));

        auto closed_a = co_await ice_agent_close(*a.agent);
        auto closed_b = co_await ice_agent_close(*b.agent);
        EXPECT_TRUE(closed_a && closed_b);
        const bool closed_seen = co_await a.events->wait_for_state(ConnectionState::Closed);
        EXPECT_TRUE(closed_seen);

        // Closed for good: a second close, a start and reads fail; the credentials stay readable.
        auto again = co_await ice_agent_close(*a.agent);
        EXPECT_EQ(again.error(), IceErrorKind::ErrClosed);
        async::Receiver<bool> never = async::make_channel<bool>(1).second;
        std::string ufrag_in = "ufrag", pwd_in = "passwordpassword";
        auto started =
            co_await ice_connect_controlled(*a.agent, std::move(never), std::move(ufrag_in), std::move(pwd_in));
        EXPECT_EQ(started.error(), IceErrorKind::ErrMultipleStart);
        std::array<std::uint8_t, 16> small{};
        auto read = co_await a.conn->recv(small);
        CO_ASSERT(!read, "read after the close");
        EXPECT_EQ(read.error().message, "Conn is closed");
        auto [ufrag, pwd] = co_await ice_local_credentials(*a.agent);
        EXPECT_EQ(ufrag.size(), 16u);
        EXPECT_EQ(pwd.size(), 32u);
        const bool a_ended = co_await all_tasks_ended(*a.agent);
        const bool b_ended = co_await all_tasks_ended(*b.agent);
        EXPECT_TRUE(a_ended && b_ended) << "a task of a closed agent still runs";
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// The reader of the connection may take datagrams off the selected pair's socket itself while the receive loop
// takes others to the queue: bursts read into buffers that allow the one and the other still arrive whole, each
// once and in the order sent.
TEST_F(AgentLoopback, DatagramsKeepTheirOrderWhetherReadFromTheSocketOrTheQueue) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        Side a, b;
        co_await connected_pair(a, b, loopback_config(), loopback_config());
        CO_ASSERT(a.conn && b.conn, "not connected");
        constexpr std::uint32_t BURSTS = 60;
        constexpr std::uint32_t BURST = 32;
        std::vector<std::uint8_t> large(65536);  // may be read into in place
        std::vector<std::uint8_t> small(256);    // only through the queue
        std::uint32_t next = 0;
        for (std::uint32_t burst = 0; burst < BURSTS; ++burst) {
            for (std::uint32_t i = 0; i < BURST; ++i) {
                const std::uint32_t n = burst * BURST + i;
                std::vector<std::uint8_t> datagram(100, static_cast<std::uint8_t>(n));
                datagram[0] = 0x80;  // never taken for STUN or DTLS
                datagram[1] = static_cast<std::uint8_t>(n >> 16);
                datagram[2] = static_cast<std::uint8_t>(n >> 8);
                datagram[3] = static_cast<std::uint8_t>(n);
                auto sent = co_await a.conn->send(datagram);
                CO_ASSERT(sent, sent.error().message);
            }
            for (std::uint32_t i = 0; i < BURST; ++i) {
                auto& buf = (burst + i) % 3 == 0 ? small : large;
                auto got = co_await async::with_timeout(b.conn->recv(buf), PATIENCE);
                CO_ASSERT(got, "datagram " << next << " never arrived");
                CO_ASSERT(*got, got->error().message);
                CO_ASSERT(**got == 100, "a datagram of " << **got << " bytes");
                const std::uint32_t n = (std::uint32_t{buf[1]} << 16) | (std::uint32_t{buf[2]} << 8) | buf[3];
                CO_ASSERT(n == next, "datagram " << n << " came where " << next << " was due");
                CO_ASSERT(buf[99] == static_cast<std::uint8_t>(n), "datagram " << n << " came damaged");
                ++next;
            }
        }
        (void)co_await ice_agent_close(*a.agent);  // it goes with the test either way
        (void)co_await ice_agent_close(*b.agent);  // it goes with the test either way
        // The runtime ends after the test: no task of the agents may still hold them then.
        const bool a_ended = co_await all_tasks_ended(*a.agent);
        const bool b_ended = co_await all_tasks_ended(*b.agent);
        EXPECT_TRUE(a_ended && b_ended) << "a task of a closed agent still runs";
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// Silence on the selected pair: Disconnected after the disconnected timeout, Failed after both timeouts, and the
// failed agent has closed its candidates. The agents' clock keeps real time for the connection and is moved past
// each timeout by the test; the timeouts lie far past the test's patience, so only that clock can bring them.
TEST_F(AgentLoopback, SilenceGivesDisconnectedThenFailed) {
    auto agents_clock = std::make_shared<quill::test::ManualClock>();
    agents_clock->follow_real_time();
    auto outcome = runtime.block_on([](std::shared_ptr<quill::test::ManualClock> clock) -> asio::awaitable<void> {
        Side a, b;
        auto ca = loopback_config();
        ca.disconnected_timeout = 30s;
        ca.failed_timeout = 30s;
        ca.clock = clock;
        auto cb = loopback_config();
        cb.clock = clock;
        co_await connected_pair(a, b, ca, cb);
        CO_ASSERT(a.conn, "not connected");
        const bool connected = co_await a.events->wait_for_state(ConnectionState::Connected);
        CO_ASSERT(connected, "");

        // The peer goes away without a word.
        auto peer_closed = co_await ice_agent_close(*b.agent);
        CO_ASSERT(peer_closed, "");
        clock->advance(30s + 100ms);
        const ConnectionState first = co_await a.events->next_state();
        clock->advance(30s);
        const ConnectionState second = co_await a.events->next_state();
        EXPECT_EQ(first, ConnectionState::Disconnected);
        EXPECT_EQ(second, ConnectionState::Failed);
        EXPECT_EQ(a.events->seen_states(), (std::vector{ConnectionState::Checking, ConnectionState::Connected,
                                                        ConnectionState::Disconnected, ConnectionState::Failed}));
        // Failed, not closed: the chosen pair is still there, but its socket is gone.
        std::array<std::uint8_t, 4> data{1, 2, 3, 4};
        auto sent = co_await a.conn->send(data);
        EXPECT_FALSE(sent);
        auto closed = co_await ice_agent_close(*a.agent);
        EXPECT_TRUE(closed);
        const ConnectionState last = co_await a.events->next_state();
        EXPECT_EQ(last, ConnectionState::Closed);
        const bool a_ended = co_await all_tasks_ended(*a.agent);
        const bool b_ended = co_await all_tasks_ended(*b.agent);
        EXPECT_TRUE(a_ended && b_ended) << "a task of a closed agent still runs";
    }(agents_clock));
    ASSERT_TRUE(outcome) << outcome.error().message();
}

// After a restart on both sides with fresh credentials and a new gathering, the agents select a pair again and
// the same packet connection carries data again.
TEST_F(AgentLoopback, RestartConnectsAgainWithNewCredentials) {
    auto outcome = runtime.block_on([]() -> asio::awaitable<void> {
        Side a, b;
        co_await connected_pair(a, b, loopback_config(), loopback_config());
        CO_ASSERT(a.conn && b.conn, "not connected");
        const bool a_connected = co_await a.events->wait_for_state(ConnectionState::Connected);
        const bool b_connected = co_await b.events->wait_for_state(ConnectionState::Connected);
        CO_ASSERT(a_connected && b_connected, "");

        const auto old_credentials = co_await ice_local_credentials(*a.agent);
        std::string u1, p1, u2, p2;  // empty: generate new ones
        auto ra = co_await ice_agent_restart(*a.agent, std::move(u1), std::move(p1));
        auto rb = co_await ice_agent_restart(*b.agent, std::move(u2), std::move(p2));
        CO_ASSERT(ra && rb, "restart failed");
        const auto new_credentials = co_await ice_local_credentials(*a.agent);
        EXPECT_NE(new_credentials, old_credentials);
        const ConnectionState after_restart = co_await a.events->next_state();
        EXPECT_EQ(after_restart, ConnectionState::Checking);
        auto local = a.conn->local_addr();
        CO_ASSERT(!local, "a selected pair survived the restart");
        EXPECT_EQ(local.error().kind, IoErrorKind::AddrNotAvailable);

        auto [a_ufrag, a_pwd] = co_await ice_local_credentials(*a.agent);
        auto [b_ufrag, b_pwd] = co_await ice_local_credentials(*b.agent);
        auto sa = co_await ice_set_remote_credentials(*IceAgentParts::internal(*a.agent), b_ufrag, b_pwd);
        auto sb = co_await ice_set_remote_credentials(*IceAgentParts::internal(*b.agent), a_ufrag, a_pwd);
        CO_ASSERT(sa && sb, "");
        for (Side* s : {&a, &b}) {
            std::lock_guard lock(s->events->mutex);
            s->events->candidates.clear();
        }
        const bool exchanged = co_await gather_and_exchange(a, b);
        CO_ASSERT(exchanged, "");
        const bool a_again = co_await a.events->wait_for_state(ConnectionState::Connected);
        const bool b_again = co_await b.events->wait_for_state(ConnectionState::Connected);
        EXPECT_TRUE(a_again && b_again);
        co_await expect_carried(*a.conn, *b.conn, "after the restart");
        co_await expect_carried(*b.conn, *a.conn, "and back");

        auto ca = co_await ice_agent_close(*a.agent);
        auto cb = co_await ice_agent_close(*b.agent);
        EXPECT_TRUE(ca && cb);
        const bool a_ended = co_await all_tasks_ended(*a.agent);
        const bool b_ended = co_await all_tasks_ended(*b.agent);
        EXPECT_TRUE(a_ended && b_ended) << "a task of a closed agent still runs";
    }());
    ASSERT_TRUE(outcome) << outcome.error().message();
}

}  // namespace
}  // namespace kestrune::test
