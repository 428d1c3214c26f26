#include "door/rate_limiter.hpp"

#include <algorithm>

namespace quill::door {

bool RateLimiter::hit(const std::vector<RateKey>& keys) {
    std::lock_guard guard(mutex_);
    const auto now = clock_.now();
    for (auto it = hits_.begin(); it != hits_.end();) {
        auto& list = it->second;
        while (!list.empty() && now - list.front() >= std::chrono::seconds(1)) list.pop_front();
        it = list.empty() ? hits_.erase(it) : std::next(it);
    }
    if (hits_.size() > MAX_KEYS) {
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> by_newest;
        by_newest.reserve(hits_.size());
        for (const auto& [key, list] : hits_) by_newest.emplace_back(list.back(), key);
        std::sort(by_newest.begin(), by_newest.end());
        for (std::size_t i = 0; hits_.size() > MAX_KEYS; ++i) hits_.erase(by_newest[i].second);
    }
    for (const auto& k : keys) {
        auto it = hits_.find(k.key);
        const std::size_t count = it == hits_.end() ? 0 : it->second.size();
        if (count >= k.limit) return true;
    }
    for (const auto& k : keys) hits_[k.key].push_back(now);
    return false;
}

std::size_t RateLimiter::key_count() {
    std::lock_guard guard(mutex_);
    return hits_.size();
}

}  // namespace quill::door
