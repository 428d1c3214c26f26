// The window our SCTP sender may have on the wire: the peer's advertised window lowered to it (with a checksum
// usrsctp accepts), the limit's growth with a path's delivery rate times its round trip, the round trip the
// pacing follows, on a hand-moved clock; and the data of each stream that has left.

#include "base/big_endian.hpp"
#include "rtc/sctp_transport_flight.hpp"

#ifdef _WIN32
#define SCTP_STDINT_INCLUDE <stdint.h>
#endif
#include <usrsctp.h>

#include <gtest/gtest.h>

#include <cstring>

namespace quill::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = SctpFlightWindow::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t FLOOR = 45'000;
constexpr std::size_t PAYLOAD = 1100;

Bytes header() {
    Bytes b;
    base::append_big<2>(b, 5000);
    base::append_big<2>(b, 5000);
    base::append_big<4>(b, 0x01020304);  // verification tag
    base::append_big<4>(b, 0);           // checksum
    return b;
}
Bytes data(std::uint32_t tsn, std::uint16_t stream = 1) {
    Bytes b = header();
    b.push_back(0);  // DATA
    b.push_back(3);  // a whole message
    base::append_big<2>(b, static_cast<std::uint16_t>(16 + PAYLOAD));
    base::append_big<4>(b, tsn);
    base::append_big<2>(b, stream);
    base::append_big<2>(b, 0);  // sequence
    base::append_big<4>(b, 53);  // binary
    b.resize(b.size() + PAYLOAD, 0x42);
    return b;
}
Bytes sack(std::uint32_t cumulative, std::uint32_t window,
           std::vector<std::pair<std::uint16_t, std::uint16_t>> gaps = {}) {
    Bytes b = header();
    b.push_back(3);  // SACK
    b.push_back(0);
    base::append_big<2>(b, static_cast<std::uint16_t>(16 + 4 * gaps.size()));
    base::append_big<4>(b, cumulative);
    base::append_big<4>(b, window);
    base::append_big<2>(b, static_cast<std::uint16_t>(gaps.size()));
    base::append_big<2>(b, 0);
    for (auto [start, end] : gaps) {
        base::append_big<2>(b, start);
        base::append_big<2>(b, end);
    }
    return b;
}
Bytes init_ack(std::uint32_t window) {
    Bytes b = header();
    b.push_back(2);  // INIT ACK
    b.push_back(0);
    base::append_big<2>(b, 20);
    base::append_big<4>(b, 0x0a0b0c0d);  // initiate tag
    base::append_big<4>(b, window);
    base::append_big<2>(b, 1024);
    base::append_big<2>(b, 1024);
    base::append_big<4>(b, 77);  // initial TSN
    return b;
}
bool checksum_valid(Bytes b) {
    std::uint32_t stored = 0;
    std::memcpy(&stored, b.data() + 8, 4);
    std::memset(b.data() + 8, 0, 4);
    return usrsctp_crc32c(b.data(), b.size()) == stored;
}

