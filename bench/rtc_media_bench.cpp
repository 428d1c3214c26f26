// The CPU cost of sending a picture: cutting a 1080p H.264 access unit into RTP packets (with the abs-send-time
// and playout-delay extensions) and protecting each with SRTP, the two steps between the encoder and the socket.
// Set against what encoding the same picture with OpenH264 costs in the same run, which is the budget it must stay
// small beside.

#include "rtc/h264_packetizer.hpp"
#include "rtc/rtp_sender.hpp"
#include "rtc/srtp_session.hpp"

#include "support/openh264_encoder.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace quill::rtc;
using Clock = std::chrono::steady_clock;

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::unique_ptr<quill::test::OpenH264Encoder> encoder_1080p() {
    auto e = quill::test::OpenH264Encoder::open({1920, 1080, 30, 8000000});
    if (!e) die(e.error().message());
    return std::move(*e);
}

// A key frame and the delta frames after it, as a screen at 8 Mbit/s gives them.
const std::vector<quill::test::EncodedFrame>& pictures() {
    static const auto frames = [] {
        auto encoder = encoder_1080p();
        std::vector<quill::test::EncodedFrame> out;
        for (int i = 0; i < 30; ++i) {
            auto f = encoder->encode_next(i == 0);
            if (!f) die(f.error().message());
            out.push_back(std::move(*f));
        }
        return out;
    }();
    return frames;
}

SrtpSession session(SrtpProfile profile) {
    SrtpKeys keys;
    keys.profile = profile;
    const std::size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
    keys.local_key = keys.remote_key = std::vector<std::uint8_t>(16, 7);
    keys.local_salt = keys.remote_salt = std::vector<std::uint8_t>(salt, 9);
    auto s = SrtpSession::create(keys);
    if (!s) die(s.error().message());
    return std::move(*s);
}

// One picture from access unit to protected datagrams; gives the number of packets.
std::size_t send_path(const H264Packetizer& packetizer, RtpSource& source, SrtpSession& srtp,
                      const std::vector<std::uint8_t>& picture, std::uint32_t timestamp) {
    const auto payloads = packetizer.packetize(picture);
    auto packets = make_rtp_packets(source, payloads, timestamp, Clock::now());
    for (const auto& p : packets) {
        auto protected_packet = srtp.protect_rtp(p);
        if (!protected_packet) die(protected_packet.error().message());
        benchmark::DoNotOptimize(protected_packet->data());
    }
    return packets.size();
}

void BM_PacketizeProtect1080p(benchmark::State& state) {
    const auto& frames = pictures();
    const H264Packetizer packetizer({RTP_MAX_PAYLOAD, true});
    RtpSource source{0x1234, 109, {.abs_send_time = 2, .playout_delay = 5}, 0};
    auto srtp = session(static_cast<SrtpProfile>(state.range(0)));
    std::size_t i = 0, bytes = 0, packets = 0;
    std::uint32_t timestamp = 0;
    for (auto _ : state) {
        const auto& f = frames[i++ % frames.size()];
        packets += send_path(packetizer, source, srtp, f.data, timestamp += 3000);
        bytes += f.data.size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(srtp_profile_name(static_cast<SrtpProfile>(state.range(0)))));
}
BENCHMARK(BM_PacketizeProtect1080p)
    ->Arg(static_cast<int>(SrtpProfile::AeadAes128Gcm))
    ->Arg(static_cast<int>(SrtpProfile::Aes128CmHmacSha1_80));

// Each iteration encodes the next picture and sends it through the path above; both are timed apart, and the
// send path's share of the encoding time is reported (the goal is under 5 %).
void BM_SendCostAgainstEncode1080p(benchmark::State& state) {
    auto encoder = encoder_1080p();
    const H264Packetizer packetizer({RTP_MAX_PAYLOAD, true});
    RtpSource source{0x1234, 109, {.abs_send_time = 2, .playout_delay = 5}, 0};
    auto srtp = session(SrtpProfile::AeadAes128Gcm);
    Clock::duration encoding{}, sending{};
    std::size_t frames = 0;
    std::uint32_t timestamp = 0;
    for (auto _ : state) {
        const auto a = Clock::now();
        auto f = encoder->encode_next(frames % 60 == 0);
        const auto b = Clock::now();
        if (!f) die(f.error().message());
        send_path(packetizer, source, srtp, f->data, timestamp += 3000);
        const auto c = Clock::now();
        encoding += b - a;
        sending += c - b;
        ++frames;
    }
    const auto us = [frames](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(std::max<std::size_t>(frames, 1));
    };
    state.counters["encode_us"] = us(encoding);
    state.counters["send_us"] = us(sending);
    state.counters["send_pct_of_encode"] = 100.0 * us(sending) / std::max(us(encoding), 1e-9);
}
BENCHMARK(BM_SendCostAgainstEncode1080p)->Iterations(120)->Unit(benchmark::kMillisecond);

}  // namespace
