#pragma once
// The clock of the input rules that plain threads keep (the lock's 2 s renewal, 8 s cap and 1 s wait, the
// watch's windows and heartbeat, the input thread's 50 ms wake, the pauses of clicks and drags). Tests give
// their own, which moves only when they say so.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quill::input {

class InputClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~InputClock() = default;
    virtual time_point now() = 0;
    // Waits once on `cv` (`lock` held on entry and on return) until it is notified or `until` has passed on this
    // clock; true while `until` has not passed.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) = 0;
    virtual void sleep_for(duration how_long) = 0;
};

// The system's monotonic clock.
InputClock& steady_input_clock();

}  // namespace quill::input
