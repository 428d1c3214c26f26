#pragma once
// Keeps our data on the wire unacknowledged under what the peer's socket can hold while its reader stalls.
//
// A receiver whose reader stalls (a browser's network thread is often busy for tens of milliseconds) keeps every
// datagram that reaches it meanwhile in its socket's buffer, and the kernel drops what does not fit: Chromium's is
// 128 KiB. Each drop halves the sender's window and, when a retransmission is dropped too, costs a retransmission
// timeout of a second or more. What sits in that buffer is never more than what is on the wire unacknowledged, so
// keeping that under the buffer stops the drops, whatever the stall.
//
// usrsctp never has more unacknowledged than the peer's advertised receive window (a_rwnd), so the window the
// peer's SACKs (and its INIT or INIT ACK) advertise is lowered to our limit before usrsctp reads them, and their
// checksum made anew. Advertising less than the peer can take is always safe: the sender only sends less.
// usrsctp charges each chunk on the wire its size plus a fixed overhead (SCTP_PEER_CHUNK_OVERHEAD, which the
// transport sets) against that window, so the window written is the limit plus that overhead for each chunk still
// unacknowledged: else a limit of 40 packets let only 33 out.
//
// The limit is the path's own: twice the highest delivery rate seen (bytes the SACKs acknowledged per unit time)
// times the shortest round trip seen, so a long path keeps a window that fills it; never under `floor` bytes, which
// on a short path (where that product is tiny) may be on the wire at once. The samples come from the packets
// themselves: each DATA chunk's TSN, size and time as it leaves; the SACKs' cumulative ack and gap blocks.
//
// Not thread-safe: the transport calls it under one lock.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quill::rtc {

// How long the shortest round trip and the highest delivery rate are remembered.
inline constexpr std::chrono::seconds FLIGHT_MEMORY{10};
// What usrsctp counts against the peer's window for each chunk beyond its bytes (its sctp_peer_chunk_oh, which the
// transport sets to this).
inline constexpr std::uint32_t SCTP_PEER_CHUNK_OVERHEAD = 256;

class SctpFlightWindow {
public:
    using Clock = std::chrono::steady_clock;

    explicit SctpFlightWindow(std::size_t floor) : floor_(floor) {}

    // One of our packets as it leaves.
    void outgoing(std::span<const std::uint8_t> packet, Clock::time_point now);
    // One of the peer's packets, before usrsctp takes it: the same packet with its advertised window lowered to
    // advertised() (and its checksum made anew) when it advertised more; none when it goes as it is.
    std::optional<std::vector<std::uint8_t>> incoming(std::span<const std::uint8_t> packet, Clock::time_point now);

    // The bytes of chunks we may have on the wire unacknowledged.
    std::size_t limit() const;
    // The round trip, smoothed over a sample from each SACK that acknowledges a chunk sent once (none before the
    // first). It follows the path within a few SACKs; usrsctp's own takes one sample per round trip, so the peer's
    // delayed SACK of a lone message (up to 200 ms) stays in it for hundreds of milliseconds of a burst.
    std::optional<std::chrono::microseconds> smoothed_rtt() const;
    // The window that lets usrsctp have limit() on the wire: limit() plus its overhead for each chunk out now.
    std::size_t advertised() const;
    // The bytes of user data of stream `sid` that have left in DATA chunks, each counted once (a chunk sent again
    // is not counted again).
    std::uint64_t left(std::uint16_t sid) const;

private:
    struct Chunk {
        std::uint32_t size = 0;
        Clock::time_point sent{};
        bool resent = false;  // its round trip is unknown: which copy was acknowledged?
        bool acked = false;   // by a gap block
        // When it was sent: what had been delivered, when the last delivery came, and when the newest chunk
        // delivered by then had been sent (the two ends of its delivery-rate sample).
        std::uint64_t delivered = 0;
        Clock::time_point delivered_at{};
        Clock::time_point first_sent{};
    };

    // TSNs are serial numbers: unwrapped to 64 bits around the highest one seen.
    std::uint64_t unwrap(std::uint32_t tsn);
    void take_sack(std::span<const std::uint8_t> sack, Clock::time_point now);

    std::size_t floor_;
    std::map<std::uint64_t, Chunk> chunks_;  // by unwrapped TSN, above the cumulative ack
    std::size_t outstanding_ = 0;            // of chunks_, those no gap block acknowledged
    std::uint64_t highest_ = 0;              // unwrapped; 0 before the first
    std::uint64_t cumulative_ = 0;           // unwrapped; 0 before the first SACK
    std::uint64_t delivered_ = 0;
    Clock::time_point delivered_at_{};
    Clock::time_point newest_delivered_sent_{};
    // The highest of the samples of the last FLIGHT_MEMORY or so: the highest of this half of it and the last.
    struct WindowedMax {
        static constexpr double NONE = std::numeric_limits<double>::lowest();
        double now = NONE;
        double before = NONE;
        Clock::time_point began{};
        void add(double v, Clock::time_point at) {
            if (at - began >= FLIGHT_MEMORY / 2) {
                before = at - began >= FLIGHT_MEMORY ? NONE : now;
                now = NONE;
                began = at;
            }
            now = std::max(now, v);
        }
        std::optional<double> get() const {
            const double v = std::max(now, before);
            if (v == NONE) return std::nullopt;
            return v;
        }
    };
    WindowedMax shortest_rtt_;  // the round trip as its negative, in seconds: the highest is the shortest
    WindowedMax rate_;  // bytes per second
    std::unordered_map<std::uint16_t, std::uint64_t> left_;  // by stream
    double smoothed_rtt_ = -1;  // seconds; below 0 before the first sample
};

}  // namespace quill::rtc
