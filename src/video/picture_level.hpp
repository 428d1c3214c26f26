#pragma once
// The four picture levels and what follows from them: the viewer's choice of level and frame rate, the size a
// picture is encoded at, its bitrate and frame interval, and the encoder settings the viewer is told about.

#include "base/named_lock.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace quill::video {

struct QualityLevel {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_second = 0;  // at 30 frames per second
};

inline constexpr std::array<QualityLevel, 4> QUALITY_LEVELS{{
    {640, 360, 1'200'000},
    {848, 480, 2'000'000},
    {1280, 720, 3'500'000},
    {1920, 1080, 5'000'000},
}};

// Any level above 3 acts as 3.
const QualityLevel& quality_level(unsigned level);

// The viewer's choice; written by the peer session, read by the loops on every pass, without a lock.
struct PictureSettings {
    std::atomic<std::uint8_t> level{2};
    std::atomic<std::uint8_t> fps{30};
};

std::shared_ptr<PictureSettings> new_picture_settings();

// min(level, 3).
std::uint8_t chosen_level(const PictureSettings& settings);
// 15 and 60 are kept; anything else is 30.
std::uint32_t chosen_fps(const PictureSettings& settings);

struct PictureSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// The size a w x h picture is encoded at on `level`: never enlarged, the aspect kept within the rounding, even
// sides of at least 2.
PictureSize target_size(std::uint32_t width, std::uint32_t height, unsigned level);

// The level's bits per second scaled to the frame rate.
std::uint32_t level_bitrate(unsigned level, std::uint32_t fps);

// 1 s / fps, halved while viewer input is recent (less than 160 ms old).
std::chrono::nanoseconds frame_interval(std::uint32_t fps, bool recent_input);

// What the viewer is told about a picture's encoder; the peer session sends a picture message when the
// generation changed.
struct EncoderSettings {
    std::uint64_t generation = 0;
    std::uint32_t fps = 30;
    std::uint8_t level = 2;
};

class EncoderInfo {
public:
    EncoderInfo() : settings_("encoder info", EncoderSettings{}) {}
    base::NamedLock<EncoderSettings>& settings() { return settings_; }

private:
    base::NamedLock<EncoderSettings> settings_;
};

std::shared_ptr<EncoderInfo> new_encoder_info();

// After a loop built a new encoder: stores the level and rate and raises the generation when they changed (or
// nothing was published yet). A poisoned lock changes nothing.
void update_encoder_info(EncoderInfo& info, std::uint8_t level, std::uint32_t fps);

}  // namespace quill::video
