#include "rtc/sctp_transport_flight.hpp"

#ifdef _WIN32
#define SCTP_STDINT_INCLUDE <stdint.h>
#endif
#include <usrsctp.h>

#include <algorithm>
#include <cstring>

namespace quill::rtc {

namespace {

constexpr std::uint8_t CHUNK_DATA = 0;
constexpr std::uint8_t CHUNK_INIT = 1;
constexpr std::uint8_t CHUNK_INIT_ACK = 2;
constexpr std::uint8_t CHUNK_SACK = 3;
constexpr std::uint8_t CHUNK_I_DATA = 64;
constexpr std::size_t COMMON_HEADER = 12;
constexpr std::size_t CHECKSUM_AT = 8;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Calls fn(type, offset, length) for each whole chunk of an SCTP packet (a chunk's length excludes its padding).
template <class Fn>
void each_chunk(std::span<const std::uint8_t> packet, Fn fn) {
    std::size_t at = COMMON_HEADER;
    while (at + 4 <= packet.size()) {
        const std::size_t length = be16(packet.data() + at + 2);
        if (length < 4 || at + length > packet.size()) return;
        fn(packet[at], at, length);
        at += (length + 3) & ~std::size_t{3};
    }
}

}  // namespace

std::uint64_t SctpFlightWindow::unwrap(std::uint32_t tsn) {
    if (highest_ == 0) {
        highest_ = (std::uint64_t{1} << 32) + tsn;
        return highest_;
    }
    const auto step = static_cast<std::int32_t>(tsn - static_cast<std::uint32_t>(highest_));
    const std::uint64_t u = highest_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(step));
    highest_ = std::max(highest_, u);
    return u;
}

std::size_t SctpFlightWindow::limit() const {
    const auto rate = rate_.get();
    const auto rtt = shortest_rtt_.get();
    if (!rate || !rtt) return floor_;
    const double product = 2.0 * *rate * -*rtt;
    return std::max(floor_, static_cast<std::size_t>(std::min(product, 1e9)));
}

std::optional<std::chrono::microseconds> SctpFlightWindow::smoothed_rtt() const {
    if (smoothed_rtt_ < 0) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(smoothed_rtt_));
}

std::size_t SctpFlightWindow::advertised() const { return limit() + outstanding_ * SCTP_PEER_CHUNK_OVERHEAD; }

std::uint64_t SctpFlightWindow::left(std::uint16_t sid) const {
    const auto it = left_.find(sid);
    return it == left_.end() ? 0 : it->second;
}

void SctpFlightWindow::outgoing(std::span<const std::uint8_t> packet, Clock::time_point now) {
    each_chunk(packet, [&](std::uint8_t type, std::size_t at, std::size_t length) {
        if ((type != CHUNK_DATA && type != CHUNK_I_DATA) || length < 8) return;
        const std::uint64_t tsn = unwrap(be32(packet.data() + at + 4));
        if (cumulative_ != 0 && tsn <= cumulative_) return;
        const bool again = chunks_.contains(tsn);
        // The stream is at 8 in both; the header is 16 bytes long in DATA and 20 in I-DATA.
        const std::size_t header = type == CHUNK_DATA ? 16 : 20;
        if (!again && length >= header) left_[be16(packet.data() + at + 8)] += length - header;
        Chunk& c = chunks_[tsn];
        if (!again || c.acked) ++outstanding_;
        c.resent = again;
        c.acked = false;
        c.size = static_cast<std::uint32_t>((length + 3) & ~std::size_t{3});
        c.sent = now;
        c.delivered = delivered_;
        c.delivered_at = delivered_at_ == Clock::time_point{} ? now : delivered_at_;
        c.first_sent = newest_delivered_sent_ == Clock::time_point{} ? now : newest_delivered_sent_;
    });
}

void SctpFlightWindow::take_sack(std::span<const std::uint8_t> sack, Clock::time_point now) {
    if (sack.size() < 16 || highest_ == 0) return;
    const std::uint64_t cumulative = unwrap(be32(sack.data() + 4));
    const std::size_t gaps = be16(sack.data() + 12);
    // The chunk newly delivered with the highest TSN (sent once), for the samples.
    std::optional<Chunk> newest;
    auto take = [&](Chunk& c) {
        if (c.acked) return;
        c.acked = true;
        --outstanding_;
        delivered_ += c.size;
        delivered_at_ = now;
        newest_delivered_sent_ = std::max(newest_delivered_sent_, c.sent);
        if (!c.resent) newest = c;
    };
    if (cumulative > cumulative_) {
        for (auto it = chunks_.begin(); it != chunks_.end() && it->first <= cumulative;) {
            take(it->second);
            it = chunks_.erase(it);
        }
        cumulative_ = cumulative;
    }
    for (std::size_t i = 0; i < gaps && 16 + 4 * i + 4 <= sack.size(); ++i) {
        const std::uint64_t start = cumulative + be16(sack.data() + 16 + 4 * i);
        const std::uint64_t end = cumulative + be16(sack.data() + 16 + 4 * i + 2);
        for (auto it = chunks_.lower_bound(start); it != chunks_.end() && it->first <= end; ++it) take(it->second);
    }
    if (!newest) return;
    const double rtt = std::chrono::duration<double>(now - newest->sent).count();
    shortest_rtt_.add(-rtt, now);
    smoothed_rtt_ = smoothed_rtt_ < 0 ? rtt : smoothed_rtt_ + (rtt - smoothed_rtt_) / 8;
    // Delivered bytes over the longer of the time their acknowledgements took to come and the time they took to
    // leave: an acknowledgement that comes late for many chunks at once must not read as a fast path.
    const double interval = std::chrono::duration<double>(
                                std::max(now - newest->delivered_at, newest->sent - newest->first_sent))
                                .count();
    if (interval <= 0 || interval < -*shortest_rtt_.get()) return;
    rate_.add(static_cast<double>(delivered_ - newest->delivered) / interval, now);
}

std::optional<std::vector<std::uint8_t>> SctpFlightWindow::incoming(std::span<const std::uint8_t> packet,
                                                                    Clock::time_point now) {
    // Where each advertised window is, and whether it is over the limit.
    std::vector<std::size_t> windows;
    // The SACK's own acknowledgements are taken first: the window usrsctp reads counts what is left on the wire.
    each_chunk(packet, [&](std::uint8_t type, std::size_t at, std::size_t length) {
        if (type == CHUNK_SACK) take_sack(packet.subspan(at, length), now);
    });
    const auto window = static_cast<std::uint32_t>(std::min<std::size_t>(advertised(), UINT32_MAX));
    each_chunk(packet, [&](std::uint8_t type, std::size_t at, std::size_t length) {
        if (type == CHUNK_SACK) {
            if (length >= 16 && be32(packet.data() + at + 8) > window) windows.push_back(at + 8);
        } else if ((type == CHUNK_INIT || type == CHUNK_INIT_ACK) && length >= 20) {
            if (be32(packet.data() + at + 8) > window) windows.push_back(at + 8);
        }
    });
    if (windows.empty()) return std::nullopt;
    std::vector<std::uint8_t> lowered(packet.begin(), packet.end());
    for (auto at : windows) put_be32(lowered.data() + at, window);
    // The checksum over the packet with its own field zero, stored as usrsctp computes it.
    std::memset(lowered.data() + CHECKSUM_AT, 0, 4);
    const std::uint32_t sum = usrsctp_crc32c(lowered.data(), lowered.size());
    std::memcpy(lowered.data() + CHECKSUM_AT, &sum, 4);
    return lowered;
}

}  // namespace quill::rtc
