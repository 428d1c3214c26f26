#pragma once
// The clock behind the timers of time-driven rules (the website link's ping ticker and connect loop waits, the
// router's lease renewal), so that tests can move time themselves instead of waiting for it.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quill::base::async {

class SessionClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~SessionClock() = default;
    virtual time_point now() = 0;
    // Returns once now() has reached `when`. Cancellable.
    virtual boost::asio::awaitable<void> sleep_until(time_point when) = 0;
};

// The monotonic clock of the system, with Asio timers.
std::shared_ptr<SessionClock> steady_session_clock();

// The first point of the grid start + k * period (k >= 1) that lies after `now`: a ticker that fell behind
// delivers one late tick and then keeps to the grid instead of catching up.
SessionClock::time_point next_tick_after(SessionClock::time_point start, SessionClock::duration period,
                                         SessionClock::time_point now);

}  // namespace quill::base::async
