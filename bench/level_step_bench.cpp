// What a level step costs the picture loop's thread, on the simulated hardware encoder (Debian's OpenH264 behind a
// simulated Media Foundation transform, with the program's checks and their OpenH264 check decoder): a new
// encoder for the other size (1920x1080 and 1280x720 in turn) and its first four pictures, the first a key frame
// and the fourth the first one compared with its source. Beside it, the yardstick: four pictures of an encoder
// already running, the first a forced key frame. Each picture is a new frame of the moving simulated desktop, and
// pictures start 33 ms apart, as a loop at 30 frames per second starts them. The viewer sees no new picture while
// one is made, so the longest picture of each side is the figure: the step's beside the running encoder's. A third
// side is a step's encoder as the picture loop builds it ahead (made and shown the newest picture, unseen, on another thread):
// its first four pictures.

#include "debian_openh264.hpp"

#include "video/h264_encoder.hpp"
#include "video/openh264_library.hpp"

#include "platform/sim/screen_world.hpp"


#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace quill;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Picture {
    std::uint32_t width, height;
    std::vector<std::uint8_t> bgra;
    std::uint64_t tick = 0;
    const std::vector<std::uint8_t>& next() {
        tick += 4;
        platform::sim::draw_sim_desktop(0, 0, width, height, tick, bgra);
        return bgra;
    }
};

struct FourPictures {
    double first = 0, rest = 0, longest = 0;  // milliseconds
};

// Encodes four pictures 33 ms apart, the first a forced key frame.
FourPictures four_pictures(video::H264Encoder& encoder, Picture& picture) {
    FourPictures times;
    auto due = Clock::now();
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_until(due);
        due += std::chrono::milliseconds(33);
        const auto& bgra = picture.next();
        const auto start = Clock::now();
        auto unit = video::encode_picture(encoder, bgra.data(), bgra.size(), picture.width, picture.height, i == 0,
                                          false, start);
        const auto end = Clock::now();
        if (!unit) bench::die(unit.error().message());
        const double took = ms_between(start, end);
        (i == 0 ? times.first : times.rest) += took;
        times.longest = std::max(times.longest, took);
    }
    return times;
}

void BM_LevelStepBesideKeyFrame(benchmark::State& state) {
    bench::use_debian_openh264("quill-level-");
    Picture sizes[] = {{1920, 1080, {}}, {1280, 720, {}}};
    double create = 0, first = 0, next_three = 0, step_longest = 0, key = 0, key_three = 0, key_longest = 0;
    double warm_up = 0, warm_first = 0, warm_three = 0, warm_longest = 0;
    int steps = 0;
    std::unique_ptr<video::H264Encoder> encoder;
    for (auto _ : state) {
        Picture& picture = sizes[steps % 2];
        encoder.reset();  // as the loop drops the old encoder before it builds the new one
        const auto start = Clock::now();
        auto made = video::create_h264_encoder("main", picture.width, picture.height, 30,
                                               picture.width == 1920 ? 5000000 : 3500000);
        const auto built = Clock::now();
        if (!made) bench::die(made.error().message());
        encoder = std::move(*made);
        create += ms_between(start, built);
        state.PauseTiming();
        const FourPictures step = four_pictures(*encoder, picture);
        first += step.first;
        next_three += step.rest;
        step_longest = std::max(step_longest, std::max(step.longest, ms_between(start, built) + step.first));
        for (int i = 0; i < 8; ++i) {
            const auto& bgra = picture.next();
            // Pictures to run the encoder on between the timed ones: their output is not read.
            (void)video::encode_picture(*encoder, bgra.data(), bgra.size(), picture.width, picture.height, false,
                                        false);
        }
        const FourPictures later = four_pictures(*encoder, picture);
        // A step's encoder as the loop now builds it ahead: made and shown its unseen picture beforehand, so only
        // its first four pictures are what the viewer waits for.
        encoder.reset();
        auto ahead = video::create_h264_encoder("main", picture.width, picture.height, 30,
                                                picture.width == 1920 ? 5000000 : 3500000);
        if (!ahead) bench::die(ahead.error().message());
        const auto warm_start = Clock::now();
        const auto& unseen = picture.next();
        if (auto warmed = video::warm_up_encoder(
                **ahead, video::warm_up_picture(unseen.data(), unseen.size(), picture.width, picture.height),
                picture.width, picture.height);
            !warmed) {
            bench::die(warmed.error().message());
        }
        warm_up += ms_between(warm_start, Clock::now());
        const FourPictures warm = four_pictures(**ahead, picture);
        warm_first += warm.first;
        warm_three += warm.rest;
        warm_longest = std::max(warm_longest, warm.longest);
        encoder = std::move(*ahead);
        key += later.first;
        key_three += later.rest;
        key_longest = std::max(key_longest, later.longest);
        state.ResumeTiming();
        ++steps;
    }
    const double n = steps > 0 ? steps : 1;
    state.counters["create_ms"] = create / n;
    state.counters["first_picture_ms"] = first / n;
    state.counters["next_three_ms"] = next_three / n;
    state.counters["later_key_ms"] = key / n;
    state.counters["later_three_ms"] = key_three / n;
    // The longest wait for a picture in any step (the new encoder counted with its first picture) beside the
    // longest in the running encoder's four pictures.
    state.counters["step_longest_ms"] = step_longest;
    state.counters["running_longest_ms"] = key_longest;
    state.counters["step_over_running"] = key_longest > 0 ? step_longest / key_longest : 0;
    // Built ahead: the unseen picture (off the loop's thread) and the four pictures after it.
    state.counters["ahead_warm_up_ms"] = warm_up / n;
    state.counters["ahead_first_picture_ms"] = warm_first / n;
    state.counters["ahead_next_three_ms"] = warm_three / n;
    state.counters["ahead_longest_ms"] = warm_longest;
    state.counters["ahead_over_running"] = key_longest > 0 ? warm_longest / key_longest : 0;
    std::ifstream loadavg("/proc/loadavg");
    std::string load;
    std::getline(loadavg, load);
    state.SetLabel("load " + load);
}
BENCHMARK(BM_LevelStepBesideKeyFrame)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
