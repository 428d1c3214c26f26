#pragma once
// Spreads a sender's datagrams over time at a rate its congestion state sets, instead of letting a whole window
// leave at once. A window sent in one burst overflows the receiver's socket buffer whenever its reader is busy for
// a moment (a browser's network thread is, often), and each datagram lost there halves the window again.
//
// A token bucket: datagrams go as long as the bucket holds their bytes; it refills at the rate and holds at most a
// burst of PACE_BURST_DATAGRAMS full datagrams, so a sender that paused starts with a small burst, never a window.
// A wait asked for is often served late: tens of microseconds asked, a few hundred given here when threads must be
// woken, and on Windows a timer fires on the system's tick (15.6 ms unless a program asked for finer). While
// datagrams wait, the bucket keeps what a late wake-up earned, so that the rate holds on average instead of falling
// to a burst per wake-up: up to twice the usual lateness (smoothed over the wake-ups seen), at least
// PACE_LATE_FLOOR and at most PACE_LATE_CEILING of the rate. What waits is at most a congestion window, so a coarse
// timer makes the sending burstier, never slower; a fine one keeps the bursts small.

#include <chrono>
#include <cstddef>
#include <optional>

namespace quill::rtc {

inline constexpr std::size_t PACE_BURST_DATAGRAMS = 16;
inline constexpr std::chrono::microseconds PACE_LATE_FLOOR{2000};
inline constexpr std::chrono::microseconds PACE_LATE_CEILING{50000};

class SendPacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit SendPacer(std::size_t datagram_size) : burst_(static_cast<double>(PACE_BURST_DATAGRAMS * datagram_size)) {}

    // Bytes per second; none (or not above zero) sends unpaced.
    void set_rate(std::optional<double> bytes_per_second, Clock::time_point now);
    std::optional<double> rate() const { return rate_; }

    // How long a datagram of `size` bytes must wait at `now`; zero when it may go now, and then its bytes are
    // taken from the bucket.
    Clock::duration take(std::size_t size, Clock::time_point now);
    // Nothing waits any more: the bucket holds at most a burst again.
    void idle() {
        backlogged_ = false;
        due_.reset();
    }

private:
    void refill(Clock::time_point now);

    double burst_;
    std::optional<double> rate_;
    double tokens_ = 0;
    Clock::time_point last_{};
    bool backlogged_ = false;  // a datagram was told to wait, and the queue has not emptied since
    std::optional<Clock::time_point> due_;  // when the datagram told to wait was due
    Clock::duration late_{};                 // how late wake-ups come, smoothed
};

// The pacing rate for a congestion window of `cwnd` bytes over a smoothed round trip of `srtt`: twice the window
// per round trip, so that the window can still grow (doubling in slow start) while it is spread over half the
// trip. The round trip comes in whole milliseconds (usrsctp's, or the SCTP flight window's rounded up), and one
// under 1 ms counts as 1 ms.
std::optional<double> pacing_rate(std::size_t cwnd, std::chrono::milliseconds srtt);

}  // namespace quill::rtc
