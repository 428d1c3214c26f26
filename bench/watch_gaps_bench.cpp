// Where the watch run's gaps come from: the level 3 run of bench/watch_bench.cpp, with Chromium driven over
// DevTools so that each shown frame's own record is read beside the page's report: when it was shown, its media
// time, its RTP timestamp and when its last packet came (the video frame callback's metadata), and the receiver's
// counters (jitter buffer, freezes, NACK, PLI, loss). A step of the media time over 100 ms whose frames also came
// over 100 ms apart is a gap in delivery (capture, encoding or sending); one whose frames came closer is the
// receiver's own (its jitter buffer or its page being late to show them).
// Skipped when namespaces or Chromium are missing.

#include "watch_copy.hpp"

#include "platform/folders.hpp"

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quill::app::test::WatchCopy;

constexpr int RUN_SECONDS = 20;

// Records every shown frame from the page's start on and samples the receiver's counters every 100 ms.
constexpr const char* RECORDER = R"JS(
window.shown = []; window.receiver = {};
v.requestVideoFrameCallback(function record(now, md) {
  shown.push({at: now, media: v.currentTime, rtp: md.rtpTimestamp, came: md.receiveTime, presented: md.presentedFrames});
  v.requestVideoFrameCallback(record);
});
setInterval(async () => {
  (await pc.getStats()).forEach(r => { if (r.type === "inbound-rtp" && r.kind === "video") receiver = r; });
}, 100);
true)JS";

// The figures of the records, worked out in the page.
constexpr const char* FIGURES = R"JS((() => {
  let steps = 0, fromDelivery = 0, maxStep = 0, maxArrival = 0, maxRtpStep = 0;
  for (let i = 1; i < shown.length; i++) {
    const a = shown[i - 1], b = shown[i];
    const step = b.media - a.media;
    const arrival = (b.came !== undefined && a.came !== undefined) ? (b.came - a.came) / 1000 : 0;
    const rtpStep = (b.rtp !== undefined && a.rtp !== undefined) ? ((b.rtp - a.rtp) >>> 0) / 90000 : 0;
    maxStep = Math.max(maxStep, step);
    maxArrival = Math.max(maxArrival, arrival);
    maxRtpStep = Math.max(maxRtpStep, rtpStep);
    if (step > 0.1) { steps++; if (arrival > 0.1) fromDelivery++; }
  }
  const r = receiver;
  return {shown: shown.length, maxStep, steps, fromDelivery, maxArrival, maxRtpStep,
    jitterBufferMs: r.jitterBufferEmittedCount ? 1000 * r.jitterBufferDelay / r.jitterBufferEmittedCount : 0,
    freezes: r.freezeCount || 0, freezeSeconds: r.totalFreezesDuration || 0, nacks: r.nackCount || 0,
    plis: r.pliCount || 0, lost: r.packetsLost || 0, dropped: r.framesDropped || 0, keyFrames: r.keyFramesDecoded || 0};
})())JS";

void BM_WatchGapSources(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        if (!WatchCopy::available(&why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        WatchCopy copy(quill::platform::temp_folder() / "watch-gaps-bench");
        if (!copy.program().wait_for_log("Quillrest is running.", 60s)) {
            state.SkipWithError("the copy did not start");
            return;
        }
        auto browser = copy.driven_browser();
        if (!browser) {
            state.SkipWithError(browser.error().message().c_str());
            return;
        }
        const std::string path = "/watch/boot?once=" + copy.boot_token() +
                                 "&phase=level3&seconds=" + std::to_string(RUN_SECONDS) + "&level=3";
        (void)(*browser)->navigate(WatchCopy::url(path));
        auto ready = (*browser)->wait_until("typeof pc !== 'undefined' && typeof v !== 'undefined'", 20s);
        if (!ready) {
            state.SkipWithError(ready.error().message().c_str());
            return;
        }
        auto recording = (*browser)->evaluate(RECORDER);
        if (!recording) {
            state.SkipWithError(recording.error().message().c_str());
            return;
        }
        auto report = copy.report_of("level3", std::chrono::seconds(RUN_SECONDS + 60), 20ms);
        auto figures = (*browser)->evaluate(FIGURES);
        if (!report || !figures || !figures->is_object()) {
            state.SkipWithError("no report or no records");
            return;
        }
        state.counters["max_gap_s"] = report->value("maxGap", 0.0);
        state.counters["gaps_over_100ms"] = report->value("gapCount", 0.0);
        state.counters["shown"] = figures->value("shown", 0.0);
        state.counters["max_step_s"] = figures->value("maxStep", 0.0);
        state.counters["steps_over_100ms"] = figures->value("steps", 0.0);
        state.counters["of_them_delivery"] = figures->value("fromDelivery", 0.0);
        state.counters["max_arrival_gap_s"] = figures->value("maxArrival", 0.0);
        state.counters["max_rtp_step_s"] = figures->value("maxRtpStep", 0.0);
        state.counters["jitter_buffer_ms"] = figures->value("jitterBufferMs", 0.0);
        state.counters["freezes"] = figures->value("freezes", 0.0);
        state.counters["nacks"] = figures->value("nacks", 0.0);
        state.counters["plis"] = figures->value("plis", 0.0);
        state.counters["lost"] = figures->value("lost", 0.0);
        state.counters["dropped"] = figures->value("dropped", 0.0);
        state.counters["key_frames"] = figures->value("keyFrames", 0.0);
    }
}
BENCHMARK(BM_WatchGapSources)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
