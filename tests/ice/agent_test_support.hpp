#pragma once
// Helpers for the agent tests: a loopback configuration, event recorders fed by the agent's handlers, and the
// exchange of credentials and candidates that signalling would do.

#include "ice/agent/ice_agent.hpp"
#include "ice/candidate/candidate_line.hpp"

#include "base/async/channel.hpp"
#include "base/async/with_timeout.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// After the close every task of the agent (check loop, notifiers, receive loops, gathering) ends and lets the
// shared state go, leaving the handle as its only holder; false when that does not happen in time.
inline boost::asio::awaitable<bool> all_tasks_ended(const IceAgent& agent) {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (agent.internal.use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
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
        if (end) (void)events->gathered_tx->try_send(true);
        co_return;
    });
    ice_on_connection_state_change(agent, [events](ConnectionState s) -> boost::asio::awaitable<void> {
        {
            std::lock_guard lock(events->mutex);
            events->states.push_back(s);
        }
        (void)events->state_tx->try_send(s);
        co_return;
    });
    ice_on_selected_candidate_pair_change(
        agent, [events](std::shared_ptr<Candidate>, std::shared_ptr<Candidate>) -> boost::asio::awaitable<void> {
            (void)events->pair_tx->try_send(true);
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

}  // namespace kestrune::test
