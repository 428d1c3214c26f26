#pragma once
// The door's sliding one-second rate limits: one table of keys and the instants they were charged, shared by every
// route. A request names its keys with their limits; it is refused, and charged nothing, when one key is full.

#include "base/async/clock.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::door {

struct RateKey {
    std::string key;
    std::size_t limit = 0;
};

class RateLimiter {
public:
    static constexpr std::size_t MAX_KEYS = 64;

    explicit RateLimiter(base::async::Clock& clock = base::async::steady_clock()) : clock_(clock) {}

    // True when the request is refused (a key has reached its limit within the last second); otherwise every key
    // is charged.
    bool hit(const std::vector<RateKey>& keys);
    std::size_t key_count();

private:
    std::mutex mutex_;
    base::async::Clock& clock_;
    std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> hits_;
};

}  // namespace quill::door
