// The whole picture road through the test viewer: the optimised program as a test copy on the simulated desktop,
// headless Chromium as its viewer in a network namespace (tests/app/watch_copy.hpp), and the page's own report.
// One run each:
//  - Level3: the top level (1920 wide), no loss. Two rates: the report's own fps (frames counted until the run
//    time + 8 s, divided by the run time, which overstates it) and frames divided by the time they were counted,
//    from the copy's "Quill peer connected" line to the report (both seen by this process as they happen); the
//    report's maxGap beside its goal and the count of steps over 100 ms (each one printed with when it came); the
//    copy's memory once the report is in, with that one viewer at 1080p: resident, its peak and Pss beside the
//    goal, the simulated desktop's own share (its drawing and its stand-in hardware encoder, which a real computer
//    keeps in its graphics driver and encoder) as sim_desktop_mb, and the resident set less that share as
//    product_rss_mb, also beside the goal.
//  - Loss: a run with loss=1; the report's recover (the loss message to the first frame after a step over 100 ms)
//    beside its goal.
// The copy's log of each run is kept as "<name>.log" in the temporary folder, to follow a gap through the copy.
// Skipped when namespaces or Chromium are missing.

#include "goal.hpp"
#include "watch_copy.hpp"

#include "platform/folders.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quill::app::test::WatchCopy;
using Clock = std::chrono::steady_clock;

constexpr int RUN_SECONDS = 20;
// The goals: the largest step between shown frames at level 3, and the time from a loss to a moving picture.
constexpr double MAX_GAP_GOAL_S = 0.10;
constexpr double RECOVER_GOAL_S = 0.5;

// The process's resident set in MB, from /proc.
double rss_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            std::istringstream fields(line.substr(6));
            double kb = 0;
            fields >> kb;
            return kb / 1024.0;
        }
    }
    return 0;
}

// The goals of the host's memory: with one viewer at level 3 (now and at its peak), and for each viewer more.
constexpr double ONE_VIEWER_GOAL_MB = 60;
constexpr double ADDED_VIEWER_GOAL_MB = 12;

// The process's memory in MB: resident (VmRSS), its peak (VmHWM) and its proportional share (Pss, shared pages
// divided among the processes that map them).
struct Memory {
    double rss = 0, hwm = 0, pss = 0;
};
Memory memory_mb(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Memory m;
    m.rss = rss_mb(pid);
    const auto kb_of = [&](const std::string& file, const std::string& key) {
        std::ifstream in(proc + file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
        }
        return 0.0;
    };
    m.hwm = kb_of("/status", "VmHWM:") / 1024.0;
    m.pss = kb_of("/smaps_rollup", "Pss:") / 1024.0;
    return m;
}

// What the simulated desktop itself holds, in MB, from the copy's last line saying so: its drawing (the stand-in
// for duplication's staging texture) and its stand-in hardware encoder (OpenH264 inside), every byte of it resident
// (platform/sim/sim_memory.hpp), so that the resident set less this is the program's own. 0 when never said.
double sim_desktop_mb(const std::string& log) {
    const std::string label = "Quillrest simulated desktop: ";
    const auto at = log.rfind(label);
    if (at == std::string::npos) return 0;
    char* end = nullptr;
    const double drawing = std::strtod(log.c_str() + at + label.size(), &end);
    const auto comma = log.find(", ", static_cast<std::size_t>(end - log.c_str()));
    const double encoder = comma == std::string::npos ? 0 : std::atof(log.c_str() + comma + 2);
    return (drawing + encoder) / (1024.0 * 1024.0);
}

// One viewer's memory beside its goals: the whole process (resident, its peak, its proportional share), and the
// program's own part, the resident set less what the simulated desktop holds (a real computer keeps that in its
// graphics driver and encoder).
void one_viewer_memory(benchmark::State& state, pid_t pid, const std::string& log) {
    const Memory m = memory_mb(pid);
    quill::bench::at_most(state, "rss_mb", m.rss, ONE_VIEWER_GOAL_MB);
    quill::bench::at_most(state, "hwm_mb", m.hwm, ONE_VIEWER_GOAL_MB);
    state.counters["pss_mb"] = m.pss;
    const double sim = sim_desktop_mb(log);
    state.counters["sim_desktop_mb"] = sim;
    quill::bench::at_most(state, "product_rss_mb", m.rss - sim, ONE_VIEWER_GOAL_MB);
}

// The rate after `label` ("sent ", "captured ") in the copy's last statistics line of the main picture.
double last_rate(const std::string& log, const std::string& label) {
    const auto line_at = log.rfind("Quillrest main picture, last 5 s:");
    if (line_at == std::string::npos) return -1;
    const auto at = log.find(label, line_at);
    if (at == std::string::npos) return -1;
    return std::atof(log.c_str() + at + label.size());
}

