#pragma once
// A mutual-exclusion lock for coroutines that may be held across a co_await. Waiters are served strictly in the
// order in which they asked: an unlock hands the lock to the longest waiting coroutine, and nobody can take it in
// between.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "base/async/wait_list.hpp"

namespace quill::base::async {

class AsyncMutex {
public:
    // Holds the lock until it is destroyed (or moved from and the new owner is destroyed).
    class Guard {
    public:
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

        // Unlocks before the guard's end.
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        AsyncMutex* mutex_;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits for the lock. Cancelled while it waits, it leaves the line and throws operation_aborted, as Asio's
    // operations do; a lock handed over just before the cancellation comes back as a guard, whose end passes it on.
    boost::asio::awaitable<Guard> lock();
    // The lock when it is free and nobody waits; nothing otherwise.
    std::optional<Guard> try_lock();

private:
    void unlock();

    std::mutex mutex_;
    bool locked_ = false;
    WaitList waiters_{mutex_};
};

}  // namespace quill::base::async
