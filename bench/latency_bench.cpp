// Screen to shown: how old the picture is when a viewer shows it. The optimised program's test copy runs on the
// simulated desktop with its clock mark on (QUILLREST_SIM_CLOCK_MARK=1: every captured picture carries its capture
// instant, Unix milliseconds, as blocks in its top-left corner). The benchmark's own viewer page
// (bench/latency_page.html), in headless Chromium driven over DevTools in the copy's network namespace, receives
// the same WebRTC stream the watch viewer gets, at level 3, and reads the mark back from each shown frame. Both
// read the one machine's wall clock.
//
// Figures (ms): the age when shown (expectedDisplayTime of the frame callback), p50, p95 and max over at least 300
// frames at full width (frames the copy sent at a lower level, as it does when its frames are slow, are counted
// apart and left out), against the goals; its parts: mark to the frame's last packet in (receiveTime: capture, scale
// and convert, encode, pacing waits and send), last packet in to shown (jitter buffer, decode, show), the decode alone
// (processingDuration), the frame handed to Chromium's compositor (presentationTime), Chromium's own receiver figures
// (jitter buffer, last packet in to decoded), the page's own read of the mark, and the copy's
// own averages from its log (copy, scale, encode a frame; capture to sent; the send alone). Frames at the lower
// levels are read too and summed up apart ("lower_level_*"): where the time goes when the machine is loaded.
// Headless Chromium without a GPU keeps one of two phases for expectedDisplayTime through a run: often before the
// frame reached its compositor (presentationTime), or about 25 ms after it; shown_before_presented_share tells which.
// The test copy pays for two things the product does not: the simulated desktop draws every picture in software
// (the copy's "copy" time), and its test lines take a second whole-screen copy on every pass before encoding.
// Skipped when namespaces or Chromium are missing.

#include "watch_copy.hpp"

#include "goal.hpp"
#include "platform/folders.hpp"
#include "support/files.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quill::app::test::WatchCopy;
using Json = nlohmann::json;

constexpr int FRAMES = 400;

// The value at fraction q of the sorted values (nearest rank); -1 when there are none.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

// `later - earlier` of every sample that has both.
std::vector<double> differences(const Json& samples, const char* later, const char* earlier) {
    std::vector<double> out;
    for (const auto& s : samples) {
        if (s.contains(later) && s.contains(earlier) && s[later].is_number() && s[earlier].is_number()) {
            out.push_back(s[later].get<double>() - s[earlier].get<double>());
        }
    }
    return out;
}

// The averages of the copy's statistics lines from `from` on: copy, scale, encode (ms a frame), and the rates.
struct CopyFigures {
    double copy_ms = -1, scale_ms = -1, encode_ms = -1, captured_fps = -1, sent_fps = -1;
    int lines = 0;
};

CopyFigures copy_figures(const std::string& log, std::size_t from) {
    static const std::regex line(
        R"(Quillrest main picture, last \d+ s: desktop [0-9.]+/s, captured ([0-9.]+)/s, encoded [0-9.]+/s, )"
        R"(sent ([0-9.]+)/s, [^;]*; copy ([0-9.]+) ms, scale ([0-9.]+) ms, encode ([0-9.]+) ms a frame)");
    CopyFigures f;
    double captured = 0, sent = 0, copy = 0, scale = 0, encode = 0;
    const std::string tail = log.substr(std::min(from, log.size()));
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it) {
        captured += std::stod((*it)[1]);
        sent += std::stod((*it)[2]);
        copy += std::stod((*it)[3]);
        scale += std::stod((*it)[4]);
        encode += std::stod((*it)[5]);
        ++f.lines;
    }
    if (f.lines > 0) {
        f.captured_fps = captured / f.lines;
        f.sent_fps = sent / f.lines;
        f.copy_ms = copy / f.lines;
        f.scale_ms = scale / f.lines;
        f.encode_ms = encode / f.lines;
    }
    return f;
}

// The copy's per-frame test lines from `from` on: the mean encode time, the share of frames encoded at full width,
// and the encoder's name.
struct EncodeLines {
    double encode_ms = -1, full_width_share = -1;
    std::string encoder;
};

EncodeLines encode_lines(const std::string& log, std::size_t from) {
    static const std::regex line(R"(Quillrest test viewer: encode (\d+) ms level \d+ width (\d+) encoder (.+?) cpu)");
    EncodeLines e;
    double encode = 0, full = 0;
    int n = 0;
    const std::string tail = log.substr(std::min(from, log.size()));
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it, ++n) {
        encode += std::stod((*it)[1]);
        if ((*it)[2] == "1920") ++full;
        if ((*it)[3] != "none") e.encoder = (*it)[3];
    }
    if (n > 0) {
        e.encode_ms = encode / n;
        e.full_width_share = full / n;
    }
    return e;
}

