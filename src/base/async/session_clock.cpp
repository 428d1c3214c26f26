#include "base/async/session_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace quill::base::async {

namespace asio = boost::asio;

namespace {

class SteadySessionClock final : public SessionClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(duration how_long) override { std::this_thread::sleep_for(how_long); }
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) override {
        cv.wait_until(lock, until);
        return std::chrono::steady_clock::now() < until;
    }
    asio::awaitable<void> sleep_until(time_point when) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(when);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<SessionClock> steady_session_clock() {
    static const auto clock = std::make_shared<SteadySessionClock>();
    return clock;
}

Clock& steady_clock() { return *steady_session_clock(); }

SessionClock::time_point next_tick_after(SessionClock::time_point start, SessionClock::duration period,
                                         SessionClock::time_point now) {
    if (now < start) return start + period;
    const auto periods = (now - start) / period + 1;
    return start + periods * period;
}

}  // namespace quill::base::async
