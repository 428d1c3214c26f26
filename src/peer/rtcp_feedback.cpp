#include "peer/rtcp_feedback.hpp"

#include "video/link_rate_hold.hpp"

#include "base/output.hpp"

#include <limits>

namespace quill::peer {

namespace {
constexpr const char* PICTURE_NAMES[] = {"main", "monitor", "window"};
}

bool request_keyframe(std::atomic<bool>& force, LockedLimiter& limiter, std::chrono::steady_clock::time_point now) {
    bool granted = false;
    {
        std::lock_guard guard(limiter.lock);
        granted = video::allow_forced_keyframe(limiter.limiter, now);
    }
    if (granted) force.store(true);
    return granted;
}

void handle_rtcp_compound(FeedbackContext& context, const std::vector<rtc::RtcpMessage>& compound,
                          std::chrono::steady_clock::time_point now) {
    if (context.slot == 0) {
        for (const auto& message : compound) {
            const auto* remb = std::get_if<rtc::RtcpRemb>(&message);
            if (remb == nullptr || remb->bitrate == 0) continue;
            const auto rate = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(remb->bitrate, std::numeric_limits<std::uint32_t>::max()));
            video::note_link_rate(context.viewer_key, rate);
            break;
        }
    }
    for (const auto& message : compound) {
        if (!std::holds_alternative<rtc::RtcpPli>(message)) continue;
        // A refused request is granted later by the limiter.
        (void)request_keyframe(*context.key_frame_flags[context.slot], *context.limiters[context.slot], now);
        if (!context.last_loss_line || now - *context.last_loss_line >= std::chrono::seconds(1)) {
            base::err_line(std::string("Quillrest picture loss on the ") + PICTURE_NAMES[context.slot] +
                           " picture: keyframe asked for that picture only");
            context.last_loss_line = now;
        }
        break;
    }
}

boost::asio::awaitable<void> read_rtcp_feedback(std::shared_ptr<rtc::RtpSender> sender, FeedbackContext context) {
    std::vector<std::uint8_t> buffer(1500);
    for (;;) {
        auto compound = co_await sender->read_rtcp(buffer);
        if (!compound) break;
        handle_rtcp_compound(context, *compound, std::chrono::steady_clock::now());
    }
    if (context.slot == 0) video::forget_link_rate(context.viewer_key);
}

}  // namespace quill::peer