TEST(SctpFlightWindow, ThePeersWindowIsLoweredToTheLimitAndNeverRaised) {
    struct Case {
        const char* what;
        Bytes packet;
        std::size_t window_at;  // 0: the packet goes as it came
    };
    const std::vector<Case> cases = {
        {"a SACK advertising 4 MiB", sack(100, 4u << 20), 12 + 8},
        {"an INIT ACK advertising 4 MiB", init_ack(4u << 20), 12 + 8},
        {"a SACK advertising less than the limit", sack(100, 20'000), 0},
        {"a DATA packet", data(7), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SctpFlightWindow window(FLOOR);
        auto out = window.incoming(c.packet, Clock::time_point{} + 1s);
        if (c.window_at == 0) {
            EXPECT_FALSE(out);
            continue;
        }
        ASSERT_TRUE(out);
        ASSERT_EQ(out->size(), c.packet.size());
        EXPECT_EQ(boost::endian::load_big_u32(out->data() + c.window_at), FLOOR);
        EXPECT_TRUE(checksum_valid(*out));
        // Nothing else changed.
        Bytes rest = *out;
        std::memcpy(rest.data() + c.window_at, c.packet.data() + c.window_at, 4);
        std::memset(rest.data() + 8, 0, 4);
        EXPECT_EQ(rest, c.packet);
    }
}

// usrsctp charges each chunk out its bytes plus SCTP_PEER_CHUNK_OVERHEAD against the window, so the window written
// is the limit plus that for each chunk the SACK leaves unacknowledged; else a limit of 40 packets lets 33 out.
TEST(SctpFlightWindow, TheWindowWrittenAddsUsrsctpsChargeForEachChunkStillOut) {
    struct Case {
        const char* what;
        std::vector<std::uint32_t> sent;  // TSNs in the order they left, a repeat being a retransmission
        Bytes sack;
        std::size_t still_out;
    };
    const std::vector<std::uint32_t> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto with_resend = ten;
    with_resend.push_back(3);
    const std::vector<Case> cases = {
        {"nothing out", {}, sack(0, 4u << 20), 0},
        {"four of ten acknowledged", ten, sack(4, 4u << 20), 6},
        {"two acknowledged, three more by a gap block", ten, sack(2, 4u << 20, {{3, 5}}), 5},
        {"a resent chunk counts once", with_resend, sack(0, 4u << 20), 10},
        {"all acknowledged", ten, sack(10, 4u << 20), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SctpFlightWindow window(FLOOR);
        const auto t = Clock::time_point{} + 1s;
        for (auto tsn : c.sent) window.outgoing(data(tsn), t);
        auto out = window.incoming(c.sack, t + 10ms);
        ASSERT_TRUE(out);
        EXPECT_EQ(boost::endian::load_big_u32(out->data() + 12 + 8),
                  window.limit() + c.still_out * SCTP_PEER_CHUNK_OVERHEAD);
        EXPECT_TRUE(checksum_valid(*out));
    }
}

// Sends one chunk every `gap` from TSN `first` and acknowledges each `rtt` later, for `length`; the limit then.
std::size_t limit_after_steady_sending(std::uint32_t first, Clock::duration gap, Clock::duration rtt,
                                       Clock::duration length) {
    SctpFlightWindow window(FLOOR);
    const auto start = Clock::time_point{} + 1s;
    std::uint32_t next = first;
    std::uint32_t acked = first - 1;
    auto next_send = start;
    for (auto t = start; t < start + length; t += 100us) {
        while (next_send <= t) {
            window.outgoing(data(next++), next_send);
            next_send += gap;
        }
        // Every chunk sent at least a round trip ago is acknowledged now.
        const auto due = static_cast<std::uint32_t>((t - start - rtt) / gap);
        if (t - start >= rtt && first + due != acked) {
            acked = first + due;
            (void)window.incoming(sack(acked, 4u << 20), t);  // only the window's state is checked
        }
    }
    return window.limit();
}

TEST(SctpFlightWindow, TheLimitIsTheFloorOnAShortPathAndTwiceRateTimesRoundTripOnALongOne) {
    struct Case {
        const char* what;
        std::uint32_t first_tsn;
        Clock::duration gap;
        Clock::duration rtt;
        std::size_t expected;
    };
    const double chunk = 16 + PAYLOAD;
    const std::vector<Case> cases = {
        // 50 MB/s over 200 us: 20 kB, under the floor.
        {"short path", 1000, 22us, 200us, FLOOR},
        // 10 MB/s over 20 ms: 400 kB on the wire, and the TSNs wrap on the way.
        {"long path", 0xffffff00u, 110us, 20ms, static_cast<std::size_t>(2 * chunk / 110e-6 * 20e-3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto limit = limit_after_steady_sending(c.first_tsn, c.gap, c.rtt, 200ms);
        EXPECT_GE(limit, c.expected * 9 / 10);
        EXPECT_LE(limit, c.expected * 11 / 10);
    }
}

TEST(SctpFlightWindow, AStalledReceiverAcknowledgingEverythingAtOnceIsNoFastPath) {
    SctpFlightWindow window(FLOOR);
    auto t = Clock::time_point{} + 1s;
    // A short path: 100 us round trips.
    std::uint32_t tsn = 1;
    for (; tsn <= 200; ++tsn) {
        window.outgoing(data(tsn), t);
        t += 100us;
        (void)window.incoming(sack(tsn, 4u << 20), t);  // only the window's state is checked
    }
    ASSERT_EQ(window.limit(), FLOOR);
    // The floor's worth goes out, the receiver stalls for half a second, then acknowledges it all in one SACK, a gap
    // block among them; then the next chunks go round quickly again.
    const std::uint32_t stalled = tsn;
    for (int i = 0; i < 40; ++i) window.outgoing(data(tsn++), t);
    t += 500ms;
    (void)window.incoming(sack(stalled + 20, 4u << 20, {{2, 19}}), t);  // only the window's state is checked
    (void)window.incoming(sack(tsn - 1, 4u << 20), t + 10us);  // only the window's state is checked
    for (int i = 0; i < 40; ++i) window.outgoing(data(tsn++), t + 20us);
    (void)window.incoming(sack(tsn - 1, 4u << 20), t + 120us);  // only the window's state is checked
    EXPECT_EQ(window.limit(), FLOOR);
}

TEST(SctpFlightWindow, TheSmoothedRoundTripForgetsADelayedSackWithinABurstsFirstSacks) {
    SctpFlightWindow window(FLOOR);
    auto t = Clock::time_point{} + 1s;
    EXPECT_FALSE(window.smoothed_rtt());
    // A lone message, which the peer acknowledges with its delayed SACK.
    window.outgoing(data(1), t);
    t += 200ms;
    (void)window.incoming(sack(1, 4u << 20), t);  // only the window's state is checked
    ASSERT_TRUE(window.smoothed_rtt());
    EXPECT_EQ(*window.smoothed_rtt(), 200ms);
    // Then a burst on a 2 ms path, a SACK for every second chunk: 40 SACKs are its first 80 chunks, under 100 kB.
    std::uint32_t tsn = 2;
    for (int i = 0; i < 40; ++i) {
        window.outgoing(data(tsn++), t);
        window.outgoing(data(tsn++), t);
        t += 2ms;
        (void)window.incoming(sack(tsn - 1, 4u << 20), t);  // only the window's state is checked
    }
    EXPECT_LT(*window.smoothed_rtt(), 4ms);
    EXPECT_GE(*window.smoothed_rtt(), 2ms);
}

// What has left of a stream counts each chunk once: a chunk sent again, before or after a gap block acknowledged
// it, adds nothing, nor does one the cumulative ack already passed.
TEST(SctpFlightWindow, WhatLeftOfAStreamCountsEachChunkOnce) {
    SctpFlightWindow w(FLOOR);
    auto t = Clock::time_point{} + 1s;
    for (const auto& packet : {data(100), data(101), data(102, 2), data(103)}) w.outgoing(packet, t);
    (void)w.incoming(sack(100, 1 << 20, {{3, 3}}), t + 10ms);  // 101 and 102 missing, 103 acknowledged
    for (const auto& packet : {data(101), data(103), data(100)}) w.outgoing(packet, t + 20ms);
    EXPECT_EQ(w.left(1), 3 * PAYLOAD);
    EXPECT_EQ(w.left(2), PAYLOAD);
    EXPECT_EQ(w.left(7), 0u);
}

}  // namespace
}  // namespace quill::rtc