// The copy's own "picture latency" lines from `from` on: the mean of capture to sent, and of the send alone.
std::pair<double, double> picture_latency(const std::string& log, std::size_t from) {
    static const std::regex line(R"(Quillrest picture latency: (\d+) ms since the screen was read, send (\d+) ms)");
    double since = 0, send = 0;
    int n = 0;
    const std::string tail = log.substr(std::min(from, log.size()));
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), line); it != std::sregex_iterator(); ++it, ++n) {
        since += std::stod((*it)[1]);
        send += std::stod((*it)[2]);
    }
    return n > 0 ? std::pair{since / n, send / n} : std::pair{-1.0, -1.0};
}

// The receiver's figures per frame between two of the page's snapshots of its counters (sums since the stream
// began): from where reading settled to where it was done, and the target of each one-second step between.
struct WindowFigures {
    double buffer_ms = -1, target_ms = -1, minimum_ms = -1, target_lowest_ms = -1, target_highest_ms = -1,
           decode_ms = -1, kb_per_frame = -1, key_frames = -1;
};

WindowFigures window_figures(const Json& steps) {
    WindowFigures w;
    if (!steps.is_array()) return w;
    const auto number = [](const Json& s, const char* key) { return s.value(key, 0.0); };
    const Json* first = nullptr;
    const Json* last = nullptr;
    for (const auto& s : steps) {
        if (s.value("why", std::string()) == "settled" && !first) first = &s;
        if (s.value("why", std::string()) == "done") last = &s;
    }
    if (!first || !last) return w;
    const double emitted = number(*last, "emitted") - number(*first, "emitted");
    const double decoded = number(*last, "decoded") - number(*first, "decoded");
    const double received = number(*last, "framesReceived") - number(*first, "framesReceived");
    if (emitted > 0) {
        w.buffer_ms = (number(*last, "delay") - number(*first, "delay")) * 1000 / emitted;
        w.target_ms = (number(*last, "target") - number(*first, "target")) * 1000 / emitted;
        w.minimum_ms = (number(*last, "minimum") - number(*first, "minimum")) * 1000 / emitted;
    }
    if (decoded > 0) w.decode_ms = (number(*last, "decodeTime") - number(*first, "decodeTime")) * 1000 / decoded;
    if (received > 0) w.kb_per_frame = (number(*last, "bytes") - number(*first, "bytes")) / 1000 / received;
    w.key_frames = number(*last, "keyFrames") - number(*first, "keyFrames");
    // Each step against the one before it, in the order they were taken.
    std::vector<const Json*> ordered;
    for (const auto& s : steps) ordered.push_back(&s);
    std::sort(ordered.begin(), ordered.end(),
              [&](const Json* a, const Json* b) { return number(*a, "at") < number(*b, "at"); });
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const double n = number(*ordered[i], "emitted") - number(*ordered[i - 1], "emitted");
        if (n <= 0) continue;
        const double target = (number(*ordered[i], "target") - number(*ordered[i - 1], "target")) * 1000 / n;
        w.target_lowest_ms = w.target_lowest_ms < 0 ? target : std::min(w.target_lowest_ms, target);
        w.target_highest_ms = std::max(w.target_highest_ms, target);
    }
    return w;
}

