#pragma once
// Helpers for the agent tests: a loopback configuration, event recorders fed by the agent's handlers, and the
// exchange of credentials and candidates that signalling would do.

#include "ice/agent/ice_agent.hpp"
#include "ice/candidate/candidate_line.hpp"
#include "ice/net/packet_conn.hpp"

#include "base/async/channel.hpp"
#include "base/async/with_timeout.hpp"

#include "support/agent_tasks.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// ASSERT_* returns from the function, which a coroutine cannot do: these record the failure and co_return.
#define CO_ASSERT(cond, message)                                   \
    do {                                                           \
        if (!(cond)) {                                             \
            ADD_FAILURE() << "failed: " #cond << "; " << message; \
            co_return;                                             \
        }                                                          \
    } while (0)

namespace kestrune::test {

namespace async = quill::base::async;
using namespace std::chrono_literals;

// Far beyond what any step here takes; only keeps a broken agent from hanging the test binary.
inline constexpr auto PATIENCE = std::chrono::seconds(10);

// Loopback only, no mDNS, host candidates: what a test viewer's agent looks like.
inline IceAgentConfig loopback_config() {
    IceAgentConfig c;
    c.mdns_mode = MulticastDnsMode::Disabled;
    c.candidate_types = {CandidateType::Host};
    c.network_types = {NetworkType::Udp4, NetworkType::Udp6};
    c.ip_filter = [](const IpAddress& ip) {
        return ip == *IpAddress::parse("127.0.0.1") || ip == *IpAddress::parse("::1");
    };
    return c;
}

// Everything an agent reports to its handlers, kept in order and waited for through channels.
struct Events {
    Events() {
        auto [stx, srx] = async::make_channel<ConnectionState>(64);
        state_tx.emplace(std::move(stx));
        state_rx.emplace(std::move(srx));
        auto [gtx, grx] = async::make_channel<bool>(8);
        gathered_tx.emplace(std::move(gtx));
        gathered_rx.emplace(std::move(grx));
        auto [ptx, prx] = async::make_channel<bool>(8);
        pair_tx.emplace(std::move(ptx));
        pair_rx.emplace(std::move(prx));
    }

    std::mutex mutex;
    std::vector<ConnectionState> states;
    std::vector<std::shared_ptr<Candidate>> candidates;
    int end_markers = 0;
    std::optional<async::Sender<ConnectionState>> state_tx;
    std::optional<async::Receiver<ConnectionState>> state_rx;
    std::optional<async::Sender<bool>> gathered_tx;
    std::optional<async::Receiver<bool>> gathered_rx;
    std::optional<async::Sender<bool>> pair_tx;
    std::optional<async::Receiver<bool>> pair_rx;

    std::vector<ConnectionState> seen_states() {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<std::shared_ptr<Candidate>> gathered() {
        std::lock_guard lock(mutex);
        return candidates;
    }

    // Waits for the next state event; Unspecified when none comes in time.
    boost::asio::awaitable<ConnectionState> next_state() {
        auto next = co_await async::with_timeout(state_rx->receive(), PATIENCE);
        co_return next ? *next : ConnectionState::Unspecified;
    }
    // Waits for states until `wanted` arrives; false when it does not come in time.
    boost::asio::awaitable<bool> wait_for_state(ConnectionState wanted) {
        for (;;) {
            const ConnectionState s = co_await next_state();
            if (s == wanted) co_return true;
            if (s == ConnectionState::Unspecified) co_return false;
        }
    }
    boost::asio::awaitable<bool> wait_gathered() {
        auto done = co_await async::with_timeout(gathered_rx->receive(), PATIENCE);
        co_return done.has_value();
    }
};

// After the close every task of the agent ends (support/agent_tasks.hpp); false when that does not happen in time.
inline boost::asio::awaitable<bool> all_tasks_ended(const IceAgent& agent) {
    return quill::test::agent_tasks_ended(agent, PATIENCE);
}

// Registers the three handlers of `agent`, recording into `events`.
inline void record(IceAgent& agent, const std::shared_ptr<Events>& events) {
    ice_on_candidate(agent, [events](std::shared_ptr<Candidate> c) -> boost::asio::awaitable<void> {
        bool end = false;
        {
            std::lock_guard lock(events->mutex);
            if (c)
                events->candidates.push_back(c);
            else
                end = ++events->end_markers > 0;
        }
        if (end) (void)events->gathered_tx->try_send(true);  // a dropped one shows as the test's wait failing
        co_return;
    });
    ice_on_connection_state_change(agent, [events](ConnectionState s) -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(events->mutex);
            events->states.push_back(s);
        }
        (void)events->state_tx->try_send(s);  // a dropped one shows as the test's wait failing
        co_return;
    });
    ice_on_selected_candidate_pair_change(
        agent, [events](std::shared_ptr<Candidate>, std::shared_ptr<Candidate>) -> boost::asio::awaitable<void> {
            (void)events->pair_tx->try_send(true);  // a dropped one shows as the test's wait failing
            co_return;
        });
}

