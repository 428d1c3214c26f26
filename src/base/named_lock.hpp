#pragma once
// A shared record behind a blocking mutex that carries a name ("saved", "waiters", "door", "map", "hello",
// "turn", "tray"). A holder that leaves by an exception poisons the lock for the life of the process, and every
// later take fails with an error whose message begins with the lock's name, a colon and a blank.
//
// Hold one only for short copies and changes: never across a network wait or any other co_await, and never two
// at once.

#include "base/error.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quill::base {

// The error of a take of a poisoned lock: "<name>: ...".
Error poisoned_lock_error(std::string_view name);

template <class T>
class NamedLock {
public:
    // Access to the value while the lock is held; the lock is released when the guard ends.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_take_(other.exceptions_at_take_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

        ~Guard() {
            if (!owner_) return;
            // More exceptions in flight than when the lock was taken: the holder is leaving by one. (Comparing
            // counts, not a flag, keeps a take inside a destructor that runs during unwinding from poisoning.)
            if (std::uncaught_exceptions() > exceptions_at_take_) owner_->poisoned_.store(true);
            owner_->mutex_.unlock();
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class NamedLock;
        explicit Guard(NamedLock* owner) : owner_(owner), exceptions_at_take_(std::uncaught_exceptions()) {}

        NamedLock* owner_;
        int exceptions_at_take_;
    };

    NamedLock(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // Waits for the lock; poisoned_lock_error(name) when a holder failed earlier.
    Result<Guard> lock() {
        mutex_.lock();
        if (poisoned_.load()) {
            mutex_.unlock();
            return poisoned_lock_error(name_);
        }
        return Result<Guard>(boost::system::in_place_value, Guard(this));
    }

    // Waits for the lock and takes it even when a holder failed earlier: for a value that stays usable in the
    // state a failure left it in. The mark stays for every other taker.
    Guard lock_even_if_poisoned() {
        mutex_.lock();
        return Guard(this);
    }

    // Runs `change` on the value with the lock held; poisoned_lock_error(name) when a holder failed earlier. A
    // change that leaves by an exception poisons the lock, as a guard's holder does. For hot paths: unlike a
    // guard it needs no count of the exceptions in flight, which costs two calls into the C++ runtime.
    template <class Change>
    Result<void> apply(Change&& change) {
        std::lock_guard<std::mutex> held(mutex_);
        if (poisoned_.load(std::memory_order_relaxed)) return poisoned_lock_error(name_);
        try {
            std::forward<Change>(change)(value_);
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
        return {};
    }

    const std::string& name() const { return name_; }
    bool is_poisoned() const { return poisoned_.load(); }

private:
    const std::string name_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quill::base
