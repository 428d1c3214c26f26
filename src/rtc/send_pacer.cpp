#include "rtc/send_pacer.hpp"

#include <algorithm>

namespace quill::rtc {

void SendPacer::refill(Clock::time_point now) {
    if (!rate_) return;
    if (due_ && now >= *due_) {
        late_ += (now - *due_ - late_) / 8;
        due_.reset();
    }
    if (now > last_) {
        const auto late = std::clamp<Clock::duration>(2 * late_, PACE_LATE_FLOOR, PACE_LATE_CEILING);
        const double limit = backlogged_ ? std::max(burst_, std::chrono::duration<double>(late).count() * *rate_) : burst_;
        tokens_ = std::min(limit, tokens_ + std::chrono::duration<double>(now - last_).count() * *rate_);
        last_ = now;
    }
}

void SendPacer::set_rate(std::optional<double> bytes_per_second, Clock::time_point now) {
    if (bytes_per_second && *bytes_per_second <= 0) bytes_per_second.reset();
    if (!bytes_per_second) {
        rate_.reset();
        return;
    }
    if (!rate_) {
        // Pacing begins with a full bucket: the first burst goes at once.
        tokens_ = burst_;
        last_ = now;
    } else {
        refill(now);  // what was earned so far at the old rate
    }
    rate_ = bytes_per_second;
}

SendPacer::Clock::duration SendPacer::take(std::size_t size, Clock::time_point now) {
    if (!rate_) return Clock::duration::zero();
    refill(now);
    const double bytes = static_cast<double>(size);
    // A datagram larger than the whole bucket goes once the bucket is full.
    const double needed = std::min(bytes, burst_);
    if (tokens_ >= needed) {
        tokens_ -= bytes;
        return Clock::duration::zero();
    }
    backlogged_ = true;
    const double seconds = (needed - tokens_) / *rate_;
    const auto wait = std::max<Clock::duration>(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), std::chrono::microseconds(1));
    due_ = now + wait;
    return wait;
}

std::optional<double> pacing_rate(std::size_t cwnd, std::chrono::milliseconds srtt) {
    if (cwnd == 0) return std::nullopt;
    const double seconds = static_cast<double>(std::max<std::chrono::milliseconds::rep>(srtt.count(), 1)) / 1000.0;
    return 2.0 * static_cast<double>(cwnd) / seconds;
}

}  // namespace quill::rtc
