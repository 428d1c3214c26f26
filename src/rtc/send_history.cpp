#include "rtc/send_history.hpp"

#include <algorithm>

namespace quill::rtc {

SendHistory::SendHistory(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

void SendHistory::store(std::uint16_t sequence, std::span<const std::uint8_t> packet) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[sequence % slots_.size()];
    slot.used = true;
    slot.sequence = sequence;
    slot.packet.assign(packet.begin(), packet.end());  // reuses the slot's capacity
    slot.resent_at.reset();
}

SendHistory::Resend SendHistory::take_resend(std::uint16_t sequence, std::chrono::steady_clock::time_point now,
                                             std::chrono::steady_clock::duration gap) {
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[sequence % slots_.size()];
    if (!slot.used || slot.sequence != sequence) return {Resend::Outcome::Gone, {}};
    if (slot.resent_at && now - *slot.resent_at < gap) return {Resend::Outcome::TooSoon, {}};
    slot.resent_at = now;
    return {Resend::Outcome::Ready, slot.packet};
}

}  // namespace quill::rtc
