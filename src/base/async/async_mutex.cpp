#include "base/async/async_mutex.hpp"

#include <utility>

namespace quill::base::async {

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
    if (auto* mutex = std::exchange(mutex_, nullptr)) mutex->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    // A wake-up is the hand-over itself: the lock stays taken and is now ours.
    co_await waiters_.wait(lock, WaitList::OnLateCancel::keep);
    co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlock() {
    WaitList::Wakeups wakeups;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiters_.notify_one(wakeups)) locked_ = false;
}

}  // namespace quill::base::async
