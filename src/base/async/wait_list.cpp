#include "base/async/wait_list.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace quill::base::async {

namespace asio = boost::asio;

// Boost 1.81's any_completion_handler recurses without end in its move assignment, so handlers are only ever
// move-constructed here.
struct WaitList::Waiter {
    template <class Handler>
    explicit Waiter(Handler&& h) : handler(std::forward<Handler>(h)) {}

    asio::any_completion_handler<void(boost::system::error_code)> handler;
    // Tracked, so that run() does not return while a coroutine waits here.
    asio::any_io_executor work;
    asio::cancellation_slot slot;
    std::list<std::shared_ptr<Waiter>>::iterator position;
    bool queued = true;
};

struct WaitListAccess {
    static std::mutex& mutex(WaitList& list) { return list.mutex_; }
    static std::list<std::shared_ptr<WaitList::Waiter>>& waiters(WaitList& list) { return list.waiters_; }
};

namespace {

// Called once per waiter, after it left the queue, without the owner's mutex held.
void resume(std::shared_ptr<WaitList::Waiter> waiter, boost::system::error_code ec) {
    // Posted through an untracked copy: a tracked one would be released on this (possibly foreign) thread after
    // the post, when the woken coroutine may already have let its io_context go. Deferred: from a runtime thread the
    // woken coroutine runs on this thread once the waker's step yields, rather than on another thread woken for it
    // (a handoff along a chain of channels costs no futex wake); from a plain thread it is an ordinary post.
    asio::any_io_executor target = asio::prefer(waiter->work, asio::execution::outstanding_work.untracked);
    asio::defer(target, [waiter = std::move(waiter), ec]() mutable {
        // Cleared on the waiter's own executor, as Asio's operations do, before the coroutine can install the
        // slot handler of its next wait.
        if (waiter->slot.is_connected()) waiter->slot.clear();
        auto handler = std::move(waiter->handler);
        waiter->work = nullptr;
        std::move(handler)(ec);
    });
}

}  // namespace

asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock, OnLateCancel on_late_cancel) {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this, &lock, &executor](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto waiter = std::make_shared<Waiter>(std::move(handler));
            waiter->slot = slot;
            waiter->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
            waiters_.push_back(waiter);
            waiter->position = std::prev(waiters_.end());
            if (waiter->slot.is_connected()) {
                waiter->slot.assign([list = this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
                    auto cancelled = weak.lock();
                    if (!cancelled) return;
                    std::unique_lock<std::mutex> guard(WaitListAccess::mutex(*list));
                    if (!cancelled->queued) return;  // already woken: the wake-up stands
                    cancelled->queued = false;
                    WaitListAccess::waiters(*list).erase(cancelled->position);
                    guard.unlock();
                    resume(std::move(cancelled), asio::error::operation_aborted);
                });
            }
            // Last step, and by hand: once the mutex is free this coroutine may be woken, resumed elsewhere and
            // gone, `lock` with it, so nothing here may touch `lock` after the unlock.
            lock.release()->unlock();
        },
        asio::use_awaitable);

    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    lock = std::unique_lock<std::mutex>(mutex_);
    if (on_late_cancel == OnLateCancel::pass_on && state.cancelled() != asio::cancellation_type::none) {
        // Woken, but the caller no longer wants what woke it (say the other side of `a || b` won): the next
        // waiter gets the chance instead, or that wake-up would be lost.
        Wakeups wakeups;
        notify_one(wakeups);
        lock.unlock();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
}

WaitList::Wakeups::~Wakeups() {
    for (auto& waiter : woken_) resume(std::move(waiter), {});
}

bool WaitList::notify_one(Wakeups& wakeups) {
    if (waiters_.empty()) return false;
    auto waiter = std::move(waiters_.front());
    waiters_.pop_front();
    waiter->queued = false;  // from here on a cancellation leaves it alone
    wakeups.woken_.push_back(std::move(waiter));
    return true;
}

void WaitList::notify_all(Wakeups& wakeups) {
    while (notify_one(wakeups)) {
    }
}

}  // namespace quill::base::async
