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
}

std::optional<std::vector<std::uint8_t>> SendHistory::find(std::uint16_t sequence) const {
    std::lock_guard lock(mutex_);
    const Slot& slot = slots_[sequence % slots_.size()];
    if (!slot.used || slot.sequence != sequence) return std::nullopt;
    return slot.packet;
}

}  // namespace quill::rtc
