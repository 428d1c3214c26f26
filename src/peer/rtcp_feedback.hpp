#pragma once
// The viewer's RTCP on each video sender: REMB of the main picture becomes the viewer's link-rate report, a
// picture-loss report asks for a key frame of that one picture through its limiter.

#include "rtc/rtcp.hpp"
#include "rtc/rtp_sender.hpp"
#include "video/keyframe_limiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quill::peer {

struct LockedLimiter {
    std::mutex lock;
    video::KeyframeLimiter limiter;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// Asks the limiter for a key frame; the force flag is set when it grants. True when granted.
bool request_keyframe(std::atomic<bool>& force, LockedLimiter& limiter, std::chrono::steady_clock::time_point now);

struct FeedbackContext {
    std::uint8_t slot = 0;  // 0 main, 1 monitor, 2 window
    std::uint64_t viewer_key = 0;
    std::array<SharedFlag, 3> key_frame_flags;
    std::array<std::shared_ptr<LockedLimiter>, 3> limiters;
    std::optional<std::chrono::steady_clock::time_point> last_loss_line;
};

// One compound: the first usable REMB (main picture only) and the first PLI.
void handle_rtcp_compound(FeedbackContext& context, const std::vector<rtc::RtcpMessage>& compound,
                          std::chrono::steady_clock::time_point now);

// Reads until the sender stops (its connection closed); the main picture's reader then forgets the link rate.
boost::asio::awaitable<void> read_rtcp_feedback(std::shared_ptr<rtc::RtpSender> sender, FeedbackContext context);

}  // namespace quill::peer
