#pragma once
// The two small records that viewer input shares with the picture loops: the rectangle onto which pointer
// fractions map (`InputArea`), and when viewer input last arrived (`LastInputStamp`).

#include "base/named_lock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quill::state {

// A rectangle in virtual-desktop pixels.
struct AreaRect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const AreaRect&, const AreaRect&) = default;
};

// What readers of a poisoned area use.
inline constexpr AreaRect DEFAULT_INPUT_AREA{0, 0, 1920, 1080};

// Shared by reference count between the injectors that map pointer fractions onto it and whoever chooses the
// area (the picture loops, the peer session, the program door). The lock is held only to copy or replace.
class InputArea {
public:
    explicit InputArea(AreaRect rect = DEFAULT_INPUT_AREA) : rect_("input area", rect) {}

    // The rectangle; DEFAULT_INPUT_AREA when the lock is poisoned.
    AreaRect read() const;

private:
    friend void set_input_area(InputArea& area, AreaRect rect);
    mutable base::NamedLock<AreaRect> rect_;
};

std::shared_ptr<InputArea> new_input_area(AreaRect rect = DEFAULT_INPUT_AREA);

// Replaces the rectangle; a poisoned lock changes nothing.
void set_input_area(InputArea& area, AreaRect rect);

// When viewer input last arrived: 0 until the first input, then whole milliseconds from `start` to the latest
// input plus 1. Only ever raised.
class LastInputStamp {
public:
    using Clock = std::chrono::steady_clock;

    explicit LastInputStamp(Clock::time_point start = Clock::now()) : start_(start) {}

    Clock::time_point start() const { return start_; }
    std::uint64_t value() const { return stamp_.load(std::memory_order_acquire); }

    // Raises the stamp to max(current, ms from start to `now` + 1); an instant before the start counts as 0 ms.
    // Inline: viewer input raises it for every text.
    void raise(Clock::time_point now) { raise_to(value_at(now)); }

    // The value raise(now) raises the stamp to, for a caller that raises it for several texts of one reading.
    std::uint64_t value_at(Clock::time_point now) const { return whole_ms_since_start(now) + 1; }
    void raise_to(std::uint64_t wanted) {
        std::uint64_t current = stamp_.load(std::memory_order_relaxed);
        // A maximum, never a store: two intakes racing must not move the stamp back.
        while (current < wanted && !stamp_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
        }
    }

    // True when there was input and it is less than `window` old at `now`.
    bool is_recent(Clock::time_point now, std::chrono::milliseconds window) const;

private:
    std::uint64_t whole_ms_since_start(Clock::time_point now) const {
        if (now <= start_) return 0;
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    }

    const Clock::time_point start_;
    std::atomic<std::uint64_t> stamp_{0};
};

std::shared_ptr<LastInputStamp> new_last_input_stamp(LastInputStamp::Clock::time_point start =
                                                         LastInputStamp::Clock::now());

}  // namespace quill::state
