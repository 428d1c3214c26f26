#pragma once
// A clock that moves only when the test says so, for coroutines and plain threads alike.
//
// Manual mode: waits end when advance() takes the clock past their end (a condition-variable wait also when it is
// notified); the counts of waits begun and under way tell a test that a loop or thread has come to its wait.
// Automatic mode: every sleep moves the clock to the sleep's end at once and is recorded, so a loop's waits can be
// read without waiting them out.

#include "base/async/session_clock.hpp"

#include "base/async/wait_list.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quill::test {

class ManualClock final : public base::async::SessionClock {
public:
    explicit ManualClock(bool automatic = false, time_point start = time_point(std::chrono::hours(1000)))
        : now_(start), automatic_(automatic) {}

    time_point now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point when) override {
        base::async::WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeps_begun_;
        if (automatic_) {
            sleeps_.push_back(when - now_);
            if (when > now_) now_ = when;
            // A loop that sleeps past its budget parks for good, for the test to end it.
            if (sleeps_.size() > budget_) co_await parked_.wait(lock, base::async::WaitList::OnLateCancel::keep);
            co_return;
        }
        ++sleepers_;
        due_.insert(when);
        // A cancelled sleep leaves by an exception: the records must not keep it.
        struct Leaving {
            std::unique_lock<std::mutex>& lock;
            ManualClock& clock;
            time_point when;
            ~Leaving() {
                if (lock.owns_lock()) {
                    clock.leave(when);
                    return;
                }
                std::lock_guard<std::mutex> guard(clock.mutex_);
                clock.leave(when);
            }
        } leaving{lock, *this, when};
        while (now_ < when) co_await waiters_.wait(lock, base::async::WaitList::OnLateCancel::keep);
    }

    void sleep_for(duration how_long) override {
        std::unique_lock<std::mutex> lock(mutex_);
        const time_point until = now_ + how_long;
        ++sleeps_begun_;
        if (automatic_) {
            sleeps_.push_back(how_long);
            now_ = std::max(now_, until);
            return;
        }
        ++sleepers_;
        moved_.wait(lock, [&] { return now_ >= until; });
        --sleepers_;
    }

    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (now_ >= until) return false;
            cv_waiters_.push_back({&cv, lock.mutex()});
        }
        cv.wait(lock);
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(cv_waiters_.begin(), cv_waiters_.end(), [&](const CvWaiter& w) { return w.cv == &cv; });
        if (it != cv_waiters_.end()) cv_waiters_.erase(it);
        return now_ < until;
    }

    void advance(duration by) {
        std::vector<CvWaiter> cv_waiters;
        {
            base::async::WaitList::Wakeups wakeups;
            std::lock_guard<std::mutex> guard(mutex_);
            now_ += by;
            waiters_.notify_all(wakeups);
            cv_waiters = cv_waiters_;
        }
        moved_.notify_all();
        // Taking each waiter's own mutex first: a waiter between its check and its wait cannot miss this.
        for (const auto& w : cv_waiters) {
            std::lock_guard<std::mutex> guard(*w.mutex);
            w.cv->notify_all();
        }
    }

    // Threads waiting on a condition variable through this clock.
    std::size_t waiting() {
        std::lock_guard<std::mutex> guard(mutex_);
        return cv_waiters_.size();
    }
    // Sleeps under way (coroutines' and threads'), and sleeps begun so far.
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
        while (sleeps_begun() < n) std::this_thread::yield();
        advance(by);
    }

    // Manual mode: the ends of the coroutines' sleeps under way, earliest first.
    std::vector<time_point> due() {
        std::lock_guard<std::mutex> guard(mutex_);
        return {due_.begin(), due_.end()};
    }
    // True when a coroutine sleeps until `from_now` past the clock's reading.
    bool sleeping_until(duration from_now) {
        std::lock_guard<std::mutex> guard(mutex_);
        return due_.contains(now_ + from_now);
    }

    // Automatic mode: the waits asked for so far, and how many may pass before the loop parks.
    std::vector<duration> sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    void set_budget(std::size_t sleeps) {
        std::lock_guard<std::mutex> guard(mutex_);
        budget_ = sleeps;
    }
    std::size_t budget() {
        std::lock_guard<std::mutex> guard(mutex_);
        return budget_;
    }

private:
    void leave(time_point when) {
        --sleepers_;
        due_.erase(due_.find(when));
    }

    struct CvWaiter {
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    std::mutex mutex_;
    base::async::WaitList waiters_{mutex_};
    base::async::WaitList parked_{mutex_};
    std::condition_variable moved_;
    std::vector<CvWaiter> cv_waiters_;
    time_point now_;
    bool automatic_;
    std::size_t sleepers_ = 0;
    std::size_t sleeps_begun_ = 0;
    std::vector<duration> sleeps_;
    std::multiset<time_point> due_;
    std::size_t budget_ = static_cast<std::size_t>(-1);
};

}  // namespace quill::test
