#pragma once
// An input clock that moves only when the test says so. Waits on it (the lock's condition variable, the input
// thread's channel, sleeps) end when a notification comes or when advance() takes the clock past their end;
// waiting() tells a test that a thread has come to its wait.

#include "input/input_clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quill::input::test {

class ManualInputClock final : public InputClock {
public:
    time_point now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }

    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (now_ >= until) return false;
            waiters_.push_back({&cv, lock.mutex()});
        }
        cv.wait(lock);
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; });
        if (it != waiters_.end()) waiters_.erase(it);
        return now_ < until;
    }

    void sleep_for(duration how_long) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const time_point until = now_ + how_long;
        ++sleepers_;
        ++sleeps_begun_;
        moved_.wait(lock, [&] { return now_ >= until; });
        --sleepers_;
    }

    void advance(duration by) {
        std::vector<Waiter> waiters;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            now_ += by;
            waiters = waiters_;
        }
        moved_.notify_all();
        // Taking each waiter's own mutex first: a waiter between its check and its wait cannot miss this.
        for (const auto& w : waiters) {
            std::lock_guard<std::mutex> guard(*w.mutex);
            w.cv->notify_all();
        }
    }

    // Threads waiting on a condition variable through this clock, and threads asleep on it.
    std::size_t waiting() {
        std::lock_guard<std::mutex> guard(mutex_);
        return waiters_.size();
    }
    std::size_t sleeping() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleepers_;
    }
    std::size_t sleeps_begun() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_begun_;
    }
    // Waits until the sleep numbered `n` (counting from 1) has begun, then moves the clock by `by`.
    void advance_after_sleep(std::size_t n, duration by) {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(mutex_);
                if (sleeps_begun_ >= n) break;
            }
            std::this_thread::yield();
        }
        advance(by);
    }

private:
    struct Waiter {
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    std::mutex mutex_;
    std::condition_variable moved_;
    time_point now_ = time_point(std::chrono::hours(1000));
    std::vector<Waiter> waiters_;
    std::size_t sleepers_ = 0;
    std::size_t sleeps_begun_ = 0;
};

}  // namespace quill::input::test
