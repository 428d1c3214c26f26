#pragma once
// The newest viewer move kept aside for the input thread: a text behind a mutex. The mutex is the one of the
// thread's queue, so the intake's copy into the slot and its offer to the queue take one lock, not two (the
// intake runs for nearly every text). Holders keep it only for a copy in or a swap out. A holder that leaves by an
// exception poisons the slot for good, and every later take fails with "input move: ...".

#include "base/error.hpp"
#include "base/named_lock.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quill::input {

class MoveSlot {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_at_take_(other.exceptions_at_take_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_at_take_) owner_->poisoned_.store(true);
            owner_->mutex_->unlock();
        }

        std::optional<std::string>& operator*() const { return owner_->move_; }
        std::optional<std::string>* operator->() const { return &owner_->move_; }

    private:
        friend class MoveSlot;
        explicit Guard(MoveSlot* owner) : owner_(owner), exceptions_at_take_(std::uncaught_exceptions()) {}

        MoveSlot* owner_;
        int exceptions_at_take_;
    };

    // `mutex`: the lock shared with the queue (or one of the slot's own).
    explicit MoveSlot(std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>()) : mutex_(std::move(mutex)) {}
    MoveSlot(const MoveSlot&) = delete;
    MoveSlot& operator=(const MoveSlot&) = delete;

    // Waits for the slot; fails when a holder left it by an exception.
    base::Result<Guard> lock() {
        mutex_->lock();
        if (poisoned_.load(std::memory_order_relaxed)) {
            mutex_->unlock();
            return base::poisoned_lock_error(NAME);
        }
        return base::Result<Guard>(boost::system::in_place_value, Guard(this));
    }

    // Keeps a copy of `text` in place of any move still there, its mutex already held by the caller. A poisoned
    // slot keeps nothing; a copy that fails poisons it.
    void keep_locked(const std::string& text) {
        if (poisoned_.load(std::memory_order_relaxed)) return;
        try {
            // Into the kept move's own buffer when there is one: no allocation per move.
            if (move_) {
                move_->assign(text);
            } else {
                move_ = text;
            }
        } catch (...) {
            poisoned_.store(true);
            throw;
        }
    }

    // keep_locked() for a caller that does not hold the mutex.
    void keep(const std::string& text) {
        std::lock_guard<std::mutex> held(*mutex_);
        keep_locked(text);
    }

    bool is_poisoned() const { return poisoned_.load(); }

private:
    static constexpr const char* NAME = "input move";

    std::shared_ptr<std::mutex> mutex_;
    std::atomic<bool> poisoned_{false};
    std::optional<std::string> move_;
};

}  // namespace quill::input
