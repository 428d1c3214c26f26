#pragma once
// A clock that moves only when the test says so, for coroutines and plain threads alike.
//
// Manual mode: waits end when advance() takes the clock past their end (a condition-variable wait also when it is
// notified); the counts of waits begun and under way tell a test that a loop or thread has come to its wait.
// Automatic mode: every sleep moves the clock to the sleep's end at once and is recorded, so a loop's waits can be
// read without waiting them out.
// Either mode can also follow real time (follow_real_time()), for a test whose peer keeps its own pace: the usual
// short waits then pass as they would, and the test jumps over a long one with advance().

#include "base/async/session_clock.hpp"

#include "base/async/wait_list.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quill::test {

class ManualClock final : public base::async::SessionClock {
public:
    explicit ManualClock(bool automatic = false, time_point start = time_point(std::chrono::hours(1000)))
        : now_(start), automatic_(automatic) {}
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;
    ~ManualClock() override {
        {
            std::lock_guard<std::mutex> guard(follow_mutex_);
            follow_stop_ = true;
        }
        follow_wake_.notify_all();
        if (follower_.joinable()) follower_.join();
    }

    time_point now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return now_;
    }

    boost::asio::awaitable<void> sleep_until(time_point when) override {
        base::async::WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeps_begun_;
        changed();
        if (automatic_) {
            sleeps_.push_back(when - now_);
            if (when > now_) now_ = when;
            // A loop that sleeps past its budget parks for good, for the test to end it.
            if (sleeps_.size() > budget_) co_await parked_.wait(lock, base::async::WaitList::OnLateCancel::keep);
            co_return;
        }
        ++sleepers_;
        due_.insert(when);
        changed();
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
        changed();
        if (automatic_) {
            sleeps_.push_back(how_long);
            now_ = std::max(now_, until);
            return;
        }
        ++sleepers_;
        moved_.wait(lock, [&] { return now_ >= until; });
        --sleepers_;
        changed();
    }

    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (now_ >= until) return false;
            cv_waiters_.push_back({&cv, lock.mutex()});
            changed();
        }
        cv.wait(lock);
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = std::find_if(cv_waiters_.begin(), cv_waiters_.end(), [&](const CvWaiter& w) { return w.cv == &cv; });
        if (it != cv_waiters_.end()) cv_waiters_.erase(it);
        changed();
        return now_ < until;
    }

    void advance(duration by) {
        std::vector<CvWaiter> cv_waiters;
        {
            base::async::WaitList::Wakeups wakeups;
            std::lock_guard<std::mutex> guard(mutex_);
            now_ += by;
            // Only when a sleep has come to its end: a clock that follows real time moves every millisecond.
            if (!due_.empty() && *due_.begin() <= now_) waiters_.notify_all(wakeups);
            cv_waiters = cv_waiters_;
            changed();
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
    // Blocks the calling thread until `holds()` is true, looked at again whenever a sleep or a wait begins or ends
    // or the clock moves; false when `patience` of real time passes first. `holds` may read the clock.
    template <class Holds>
    bool wait_for_state(Holds holds, duration patience = std::chrono::seconds(30)) {
        const auto give_up = std::chrono::steady_clock::now() + patience;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            const std::uint64_t seen = changes_;
            lock.unlock();
            if (holds()) return true;
            lock.lock();
            if (!changed_.wait_until(lock, give_up, [&] { return changes_ != seen; })) return false;
        }
    }

    // From now on the clock also moves with real time, in steps of about a millisecond, besides advance().
    void follow_real_time() {
        std::lock_guard<std::mutex> guard(follow_mutex_);
        if (follower_.joinable()) return;
        follower_ = std::thread([this] {
            try {
                auto last = std::chrono::steady_clock::now();
                std::unique_lock<std::mutex> lock(follow_mutex_);
                while (!follow_stop_) {
                    follow_wake_.wait_for(lock, std::chrono::milliseconds(1));
                    const auto real = std::chrono::steady_clock::now();
                    lock.unlock();
                    advance(real - last);
                    lock.lock();
                    last = real;
                }
            } catch (...) {
                // A clock that stops following real time leaves the test's waits to their patience.
            }
        });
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
        changed();
    }
    // Under mutex_: wakes wait_for_state().
    void changed() {
        ++changes_;
        changed_.notify_all();
    }

    struct CvWaiter {
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    std::mutex mutex_;
    base::async::WaitList waiters_{mutex_};
    base::async::WaitList parked_{mutex_};
    std::condition_variable moved_;
    std::condition_variable changed_;
    std::uint64_t changes_ = 0;
    std::vector<CvWaiter> cv_waiters_;
    time_point now_;
    bool automatic_;
    std::size_t sleepers_ = 0;
    std::size_t sleeps_begun_ = 0;
    std::vector<duration> sleeps_;
    std::multiset<time_point> due_;
    std::size_t budget_ = static_cast<std::size_t>(-1);

    std::mutex follow_mutex_;
    std::condition_variable follow_wake_;
    bool follow_stop_ = false;
    std::thread follower_;
};

}  // namespace quill::test
