// The main picture's encoding path at level 3 beside OpenH264 alone on the same pictures, in one run: a moving
// simulated desktop (1920x1080, or 2560x1440 scaled down) captured through its desktop duplication, brought to
// 1920x1080 and converted to I420 in one pass as the encoder takes it (a 1080p picture is read where it was
// captured, not copied) and encoded through the program's own OpenH264 encoder, then cut into RTP packets and protected with SRTP. OpenH264 alone encodes the
// same pictures, converted beforehand, with the same settings. The goal is a ratio of at most 1.05 for a 1080p
// screen and 1.15 for a 2560x1440 one (which scaling adds to), with the same bytes per picture. Wall time is the
// goal's measure; each side's CPU time (this thread's, OpenH264 runs on the caller's thread) is given beside it,
// since on a busy machine the wall clock also counts time spent waiting for a core.

#include "debian_openh264.hpp"

#include "video/h264_encoder.hpp"
#include "video/openh264_library.hpp"
#include "video/picture_scaling.hpp"
#include "video/yuv_convert.hpp"

#include "platform/duplication.hpp"
#include "platform/sim/screen_world.hpp"
#include "platform/sim/sim_memory.hpp"
#include "platform/sim/world.hpp"

#include "rtc/h264_packetizer.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/srtp_session.hpp"


#include "goal.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <time.h>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t LEVEL3_WIDTH = 1920, LEVEL3_HEIGHT = 1080, LEVEL3_BITRATE = 8000000, FPS = 30;
constexpr int PICTURES = 60;


rtc::SrtpSession srtp_session() {
    rtc::SrtpKeys keys;
    keys.profile = rtc::SrtpProfile::AeadAes128Gcm;
    keys.local_key = keys.remote_key = std::vector<std::uint8_t>(16, 7);
    keys.local_salt = keys.remote_salt = std::vector<std::uint8_t>(12, 9);
    auto s = rtc::SrtpSession::create(keys);
    if (!s) bench::die(s.error().message());
    return std::move(*s);
}

// This thread's CPU time.
Clock::duration thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string line;
    std::getline(in, line);
    return line;
}