// How many times `text` occurs in the log from `from` on.
std::size_t count_from(const std::string& log, const std::string& text, std::size_t from) {
    std::size_t n = 0;
    for (auto at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// Waits for the log line, noting when it was first seen (polled every 10 ms).
std::optional<Clock::time_point> seen_at(quill::app::test::ProgramRun& program, const std::string& text,
                                         std::size_t from, std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (program.log().find(text, from) != std::string::npos) return Clock::now();
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// The program the copy runs: this build's, or QUILLREST_BENCH_PROGRAM (another build of it, to alternate a before
// and an after with one benchmark binary), under QUILLREST_BENCH_RUNNER's words when set (a heap profiler, say
// "heaptrack -o /tmp/watch"; the memory counters then read the runner's process, not the program's).
std::optional<quill::app::test::ProgramLaunch> copy_launch() {
    const char* program = std::getenv("QUILLREST_BENCH_PROGRAM");
    const char* runner = std::getenv("QUILLREST_BENCH_RUNNER");
    if (!program && !runner) return std::nullopt;
    quill::app::test::ProgramLaunch launch{program ? program : QUILLREST_PROGRAM, "quillrest", {}};
    std::istringstream words(runner ? runner : "");
    for (std::string word; words >> word;) launch.runner.push_back(word);
    return launch;
}

// A running copy, or none with the benchmark marked skipped and why.
std::unique_ptr<WatchCopy> start_copy(benchmark::State& state, const std::string& name) {
    std::string why;
    if (!WatchCopy::available(&why)) {
        state.SkipWithError(why.c_str());
        return nullptr;
    }
    auto copy = std::make_unique<WatchCopy>(quill::platform::temp_folder() / name, std::vector<std::string>{},
                                            copy_launch());
    if (!copy->program().wait_for_log("Quillrest is running.", 60s)) {
        state.SkipWithError("the copy did not start");
        return nullptr;
    }
    return copy;
}

// The report's steps over 100 ms on stderr, and the copy's log in the temporary folder.
void keep_gaps_and_log(WatchCopy& copy, const nlohmann::json& report, const std::string& name) {
    std::string gaps;
    if (const auto found = report.find("gaps"); found != report.end() && found->is_array()) {
        for (const auto& gap : *found) {
            gaps += " " + std::to_string(gap.value("ms", 0)) + " ms at " + gap.value("at", nlohmann::json(0)).dump() + " s;";
        }
    }
    std::fprintf(stderr, "%s: %d steps over 100 ms:%s\n", name.c_str(), report.value("gapCount", 0), gaps.c_str());
    std::ofstream(std::filesystem::temp_directory_path() / (name + ".log")) << copy.program().log();
}

void BM_WatchLevel3(benchmark::State& state) {
    for (auto _ : state) {
        auto started = start_copy(state, "watch-bench-level3");
        if (!started) return;
        WatchCopy& copy = *started;
        const std::size_t log_start = copy.program().log().size();
        const std::string path = "/watch/boot?once=" + copy.boot_token() +
                                 "&phase=level3&seconds=" + std::to_string(RUN_SECONDS) + "&level=3";
        if (auto failed = copy.open(path)) {
            state.SkipWithError(failed->c_str());
            return;
        }
        const auto connected = seen_at(copy.program(), "Quill peer connected", log_start, 60s);
        auto report = copy.report_of("level3", std::chrono::seconds(RUN_SECONDS + 60), 20ms);
        const auto reported = Clock::now();
        if (!connected || !report) {
            state.SkipWithError("no connection or no report");
            return;
        }
        const double frames = report->value("frames", 0.0);
        const double counted_for = std::chrono::duration<double>(reported - *connected).count();
        state.counters["fps_report"] = report->value("fps", 0.0);
        state.counters["fps_counted"] = counted_for > 0 ? frames / counted_for : 0;
        state.counters["counted_s"] = counted_for;
        quill::bench::at_most(state, "max_gap_s", report->value("maxGap", 0.0), MAX_GAP_GOAL_S);
        state.counters["gaps_over_100ms"] = report->value("gapCount", 0.0);
        // Encoders the copy built for this viewer: the first, then one for each level step, where the picture
        // waits for a new encoder and its first key frame.
        state.counters["encoders_built"] =
            static_cast<double>(count_from(copy.program().log(), "H.264 encoder:", log_start));
        keep_gaps_and_log(copy, *report, "watch-bench-level3");
        state.counters["width_1920"] = report->dump().find("1920") != std::string::npos ? 1 : 0;
        one_viewer_memory(state, copy.program().pid(), copy.program().log());
        // What the copy itself counted in its last 5 s (the picture loop's statistics line).
        const std::string log = copy.program().log();
        state.counters["copy_captured_fps"] = last_rate(log, ", captured ");
        state.counters["copy_sent_fps"] = last_rate(log, ", sent ");
    }
}
BENCHMARK(BM_WatchLevel3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_WatchLossRecovery(benchmark::State& state) {
    for (auto _ : state) {
        auto started = start_copy(state, "watch-bench-loss");
        if (!started) return;
        WatchCopy& copy = *started;
        if (auto failed = copy.open("/watch/boot?once=" + copy.boot_token() + "&phase=loss&seconds=20&loss=1")) {
            state.SkipWithError(failed->c_str());
            return;
        }
        auto report = copy.report_of("loss", 90s, 100ms);
        if (!report) {
            state.SkipWithError("no report");
            return;
        }
        const auto& recover = (*report)["recover"];
        // A run that never recovered counts as failing its goal, not as a fast one.
        const double recover_s = recover.is_number() ? recover.get<double>() : -1;
        quill::bench::at_most(state, "recover_s", recover_s, RECOVER_GOAL_S);
        if (recover_s < 0) state.counters["recover_s_met"] = 0;
        state.counters["loss_window_logged"] =
            copy.program().log().find("Quillrest test viewer: loss window ended") != std::string::npos ? 1 : 0;
        state.counters["gap_count"] = report->value("gapCount", 0.0);
        keep_gaps_and_log(copy, *report, "watch-bench-loss");
    }
}
BENCHMARK(BM_WatchLossRecovery)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// How many "Quill peer connected" lines the log holds from `from` on.
std::size_t connected_count(const std::string& log, std::size_t from) {
    std::size_t n = 0;
    for (auto at = log.find("Quill peer connected", from); at != std::string::npos;
         at = log.find("Quill peer connected", at + 1)) {
        ++n;
    }
    return n;
}

// Viewers of the same picture at level 3, added one at a time up to three (the copy's three boot tokens): the
// copy's memory once each has shown the 1920-wide picture for a while, and what each viewer past the first adds.
// The first viewer is the plain page; the others are Chromiums driven over DevTools, so that the benchmark sees
// each one show the picture.
void BM_WatchViewers(benchmark::State& state) {
    constexpr auto SETTLE = 8s;
    constexpr int VIEWERS = 3;
    for (auto _ : state) {
        auto started = start_copy(state, "watch-bench-viewers");
        if (!started) return;
        WatchCopy& copy = *started;
        const std::size_t log_start = copy.program().log().size();
        const auto path = [&](int n) {
            return "/watch/boot?once=" + copy.boot_token() + "&phase=viewer" + std::to_string(n) +
                   "&seconds=120&level=3";
        };
        std::vector<std::unique_ptr<quill::test::CdpBrowser>> driven;
        std::vector<double> rss;
        int shown_1920 = 0;
        for (int n = 1; n <= VIEWERS; ++n) {
            if (n == 1) {
                if (auto failed = copy.open(path(n))) {
                    state.SkipWithError(failed->c_str());
                    return;
                }
            } else {
                auto browser = copy.driven_browser();
                if (!browser) {
                    state.SkipWithError(browser.error().message().c_str());
                    return;
                }
                driven.push_back(std::move(*browser));
                // A failed navigation shows as the viewers below never all connecting.
                (void)driven.back()->command("Page.navigate", {{"url", WatchCopy::url(path(n))}});
            }
            const auto until = Clock::now() + 60s;
            while (connected_count(copy.program().log(), log_start) < static_cast<std::size_t>(n) &&
                   Clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            if (connected_count(copy.program().log(), log_start) < static_cast<std::size_t>(n)) {
                std::ofstream(std::filesystem::temp_directory_path() / "watch-bench-viewers.log") << copy.program().log();
                state.SkipWithError(("viewer " + std::to_string(n) + " did not connect").c_str());
                return;
            }
            if (n > 1) {
                // The width this viewer shows (0 before its first frame, -1 off the watch page).
                const std::string width =
                    "(() => { const v = document.getElementById('v'); return v ? v.videoWidth : -1; })()";
                if (driven.back()->wait_until(width + " >= 1920", 30s)) ++shown_1920;
                const auto shown = driven.back()->evaluate(width);
                state.counters["viewer_" + std::to_string(n) + "_width"] =
                    shown && shown->is_number() ? shown->get<double>() : -2;
            }
            std::this_thread::sleep_for(SETTLE);
            const Memory m = memory_mb(copy.program().pid());
            rss.push_back(m.rss);
            state.counters["rss_" + std::to_string(n) + "_mb"] = m.rss;
            if (n == VIEWERS) {
                state.counters["hwm_mb"] = m.hwm;
                state.counters["pss_mb"] = m.pss;
            }
        }
        state.counters["driven_shown_1920"] = shown_1920;
        std::ofstream(std::filesystem::temp_directory_path() / "watch-bench-viewers.log") << copy.program().log();
        quill::bench::at_most(state, "rss_per_added_viewer_mb", (rss.back() - rss.front()) / (VIEWERS - 1),
                              ADDED_VIEWER_GOAL_MB);
    }
}
BENCHMARK(BM_WatchViewers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
