#pragma once
// The loop without end that keeps one WebSocket to the website open at a time: connect over IPv4, else IPv6,
// run one website session, react to how it ended, clean up after it and wait before the next pass.

#include "base/async/session_clock.hpp"
#include "site/website_session.hpp"

#include "webclient/time_limits.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quill::state {
struct PublicState;
}

namespace quill::site {

inline constexpr std::chrono::seconds FIRST_BACKOFF{3};
inline constexpr std::chrono::seconds REFUSED_BACKOFF_MIN{60};
inline constexpr std::chrono::seconds MAX_BACKOFF{300};
// How long the website may go on refusing the sign-in before its account is dropped.
inline constexpr std::chrono::seconds TOKEN_REFUSAL_LIMIT{600};

struct ConnectLoopOptions {
    // The waits between passes and the age of a token refusal.
    std::shared_ptr<base::async::SessionClock> clock = base::async::steady_session_clock();
    webclient::TimeLimits limits = {};
    SessionOptions session = {};
};

// Runs until a sign-in wait fails, and gives that error.
boost::asio::awaitable<base::Result<void>> run_connect_loop(std::shared_ptr<state::PublicState> state,
                                                            ConnectLoopOptions options = {});

// Twice `value`, saturating, kept within lo..hi.
std::chrono::steady_clock::duration double_within(std::chrono::steady_clock::duration value,
                                                  std::chrono::steady_clock::duration lo,
                                                  std::chrono::steady_clock::duration hi);

}  // namespace quill::site
