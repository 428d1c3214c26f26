#include "video/link_rate_hold.hpp"

#include "base/output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

struct LinkRateReport {
    std::uint64_t viewer = 0;
    std::uint32_t rate = 0;
    std::uint64_t at_ms = 0;  // milliseconds since the base instant plus one; 0 is never used
};

// Nothing can poison a plain mutex here, so an update always goes through.
std::mutex link_rates_mutex;
std::vector<LinkRateReport> LINK_RATES;

HoldClock::time_point link_rate_base() {
    static const HoldClock::time_point base = HoldClock::now();
    return base;
}

std::uint64_t ms_since_base(HoldClock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - link_rate_base()).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();

void release(LinkHold& hold) {
    hold.low_output_since.reset();
    hold.next_send.reset();
    if (!hold.holding) return;
    hold.holding = false;
    base::err_line("Quillrest link: the viewer's link keeps up again. Sending at the full rate.");
}

void prune(LinkHold& hold, HoldClock::time_point now) {
    while (!hold.output_window.empty() && now - hold.output_window.front().first > 1s) hold.output_window.pop_front();
}

double seconds(HoldClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void note_link_rate(std::uint64_t viewer, std::uint32_t rate, HoldClock::time_point now) {
    const std::uint64_t at = ms_since_base(now) + 1;
    std::lock_guard lock(link_rates_mutex);
    for (auto& report : LINK_RATES) {
        if (report.viewer == viewer) {
            report.rate = rate;
            report.at_ms = at;
            return;
        }
    }
    LINK_RATES.push_back(LinkRateReport{viewer, rate, at});
}

void forget_link_rate(std::uint64_t viewer) {
    std::lock_guard lock(link_rates_mutex);
    std::erase_if(LINK_RATES, [&](const LinkRateReport& r) { return r.viewer == viewer; });
}

std::optional<std::uint32_t> lowest_fresh_link_rate(HoldClock::time_point now) {
    const std::uint64_t now_ms = ms_since_base(now) + 1;
    std::optional<std::uint32_t> lowest;
    std::lock_guard lock(link_rates_mutex);
    for (const auto& r : LINK_RATES) {
        const std::uint64_t age = now_ms > r.at_ms ? now_ms - r.at_ms : 0;
        if (r.rate == 0 || r.at_ms == 0 || age > 3000) continue;
        if (!lowest || r.rate < *lowest) lowest = r.rate;
    }
    return lowest;
}

std::uint64_t output_bits(LinkHold& hold, HoldClock::time_point now) {
    prune(hold, now);
    std::uint64_t bytes = 0;
    for (const auto& [at, n] : hold.output_window) bytes += n;
    return bytes * 8;
}

HoldStep update_link_hold(LinkHold& hold, std::optional<std::uint32_t> report, std::uint32_t full_rate, bool force,
                          HoldClock::time_point now) {
    const std::uint64_t output = std::min(output_bits(hold, now), U32_MAX);
    if (!report) {
        hold.candidate.reset();
        release(hold);
    } else {
        const std::uint64_t r = *report;
        const std::uint64_t target = std::max<std::uint64_t>(r * 9 / 10, 400'000);
        if (hold.holding) {
            const double e = hold.last_update ? std::max(0.0, seconds(now - *hold.last_update)) : 0.0;
            hold.last_update = now;
            std::uint64_t new_hold = 0;
            if (target < hold.hold_rate) {
                new_hold = target;
            } else {
                // Rises by at most 10 % a second.
                const double grown = static_cast<double>(hold.hold_rate) * (1.0 + std::min(e, 1.0) * 0.1);
                const double limited = std::clamp(grown, static_cast<double>(hold.hold_rate), static_cast<double>(target));
                new_hold = static_cast<std::uint64_t>(limited);
            }
            if (new_hold >= full_rate) {
                release(hold);
            } else {
                hold.hold_rate = static_cast<std::uint32_t>(new_hold);
                if (output * 2 >= hold.hold_rate) {
                    hold.low_output_since.reset();
                } else {
                    if (!hold.low_output_since) hold.low_output_since = now;
                    if (now - *hold.low_output_since >= 10s) release(hold);
                }
            }
        } else if (output < 500'000 || r * 10 >= output * 9) {
            hold.candidate.reset();
        } else {
            if (!hold.candidate) hold.candidate = LinkHold::Candidate{now, *report, *report, false};
            auto& c = *hold.candidate;
            if (r * 100 < std::uint64_t{c.highest_rate} * 95) c.dropped = true;
            c.highest_rate = std::max(c.highest_rate, *report);
            const double age = seconds(now - c.start);
            if (age >= 1.5) {
                if (!c.dropped && static_cast<double>(r) > c.first_rate * (1.0 + 0.04 * age)) {
                    // Still growing: the link has not shown its limit yet.
                    c = LinkHold::Candidate{now, *report, *report, false};
                } else {
                    hold.candidate.reset();
                    hold.holding = true;
                    hold.hold_rate = static_cast<std::uint32_t>(target);
                    hold.low_output_since.reset();
                    hold.next_send.reset();
                    hold.last_update = now;
                    base::err_line(fmt::format(
                        "Quillrest link: the viewer's link takes {} kbit/s and {} kbit/s is going out. Holding the "
                        "picture to {} kbit/s.",
                        r / 1000, output / 1000, target / 1000));
                }
            }
        }
    }
    if (!force && hold.holding && hold.next_send && now < *hold.next_send) return HoldStep::wait;
    return HoldStep::go_on;
}

void note_sent_access_unit(LinkHold& hold, std::uint64_t bytes, bool key_frame, HoldClock::time_point now) {
    if (bytes == 0) return;
    hold.output_window.emplace_back(now, bytes);
    prune(hold, now);
    if (!hold.holding || key_frame) return;
    const HoldClock::time_point from = hold.next_send ? std::max(now, *hold.next_send) : now;
    const double wait = 8.0 * static_cast<double>(bytes) / std::max<std::uint32_t>(hold.hold_rate, 1);
    hold.next_send = from + std::chrono::duration_cast<HoldClock::duration>(std::chrono::duration<double>(wait));
}

}  // namespace quill::video
