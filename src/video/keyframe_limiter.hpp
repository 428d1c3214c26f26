#pragma once
// The limits on forced key frames of one picture: a viewer's requests (and the loop's own requests for frames
// replaced before they were sent) are granted at growing spacing, and not again while a granted key frame has
// not gone out.

#include <chrono>
#include <cstdint>
#include <optional>

namespace quill::video {

// Used under its owner's lock.
struct KeyframeLimiter {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> last_grant;
    // When a key frame was last asked for (in the loop's own limiter: the last replacement).
    std::optional<Clock::time_point> last_request;
    std::optional<Clock::time_point> window_start;  // the last grant, while waiting for its key frame
    std::uint32_t grants = 0;
    bool wanted = false;
    // A granted key frame has not gone out yet; the owner clears it when a key frame of this picture is taken
    // for sending.
    bool awaiting_key_frame = false;
};

// A viewer's request for a key frame; true when it is granted now (the caller then sets the force flag). Grants
// are spaced 0, 1, 2, then 4 seconds while requests come closer than 3 seconds apart, and none is made within 4
// seconds of a grant whose key frame has not gone out.
bool allow_forced_keyframe(KeyframeLimiter& limiter, std::chrono::steady_clock::time_point now);

// The loop's own limiter, after a hand-off that replaced (or kept) an unsent frame: true when a key frame is
// granted (the loop sets its force flag); a refusal leaves the request waiting.
bool note_replaced_frame(KeyframeLimiter& limiter, std::chrono::steady_clock::time_point now);

// The loop's own limiter, before every encode: tries a waiting request; true when it is granted now.
bool try_waiting_keyframe(KeyframeLimiter& limiter, std::chrono::steady_clock::time_point now);

// A viewer session asked for a key frame: while the hardware encoder is in use (software video off) the session's
// count is raised and returned; with software video on nothing is counted and the result is 0.
std::uint32_t note_keyframe_request(std::uint64_t session, std::chrono::steady_clock::time_point now);
// The session ended.
void forget_keyframe_requests(std::uint64_t session);

}  // namespace quill::video
