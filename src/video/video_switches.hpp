#pragma once
// The process-wide switches that decide between the hardware encoder and OpenH264, the counter that makes every
// picture loop rebuild its encoder, and the one sentence the local page shows about the video state.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::video {

// Encode with OpenH264.
inline std::atomic<bool> SOFTWARE_VIDEO{false};
// Raised whenever the encoder choice may have changed; a picture loop rebuilds its encoder when it differs from
// the value it saw last.
inline std::atomic<std::uint64_t> ENCODER_GENERATION{0};
// Software video was turned off; a download that ends meanwhile drops its result.
inline std::atomic<bool> SOFTWARE_VIDEO_SWITCHED_OFF{false};
// A download thread runs.
inline std::atomic<bool> OPENH264_DOWNLOADING{false};
// The last download, or its start, failed, or the file failed its digest check.
inline std::atomic<bool> OPENH264_UNAVAILABLE{false};
// Milliseconds since 1970 before which the decoded check does not try to set OpenH264 up again.
inline std::atomic<std::uint64_t> OPENH264_RETRY_AT{0};
// Opening OpenH264 to replace a failing hardware encoder failed.
inline std::atomic<bool> OPENH264_MISSING_REPORTED{false};

inline constexpr std::string_view LIVE_VIEW_KEPT_DROPPING = "the live view kept dropping";

// A copy of the notice; empty when there is none.
std::string video_notice();
// Replaces the notice; an empty text clears it.
void set_video_notice(std::string_view text);

// Turns software video on for a reason found by the system itself. Only the switch that found it off raises the
// generation, keeps the reason as the notice and prints the line.
void switch_software_video_on(std::string_view reason);

// A connected peer connection of that viewer session turned disconnected or failed. Three drops of one session
// within 20 seconds turn software video on.
void note_live_view_drop(std::uint64_t session_key,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The viewer session ended.
void forget_session_drops(std::uint64_t session_key);
// Forgets every session's drops (when software video is switched off).
void forget_all_drops();

}  // namespace quill::video
