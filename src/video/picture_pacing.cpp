#include "video/picture_pacing.hpp"

#include <algorithm>
#include <limits>

namespace quill::video {
namespace {

using namespace std::chrono_literals;

void step_level(PacingState& state, std::uint8_t level, Clock::time_point now) {
    state.effective_level = level;
    state.level_hold_until = now + 2s;
    state.good_since.reset();
    state.slow_frames = 0;
}

}  // namespace

PacingState start_pacing(const PictureSettings& settings, Clock::time_point start) {
    PacingState state;
    state.chosen_level = chosen_level(settings);
    state.chosen_fps = chosen_fps(settings);
    state.effective_level = state.chosen_level;
    state.level_hold_until = start;
    state.next_due = start;
    state.last_encode_pass_start = start - 2s;
    state.last_encoded_at = start - 2s;
    return state;
}

bool pacing_gate(const PacingState& state, bool force, bool picture_pending, Clock::time_point now) {
    if (force) return true;
    if (picture_pending) return now - state.last_encode_pass_start >= 8ms;
    return state.next_due - now <= 2ms;
}

bool apply_settings(PacingState& state, const PictureSettings& settings, Clock::time_point now) {
    const std::uint8_t level = chosen_level(settings);
    const std::uint32_t fps = chosen_fps(settings);
    if (level == state.chosen_level && fps == state.chosen_fps) return false;
    if (level != state.chosen_level) step_level(state, level, now);
    state.chosen_level = level;
    state.chosen_fps = fps;
    return true;
}

bool keep_alive_ends_pass(PacingState& state, bool picture_pending, bool force, Clock::time_point now) {
    if (picture_pending || force || now - state.last_encoded_at >= 1s) return false;
    state.next_due = now + 8ms;
    return true;
}

bool back_pressure_ends_pass(PacingState& state, const BackPressure& pressure, std::atomic<bool>& force) {
    const bool forced = force.load();
    if (!pressure.busy || (forced && !pressure.all_pending_keys)) return false;
    // Every consumer already waits with a key frame: the forced one would add nothing.
    if (forced) force.store(false);
    state.back_pressure_ended_pass = true;
    return true;
}

bool is_slow_frame(const PacingState& state, bool consumer_held_frame, std::chrono::nanoseconds encode_to_hand_off) {
    if (state.back_pressure_ended_pass || consumer_held_frame) return true;
    if (encode_to_hand_off >= 1s) return true;
    const std::int64_t interval = std::max<std::int64_t>(frame_interval(state.chosen_fps, false).count(), 33'000'000);
    return encode_to_hand_off.count() * 2 > interval * 3;
}

bool note_encoded_frame(PacingState& state, bool slow, Clock::time_point now) {
    if (slow) {
        if (state.slow_frames < std::numeric_limits<std::uint32_t>::max()) ++state.slow_frames;
        state.good_since.reset();
    } else {
        state.slow_frames = 0;
        if (!state.good_since) state.good_since = now;
    }
    if (now < state.level_hold_until) return false;
    if (state.effective_level > 0 && state.slow_frames >= 3) {
        step_level(state, static_cast<std::uint8_t>(state.effective_level - 1), now);
        return true;
    }
    if (state.slow_frames == 0 && state.good_since && now - *state.good_since >= 3s &&
        state.effective_level < state.chosen_level) {
        step_level(state, static_cast<std::uint8_t>(state.effective_level + 1), now);
        return true;
    }
    return false;
}

void note_encoded_pass(PacingState& state, Clock::time_point encode_start, bool recent_input, Clock::time_point now) {
    state.next_due = encode_start + frame_interval(state.chosen_fps, recent_input);
    state.last_encode_pass_start = encode_start;
    state.last_encoded_at = now;
    state.back_pressure_ended_pass = false;
}

}  // namespace quill::video
