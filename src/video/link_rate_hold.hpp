#pragma once
// Holding the picture to the viewers' link: each viewer's estimated receive rate is reported here, and a loop
// whose output stays well above the lowest fresh report for 1.5 s holds its sending to 90 % of it, spacing its
// delta frames, until the link keeps up with the full rate again.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace quill::video {

using HoldClock = std::chrono::steady_clock;

// Adds or updates that viewer's report (the peer session's feedback reader, for the main picture's receiver).
void note_link_rate(std::uint64_t viewer, std::uint32_t rate, HoldClock::time_point now = HoldClock::now());
// Removes every report of that viewer (its session ended).
void forget_link_rate(std::uint64_t viewer);
// The lowest non-zero rate reported within the last 3 s; nothing when there is none.
std::optional<std::uint32_t> lowest_fresh_link_rate(HoldClock::time_point now);

// One loop's hold state.
struct LinkHold {
    bool holding = false;
    std::uint32_t hold_rate = 0;  // bits per second
    std::optional<HoldClock::time_point> last_update;
    std::optional<HoldClock::time_point> low_output_since;
    std::optional<HoldClock::time_point> next_send;
    struct Candidate {
        HoldClock::time_point start;
        std::uint32_t first_rate = 0;
        std::uint32_t highest_rate = 0;
        bool dropped = false;
    };
    std::optional<Candidate> candidate;
    // Every encoded access unit of the last second: when, and how many bytes.
    std::deque<std::pair<HoldClock::time_point, std::uint64_t>> output_window;
};

// Bits that went out in the last second (older entries are removed first).
std::uint64_t output_bits(LinkHold& hold, HoldClock::time_point now);

enum class HoldStep { go_on, wait };

// One pass's hold step, with the lowest fresh report (or none) and the full rate of the effective level: starts,
// follows or releases the hold (logging each start and release), then says whether the pass must wait for the
// next send instant (never when the force flag is set).
HoldStep update_link_hold(LinkHold& hold, std::optional<std::uint32_t> report, std::uint32_t full_rate, bool force,
                          HoldClock::time_point now);

// After every non-empty access unit: counts it, and while holding spaces the next delta frame by its size.
void note_sent_access_unit(LinkHold& hold, std::uint64_t bytes, bool key_frame, HoldClock::time_point now);

}  // namespace quill::video
