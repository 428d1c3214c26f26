#include "ice/candidate/candidate_pair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace kestrune {

std::uint64_t pair_priority(std::uint32_t g, std::uint32_t d) {
    const std::uint64_t lo = std::min(g, d);
    const std::uint64_t hi = std::max(g, d);
    return ((std::uint64_t{1} << 32) - 1) * lo + 2 * hi + (g > d ? 1 : 0);
}

std::uint64_t CandidatePair::priority() const {
    const std::uint32_t l = local->priority();
    const std::uint32_t r = remote->priority();
    return controlling() ? pair_priority(l, r) : pair_priority(r, l);
}

std::string CandidatePair::display() const {
    return fmt::format("prio {} (local, prio {}) {} <-> {} (remote, prio {})", priority(), local->priority(),
                       local->display(), remote->display(), remote->priority());
}

void CandidatePair::hold_nomination(stun::Message request) {
    std::lock_guard lock(held_mutex_);
    held_nomination_ = std::move(request);
}

std::optional<stun::Message> CandidatePair::take_held_nomination() {
    std::lock_guard lock(held_mutex_);
    return std::exchange(held_nomination_, std::nullopt);
}

}  // namespace kestrune