// Each picture goes through the whole path and through OpenH264 alone, one right after the other, so both see
// the same machine; the times are summed apart. Which side goes first alternates from picture to picture, so
// neither always finds the caches as the other left them.
void BM_PipelineAgainstOpenH264(benchmark::State& state) {
    bench::use_debian_openh264("quill-bench-");
    const auto screen_w = static_cast<std::uint32_t>(state.range(0));
    const auto screen_h = static_cast<std::uint32_t>(state.range(1));
    const double goal = static_cast<double>(state.range(2)) / 100.0;

    // The captured pictures: desktop duplication of a simulated screen of that size, its picture moving on, taken
    // before timing (capture is not measured).
    {
        platform::sim::ScreenWorld screens;
        platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, static_cast<std::int32_t>(screen_w),
                                      static_cast<std::int32_t>(screen_h));
        platform::sim::world()->screens = std::move(screens);
    }
    auto duplication = platform::open_desktop_duplication(
        {0, 0, 0, 0, static_cast<std::int32_t>(screen_w), static_cast<std::int32_t>(screen_h)});
    if (!duplication) bench::die(duplication.error().message());
    std::vector<std::vector<std::uint8_t>> captured(PICTURES);
    for (int i = 0; i < PICTURES; ++i) {
        platform::sim::world()->screens.tick = static_cast<std::uint64_t>(i) * 4;
        const auto frame = (*duplication)->acquire(0, captured[i]);
        if (!frame.new_image) bench::die("the simulated screen gave no picture: " + frame.error);
    }
    // OpenH264 alone gets the same pictures, already scaled and converted.
    std::vector<std::vector<std::uint8_t>> i420(PICTURES);
    std::vector<std::uint8_t> scaled;
    for (int i = 0; i < PICTURES; ++i) {
        video::scale_picture(captured[i], screen_w, screen_h, LEVEL3_WIDTH, LEVEL3_HEIGHT, scaled);
        video::bgra_to_i420(scaled.data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, i420[i]);
    }

    auto pipeline = video::create_openh264_encoder(FPS, LEVEL3_BITRATE, "benchmark");
    if (!pipeline) bench::die(pipeline.error().message());
    auto alone = video::open_openh264_encoder(FPS, LEVEL3_BITRATE);
    if (!alone) bench::die(alone.error().message());
    const rtc::H264Packetizer packetizer({rtc::RTP_MAX_PAYLOAD, true});
    rtc::RtpSource source{0x1234, 109, {.abs_send_time = 2, .playout_delay = 5}, 0};
    auto srtp = srtp_session();

    Clock::duration in_pipeline{}, in_alone{}, in_sending{};
    Clock::duration cpu_pipeline{}, cpu_alone{};
    std::size_t pictures = 0, bytes = 0, alone_bytes = 0;
    std::uint32_t timestamp = 0;
    for (auto _ : state) {
        const std::size_t i = pictures % PICTURES;
        const bool key = pictures % 120 == 0;
        const auto run_alone = [&] {
            const auto cpu = thread_cpu();
            const auto start = Clock::now();
            auto plain = (*alone)->encode(i420[i].data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, key);
            in_alone += Clock::now() - start;
            cpu_alone += thread_cpu() - cpu;
            if (!plain) bench::die(plain.error().message());
            benchmark::DoNotOptimize(plain->data());
            alone_bytes += plain->size();
        };
        if (pictures % 2 == 1) run_alone();
        const auto cpu_a = thread_cpu();
        const auto a = Clock::now();
        // As the picture loop does: the frame is scaled inside the encode.
        auto packet = video::encode_picture_at_size(**pipeline, captured[i], screen_w, screen_h, LEVEL3_WIDTH,
                                                    LEVEL3_HEIGHT, scaled, key, false);
        if (!packet) bench::die(packet.error().message());
        const auto encoded_at = Clock::now();
        const auto payloads = packetizer.packetize(*packet);
        auto packets = rtc::make_rtp_packets(source, payloads, timestamp += 3000, Clock::now());
        for (const auto& p : packets) {
            auto protected_packet = srtp.protect_rtp(p);
            if (!protected_packet) bench::die(protected_packet.error().message());
            benchmark::DoNotOptimize(protected_packet->data());
        }
        const auto b = Clock::now();
        cpu_pipeline += thread_cpu() - cpu_a;
        in_pipeline += b - a;
        in_sending += b - encoded_at;
        bytes += packet->size();
        if (pictures % 2 == 0) run_alone();
        ++pictures;
    }
    const auto ms = [pictures](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(std::max<std::size_t>(pictures, 1));
    };
    const auto kb = [pictures](std::size_t b) {
        return static_cast<double>(b) / 1000.0 / static_cast<double>(std::max<std::size_t>(pictures, 1));
    };
    state.counters["pipeline_ms"] = ms(in_pipeline);
    state.counters["openh264_ms"] = ms(in_alone);
    state.counters["send_ms"] = ms(in_sending);
    state.counters["pipeline_cpu_ms"] = ms(cpu_pipeline);
    state.counters["openh264_cpu_ms"] = ms(cpu_alone);
    state.counters["cpu_ratio"] = ms(cpu_pipeline) / std::max(ms(cpu_alone), 1e-9);
    quill::bench::at_most(state, "ratio", ms(in_pipeline) / std::max(ms(in_alone), 1e-9), goal);
    state.counters["kB_per_picture"] = kb(bytes);
    state.counters["openh264_kB_per_picture"] = kb(alone_bytes);
    state.SetLabel(std::to_string(screen_w) + "x" + std::to_string(screen_h) + " screen, load " + load_average());
}
// Screen width, height and the goal for the ratio in hundredths.
BENCHMARK(BM_PipelineAgainstOpenH264)
    ->Args({1920, 1080, 105})
    ->Args({2560, 1440, 115})
    ->Iterations(240)
    ->Unit(benchmark::kMillisecond);