std::string page_text() {
    std::ifstream in(LATENCY_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void BM_ScreenToShownLevel3(benchmark::State& state) {
    for (auto _ : state) {
        std::string why;
        if (!WatchCopy::available(&why)) {
            state.SkipWithError(why.c_str());
            return;
        }
        const std::string page = page_text();
        if (page.empty()) {
            state.SkipWithError("the latency page is missing");
            return;
        }
        WatchCopy copy(quill::platform::temp_folder() / "latency-bench", {"QUILLREST_SIM_CLOCK_MARK=1"});
        if (!copy.program().wait_for_log("Quillrest is running.", 60s)) {
            state.SkipWithError("the copy did not start");
            return;
        }
        auto started = copy.driven_browser();
        if (!started) {
            state.SkipWithError(("browser: " + started.error().message()).c_str());
            return;
        }
        auto& browser = **started;
        // The watch cookie the boot route would set, so the page's signalling socket is let in; the page itself
        // is written into a document of the copy's own origin (its report route), as the socket wants that origin.
        const std::string token = quill::test::read_all(copy.config_folder() / "watch.token");
        auto cookie = browser.command("Network.setCookie", {{"name", "qr_watch"},
                                                            {"value", token},
                                                            {"url", WatchCopy::url("/")},
                                                            {"httpOnly", true},
                                                            {"sameSite", "Strict"}});
        if (!cookie) {
            state.SkipWithError(("cookie: " + cookie.error().message()).c_str());
            return;
        }
        if (auto went = browser.navigate(WatchCopy::url("/watch/report")); !went) {
            state.SkipWithError(("navigate: " + went.error().message()).c_str());
            return;
        }
        const std::size_t log_start = copy.program().log().size();
        const Json config = {{"level", 3}, {"screenWidth", 1920}, {"frames", FRAMES}, {"settleMs", 3000}};
        auto written =
            browser.evaluate("window.latencyConfig = " + config.dump() + "; document.open(); document.write(" +
                             Json(page).dump() + "); document.close(); true");
        if (!written) {
            state.SkipWithError(("page: " + written.error().message()).c_str());
            return;
        }
        if (auto done = browser.wait_until("window.latency && window.latency.done", 150s); !done) {
            state.SkipWithError(("no result: " + done.error().message()).c_str());
            return;
        }
        auto result = browser.evaluate(
            "JSON.stringify({samples: latency.samples, unreadable: latency.unreadable, failure: latency.failure, "
            "otherSamples: latency.otherSamples, callbacks: latency.callbacks, widths: latency.widths})");
        auto receiver = browser.evaluate("latency.stats()");
        auto snapshots = browser.evaluate("latency.window()");
        if (!result || !result->is_string()) {
            state.SkipWithError("the page's result could not be read");
            return;
        }
        const Json r = Json::parse(result->get<std::string>());
        const Json inbound = receiver && receiver->is_string()
                                 ? Json::parse(receiver->get<std::string>(), nullptr, false)
                                 : Json::object();
        const Json& samples = r["samples"];
        if (samples.empty() && r["otherSamples"].empty()) {
            state.SkipWithError(("no frame read back at full width, " + std::to_string(r.value("unreadable", 0)) +
                                 " unreadable, " + std::to_string(r["otherSamples"].size()) +
                                 " at a lower level; failure: " + r.value("failure", std::string()))
                                    .c_str());
            return;
        }
        // Shown: the frame's expected display time; the callback's own instant beside it.
        std::vector<double> shown = differences(samples, "shown", "mark");
        if (shown.size() < samples.size()) shown = differences(samples, "cb", "mark");
        // A figure with no frame behind it is not met.
        const auto goal = [&](const std::string& name, double q, double most) {
            quill::bench::at_most(state, name, quantile(shown, q), most);
            if (shown.empty()) state.counters[name + "_met"] = 0;
        };
        const auto to_callback = differences(samples, "cb", "mark");
        const auto to_received = differences(samples, "received", "mark");
        const auto received_to_shown = differences(samples, "shown", "received");
        const auto to_presented = differences(samples, "presented", "mark");
        const auto presented_to_shown = differences(samples, "shown", "presented");
        std::vector<double> decode, page_read;
        for (const auto& s : samples) {
            if (s["decode"].is_number()) decode.push_back(s["decode"].get<double>());
            if (s.contains("read") && s["read"].is_number()) page_read.push_back(s["read"].get<double>());
        }
        const std::string log = copy.program().log();
        const CopyFigures figures = copy_figures(log, log_start);
        const EncodeLines encodes = encode_lines(log, log_start);
        const double span_s =
            samples.empty() ? 0 : (samples.back().value("cb", 0.0) - samples.front().value("cb", 0.0)) / 1000;

        goal("p50_ms", 0.5, 50);
        goal("p95_ms", 0.95, 80);
        state.counters["max_ms"] = quantile(shown, 1.0);
        // Fewer when the copy stepped the level down for slow frames (a loaded machine) until the page's limit.
        quill::bench::at_least(state, "frames", static_cast<double>(shown.size()), 300);
        state.counters["unreadable"] = r.value("unreadable", 0);
        state.counters["callback_p50_ms"] = quantile(to_callback, 0.5);
        state.counters["to_receive_p50_ms"] = quantile(to_received, 0.5);
        state.counters["to_receive_p95_ms"] = quantile(to_received, 0.95);
        state.counters["receive_to_shown_p50_ms"] = quantile(received_to_shown, 0.5);
        state.counters["receive_to_shown_p95_ms"] = quantile(received_to_shown, 0.95);
        state.counters["decode_p50_ms"] = quantile(decode, 0.5);
        state.counters["presented_p50_ms"] = quantile(to_presented, 0.5);
        state.counters["shown_before_presented_share"] =
            presented_to_shown.empty()
                ? -1
                : static_cast<double>(std::count_if(presented_to_shown.begin(), presented_to_shown.end(),
                                                    [](double d) { return d < 0; })) /
                      static_cast<double>(presented_to_shown.size());
        state.counters["page_read_p50_ms"] = quantile(page_read, 0.5);
        state.counters["page_read_p95_ms"] = quantile(page_read, 0.95);
        state.counters["copy_capture_ms"] = figures.copy_ms;
        state.counters["copy_scale_ms"] = figures.scale_ms;
        state.counters["copy_encode_ms"] = figures.encode_ms;
        state.counters["copy_captured_fps"] = figures.captured_fps;
        state.counters["copy_sent_fps"] = figures.sent_fps;
        state.counters["copy_encode_line_ms"] = encodes.encode_ms;
        state.counters["copy_full_width_share"] = encodes.full_width_share;
        const auto [since_capture, send] = picture_latency(log, log_start);
        state.counters["copy_capture_to_sent_ms"] = since_capture;
        state.counters["copy_send_ms"] = send;
        // Frames at the lower levels the copy stepped down to: where the time goes on a loaded machine.
        const Json& others = r["otherSamples"];
        state.counters["lower_level_frames"] = static_cast<double>(others.size());
        if (!others.empty()) {
            state.counters["lower_level_p50_ms"] = quantile(differences(others, "shown", "mark"), 0.5);
            state.counters["lower_level_to_receive_p50_ms"] = quantile(differences(others, "received", "mark"), 0.5);
            state.counters["lower_level_receive_to_shown_p50_ms"] =
                quantile(differences(others, "shown", "received"), 0.5);
        }
        // How many frames a second the page was shown (a starved browser shows fewer than it decodes).
        state.counters["shown_fps"] = span_s > 0 ? static_cast<double>(samples.size() - 1) / span_s : 0;
        const double emitted = inbound.value("jitterBufferEmittedCount", 0.0);
        const double decoded = inbound.value("framesDecoded", 0.0);
        state.counters["jitter_buffer_ms"] =
            emitted > 0 ? inbound.value("jitterBufferDelay", 0.0) * 1000 / emitted : -1;
        // What the receiver aimed its buffer at (its jitter estimate with decode and render time) and the least
        // it would have needed for the jitter alone, per frame.
        state.counters["jitter_target_ms"] =
            emitted > 0 ? inbound.value("jitterBufferTargetDelay", 0.0) * 1000 / emitted : -1;
        state.counters["jitter_minimum_ms"] =
            emitted > 0 ? inbound.value("jitterBufferMinimumDelay", 0.0) * 1000 / emitted : -1;
        state.counters["receive_to_decoded_ms"] =
            decoded > 0 ? inbound.value("totalProcessingDelay", 0.0) * 1000 / decoded : -1;
        state.counters["assembly_ms"] = inbound.value("framesAssembledFromMultiplePackets", 0.0) > 0
                                            ? inbound.value("totalAssemblyTime", 0.0) * 1000 /
                                                  inbound.value("framesAssembledFromMultiplePackets", 1.0)
                                            : -1;
        // The same receiver figures for the frames read alone (from the snapshot where reading settled to the one
        // where it was done), and the lowest and highest target of its one-second steps.
        const Json steps = snapshots && snapshots->is_string()
                               ? Json::parse(snapshots->get<std::string>(), nullptr, false)
                               : Json::array();
        const WindowFigures read = window_figures(steps);
        state.counters["read_jitter_buffer_ms"] = read.buffer_ms;
        state.counters["read_jitter_target_ms"] = read.target_ms;
        state.counters["read_jitter_minimum_ms"] = read.minimum_ms;
        state.counters["read_target_lowest_ms"] = read.target_lowest_ms;
        state.counters["read_target_highest_ms"] = read.target_highest_ms;
        state.counters["read_decode_ms"] = read.decode_ms;
        state.counters["read_kB_per_frame"] = read.kb_per_frame;
        state.counters["read_key_frames"] = read.key_frames;
        state.SetLabel("widths " + r["widths"].dump() + ", encoder " + encodes.encoder + ", " +
                       inbound.value("codec", std::string("?")) + ", lost " +
                       std::to_string(inbound.value("packetsLost", 0)) + ", dropped " +
                       std::to_string(inbound.value("framesDropped", 0)));
        // Every sample beside the figures, for a closer look.
        const auto kept = quill::platform::temp_folder() / "latency-bench-samples.json";
        const Json kept_json = {
            {"samples", samples}, {"otherSamples", r["otherSamples"]}, {"receiver", inbound}, {"steps", steps}};
        std::ofstream(kept) << kept_json.dump();
        std::ofstream(quill::platform::temp_folder() / "latency-bench-program.log") << log;
        std::fprintf(stderr, "latency samples: %s\n", kept.string().c_str());
    }
}
BENCHMARK(BM_ScreenToShownLevel3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
