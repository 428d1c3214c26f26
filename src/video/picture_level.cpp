#include "video/picture_level.hpp"

#include <algorithm>

namespace quill::video {

const QualityLevel& quality_level(unsigned level) { return QUALITY_LEVELS[std::min(level, 3u)]; }

std::shared_ptr<PictureSettings> new_picture_settings() { return std::make_shared<PictureSettings>(); }

std::uint8_t chosen_level(const PictureSettings& settings) {
    return std::min<std::uint8_t>(settings.level.load(std::memory_order_relaxed), 3);
}

std::uint32_t chosen_fps(const PictureSettings& settings) {
    const std::uint8_t fps = settings.fps.load(std::memory_order_relaxed);
    return fps == 15 || fps == 60 ? fps : 30;
}

PictureSize target_size(std::uint32_t width, std::uint32_t height, unsigned level) {
    const QualityLevel& q = quality_level(level);
    const std::uint64_t w2 = std::max<std::uint32_t>(width, 2), h2 = std::max<std::uint32_t>(height, 2);
    const std::uint64_t W = q.width, H = q.height;
    std::uint64_t tw = 0, th = 0;
    if (W >= width) {
        tw = w2;
        th = h2;
        if (H < h2) {
            th = H;
            tw = std::max<std::uint64_t>(w2 * H / h2, 2);
        }
    } else {
        tw = W;
        th = std::max<std::uint64_t>(W * h2 / w2, 2);
        if (th > H) {
            tw = std::max<std::uint64_t>(W * H / th, 2);
            th = H;
        }
    }
    const auto even = [](std::uint64_t side) { return std::max<std::uint64_t>(side & ~std::uint64_t{1}, 2); };
    return PictureSize{static_cast<std::uint32_t>(even(tw)), static_cast<std::uint32_t>(even(th))};
}

std::uint32_t level_bitrate(unsigned level, std::uint32_t fps) {
    return static_cast<std::uint32_t>(std::uint64_t{quality_level(level).bits_per_second} * fps / 30);
}

std::chrono::nanoseconds frame_interval(std::uint32_t fps, bool recent_input) {
    const std::int64_t interval = 1'000'000'000 / std::max<std::uint32_t>(fps, 1);
    return std::chrono::nanoseconds(recent_input ? interval >> 1 : interval);
}

std::shared_ptr<EncoderInfo> new_encoder_info() { return std::make_shared<EncoderInfo>(); }

void update_encoder_info(EncoderInfo& info, std::uint8_t level, std::uint32_t fps) {
    auto locked = info.settings().lock();
    if (!locked) return;
    EncoderSettings& s = **locked;
    if (s.generation != 0 && s.level == level && s.fps == fps) return;
    s.level = level;
    s.fps = fps;
    ++s.generation;
}

}  // namespace quill::video
