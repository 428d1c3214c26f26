#include "base/async/wait_group.hpp"

namespace quill::base::async {

void WaitGroup::add(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += count;
}

void WaitGroup::done() {
    WaitList::Wakeups wakeups;
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ == 0) return;
    if (--count_ == 0) waiters_.notify_all(wakeups);
}

std::size_t WaitGroup::count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

boost::asio::awaitable<void> WaitGroup::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Woken means the count did reach zero, even if new work was added since.
    if (count_ != 0) co_await waiters_.wait(lock, WaitList::OnLateCancel::keep);
}

}  // namespace quill::base::async