// Where the path's time beyond OpenH264 alone goes, on the same pictures as BM_PipelineAgainstOpenH264 at 1080p:
// the conversion, then OpenH264 on the picture just converted, beside OpenH264 on a picture converted beforehand.
void BM_PipelineBreakdown(benchmark::State& state) {
    bench::use_debian_openh264("quill-bench-");
    {
        platform::sim::ScreenWorld screens;
        platform::sim::add_sim_screen(screens, u"\\\\.\\DISPLAY1", 0, 0, LEVEL3_WIDTH, LEVEL3_HEIGHT);
        platform::sim::world()->screens = std::move(screens);
    }
    auto duplication = platform::open_desktop_duplication({0, 0, 0, 0, LEVEL3_WIDTH, LEVEL3_HEIGHT});
    if (!duplication) bench::die(duplication.error().message());
    std::vector<std::vector<std::uint8_t>> captured(PICTURES), i420(PICTURES);
    for (int i = 0; i < PICTURES; ++i) {
        platform::sim::world()->screens.tick = static_cast<std::uint64_t>(i) * 4;
        const auto frame = (*duplication)->acquire(0, captured[i]);
        if (!frame.new_image) bench::die("the simulated screen gave no picture: " + frame.error);
        video::bgra_to_i420(captured[i].data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, i420[i]);
    }
    auto ours = video::open_openh264_encoder(FPS, LEVEL3_BITRATE);
    auto alone = video::open_openh264_encoder(FPS, LEVEL3_BITRATE);
    if (!ours || !alone) bench::die("OpenH264 could not make an encoder");
    std::vector<std::uint8_t> converted;
    Clock::duration converting{}, encoding{}, encoding_alone{};
    std::size_t pictures = 0;
    for (auto _ : state) {
        const std::size_t i = pictures % PICTURES;
        const bool key = pictures % 120 == 0;
        const auto run_alone = [&] {
            const auto start = thread_cpu();
            auto plain = (*alone)->encode(i420[i].data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, key);
            encoding_alone += thread_cpu() - start;
            if (!plain) bench::die(plain.error().message());
        };
        if (pictures % 2 == 1) run_alone();
        const auto a = thread_cpu();
        video::ScaledRows rows(captured[i], LEVEL3_WIDTH, LEVEL3_HEIGHT, LEVEL3_WIDTH, LEVEL3_HEIGHT);
        video::bgra_to_i420(rows, converted);
        const auto b = thread_cpu();
        auto packet = (*ours)->encode(converted.data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, key);
        const auto c = thread_cpu();
        if (!packet) bench::die(packet.error().message());
        converting += b - a;
        encoding += c - b;
        if (pictures % 2 == 0) run_alone();
        ++pictures;
    }
    const auto ms = [pictures](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(std::max<std::size_t>(pictures, 1));
    };
    state.counters["convert_cpu_ms"] = ms(converting);
    state.counters["encode_after_convert_cpu_ms"] = ms(encoding);
    state.counters["openh264_cpu_ms"] = ms(encoding_alone);
    state.SetLabel("load " + load_average());
}
BENCHMARK(BM_PipelineBreakdown)->Iterations(120)->Unit(benchmark::kMillisecond);

