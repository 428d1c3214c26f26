// Pictures on a 1920 x 1080 simulated screen: the door's screenshot (capture, pointer arrow, agent cursors, scale
// to 1280 x 720, JPEG at 80), its JPEG step beside plain libjpeg-turbo on the same frame, and snapshots of an
// unchanged screen (no JPEG) and of a one-cell change. Each runs in repetitions; read the median.

#include "actions/jpeg_picture.hpp"
#include "actions/snapshots.hpp"
#include "platform/sim/capture_world.hpp"
#include "platform/sim/world.hpp"
#include "video/agent_cursors.hpp"
#include "video/capture_sources.hpp"
#include "video/picture_scaling.hpp"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include "goal.hpp"

#include <algorithm>
#include <chrono>

namespace {

namespace sim = quill::platform::sim;
namespace actions = quill::actions;
namespace video = quill::video;

void still_screen() {
    sim::reset_world();
    sim::reset_capture_world();
    sim::world()->screens.still = true;
    video::AGENT_CURSOR_OVERLAYS.set(
        [] { return std::vector<video::AgentCursorOverlay>{{0.25, 0.25, 0xFF2080F0}, {0.75, 0.5, 0xFF30C030}}; });
}

// The frame the screenshot encodes: the first screen scaled to 1280 x 720.
std::vector<std::uint8_t> scaled_frame() {
    auto shot = video::capture_first_screen().value();
    std::vector<std::uint8_t> out;
    video::scale_picture(shot.pixels, shot.width, shot.height, 1280, 720, out);
    return out;
}

void BM_DoorScreenshot(benchmark::State& state) {
    still_screen();
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        auto jpeg = actions::take_screenshot();
        if (!jpeg) state.SkipWithError(jpeg.error().message().c_str());
        benchmark::DoNotOptimize(jpeg);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    const auto iterations = std::max<benchmark::IterationCount>(state.iterations(), 1);
    quill::bench::at_most(state, "ms", ms / static_cast<double>(iterations), 20);
}
BENCHMARK(BM_DoorScreenshot)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_ScreenshotJpegStep(benchmark::State& state) {
    still_screen();
    const auto frame = scaled_frame();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = actions::encode_jpeg(frame, 1280, 720, 80);
        bytes = jpeg ? jpeg->size() : 0;
        benchmark::DoNotOptimize(jpeg);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScreenshotJpegStep)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// libjpeg-turbo alone on the same frame, its buffer reused: the floor of the JPEG step.
void BM_PlainTurbojpeg(benchmark::State& state) {
    still_screen();
    const auto frame = scaled_frame();
    tjhandle handle = tjInitCompress();
    unsigned char* out = tjAlloc(static_cast<int>(tjBufSize(1280, 720, TJSAMP_420)));
    unsigned long size = 0;
    for (auto _ : state) {
        size = tjBufSize(1280, 720, TJSAMP_420);
        tjCompress2(handle, frame.data(), 1280, 0, 720, TJPF_BGRX, &out, &size, TJSAMP_420, 80, TJFLAG_NOREALLOC);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(size);
    tjFree(out);
    tjDestroy(handle);
}
BENCHMARK(BM_PlainTurbojpeg)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_SnapshotUnchanged(benchmark::State& state) {
    still_screen();
    actions::SnapshotMemory memory;
    actions::SnapshotOptions options;
    const auto first = actions::take_snapshot(memory, options).value();
    options.since = std::get<actions::SnapshotPicture>(first).tok;
    for (auto _ : state) {
        auto same = actions::take_snapshot(memory, options);
        if (!same || !std::holds_alternative<actions::SnapshotUnchanged>(*same)) state.SkipWithError("not unchanged");
        benchmark::DoNotOptimize(same);
    }
}
BENCHMARK(BM_SnapshotUnchanged)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// One cell (120 x 120 pixels) turns white and back in turn; each snapshot passes the tok of the one before.
void BM_SnapshotOneCell(benchmark::State& state) {
    still_screen();
    actions::SnapshotMemory memory;
    actions::SnapshotOptions options;
    auto last = actions::take_snapshot(memory, options).value();
    bool painted = false;
    for (auto _ : state) {
        state.PauseTiming();
        options.since = std::visit([](const auto& s) { return s.tok; }, last);
        painted = !painted;
        {
            auto w = sim::capture_world();
            w->paints.clear();
            if (painted) w->paints.push_back({quill::platform::EdgeRect{360, 240, 480, 360}, 0xFFFFFFFF});
        }
        state.ResumeTiming();
        auto changed = actions::take_snapshot(memory, options);
        if (!changed || !std::holds_alternative<actions::SnapshotPicture>(*changed)) {
            state.SkipWithError("no changed area");
            break;
        }
        last = std::move(*changed);
    }
}
BENCHMARK(BM_SnapshotOneCell)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace
