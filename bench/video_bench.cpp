// The video core's hot paths: scale_picture beside libswscale on the same pictures in the same run (the counter
// "ratio" is our time over libswscale's; libswscale uses its SIMD code, ours is plain C++), and hand_off_main to
// 8 subscribers for a key frame and a delta frame of typical sizes.

#include "platform/sim/screen_world.hpp"
#include "video/frame_slot.hpp"
#include "video/picture_scaling.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace quill;
using BenchClock = std::chrono::steady_clock;

// A desktop picture of the simulated computer: gradient, text-like rows and a box.
std::vector<std::uint8_t> desktop(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> p;
    platform::sim::draw_sim_desktop(0, 0, w, h, 17, p);
    return p;
}

void scale_beside_swscale(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw,
                          std::uint32_t th, int sws_method) {
    const auto source = desktop(sw, sh);
    std::vector<std::uint8_t> ours;
    std::vector<std::uint8_t> theirs(std::size_t{4} * tw * th);
    SwsContext* sws = sws_getContext(static_cast<int>(sw), static_cast<int>(sh), AV_PIX_FMT_BGRA, static_cast<int>(tw),
                                     static_cast<int>(th), AV_PIX_FMT_BGRA, sws_method, nullptr, nullptr, nullptr);
    if (sws == nullptr) {
        state.SkipWithError("libswscale refused the sizes");
        return;
    }
    const std::uint8_t* src_planes[1] = {source.data()};
    const int src_stride[1] = {static_cast<int>(4 * sw)};
    std::uint8_t* dst_planes[1] = {theirs.data()};
    const int dst_stride[1] = {static_cast<int>(4 * tw)};

    BenchClock::duration ours_time{}, theirs_time{};
    for (auto _ : state) {
        const auto t0 = BenchClock::now();
        video::scale_picture(source, sw, sh, tw, th, ours);
        benchmark::DoNotOptimize(ours.data());
        const auto t1 = BenchClock::now();
        sws_scale(sws, src_planes, src_stride, 0, static_cast<int>(sh), dst_planes, dst_stride);
        benchmark::DoNotOptimize(theirs.data());
        const auto t2 = BenchClock::now();
        ours_time += t1 - t0;
        theirs_time += t2 - t1;
    }
    sws_freeContext(sws);
    const double n = static_cast<double>(state.iterations());
    const double ours_ms = std::chrono::duration<double, std::milli>(ours_time).count() / n;
    const double theirs_ms = std::chrono::duration<double, std::milli>(theirs_time).count() / n;
    state.counters["ours_ms"] = ours_ms;
    state.counters["swscale_ms"] = theirs_ms;
    state.counters["ratio"] = theirs_ms > 0 ? ours_ms / theirs_ms : 0;
}

void BM_ScaleAreaMean_1080_to_720(benchmark::State& state) { scale_beside_swscale(state, 1920, 1080, 1280, 720, SWS_AREA); }
void BM_ScaleHalf_1080_to_540(benchmark::State& state) { scale_beside_swscale(state, 1920, 1080, 960, 540, SWS_AREA); }
void BM_ScaleBilinear_360_to_720(benchmark::State& state) {
    scale_beside_swscale(state, 640, 360, 1280, 720, SWS_BILINEAR);
}
BENCHMARK(BM_ScaleAreaMean_1080_to_720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleHalf_1080_to_540)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaleBilinear_360_to_720)->Unit(benchmark::kMillisecond);

// One hand-off to 8 active subscribers whose senders took the previous frame; the frame itself is made outside
// the timing, the 8 copies are inside.
void hand_off_to_eight(benchmark::State& state, std::size_t bytes, bool key) {
    std::vector<video::SubscriberEntry> entries;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        entries.push_back(video::SubscriberEntry{std::make_shared<video::FrameSlot>(),
                                                 std::make_shared<video::WakeHandle>(),
                                                 std::make_shared<std::atomic<bool>>(true), id});
    }
    **video::SUBSCRIBERS.lock() = entries;
    video::FrameSlot own;
    video::WakeHandle own_wake;
    const std::vector<std::uint8_t> unit(bytes, 0x5A);
    for (auto _ : state) {
        state.PauseTiming();
        video::EncodedFrame frame{unit, std::chrono::milliseconds(16), video::Clock::now(), key};
        state.ResumeTiming();
        benchmark::DoNotOptimize(video::hand_off_main(std::move(frame), own, own_wake));
        state.PauseTiming();
        for (auto& e : entries) {
            benchmark::DoNotOptimize(e.slot->take());
            e.wake->try_take();
        }
        state.ResumeTiming();
    }
    (*video::SUBSCRIBERS.lock())->clear();
}

void BM_HandOffMain_8_KeyFrame_200KB(benchmark::State& state) { hand_off_to_eight(state, 200 * 1024, true); }
void BM_HandOffMain_8_Delta_20KB(benchmark::State& state) { hand_off_to_eight(state, 20 * 1024, false); }
BENCHMARK(BM_HandOffMain_8_KeyFrame_200KB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HandOffMain_8_Delta_20KB)->Unit(benchmark::kMicrosecond);

}  // namespace
