// A viewer's 20 MiB "get" beside the raw data-channel throughput of our stack, in one run and on one path: headless
// Chromium in a network namespace of the benchmark's own. Raw: our peer connection sends a 20 MiB burst of
// 32 KiB binary messages to Chromium's viewer page (as rtc_chromium_bench's burst from ours). Get: a peer session
// on the simulated desktop answers the viewer's "get" of a 20 MiB file with its base64 chunks; the page joins
// them and reports. Both are timed to the page's report of the last byte (for the get, before the page joins and
// hashes the file); raw from our first send, the get from the page's ask (the command that makes the page ask comes
// through the harness's poll, which raw's start leaves out too).
// Counters: raw and get MiB/s of file bytes; get/raw of each iteration and their median (goal at least 0.7, base64
// adds a third); and the process's peak memory during the get above its memory before it (goal: at most the file's
// size plus 4 MiB), with the raw burst's own peak beside it (what the stack itself holds while it sends 20 MiB) and
// the session's peak over a second without a transfer (its picture loop and update task). Beside them, what usrsctp
// counted during the gets (its counters are the process's, and only the session sends then): DATA chunks sent
// again, and retransmission timeouts; and the round trips of the page's pings during the gets (every 20 ms), which
// tell how long the session's other texts (the cursor's, a reply) wait behind the file's chunks.
// Skipped when Chromium or network namespaces are missing.

#include "peer/peer_session.hpp"

#include "platform/folders.hpp"
#include "platform/sim/encoder_world.hpp"
#include "platform/sim/world.hpp"
#include "state/peer_session_settings.hpp"

#include "rtc/browser/viewer_session.hpp"
#include "support/chromium_peer.hpp"
#include "support/input_desk.hpp"
#include "support/netns.hpp"
#include "support/numbered_burst.hpp"

#include "base/async/runtime.hpp"

#include <benchmark/benchmark.h>

#include "goal.hpp"

#include <usrsctp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_BYTES = 20 * 1024 * 1024;
constexpr std::size_t BURST_SIZE = 32 * 1024;
constexpr std::size_t BURST_COUNT = FILE_BYTES / BURST_SIZE;
constexpr double MIB = 1024.0 * 1024.0;
constexpr int PROBE_EVERY_MS = 20;

using quill::test::in;

// Milliseconds since 1970 on the machine's wall clock, as a page's performance.timeOrigin + performance.now() reads it.
double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Kilobytes of a /proc/self/status line.
std::size_t status_kib(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
    }
    return 0;
}

// The namespace, the raw connection and the session, up for the whole run.
class Fixture {
public:
    Fixture() {
        std::string why;
        if (!quill::test::netns_available(&why)) {
            error_ = why;
            return;
        }
        quill::platform::sim::reset_world();
        // A small screen and a working encoder: the session's own picture takes little memory beside the transfer.
        quill::platform::sim::ScreenWorld screens;
        quill::platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, 320, 180);
        quill::platform::sim::world()->screens = screens;
        quill::platform::sim::reset_encoder_world();
        quill::platform::sim::encoder_world().candidates = {quill::platform::sim::SimTransform{.name = "Sim H.264"}};
        ns_.emplace();
        dead_end_.emplace();
        link_.emplace(&*ns_, "10.99.63.1/24", &*dead_end_, "10.99.63.2/24");
        ns_->exec("ip route add default via 10.99.63.2");
        const auto documents = quill::platform::known_folder(quill::platform::KnownFolder::Documents).value();
        std::string content(FILE_BYTES, '\0');
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
        std::ofstream(documents / "big.bin", std::ios::binary) << content;

        raw_ = std::make_unique<quill::rtc::browser_test::Session>();
        quill::rtc::browser_test::SessionOptions options;
        options.netns = &*ns_;
        options.our_address = "10.99.63.1";
        raw_->connect(options);
        if (!raw_->channel_ptr()) {
            error_ = "the raw connection did not come up";
            return;
        }
        if (auto up = start_session(); !up.empty()) error_ = up;
    }

    ~Fixture() {
        if (to_session_) to_session_->close();
        relaying_.store(false);
        if (relay_.joinable()) relay_.join();
        if (ended_.valid()) (void)ended_.wait_for(30s);  // the checks after the wait tell what came
        page_.reset();
        raw_.reset();
        quill::platform::sim::remove_world_files();
    }

    const std::string& error() const { return error_; }
    std::string failure;  // what the last failed transfer saw

    // MiB/s of the raw burst, our first send to the page's report of the last message; the peak memory above the
    // start in MiB beside it.
    double raw_peak_mib = 0;
    double raw_burst() {
        auto& peer = raw_->peer();
        const std::size_t before_kib = status_kib("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
        peer.command(json{{"type", "expect-burst"}, {"count", BURST_COUNT}, {"size", BURST_SIZE}}.dump());
        if (auto ready = peer.wait_for_report("burst-ready", bursts_, in(10s)); !ready) {
            failure += "; raw: no burst-ready: " + ready.error().message();
            return 0;
        }
        const auto began = Clock::now();
        auto sent = raw_->runtime().block_on(quill::test::send_numbered_burst(raw_->channel_ptr(), BURST_COUNT, BURST_SIZE));
        if (!sent) {
            failure += "; raw: send failed: " + sent.error().message();
            return 0;
        }
        auto received = peer.wait_for_report("burst-received", bursts_, in(60s));
        ++bursts_;
        if (!received || !json::parse(*received).value("ok", false)) {
            failure += "; raw: " + (received ? *received : received.error().message());
            return 0;
        }
        raw_peak_mib = std::max(raw_peak_mib,
                                (static_cast<double>(status_kib("VmHWM")) - static_cast<double>(before_kib)) / 1024.0);
        return FILE_BYTES / MIB / std::chrono::duration<double>(Clock::now() - began).count();
    }

    // The session's own peak above the start over `seconds` without a transfer (its picture, updates, sound off).
    double idle_peak_mib(double seconds) {
        const std::size_t before_kib = status_kib("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return (static_cast<double>(status_kib("VmHWM")) - static_cast<double>(before_kib)) / 1024.0;
    }

    // The video packets the page has received so far, from its receivers' statistics (-1 when none came).
    long video_packets() {
        page_->command(R"({"type":"stats"})");
        auto got = page_->wait_for_report("stats", stats_++, in(10s));
        if (!got) return -1;
        long packets = 0;
        for (const auto& v : json::parse(*got)["video"]) packets += v.value("packetsReceived", 0L);
        return packets;
    }

    // The round trips of the page's pings during the gets so far, and the pings that got no answer.
    std::vector<double> ping_ms;
    long pings_lost = 0;
    // What usrsctp counted during the gets so far.
    std::uint64_t get_resent_chunks = 0;
    std::uint64_t get_timeouts = 0;
    // MiB/s of file bytes for a "get", and the peak memory above the start in MiB.
    std::pair<double, double> get_file() {
        const long video_before = video_packets();
        const std::size_t before_kib = status_kib("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        sctpstat sctp_before{};
        usrsctp_get_stat(&sctp_before);
        const auto began = Clock::now();
        const double began_epoch_ms = epoch_ms();
        const int id = ++gets_;
        // The page pings all through the get: how long the session's other texts wait behind its chunks.
        page_->command(json{{"type", "probe"}, {"every_ms", PROBE_EVERY_MS}}.dump());
        page_->command(json{{"type", "send-text"},
                            {"text", json{{"t", "get"}, {"id", id}, {"path", "C:\\Users\\quill\\Documents\\big.bin"}}.dump()}}
                           .dump());
        // Timed to the page's word that the last chunk is in and decoded, as the raw burst is timed to its last
        // message; the page then joins the chunks and hashes the file, which only checks the transfer.
        auto last = page_->wait_for_report("file-last", static_cast<std::size_t>(id - 1), in(120s));
        const double in_all = std::chrono::duration<double>(Clock::now() - began).count();
        const double last_epoch_ms = epoch_ms();
        // Timed from the page's ask, as the raw burst is timed from our first send: the command's way to the page
        // through its poll of the test's server is the harness's, not the get's (hundreds of milliseconds under
        // load). Both clocks are the machine's wall clock; the whole span is kept if the ask does not fall inside it.
        double seconds = in_all;
        double command_ms = -1;
        if (last) {
            const double asked_epoch_ms = json::parse(*last).value("asked_epoch_ms", 0.0);
            if (asked_epoch_ms >= began_epoch_ms && asked_epoch_ms < last_epoch_ms) {
                seconds = (last_epoch_ms - asked_epoch_ms) / 1000.0;
                command_ms = asked_epoch_ms - began_epoch_ms;
            }
        }
        page_->command(R"({"type":"probe-stop"})");
        if (auto probed = page_->wait_for_report("probe", static_cast<std::size_t>(id - 1), in(30s)); probed) {
            const auto p = json::parse(*probed);
            for (const auto& rtt : p["rtts"]) ping_ms.push_back(rtt.get<double>());
            pings_lost += p.value("sent", 0L) - static_cast<long>(p["rtts"].size());
        }
        auto fetched = last ? page_->wait_for_report("file", static_cast<std::size_t>(id - 1), in(120s)) : last;
        if (!fetched || json::parse(*fetched).value("size", 0ull) != FILE_BYTES) {
            failure += "; get " + std::to_string(id) + ": " + (fetched ? *fetched : fetched.error().message());
            for (const auto& t : page_->reports_of("text")) failure += "\n  page text: " + t.substr(0, 300);
            for (const auto& e : page_->page_errors()) failure += "\n  page error: " + e;
            return {0, 0};
        }
        const double peak_mib = (static_cast<double>(status_kib("VmHWM")) - static_cast<double>(before_kib)) / 1024.0;
        sctpstat sctp_after{};
        usrsctp_get_stat(&sctp_after);
        get_resent_chunks += sctp_after.sctps_sendretransdata - sctp_before.sctps_sendretransdata;
        get_timeouts += sctp_after.sctps_timodata - sctp_before.sctps_timodata;
        const auto words = json::parse(*last);
        std::fprintf(stderr,
                     "get: %.0f ms from the page's ask (%.0f ms in all, the command's way %.0f ms); the page: first "
                     "chunk %.0f ms after its ask, then %.0f ms to the last, %.0f ms of it in its handler; %ld video "
                     "packets\n",
                     seconds * 1000, in_all * 1000, command_ms, words.value("first_ms", 0.0),
                     words.value("span_ms", 0.0), words.value("busy_ms", 0.0), video_packets() - video_before);
        return {FILE_BYTES / MIB / seconds, peak_mib};
    }

private:
    std::string start_session() {
        runtime_.emplace(4);
        ns_->run([this] { runtime_->start(); });
        auto [to_session, inbound] = quill::state::make_text_queue();
        auto [outbound, from_session] = quill::state::make_text_queue();
        to_session_.emplace(std::move(to_session));
        from_session_.emplace(std::move(from_session));
        quill::state::PeerSessionSettings settings{
            {}, quill::state::MappingMode::unmapped, 0, std::nullopt, false, {}, std::move(inbound),
            std::move(outbound), false};
        ended_ = asio::co_spawn(runtime_->executor(), quill::peer::run_peer_session(desk_.peer_services(), std::move(settings)),
                                asio::use_future);
        quill::test::ChromiumPeerOptions options;
        options.page = "rtc_media_viewer.html";
        options.netns = &*ns_;
        auto started = quill::test::ChromiumPeer::start(options);
        if (!started) return started.error().message();
        page_ = std::move(*started);
        page_->command(R"({"type":"offer","layout":"four"})");
        auto offer = page_->wait_for_report("offer", 0, in(30s));
        if (!offer) return offer.error().message();
        if (!page_->wait_for_report("end-of-candidates", 0, in(30s))) return "no end of candidates";
        relay_ = std::thread([this] {
            while (relaying_.load()) {
                auto text = from_session_->receive_for(200ms);
                if (!text) continue;
                auto m = json::parse(*text, nullptr, false);
                if (m.value("type", "") == "webrtc_answer") {
                    page_->command(json{{"type", "answer"}, {"sdp", m["answer"]["sdp"]}}.dump());
                } else if (m.value("type", "") == "webrtc_ice_candidate") {
                    const auto& c = m["candidate"];
                    page_->command(json{{"type", "candidate"}, {"candidate", c["candidate"]}, {"mid", c["sdpMid"]},
                                        {"index", c["sdpMLineIndex"]}}
                                       .dump());
                }
            }
        });
        (void)to_session_->try_send(  // a dropped one shows as the test's wait failing
            json{{"type", "webrtc_offer"}, {"offer", {{"sdp", json::parse(*offer)["sdp"]}, {"type", "offer"}}}}.dump());
        for (const auto& r : page_->reports_of("candidate")) {
            const auto c = json::parse(r);
            (void)to_session_->try_send(  // a dropped one shows as the test's wait failing
                json{{"type", "webrtc_ice_candidate"},
                     {"candidate", {{"candidate", c["candidate"]}, {"sdpMid", c["mid"]}, {"sdpMLineIndex", 0}}}}
                    .dump());
        }
        if (!page_->wait_for_report("channel-open", 0, in(30s))) return "the session's channel did not open";
        return {};
    }

    std::string error_;
    std::optional<quill::test::NetNamespace> ns_, dead_end_;
    std::optional<quill::test::VethLink> link_;
    std::unique_ptr<quill::rtc::browser_test::Session> raw_;
    quill::test::InputDesk desk_;  // outlives the runtime and so the session on it
    std::optional<quill::base::async::Runtime> runtime_;
    std::optional<quill::state::TextSender> to_session_;
    std::optional<quill::state::TextReceiver> from_session_;
    std::future<quill::base::Result<void>> ended_;
    std::unique_ptr<quill::test::ChromiumPeer> page_;
    std::atomic<bool> relaying_{true};
    std::thread relay_;
    std::size_t bursts_ = 0;
    std::size_t stats_ = 0;
    int gets_ = 0;
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ViewerGetBesideRawChannel(benchmark::State& state) {
    auto& f = fixture();
    if (!f.error().empty()) {
        state.SkipWithError(f.error().c_str());
        return;
    }
    double raw = 0, get = 0, peak = 0, idle = 0;
    int n = 0;
    // Each iteration's raw burst and get run back to back, so their ratio sees the same moment of the machine;
    // the goal is on the median of those ratios, each one reported beside it.
    std::vector<double> ratios;
    for (auto _ : state) {
        const double r = f.raw_burst();
        const auto [g, p] = f.get_file();
        idle = std::max(idle, f.idle_peak_mib(1.0));
        std::fprintf(stderr, "iteration: raw %.1f MiB/s, get %.1f MiB/s, peak %.1f MiB\n", r, g, p);
        if (r <= 0 || g <= 0) {
            std::fprintf(stderr, "a transfer failed: %s\n", f.failure.c_str());
            state.SkipWithError("a transfer failed");
            return;
        }
        raw += r;
        get += g;
        peak = std::max(peak, p);
        ++n;
        ratios.push_back(g / r);
        state.counters["get/raw_" + std::to_string(n)] = g / r;
    }
    state.counters["raw_MiBps"] = raw / n;
    state.counters["get_MiBps"] = get / n;
    std::sort(ratios.begin(), ratios.end());
    quill::bench::at_least(state, "get/raw_median", ratios[ratios.size() / 2], 0.7);
    quill::bench::at_most(state, "peak_above_start_MiB", peak, FILE_BYTES / MIB + 4);
    state.counters["raw_peak_above_start_MiB"] = f.raw_peak_mib;
    state.counters["idle_session_peak_MiB"] = idle;
    state.counters["get_resent_chunks"] = static_cast<double>(f.get_resent_chunks);
    state.counters["get_timeouts"] = static_cast<double>(f.get_timeouts);
    auto pings = f.ping_ms;
    std::sort(pings.begin(), pings.end());
    const auto at = [&](double q) {
        return pings.empty() ? -1.0 : pings[static_cast<std::size_t>(q * static_cast<double>(pings.size() - 1))];
    };
    state.counters["ping_in_get_p50_ms"] = at(0.5);
    state.counters["ping_in_get_p95_ms"] = at(0.95);
    state.counters["ping_in_get_max_ms"] = at(1.0);
    state.counters["pings_unanswered"] = static_cast<double>(f.pings_lost);
}
BENCHMARK(BM_ViewerGetBesideRawChannel)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
