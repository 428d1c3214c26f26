#pragma once
// A shared record behind a blocking mutex that carries a name ("saved", "waiters", "door", "map", "hello",
// "turn", "tray"). A holder that leaves by an exception poisons the lock for the life of the process, and every
// later take fails with an error whose message begins with the lock's name, a colon and a blank.
//
// Hold one only for short copies and changes: never across a network wait or any other co_await, and never two
// at once.
//
// Most locks own their mutex. One may borrow another record's instead (BorrowedMutex), so that its value and that
// record change under one lock: the caller that holds the mutex for the record changes the value with apply_held().

#include "base/error.hpp"

#include <atomic>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace quill::base {

// The error of a take of a poisoned lock: "<name>: ...".
Error poisoned_lock_error(std::string_view name);

// Another record's mutex, kept alive as long as the lock that borrows it.
class BorrowedMutex {
public:
    explicit BorrowedMutex(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)) {}
    void lock() { mutex_->lock(); }
    bool try_lock() { return mutex_->try_lock(); }
    void unlock() { mutex_->unlock(); }

private:
    std::shared_ptr<std::mutex> mutex_;
};

template <class T, class Mutex = std::mutex>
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

    NamedLock(std::string name, T value)
        requires std::default_initializable<Mutex>
        : name_(std::move(name)), value_(std::move(value)) {}
    // A lock on the borrowed mutex `shared`.
    NamedLock(std::string name, T value, std::shared_ptr<std::mutex> shared)
        requires std::same_as<Mutex, BorrowedMutex>
        : name_(std::move(name)), mutex_(std::move(shared)), value_(std::move(value)) {}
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
        std::lock_guard<Mutex> held(mutex_);
        return apply_held(std::forward<Change>(change));
    }

    // apply() for a caller that already holds the mutex (a borrowed one, taken for its owner's record).
    template <class Change>
    Result<void> apply_held(Change&& change) {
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
    Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace quill::base
