// Where the watch run's gaps come from: the level 3 run of bench/watch_bench.cpp, with Chromium driven over
// DevTools so that each shown frame's own record is read beside the page's report: when it was shown, its media
// time, its RTP timestamp and when its last packet came (the video frame callback's metadata), and the receiver's
// counters (jitter buffer, freezes, NACK, PLI, loss). A step of the media time over 100 ms whose frames also came
// over 100 ms apart is a gap in delivery (capture, encoding or sending); one whose frames came closer is the
// receiver's own (its jitter buffer or its page being late to show them), and one whose RTP times are over 100 ms
// apart skipped pictures that were sent.
// Each such step is printed on stderr with the copy's log lines that came in its window: the copy's log is read as
// it grows and each line stamped with the wall clock when it was seen, which is also the page's clock (its time
// origin plus its timestamps), so a gap can be laid beside what the copy did then. The stamped log is kept as
// "watch-gaps-bench.log" in the temporary folder.
// Skipped when namespaces or Chromium are missing.

#include "watch_copy.hpp"

#include "platform/folders.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quill::app::test::WatchCopy;

constexpr int RUN_SECONDS = 20;

// Milliseconds since the epoch on the wall clock, the time base the page's records are turned into.
double wall_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Follows a growing log file every 5 ms and stamps each whole line with when it was first seen.
class StampedLog {
public:
    explicit StampedLog(std::filesystem::path file) : file_(std::move(file)), reader_([this] { follow(); }) {}
    ~StampedLog() {
        stop_ = true;
        reader_.join();
    }
    StampedLog(const StampedLog&) = delete;
    StampedLog& operator=(const StampedLog&) = delete;

    struct Line {
        double at_ms;
        std::string text;
    };
    // Every line with its stamp, in milliseconds since the first line was seen.
    void write(const std::filesystem::path& file) const {
        std::lock_guard lock(mutex_);
        std::ofstream out(file);
        if (lines_.empty()) return;
        for (const Line& line : lines_) {
            out << static_cast<long long>(line.at_ms - lines_.front().at_ms) << " " << line.text << "\n";
        }
    }
    // The lines seen from `from_ms` to `to_ms`.
    std::vector<Line> between(double from_ms, double to_ms) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> found;
        for (const Line& line : lines_) {
            if (line.at_ms >= from_ms && line.at_ms <= to_ms) found.push_back(line);
        }
        return found;
    }

private:
    void follow() {
        std::streamoff read = 0;
        std::string partial;
        while (!stop_) {
            std::ifstream in(file_, std::ios::binary);
            if (in) {
                in.seekg(read);
                std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                read += static_cast<std::streamoff>(chunk.size());
                partial += chunk;
                const double now = wall_ms();
                std::lock_guard lock(mutex_);
                for (auto end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
                    lines_.push_back({now, partial.substr(0, end)});
                    partial.erase(0, end + 1);
                }
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// Records every shown frame from the page's start on and samples the receiver's counters every 100 ms.
constexpr const char* RECORDER = R"JS(
window.shown = []; window.receiver = {};
v.requestVideoFrameCallback(function record(now, md) {
  shown.push({at: performance.timeOrigin + now, media: v.currentTime, rtp: md.rtpTimestamp,
    came: md.receiveTime === undefined ? undefined : performance.timeOrigin + md.receiveTime,
    presented: md.presentedFrames});
  v.requestVideoFrameCallback(record);
});
setInterval(async () => {
  (await pc.getStats()).forEach(r => { if (r.type === "inbound-rtp" && r.kind === "video") receiver = r; });
}, 100);
true)JS";

// The figures of the records, worked out in the page.
constexpr const char* FIGURES = R"JS((() => {
  let steps = 0, fromDelivery = 0, maxStep = 0, maxArrival = 0, maxRtpStep = 0; const gaps = [];
  for (let i = 1; i < shown.length; i++) {
    const a = shown[i - 1], b = shown[i];
    const step = b.media - a.media;
    const arrival = (b.came !== undefined && a.came !== undefined) ? (b.came - a.came) / 1000 : 0;
    // Signed: a stamp that went back (a picture shown out of turn) reads as a negative step, not as a wrap.
    const rtpStep = (b.rtp !== undefined && a.rtp !== undefined) ? ((b.rtp - a.rtp) | 0) / 90000 : 0;
    maxStep = Math.max(maxStep, step);
    maxArrival = Math.max(maxArrival, arrival);
    maxRtpStep = Math.max(maxRtpStep, rtpStep);
    if (step > 0.1) {
      steps++;
      if (arrival > 0.1) fromDelivery++;
      if (gaps.length < 40) {
        gaps.push({step, arrival, rtpStep, fromAt: a.at, toAt: b.at, fromCame: a.came, toCame: b.came});
      }
    }
  }
  const r = receiver;
  return {gaps, shown: shown.length, maxStep, steps, fromDelivery, maxArrival, maxRtpStep,
    jitterBufferMs: r.jitterBufferEmittedCount ? 1000 * r.jitterBufferDelay / r.jitterBufferEmittedCount : 0,
    freezes: r.freezeCount || 0, freezeSeconds: r.totalFreezesDuration || 0, nacks: r.nackCount || 0,
    plis: r.pliCount || 0, lost: r.packetsLost || 0, dropped: r.framesDropped || 0, keyFrames: r.keyFramesDecoded || 0};
})())JS";

// Each step over 100 ms with the copy's log lines from 150 ms before the last frame before it arrived to 30 ms
// after the frame that ended it (times relative to that last frame's arrival).
void print_gaps(const nlohmann::json& figures, const StampedLog& log) {
    const auto found = figures.find("gaps");
    if (found == figures.end() || !found->is_array()) return;
    for (const auto& gap : *found) {
        const double from = gap.value("fromCame", gap.value("fromAt", 0.0));
        const double to = gap.value("toCame", gap.value("toAt", 0.0));
        // The RTP clock moves by each sent picture's duration, at most 50 ms: a step over 100 ms means pictures
        // were sent between these two and not shown. Otherwise arrivals over 100 ms apart mean that nothing came
        // in between: the copy made or sent nothing then (its log lines tell), or the way there held it.
        const double arrival = gap.value("arrival", 0.0), rtp = gap.value("rtpStep", 0.0);
        const char* why = rtp > 0.1       ? "pictures sent between were not shown"
                          : arrival > 0.1 ? "late delivery: nothing came between"
                                          : "receiver's hold";
        std::fprintf(stderr, "gap: shown %.0f ms apart, arrived %.0f ms apart, RTP times %.0f ms apart (%s)\n",
                     1000 * gap.value("step", 0.0), 1000 * arrival, 1000 * rtp, why);
        for (const auto& line : log.between(from - 150, to + 30)) {
            std::fprintf(stderr, "  %+6.0f ms  %s\n", line.at_ms - from, line.text.c_str());
        }
    }
}

void BM_WatchGapSources(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        if (!WatchCopy::available(&why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        const auto folder = quill::platform::temp_folder() / "watch-gaps-bench";
        WatchCopy copy(folder);
        const StampedLog stamped(folder / "program" / "quillrest.log");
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
        (void)(*browser)->navigate(WatchCopy::url(path));  // a failed one shows as the wait below failing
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
        print_gaps(*figures, stamped);
        stamped.write(std::filesystem::temp_directory_path() / "watch-gaps-bench.log");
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
