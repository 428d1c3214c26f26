#pragma once
// Opening and closing the router port for every caller (website session, connect loop, local page, quit), the
// blocking-pool jobs behind them, and the renewal task.

#include "base/async/session_clock.hpp"
#include "state/port_mapping.hpp"
#include "state/test_copy.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace quill::state {
struct PublicState;
}

namespace quill::router {

inline constexpr std::chrono::seconds RENEWAL_PERIOD{1200};

// Blocking-pool jobs. A job that fails gives an error; the callers treat it as no mapping / not confirmed.
boost::asio::awaitable<base::Result<std::optional<state::PortMapping>>> add_mapping_task(
    state::TestCopy copy, std::optional<std::string> lan_address);
boost::asio::awaitable<base::Result<bool>> renew_mapping_task(state::PortMapping mapping);
boost::asio::awaitable<base::Result<bool>> delete_mapping_task(state::PortMapping mapping);
boost::asio::awaitable<base::Result<void>> remove_stale_mapping_task(state::TestCopy copy);

// Maps the port unless a mapping is held, and keeps it in "map" and in the process copy; prints what came of it.
boost::asio::awaitable<void> open_router_port(std::shared_ptr<state::PublicState> state);
// Forgets the held mapping (or, without one, the process copy) and asks the router to delete it; prints a line
// when the router confirmed.
boost::asio::awaitable<void> close_router_port(std::shared_ptr<state::PublicState> state);
// For ever: every `period` of `clock`, while viewers are engaged, renews the held mapping's lease. A renewal is
// over before the next wait begins.
boost::asio::awaitable<void> renew_mapping_loop(
    std::shared_ptr<state::PublicState> state,
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock(),
    std::chrono::steady_clock::duration period = RENEWAL_PERIOD);

}  // namespace quill::router
