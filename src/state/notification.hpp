#pragma once
// A wake-up for whoever waits at this moment. Nothing is stored: a notify with nobody waiting is lost, and a wait
// that begins after it waits for the next one.

#include "base/async/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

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

private:
    std::mutex mutex_;
    base::async::WaitList waiting_{mutex_};
};

}  // namespace quill::state
