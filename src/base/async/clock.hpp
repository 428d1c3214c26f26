#pragma once
// The one clock of time-driven rules, as plain threads use it: now, a blocking sleep and a condition-variable wait.
// Its awaitable sleep is beside it (session_clock.hpp), so code that never awaits pulls no Asio. Tests give one
// that moves only when they say so (tests/support/manual_clock.hpp).

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quill::base::async {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    // Blocks the calling thread until `how_long` has passed on this clock.
    virtual void sleep_for(duration how_long) = 0;
    // Waits once on `cv` (`lock` held on entry and on return) until it is notified or `until` has passed on this
    // clock; true while `until` has not passed.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) = 0;
};

// The monotonic clock of the system.
Clock& steady_clock();

}  // namespace quill::base::async
