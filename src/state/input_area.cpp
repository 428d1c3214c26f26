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

bool LastInputStamp::is_recent(Clock::time_point now, std::chrono::milliseconds window) const {
    const std::uint64_t stamp = value();
    if (stamp == 0) return false;
    const std::uint64_t at = stamp - 1;
    const std::uint64_t now_ms = whole_ms_since_start(now);
    if (now_ms < at) return true;
    return now_ms - at < static_cast<std::uint64_t>(window.count());
}

std::shared_ptr<LastInputStamp> new_last_input_stamp(LastInputStamp::Clock::time_point start) {
    return std::make_shared<LastInputStamp>(start);
}

}  // namespace quill::state
