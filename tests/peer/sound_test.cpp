// The sound thread against the simulated output device: nothing opened while off, the tone comes through as Opus
// with its level, a fresh capture after each switch-on, and the thread ends at once on the session's end whether
// the device is missing or nobody takes its packets.

#include "peer/sound.hpp"

#include "platform/sim/world.hpp"

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

struct SoundRun {
    std::shared_ptr<std::atomic<bool>> on = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::optional<base::async::Receiver<SoundPacket>> packets;
    std::thread thread;

    SoundRun() {
        auto [sender, receiver] = base::async::make_channel<SoundPacket>(SOUND_QUEUE_ROOM);
        packets.emplace(std::move(receiver));
        thread = std::thread(audio_thread_main, std::move(sender), on, closed);
    }
    ~SoundRun() { end(); }
    void end() {
        closed->store(true);
        if (thread.joinable()) thread.join();
    }
};

// Root mean square of the decoded packets.
double decoded_level(const std::vector<SoundPacket>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    double sum = 0;
    std::size_t count = 0;
    std::vector<float> pcm(960 * 2);
    for (const auto& p : packets) {
        const int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), pcm.data(), 960, 0);
        for (int i = 0; i < n * 2; ++i) sum += pcm[i] * pcm[i];
        count += static_cast<std::size_t>(std::max(n, 0)) * 2;
    }
    opus_decoder_destroy(decoder);
    return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

TEST(Sound, TheToneComesThroughWhileOnAndEachSwitchOnCapturesAfresh) {
    SoundRun run;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(platform::sim::world()->sound.opens, 0u);
    EXPECT_FALSE(run.packets->try_receive());

    run.on->store(true);
    std::vector<SoundPacket> got;
    while (got.size() < 25) {
        auto packet = run.packets->receive_for(5s);
        ASSERT_TRUE(packet);
        EXPECT_GE(packet->size(), 1u);
        EXPECT_LE(packet->size(), 4000u);
        got.push_back(std::move(*packet));
    }
    // A 0.25 sine: its level is 0.25 / sqrt(2), less what the encoder's start takes.
    EXPECT_GT(decoded_level(got), 0.1);

    run.on->store(false);
    std::this_thread::sleep_for(100ms);
    while (run.packets->try_receive()) {
    }
    run.on->store(true);
    ASSERT_TRUE(run.packets->receive_for(5s));
    EXPECT_EQ(platform::sim::world()->sound.opens, 2u);
}

TEST(Sound, SilentPacketsEncodeAsSilenceAndTheThreadEndsPromptlyWhateverItWaitsFor) {
    platform::sim::world()->sound.silent = true;
    {
        SoundRun run;
        run.on->store(true);
        std::vector<SoundPacket> got;
        for (int i = 0; i < 10; ++i) {
            auto packet = run.packets->receive_for(5s);
            ASSERT_TRUE(packet);
            got.push_back(std::move(*packet));
        }
        EXPECT_LT(decoded_level(got), 0.001);
        // Nobody takes the packets now: the thread waits on the full channel until the end.
        std::this_thread::sleep_for(400ms);
    }
    platform::sim::world()->sound.device = false;
    SoundRun missing;
    missing.on->store(true);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(missing.packets->try_receive());
    missing.end();  // ends within its pause, not after it
}

}  // namespace
}  // namespace quill::peer
