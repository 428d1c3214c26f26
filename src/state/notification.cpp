#include "state/notification.hpp"

namespace quill::state {

void Notification::notify_waiters() {
    base::async::WaitList::Wakeups wakeups;
    std::lock_guard<std::mutex> guard(mutex_);
    ++notifies_;
    waiting_.notify_all(wakeups);
}

std::uint64_t Notification::mark() {
    std::lock_guard<std::mutex> guard(mutex_);
    return notifies_;
}

boost::asio::awaitable<void> Notification::notified_since(std::uint64_t mark) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (notifies_ == mark) co_await waiting_.wait(lock, base::async::WaitList::OnLateCancel::keep);
}

boost::asio::awaitable<void> Notification::notified() {
    std::unique_lock<std::mutex> lock(mutex_);
    co_await waiting_.wait(lock, base::async::WaitList::OnLateCancel::keep);
}

}  // namespace quill::state
