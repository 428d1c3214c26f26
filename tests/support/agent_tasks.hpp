#pragma once
// After an agent's close, every task of it (check loop, notifiers, receive loops, gathering, a remote candidate's
// resolution) ends and lets the shared state go, leaving the handle as its only holder. A test waits for that
// before its runtime goes, or a task still running then is dropped with it. For test binaries that link the ICE
// agent.

#include "ice/agent/ice_agent.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quill::test {

// False when that does not happen within `patience`.
inline boost::asio::awaitable<bool> agent_tasks_ended(const kestrune::IceAgent& agent,
                                                     std::chrono::steady_clock::duration patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (kestrune::IceAgentParts::internal(agent).use_count() > 1) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return true;
}

}  // namespace quill::test
