#pragma once
// A bounded channel of items between coroutines and threads, many senders and one receiver.
//
// Its close keeps what is queued: the receiver gets every queued item before it learns of the end. The channel
// closes when close() is called on either end or when the last Sender goes (senders are counted handles), and
// dropping the Receiver closes it for the senders, dropping what was queued. Every operation is thread-safe.
//
// A send or a receive cancelled while it waits (for example the losing side of `a || b`) leaves the channel as
// it was: no item is taken and no wake-up is lost. But one that can complete at once does so as it starts, before
// a race can cancel it: of `a.receive() || b.receive()` with both channels ready, both take their item and the
// loser's is dropped. Race wait_ready() instead, which takes nothing, and take with try_receive().
//
// A plain thread (never a coroutine of the runtime) may receive with a time limit: receive_for(); and send the
// same way: send_for().

#include "base/async/wait_list.hpp"
#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace quill::base::async {

template <class T>
class Receiver;

// The errors of a channel, so that callers can tell them apart by comparison.
Error channel_closed_error();  // "the channel is closed"
Error channel_full_error();    // "the channel is full"
Error channel_empty_error();   // "the channel is empty"

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t room) : capacity(std::max<std::size_t>(room, 1)) {}

    void close_locked(WaitList::Wakeups& wakeups) {
        if (closed) return;
        closed = true;
        readers.notify_all(wakeups);
        writers.notify_all(wakeups);
        thread_readers.notify_all();
        thread_writers.notify_all();
    }

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t senders = 0;
    std::uint64_t queued = 0;    // items ever queued
    bool closed = false;         // no more sends; the receiver still drains the queue
    bool receiver_gone = false;  // nobody will ever receive
    WaitList readers{mutex};
    WaitList writers{mutex};
    // Plain threads waiting in receive_for() or receive_waiting().
    std::condition_variable thread_readers;
    std::size_t thread_readers_waiting = 0;
    // Plain threads waiting in send_for() for room.
    std::condition_variable thread_writers;
    std::size_t thread_writers_waiting = 0;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) { join(); }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            leave();
            state_ = other.state_;
            join();
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { leave(); }

    // Queues the item when there is room; fails with channel_full_error() or channel_closed_error() otherwise.
    Result<void> try_send(T item) { return try_send_from(item); }

    // try_send() that takes the item only when it is queued: a refused item stays with the caller.
    Result<void> try_send_from(T& item) {
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (state_->closed || state_->receiver_gone) return channel_closed_error();
        if (state_->queue.size() >= state_->capacity) return channel_full_error();
        push_locked(*state_, std::move(item), wakeups);
        return {};
    }

    // try_send_from() that, when the queue is full, first runs `on_full(queued)` under the channel's lock, `queued`
    // being the count of items ever queued: a record kept beside the queue under the same lock (see shared_lock())
    // takes the refused item in the same step as the refusal, knowing which items came before it.
    template <class OnFull>
    Result<void> try_send_from(T& item, OnFull&& on_full) {
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (state_->closed || state_->receiver_gone) return channel_closed_error();
        if (state_->queue.size() >= state_->capacity) {
            std::forward<OnFull>(on_full)(state_->queued);
            return channel_full_error();
        }
        push_locked(*state_, std::move(item), wakeups);
        return {};
    }

    // The channel's own lock, for a record kept beside the queue under it; it lives as long as the handle.
    std::shared_ptr<std::mutex> shared_lock() const { return std::shared_ptr<std::mutex>(state_, &state_->mutex); }

    // Waits for room, then queues the item; fails with channel_closed_error() once the channel is closed.
    boost::asio::awaitable<Result<void>> send(T item) {
        auto state = state_;
        WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            if (state->closed || state->receiver_gone) co_return channel_closed_error();
            if (state->queue.size() < state->capacity) {
                push_locked(*state, std::move(item), wakeups);
                co_return Result<void>{};
            }
            co_await state->writers.wait(lock, WaitList::OnLateCancel::pass_on);
        }
    }

    // For a plain thread: queues the item, blocking the thread for at most `limit` while the channel is full.
    // channel_full_error() when no room came in time (the item stays with the caller), channel_closed_error()
    // once the channel is closed.
    Result<void> send_for(T& item, std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(state_->mutex);
        auto& state = *state_;
        ++state.thread_writers_waiting;
        struct Leave {
            std::size_t& waiting;
            ~Leave() { --waiting; }
        } leave{state.thread_writers_waiting};
        for (;;) {
            if (state.closed || state.receiver_gone) return channel_closed_error();
            if (state.queue.size() < state.capacity) {
                push_locked(state, std::move(item), wakeups);
                return {};
            }
            if (state.thread_writers.wait_until(lock, until) == std::cv_status::timeout) {
                if (state.closed || state.receiver_gone) return channel_closed_error();
                if (state.queue.size() < state.capacity) {
                    push_locked(state, std::move(item), wakeups);
                    return {};
                }
                return channel_full_error();
            }
        }
    }

    // Ends the channel for every sender; what is queued is still delivered.
    void close() {
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->close_locked(wakeups);
    }

    bool is_closed() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->closed || state_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { join(); }

    void join() {
        if (!state_) return;
        std::lock_guard<std::mutex> guard(state_->mutex);
        ++state_->senders;
    }

    void leave() {
        if (!state_) return;
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (--state_->senders == 0) state_->close_locked(wakeups);
    }

    static void push_locked(detail::ChannelState<T>& state, T item, WaitList::Wakeups& wakeups) {
        state.queue.push_back(std::move(item));
        ++state.queued;
        state.readers.notify_one(wakeups);
        if (state.thread_readers_waiting > 0) state.thread_readers.notify_one();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { leave(); }

    // The next item, waiting for one; channel_closed_error() once the channel is closed and drained. Several
    // coroutines may wait on one receiver; each item goes to one of them.
    boost::asio::awaitable<Result<T>> receive() {
        auto state = state_;
        WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            if (!state->queue.empty()) co_return pop_locked(*state, wakeups);
            if (state->closed) co_return channel_closed_error();
            co_await state->readers.wait(lock, WaitList::OnLateCancel::pass_on);
        }
    }

    // Waits until an item is queued or the channel is closed, and takes nothing: what a race of several channels
    // awaits (a losing side loses nothing), before try_receive() takes the item.
    boost::asio::awaitable<void> wait_ready() {
        auto state = state_;
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            if (!state->queue.empty() || state->closed) co_return;
            co_await state->readers.wait(lock, WaitList::OnLateCancel::pass_on);
        }
    }

    // The next item without waiting; channel_empty_error() or channel_closed_error() when there is none.
    Result<T> try_receive() {
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        if (!state_->queue.empty()) return pop_locked(*state_, wakeups);
        if (state_->closed) return channel_closed_error();
        return channel_empty_error();
    }

    // For a plain thread: the next item, blocking the thread for at most `limit`; channel_empty_error() when none
    // came in time, channel_closed_error() once the channel is closed and drained.
    Result<T> receive_for(std::chrono::steady_clock::duration limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        return receive_waiting([until](std::condition_variable& cv, std::unique_lock<std::mutex>& lock) {
            cv.wait_until(lock, until);
            return std::chrono::steady_clock::now() < until;
        });
    }

    // receive_for() with the caller's own clock: `wait(cv, lock)` waits once on `cv` (releasing `lock` meanwhile,
    // as condition variables do) and answers false once the time limit has passed. A sender's item and the close
    // notify `cv`; whoever moves the caller's clock must notify it too.
    template <class Wait>
    Result<T> receive_waiting(Wait&& wait) {
        WaitList::Wakeups wakeups;
        std::unique_lock<std::mutex> lock(state_->mutex);
        auto& state = *state_;
        ++state.thread_readers_waiting;
        struct Leave {
            std::size_t& waiting;
            ~Leave() { --waiting; }
        } leave{state.thread_readers_waiting};
        for (;;) {
            if (!state.queue.empty()) return pop_locked(state, wakeups);
            if (state.closed) return channel_closed_error();
            if (!wait(state.thread_readers, lock)) {
                // An item that came with the limit's end is still taken.
                if (!state.queue.empty()) return pop_locked(state, wakeups);
                if (state.closed) return channel_closed_error();
                return channel_empty_error();
            }
        }
    }

    // Refuses further sends; the queued items can still be received.
    void close() {
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->close_locked(wakeups);
    }

    // True once closed and drained: receive() would give channel_closed_error() at once.
    bool is_finished() const {
        std::lock_guard<std::mutex> guard(state_->mutex);
        return state_->closed && state_->queue.empty();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    static Result<T> pop_locked(detail::ChannelState<T>& state, WaitList::Wakeups& wakeups) {
        Result<T> item(boost::system::in_place_value, std::move(state.queue.front()));
        state.queue.pop_front();
        state.writers.notify_one(wakeups);
        if (state.thread_writers_waiting > 0) state.thread_writers.notify_one();
        return item;
    }

    void leave() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        WaitList::Wakeups wakeups;
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
        state_->close_locked(wakeups);
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel with room for `capacity` queued items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quill::base::async
