#pragma once
// The newest viewer move kept aside for the input thread: a text behind a named lock ("input move") that borrows
// the mutex of the thread's queue, so that the intake's copy into the slot and its offer to the queue take one
// lock, not two (the intake runs for nearly every text). Holders keep it only for a copy in or a swap out. A holder
// that leaves by an exception poisons the slot for good, and every later take fails with "input move: ...".

#include "base/error.hpp"
#include "base/named_lock.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quill::input {

class MoveSlot {
public:
    using Lock = base::NamedLock<std::optional<std::string>, base::BorrowedMutex>;

    // `mutex`: the lock shared with the queue (or one of the slot's own).
    explicit MoveSlot(std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>())
        : slot_("input move", std::nullopt, std::move(mutex)) {}
    MoveSlot(const MoveSlot&) = delete;
    MoveSlot& operator=(const MoveSlot&) = delete;

    // Waits for the slot; fails when a holder left it by an exception.
    base::Result<Lock::Guard> lock() { return slot_.lock(); }

    // Keeps a copy of `text` in place of any move still there, its mutex already held by the caller. A poisoned
    // slot keeps nothing (false); a copy that fails poisons it.
    bool keep_locked(const std::string& text) {
        return slot_.apply_held([&text](std::optional<std::string>& move) { copy_into(move, text); }).has_value();
    }

    // keep_locked() for a caller that does not hold the mutex.
    bool keep(const std::string& text) {
        return slot_.apply([&text](std::optional<std::string>& move) { copy_into(move, text); }).has_value();
    }

    bool is_poisoned() const { return slot_.is_poisoned(); }

private:
    // Into the kept move's own buffer when there is one: no allocation per move.
    static void copy_into(std::optional<std::string>& move, const std::string& text) {
        if (move) {
            move->assign(text);
        } else {
            move = text;
        }
    }

    Lock slot_;
};

}  // namespace quill::input
