#include "state/input_area.hpp"

namespace quill::state {

AreaRect InputArea::read() const {
    auto guard = rect_.lock();
    if (!guard) return DEFAULT_INPUT_AREA;
    return **guard;
}

std::shared_ptr<InputArea> new_input_area(AreaRect rect) { return std::make_shared<InputArea>(rect); }

void set_input_area(InputArea& area, AreaRect rect) {
    auto guard = area.rect_.lock();
    if (!guard) return;
    **guard = rect;
}

namespace {

std::uint64_t whole_ms_since(LastInputStamp::Clock::time_point start, LastInputStamp::Clock::time_point now) {
    if (now <= start) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace

void LastInputStamp::raise(Clock::time_point now) {
    const std::uint64_t wanted = whole_ms_since(start_, now) + 1;
    std::uint64_t current = stamp_.load(std::memory_order_relaxed);
    // A maximum, never a store: two intakes racing must not move the stamp back.
    while (current < wanted && !stamp_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
    }
}

bool LastInputStamp::is_recent(Clock::time_point now, std::chrono::milliseconds window) const {
    const std::uint64_t stamp = value();
    if (stamp == 0) return false;
    const std::uint64_t at = stamp - 1;
    const std::uint64_t now_ms = whole_ms_since(start_, now);
    if (now_ms < at) return true;
    return now_ms - at < static_cast<std::uint64_t>(window.count());
}

std::shared_ptr<LastInputStamp> new_last_input_stamp(LastInputStamp::Clock::time_point start) {
    return std::make_shared<LastInputStamp>(start);
}

}  // namespace quill::state
