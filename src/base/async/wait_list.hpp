#pragma once
// The waiting room every primitive of this folder is built on: suspended coroutines in arrival order, woken by
// the primitive's own state changes. A wake-up posts the waiter's resumption to its executor, after the
// primitive's mutex is released (a woken coroutine may end the primitive's life at once), and a pending wait
// keeps its executor's work count like any Asio operation.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace quill::base::async {

class WaitList {
public:
    struct Waiter;

    // The wake-ups decided under the owner's mutex, sent when this ends. Declare it before the lock, so that
    // the lock is released first.
    class Wakeups {
    public:
        Wakeups() = default;
        Wakeups(const Wakeups&) = delete;
        Wakeups& operator=(const Wakeups&) = delete;
        ~Wakeups();

    private:
        friend class WaitList;
        std::vector<std::shared_ptr<Waiter>> woken_;
    };

    // The list is guarded by the owner's mutex: every call but wait() is made with it held.
    explicit WaitList(std::mutex& mutex) : mutex_(mutex) {}
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    // What a waiter that was woken but cancelled before it resumed does with its wake-up.
    enum class OnLateCancel {
        keep,     // it still completes normally (the caller can undo what the wake-up gave it)
        pass_on,  // it hands the wake-up to the next waiter and reports the cancellation
    };

    // Suspends the calling coroutine until notify_one() or notify_all() picks it. `lock` holds the owner's mutex
    // on entry and is released once the waiter is queued, so no wake-up can slip between the caller's check and
    // the wait; it holds the mutex again on return. Cancelled while still queued, the waiter leaves the queue and
    // throws operation_aborted, as Asio's operations do.
    boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock, OnLateCancel on_late_cancel);

    // Wakes the longest waiting coroutine; false when nobody waits.
    bool notify_one(Wakeups& wakeups);
    void notify_all(Wakeups& wakeups);
    bool empty() const { return waiters_.empty(); }
    std::size_t size() const { return waiters_.size(); }

private:
    friend struct WaitListAccess;
    std::mutex& mutex_;
    std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quill::base::async