// The hardware encoder's check decoder sees every packet from a key frame on (one in four is compared): the cost
// of decoding one 1080p access unit of the moving desktop, which it now spends on every picture instead of every
// fourth. Beside it, what a check decoder holds from the allocator once it has decoded those pictures (held_mb,
// MiB): a computer with a hardware encoder and a downloaded OpenH264 keeps one per stream.
void BM_CheckDecode1080p(benchmark::State& state) {
    bench::use_debian_openh264("quill-bench-");
    auto encoder = video::open_openh264_encoder(FPS, LEVEL3_BITRATE);
    if (!encoder) bench::die(encoder.error().message());
    std::vector<video::Bytes> packets;
    std::vector<std::uint8_t> picture, i420;
    for (int i = 0; i < PICTURES; ++i) {
        platform::sim::draw_sim_desktop(0, 0, LEVEL3_WIDTH, LEVEL3_HEIGHT, static_cast<std::uint64_t>(i) * 4, picture);
        video::bgra_to_i420(picture.data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, i420);
        auto packet = (*encoder)->encode(i420.data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, i == 0);
        if (!packet) bench::die(packet.error().message());
        packets.push_back(std::move(*packet));
    }
    auto api = video::openh264_ready();
    if (!api) bench::die(api.error().message());
    double held_mb = 0;
    {
        const platform::sim::AllocationCount count;
        auto measured = video::OpenH264Decoder::open(*api);
        if (!measured) bench::die(measured.error().message());
        for (const auto& packet : packets) {
            if (auto decoded = (*measured)->decode(packet); !decoded) bench::die(decoded.error().message());
        }
        held_mb = static_cast<double>(count.bytes()) / (1024.0 * 1024.0);
    }
    std::unique_ptr<video::OpenH264Decoder> decoder;
    std::size_t i = 0;
    for (auto _ : state) {
        if (i % PICTURES == 0) {
            state.PauseTiming();
            auto fresh = video::OpenH264Decoder::open(*api);
            if (!fresh) bench::die(fresh.error().message());
            decoder = std::move(*fresh);
            state.ResumeTiming();
        }
        auto decoded = decoder->decode(packets[i++ % PICTURES]);
        if (!decoded) bench::die(decoded.error().message());
        benchmark::DoNotOptimize(decoded->has_value());
    }
    state.counters["held_mb"] = held_mb;
    state.SetLabel("load " + load_average());
}
BENCHMARK(BM_CheckDecode1080p)->Unit(benchmark::kMillisecond);

// The conversion alone, which the path adds to OpenH264's own work.
void BM_BgraToI420(benchmark::State& state) {
    std::vector<std::uint8_t> picture, i420;
    platform::sim::draw_sim_desktop(0, 0, LEVEL3_WIDTH, LEVEL3_HEIGHT, 8, picture);
    for (auto _ : state) {
        video::bgra_to_i420(picture.data(), LEVEL3_WIDTH, LEVEL3_HEIGHT, i420);
        benchmark::DoNotOptimize(i420.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(picture.size()));
}
BENCHMARK(BM_BgraToI420)->Unit(benchmark::kMillisecond);

// The scaling alone of a 2560x1440 screen to level 3's 1920x1080, which the path adds for such a screen.
void BM_Scale1440pTo1080p(benchmark::State& state) {
    std::vector<std::uint8_t> picture, scaled;
    platform::sim::draw_sim_desktop(0, 0, 2560, 1440, 8, picture);
    for (auto _ : state) {
        video::scale_picture(picture, 2560, 1440, LEVEL3_WIDTH, LEVEL3_HEIGHT, scaled);
        benchmark::DoNotOptimize(scaled.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(picture.size()));
}
BENCHMARK(BM_Scale1440pTo1080p)->Unit(benchmark::kMillisecond);

// What the path does for such a screen before OpenH264: the scaling and the conversion in one pass, as the encoder
// takes it (the same bytes as BM_Scale1440pTo1080p then BM_BgraToI420).
void BM_Scale1440pToI420(benchmark::State& state) {
    std::vector<std::uint8_t> picture, i420;
    platform::sim::draw_sim_desktop(0, 0, 2560, 1440, 8, picture);
    for (auto _ : state) {
        video::ScaledRows rows(picture, 2560, 1440, LEVEL3_WIDTH, LEVEL3_HEIGHT);
        video::bgra_to_i420(rows, i420);
        benchmark::DoNotOptimize(i420.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(picture.size()));
}
BENCHMARK(BM_Scale1440pToI420)->Unit(benchmark::kMillisecond);

}  // namespace
