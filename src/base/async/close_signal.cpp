#include "base/async/close_signal.hpp"

#include "base/async/wait_list.hpp"

#include <mutex>

namespace quill::base::async {

struct CloseSignal::State {
    std::mutex mutex;
    bool closed = false;
    WaitList waiters{mutex};
};

CloseSignal::CloseSignal() : state_(std::make_shared<State>()) {}

void CloseSignal::close() {
    WaitList::Wakeups wakeups;
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->closed = true;
    state_->waiters.notify_all(wakeups);
}

bool CloseSignal::is_closed() const {
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->closed;
}

boost::asio::awaitable<void> CloseSignal::wait() const {
    auto state = state_;
    std::unique_lock<std::mutex> lock(state->mutex);
    // Only close() wakes a waiter, so a wake-up means the signal fired.
    if (!state->closed) co_await state->waiters.wait(lock, WaitList::OnLateCancel::keep);
}

}  // namespace quill::base::async
