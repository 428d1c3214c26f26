#include "video/keyframe_limiter.hpp"

#include "video/video_switches.hpp"

#include <limits>
#include <map>
#include <mutex>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

bool awaiting_within_window(const KeyframeLimiter& l, TimePoint now) {
    return l.awaiting_key_frame && l.window_start && now - *l.window_start < 4s;
}

// Whole seconds since the last grant are fewer than the spacing (0, 1, 2, then 4 s).
bool too_soon(const KeyframeLimiter& l, TimePoint now) {
    if (!l.last_grant) return false;
    const std::uint32_t spacing = l.grants < 3 ? l.grants : 4;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *l.last_grant).count();
    return whole < static_cast<std::int64_t>(spacing);
}

void grant(KeyframeLimiter& l, TimePoint now) {
    l.last_grant = now;
    l.window_start = now;
    if (l.grants < std::numeric_limits<std::uint32_t>::max()) ++l.grants;
    l.wanted = false;
    l.awaiting_key_frame = true;
}

std::mutex keyframe_requests_mutex;
std::map<std::uint64_t, std::uint32_t> keyframe_requests;

void note_request(KeyframeLimiter& l, TimePoint now) {
    if (l.last_request && now - *l.last_request >= 3s) l.grants = 0;
    l.last_request = now;
}

}  // namespace

bool allow_forced_keyframe(KeyframeLimiter& limiter, TimePoint now) {
    note_request(limiter, now);
    limiter.wanted = true;
    if (awaiting_within_window(limiter, now) || too_soon(limiter, now)) return false;
    grant(limiter, now);
    return true;
}

bool note_replaced_frame(KeyframeLimiter& limiter, TimePoint now) {
    note_request(limiter, now);
    if (awaiting_within_window(limiter, now) || too_soon(limiter, now)) {
        limiter.wanted = true;
        return false;
    }
    grant(limiter, now);
    return true;
}

bool try_waiting_keyframe(KeyframeLimiter& limiter, TimePoint now) {
    if (!limiter.wanted) return false;
    if (limiter.awaiting_key_frame && limiter.window_start && now - *limiter.window_start < 4s) return false;
    if (too_soon(limiter, now)) return false;
    grant(limiter, now);
    return true;
}

std::uint32_t note_keyframe_request(std::uint64_t session, TimePoint) {
    if (SOFTWARE_VIDEO.load()) return 0;
    std::lock_guard lock(keyframe_requests_mutex);
    std::uint32_t& count = keyframe_requests[session];
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
    return count;
}

void forget_keyframe_requests(std::uint64_t session) {
    std::lock_guard lock(keyframe_requests_mutex);
    keyframe_requests.erase(session);
}

}  // namespace quill::video
