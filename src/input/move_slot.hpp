#pragma once
// The viewer move that last found the input thread's queue full, kept aside for the thread with the count of texts
// queued before it, so that the thread injects it after those texts and before any text queued after it. Behind a
// named lock ("input move") that borrows the mutex of the thread's queue, so that the queue's refusal and the keep
// are one step. Holders keep it only for a move in or a take out. A holder that leaves by an exception poisons the
// slot for good, and every later take fails with "input move: ...".

#include "base/error.hpp"
#include "base/named_lock.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quill::input {

struct KeptMove {
    std::string text;
    std::uint64_t after = 0;  // texts queued before it, counted from the queue's start
};

class MoveSlot {
public:
    using Lock = base::NamedLock<std::optional<KeptMove>, base::BorrowedMutex>;

    // `mutex`: the lock shared with the queue (or one of the slot's own).
    explicit MoveSlot(std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>())
        : slot_("input move", std::nullopt, std::move(mutex)) {}
    MoveSlot(const MoveSlot&) = delete;
    MoveSlot& operator=(const MoveSlot&) = delete;

    // Waits for the slot; fails when a holder left it by an exception.
    base::Result<Lock::Guard> lock() { return slot_.lock(); }

    // Keeps `text` (taken, not copied) in place of any move still there, its mutex already held by the caller. A
    // poisoned slot keeps nothing and leaves the text (false).
    bool keep_locked(std::string& text, std::uint64_t after) {
        return slot_.apply_held([&](std::optional<KeptMove>& move) { move = KeptMove{std::move(text), after}; })
            .has_value();
    }

    // The kept move, taken out, once every text queued before it is among the first `taken` texts the thread has
    // taken from the queue; nothing before then, or when the slot is poisoned.
    std::optional<KeptMove> take_due(std::uint64_t taken) {
        std::optional<KeptMove> due;
        (void)slot_.apply([&](std::optional<KeptMove>& move) {
            if (move && move->after <= taken) due = std::exchange(move, std::nullopt);
        });
        return due;
    }

    bool is_poisoned() const { return slot_.is_poisoned(); }

private:
    Lock slot_;
};

}  // namespace quill::input
