#pragma once
// How fast and how large a picture loop encodes: the pacing gate, the viewer's settings, the keep-alive frame,
// back pressure from the consumers, slow frames and the automatic level, and the next due time. Every rule takes
// `now`, so it can be checked without waiting.

#include "video/frame_slot.hpp"
#include "video/keyframe_limiter.hpp"
#include "video/link_rate_hold.hpp"
#include "video/picture_level.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quill::video {

struct PacingState {
    std::uint8_t chosen_level = 2;
    std::uint32_t chosen_fps = 30;
    std::uint8_t effective_level = 2;
    Clock::time_point level_hold_until{};
    std::uint32_t slow_frames = 0;
    std::optional<Clock::time_point> good_since;
    Clock::time_point next_due{};
    Clock::time_point last_encode_pass_start{};  // start of the last pass that encoded
    Clock::time_point last_encoded_at{};
    bool back_pressure_ended_pass = false;  // since the last encoded frame
    LinkHold hold;
    KeyframeLimiter replaced;  // the loop's own limiter for replaced frames
};

// The state at the loop's start: the settings' level, nothing encoded for two seconds, due at once.
PacingState start_pacing(const PictureSettings& settings, Clock::time_point start);

// Whether the encode part of a pass may go on.
bool pacing_gate(const PacingState& state, bool force, bool picture_pending, Clock::time_point now);

// Reads the viewer's choice; true when it changed, so the encoder must be built again. A new level resets the
// automatic level to it.
bool apply_settings(PacingState& state, const PictureSettings& settings, Clock::time_point now);

// Without a new picture the loop encodes the last one again once a second; true when this pass ends here.
bool keep_alive_ends_pass(PacingState& state, bool picture_pending, bool force, Clock::time_point now);

// Consumers that still hold a fresh frame end the pass, unless a forced key frame must reach one that waits for a
// delta frame; a force flag that every consumer already satisfies with a pending key frame is cleared. True when
// the pass ends (the loop then sleeps 2 ms).
bool back_pressure_ends_pass(PacingState& state, const BackPressure& pressure, std::atomic<bool>& force);

// A frame is slow when back pressure ended a pass since the previous frame, when a consumer still held a frame as
// encoding began, or when encoding and hand-off took at least a second or more than 1.5 frame intervals (at least
// 33 ms, before any halving).
bool is_slow_frame(const PacingState& state, bool consumer_held_frame, std::chrono::nanoseconds encode_to_hand_off);

// Counts the frame and moves the effective level by one when due (down after 3 slow frames, up after 3 s without
// one, never above the choice, at least 2 s apart). True when the level changed: the encoder must be built again.
bool note_encoded_frame(PacingState& state, bool slow, Clock::time_point now);

// At the end of a pass that encoded: the next frame is due one interval after this one's encode start.
void note_encoded_pass(PacingState& state, Clock::time_point encode_start, bool recent_input, Clock::time_point now);

}  // namespace quill::video
