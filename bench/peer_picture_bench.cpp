// The session's picture pass beside the sample write it ends in: a 1080p access unit taken from the main
// picture's slot and written to the track (limiters, loss-window check, staleness, latency figures and counters
// around the write) against SampleTrack::write_sample of the same access unit alone, both on one sender whose
// packets are protected with SRTP and handed to an in-memory connection that drops them. The goal is a pass at
// most 1.1 times the write alone.

#include "peer/picture_sending.hpp"

#include "rtc/rtp_sender.hpp"
#include "rtc/sample_track.hpp"
#include "rtc/srtp_transport.hpp"

#include "rtc/memory_conn.hpp"
#include "support/openh264_encoder.hpp"

#include "base/async/runtime.hpp"
#include "base/output.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// A key frame and the delta frames after it, as a screen at 8 Mbit/s gives them.
const std::vector<test::EncodedFrame>& pictures() {
    static const auto frames = [] {
        auto encoder = test::OpenH264Encoder::open({1920, 1080, 30, 8000000});
        if (!encoder) die(encoder.error().message());
        std::vector<test::EncodedFrame> out;
        for (int i = 0; i < 30; ++i) {
            auto f = (*encoder)->encode_next(i == 0);
            if (!f) die(f.error().message());
            out.push_back(std::move(*f));
        }
        return out;
    }();
    return frames;
}

rtc::SrtpKeys keys() {
    rtc::SrtpKeys k;
    k.profile = rtc::SrtpProfile::AeadAes128Gcm;
    k.local_key = k.remote_key = std::vector<std::uint8_t>(16, 7);
    k.local_salt = k.remote_salt = std::vector<std::uint8_t>(12, 9);
    return k;
}

// One sender on a started SRTP transport, as a connected session has it.
struct Sending {
    base::async::Runtime runtime{2};
    std::shared_ptr<rtc::test::MemoryConn> ours, theirs;
    std::shared_ptr<rtc::SrtpTransport> transport;
    std::shared_ptr<rtc::SampleTrack> track;
    std::shared_ptr<rtc::RtpSender> sender;

    Sending() {
        runtime.start();
        std::tie(ours, theirs) = rtc::test::MemoryConn::pair();
        ours->set_filter([](std::span<const std::uint8_t>) { return false; });  // nobody reads them
        transport = std::make_shared<rtc::SrtpTransport>(ours);
        if (auto started = transport->start(keys()); !started) die(started.error().message());
        const rtc::RtpCodecCapability h264{"video/H264", 90000, 0,
                                           "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                           {}};
        track = *rtc::SampleTrack::create(h264, "video", "quill-picture");
        sender = std::make_shared<rtc::RtpSender>(track, "cname");
        if (auto bound = track->bind(sender); !bound) die(bound.error().message());
        sender->place({h264, 109}, {.abs_send_time = 3, .playout_delay = 5}, "0");
        sender->start(transport, runtime.executor(), {}, {}, base::async::steady_session_clock());
    }
    ~Sending() { sender->stop(); }
};

peer::PicturePass pass_for(const std::shared_ptr<rtc::SampleTrack>& track) {
    peer::PicturePass pass;
    for (std::size_t i = 0; i < 3; ++i) {
        pass.slots[i] = std::make_shared<video::FrameSlot>();
        pass.force_flags[i] = std::make_shared<std::atomic<bool>>(false);
        pass.limiters[i] = std::make_shared<peer::LockedLimiter>();
    }
    pass.tracks = {track, nullptr, nullptr};  // the second pictures are off, as they mostly are
    return pass;
}

// Each iteration writes the next picture alone and hands the same picture to the slot and runs a pass; both are
// timed apart inside one task, and the pass's cost against the write's is reported.
void BM_PicturePassAgainstWriteSample1080p(benchmark::State& state) {
    const auto& frames = pictures();
    Sending s;
    const auto pass = pass_for(s.track);
    base::set_std_writer([](base::StdStream, std::string_view) { return base::Result<void>{}; });  // latency lines
    Clock::duration writing{}, passing{};
    std::size_t n = 0;
    for (auto _ : state) {
        const auto& f = frames[n++ % frames.size()];
        // The order alternates, so that neither side always finds the caches the other left.
        const bool write_first = n % 2 == 0;
        auto step = [&]() -> boost::asio::awaitable<void> {
            for (int round = 0; round < 2; ++round) {
                if ((round == 0) == write_first) {
                    const auto a = Clock::now();
                    auto written = co_await s.track->write_sample(f.data, 33333333ns);
                    writing += Clock::now() - a;
                    if (!written) die(written.error().message());
                } else {
                    video::EncodedFrame frame{f.data, 33333333ns, Clock::now(), f.key};
                    {
                        auto slot = pass.slots[0]->contents().lock();
                        **slot = std::move(frame);
                    }
                    const auto c = Clock::now();
                    co_await peer::picture_pass(pass);
                    passing += Clock::now() - c;
                }
            }
        };
        if (auto done = s.runtime.block_on(step()); !done) die(done.error().message());
    }
    const auto us = [n](Clock::duration d) {
        return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(std::max<std::size_t>(n, 1));
    };
    state.counters["write_us"] = us(writing);
    state.counters["pass_us"] = us(passing);
    state.counters["pass_per_write"] = us(passing) / std::max(us(writing), 1e-9);
}
BENCHMARK(BM_PicturePassAgainstWriteSample1080p)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace
