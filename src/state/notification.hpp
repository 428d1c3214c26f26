#pragma once
// A wake-up for whoever waits at this moment. Nothing is stored: a notify with nobody waiting is lost, and a wait
// that begins after it waits for the next one.

#include "base/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <mutex>

namespace quill::state {

class Notification {
public:
    Notification() = default;
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    // Wakes every task waiting now. Safe from any thread.
    void notify_waiters();
    // Returns at the next notify_waiters(). Cancelled while waiting, it throws operation_aborted.
    boost::asio::awaitable<void> notified();

    // A waiter that counts from a moment rather than from when its wait begins: mark() now, and notified_since()
    // returns at once when a notify came after the mark, else at the next one.
    std::uint64_t mark();
    boost::asio::awaitable<void> notified_since(std::uint64_t mark);

private:
    std::mutex mutex_;
    base::async::WaitList waiting_{mutex_};
    std::uint64_t notifies_ = 0;
};

}  // namespace quill::state
