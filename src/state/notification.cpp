#include "state/notification.hpp"

namespace quill::state {

void Notification::notify_waiters() {
    base::async::WaitList::Wakeups wakeups;
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_.notify_all(wakeups);
}

boost::asio::awaitable<void> Notification::notified() {
    std::unique_lock<std::mutex> lock(mutex_);
    co_await waiting_.wait(lock, base::async::WaitList::OnLateCancel::keep);
}

}  // namespace quill::state
