#pragma once
// The last packets a sender sent, by sequence number, so that a generic NACK (RFC 4585 6.2.1) can be answered by
// sending the same packet again on the same SSRC. A fixed ring: a packet older than the ring's size is gone, and
// a slot holds its sequence number so that a stale one is never taken for the packet asked for.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace quill::rtc {

class SendHistory {
public:
    // `capacity` packets; at least 1.
    explicit SendHistory(std::size_t capacity);

    // A plain (unprotected) RTP packet as it was sent.
    void store(std::uint16_t sequence, std::span<const std::uint8_t> packet);
    // A copy of the packet with this sequence number, while it is still held.
    std::optional<std::vector<std::uint8_t>> find(std::uint16_t sequence) const;

private:
    struct Slot {
        bool used = false;
        std::uint16_t sequence = 0;
        std::vector<std::uint8_t> packet;
    };
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
};

}  // namespace quill::rtc
