#pragma once
// The last packets a sender sent, by sequence number, so that a generic NACK (RFC 4585 6.2.1) can be answered by
// sending the same packet again on the same SSRC. A fixed ring: a packet older than the ring's size is gone, and
// a slot holds its sequence number so that a stale one is never taken for the packet asked for. Each slot also
// remembers when its packet last went again, so that a viewer asking for it over and over gets it once per gap.

#include <chrono>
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
    // The packet to send again at `now`: Ready with a copy (and `now` noted as its last resend), TooSoon when it
    // went again less than `gap` before, Gone when it is no longer held.
    struct Resend {
        enum class Outcome : std::uint8_t { Ready, TooSoon, Gone } outcome = Outcome::Gone;
        std::vector<std::uint8_t> packet;
    };
    Resend take_resend(std::uint16_t sequence, std::chrono::steady_clock::time_point now,
                       std::chrono::steady_clock::duration gap);

private:
    struct Slot {
        bool used = false;
        std::uint16_t sequence = 0;
        std::vector<std::uint8_t> packet;
        std::optional<std::chrono::steady_clock::time_point> resent_at;
    };
    mutable std::mutex mutex_;
    std::vector<Slot> slots_;
};

}  // namespace quill::rtc
