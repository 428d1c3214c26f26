#pragma once
// The clock (clock.hpp) with its awaitable sleep: what timers of coroutines wait on (the website link's ping
// ticker and connect loop waits, the router's lease renewal, SCTP's and DTLS's deadlines, TURN's schedule, the ICE
// agent's checks), so that tests can move time themselves instead of waiting for it.

#include "base/async/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace quill::base::async {

class SessionClock : public Clock {
public:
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
