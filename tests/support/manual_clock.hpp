#pragma once
// A session clock that moves only when the test says so. In automatic mode every sleep moves it to the sleep's
// end at once and is recorded, so a loop's waits can be read without waiting them out. In manual mode the count
// of sleeps begun tells a test that a loop has gone round once more and waits again.

#include "base/async/session_clock.hpp"

#include "base/async/wait_list.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace quill::test {

class ManualClock final : public base::async::SessionClock {
public:
    explicit ManualClock(bool automatic = false) : automatic_(automatic) {}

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
        while (now_ < when) co_await waiters_.wait(lock, base::async::WaitList::OnLateCancel::keep);
        --sleepers_;
    }

    void advance(duration by) {
        base::async::WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(mutex_);
        now_ += by;
        waiters_.notify_all(wakeups);
    }

    // Automatic mode: the waits asked for so far, and how many may pass before the loop parks.
    std::vector<duration> sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    std::size_t sleeps_begun() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_begun_;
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
    std::mutex mutex_;
    base::async::WaitList waiters_{mutex_};
    base::async::WaitList parked_{mutex_};
    time_point now_ = time_point(std::chrono::hours(1000));
    bool automatic_;
    std::size_t sleepers_ = 0;
    std::size_t sleeps_begun_ = 0;
    std::vector<duration> sleeps_;
    std::size_t budget_ = static_cast<std::size_t>(-1);
};

}  // namespace quill::test
