#include "platform/loopback_audio.hpp"

#include "platform/sim/world.hpp"

#include <chrono>
#include <cmath>
#include <numbers>

namespace quill::platform {

namespace {

constexpr std::size_t PACKET_FRAMES = 480;  // 10 ms, as a shared-mode device gives them

// Packets come in real time from the moment the capture started.
class SimLoopback final : public LoopbackCapture {
public:
    SimLoopback() : started_(std::chrono::steady_clock::now()) {}

    base::Result<LoopbackPacket> read_packet(float* samples, std::size_t max_frames) override {
        double tone = 0;
        float amplitude = 0;
        bool silent = false;
        {
            auto w = sim::world();
            if (w->sound.read_fails) return base::Error("the simulated device stopped delivering sound");
            tone = w->sound.tone_hz;
            amplitude = w->sound.amplitude;
            silent = w->sound.silent;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started_;
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed).count() * LOOPBACK_RATE);
        if (due < delivered_ + PACKET_FRAMES) return LoopbackPacket{};
        const std::size_t frames = PACKET_FRAMES;
        if (frames > max_frames) return base::Error("the packet does not fit the read buffer");
        for (std::size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(delivered_ + i) / LOOPBACK_RATE;
            const float v = silent ? 0.0f : amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * tone * t));
            samples[2 * i] = v;
            samples[2 * i + 1] = v;
        }
        delivered_ += frames;
        return LoopbackPacket{frames, silent};
    }

private:
    std::chrono::steady_clock::time_point started_;
    std::uint64_t delivered_ = 0;
};

}  // namespace

base::Result<std::unique_ptr<LoopbackCapture>> open_loopback_capture() {
    {
        auto w = sim::world();
        if (!w->sound.device) return base::Error("no output device is present");
        ++w->sound.opens;
    }
    return std::unique_ptr<LoopbackCapture>(std::make_unique<SimLoopback>());
}

std::shared_ptr<void> enter_sound_thread() { return nullptr; }

}  // namespace quill::platform