// Hands `from`'s gathered candidates to `to`, as their candidate lines would travel in signalling.
inline void send_candidates(Events& from, IceAgent& to) {
    for (const auto& c : from.gathered()) {
        auto parsed = ice_unmarshal_candidate(c->marshal());
        ASSERT_TRUE(parsed) << c->marshal();
        ASSERT_TRUE(ice_add_remote_candidate(to, *parsed));
    }
}

using ConnResult = Result<std::shared_ptr<PacketConn>>;

// One agent of a connecting pair, with its recorder, the cancel channel of its connect and the connection it got.
struct Side {
    std::shared_ptr<IceAgent> agent;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::optional<async::Sender<bool>> cancel_tx;
    std::optional<async::Receiver<bool>> cancel_rx;
    std::shared_ptr<PacketConn> conn;

    Side() {
        auto [tx, rx] = async::make_channel<bool>(1);
        cancel_tx.emplace(std::move(tx));
        cancel_rx.emplace(std::move(rx));
    }
};

inline boost::asio::awaitable<bool> make_side(Side& side, IceAgentConfig config) {
    auto made = co_await ice_agent_new(std::move(config));
    EXPECT_TRUE(made) << (made ? "" : made.error().text());
    if (!made) co_return false;
    side.agent = *made;
    record(*side.agent, side.events);
    co_return true;
}

// Gathers on both sides and hands each side's candidates to the other.
inline boost::asio::awaitable<bool> gather_and_exchange(Side& a, Side& b) {
    EXPECT_TRUE(ice_agent_gather_candidates(*a.agent));
    EXPECT_TRUE(ice_agent_gather_candidates(*b.agent));
    const bool a_done = co_await a.events->wait_gathered();
    const bool b_done = co_await b.events->wait_gathered();
    EXPECT_TRUE(a_done && b_done) << "gathering did not complete";
    EXPECT_FALSE(a.events->gathered().empty()) << "no loopback candidate gathered";
    send_candidates(*a.events, *b.agent);
    send_candidates(*b.events, *a.agent);
    co_return a_done && b_done;
}

inline boost::asio::awaitable<std::pair<ConnResult, ConnResult>> connect_both(Side& controlling, Side& controlled) {
    auto [a_ufrag, a_pwd] = co_await ice_local_credentials(*controlling.agent);
    auto [b_ufrag, b_pwd] = co_await ice_local_credentials(*controlled.agent);
    auto a = ice_connect_controlling(*controlling.agent, std::move(*controlling.cancel_rx), b_ufrag, b_pwd);
    auto b = ice_connect_controlled(*controlled.agent, std::move(*controlled.cancel_rx), a_ufrag, a_pwd);
    using namespace boost::asio::experimental::awaitable_operators;
    auto both = co_await (std::move(a) && std::move(b));
    co_return std::pair<ConnResult, ConnResult>{std::move(std::get<0>(both)), std::move(std::get<1>(both))};
}

inline boost::asio::awaitable<std::pair<ConnResult, ConnResult>> connect_on_strand(Side& controlling, Side& controlled) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto both = connect_both(controlling, controlled);
    co_return co_await boost::asio::co_spawn(strand, std::move(both), boost::asio::use_awaitable);
}

// One datagram from `from` arrives whole at `to`.
inline boost::asio::awaitable<void> expect_carried(PacketConn& from, PacketConn& to, std::string_view text) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto sent = co_await from.send(bytes);
    CO_ASSERT(sent, sent.error().message);
    EXPECT_EQ(*sent, text.size());
    std::array<std::uint8_t, 2048> buf{};
    auto got = co_await async::with_timeout(to.recv(buf), PATIENCE);
    CO_ASSERT(got, "nothing arrived");
    CO_ASSERT(*got, got->error().message);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), **got), text);
}

inline boost::asio::awaitable<void> connect_pair(Side& a, Side& b) {
    const bool exchanged = co_await gather_and_exchange(a, b);
    CO_ASSERT(exchanged, "");
    auto [ra, rb] = co_await connect_on_strand(a, b);
    CO_ASSERT(ra, ra.error().text());
    CO_ASSERT(rb, rb.error().text());
    a.conn = *ra;
    b.conn = *rb;
}

// A controlling and a controlled agent with the configurations given, connected.
inline boost::asio::awaitable<void> connected_pair(Side& a, Side& b, IceAgentConfig ca, IceAgentConfig cb) {
    ca.is_controlling = true;
    const bool made_a = co_await make_side(a, std::move(ca));
    const bool made_b = co_await make_side(b, std::move(cb));
    CO_ASSERT(made_a && made_b, "");
    co_await connect_pair(a, b);
}

}  // namespace kestrune::test
