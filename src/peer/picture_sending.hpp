#pragma once
// The picture pass: after every event of the session loop it grants the key frames asked for earlier, keeps the
// test viewer's loss window, and moves the newest frame of each picture (main, monitor, window) from its slot into
// its track. Delta frames that waited more than a second are dropped and a key frame is asked for instead, so a
// stalled link skips to a fresh picture rather than sending a backlog.

#include "peer/rtcp_feedback.hpp"

#include "rtc/sample_track.hpp"
#include "video/frame_slot.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace quill::peer {

using Clock = std::chrono::steady_clock;

// Main-picture send figures of every session, for the latency line.
struct LatencyStats {
    std::atomic<std::uint64_t> since_capture_ms{0};
    std::atomic<std::uint64_t> send_ms{0};
    std::atomic<std::uint64_t> frames{0};
    std::atomic<std::uint64_t> stale_dropped{0};
    std::mutex line_lock;
    std::optional<Clock::time_point> last_line;
};
inline LatencyStats LATENCY_STATS;

// The slot's frame, unless it is a delta frame captured more than one second before `now`: that one is dropped,
// counted as stale, and a key frame of the picture is asked for through its limiter.
std::optional<video::EncodedFrame> take_fresh_frame(video::FrameSlot& slot, std::atomic<bool>& force,
                                                    LockedLimiter& limiter, Clock::time_point now);

// Grants key frames that the limiters refused earlier, now that their spacing is met; sets the force flags of the
// granted pictures. Main, monitor, window.
void grant_pending_keyframes(const std::array<std::shared_ptr<LockedLimiter>, 3>& limiters,
                             const std::array<SharedFlag, 3>& flags, Clock::time_point now);

// One main-picture frame sent; prints "Quillrest picture latency: ..." every 5 s, or every second while frames go
// stale or take more than 100 ms from capture.
void log_picture_latency(std::chrono::nanoseconds since_capture, std::chrono::nanoseconds send_time,
                         Clock::time_point now);

// One frame into its track as one sample.
boost::asio::awaitable<base::Result<void>> write_picture_sample(rtc::SampleTrack& track,
                                                                const video::EncodedFrame& frame);

// What a pass works on; index 0 main, 1 monitor, 2 window.
struct PicturePass {
    std::array<std::shared_ptr<video::FrameSlot>, 3> slots;
    std::array<SharedFlag, 3> force_flags;
    std::array<std::shared_ptr<LockedLimiter>, 3> limiters;
    std::array<std::shared_ptr<rtc::SampleTrack>, 3> tracks;
    bool test_mode = false;
    // The session is ending: a pass waiting out a loss window gives up.
    std::function<bool()> stopping;
};

// Passes until one takes no frame. Never waits for a frame; only a test viewer's loss window makes it wait (20 ms
// at a time).
boost::asio::awaitable<void> picture_pass(const PicturePass& pass);

}  // namespace quill::peer
