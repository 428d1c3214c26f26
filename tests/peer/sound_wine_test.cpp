// The sound thread on the real Windows calls, under Wine with a sound server of the run's own: a tone that plays on
// the computer is captured by loopback, encoded as Opus and handed out, and decoding the packets gives the tone
// back. The level of what Wine's capture delivers varies a lot on a loaded machine, so the test looks for the
// tone, not for a number of frames.

#include "peer/sound.hpp"

#include "support/wine.hpp"

#include <opus/opus.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quill::peer {
namespace {

using namespace std::chrono_literals;

TEST(SoundUnderWine, AToneThatPlaysComesOutOfTheOpusPackets) {
    auto [sender, receiver] = base::async::make_channel<SoundPacket>(SOUND_QUEUE_ROOM);
    auto on = std::make_shared<std::atomic<bool>>(true);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    std::thread thread(audio_thread_main, std::move(sender), on, closed);

    test::TonePlayer tone;
    ASSERT_EQ(tone.result(), MMSYSERR_NOERROR) << "waveOut could not play";

    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    ASSERT_NE(decoder, nullptr) << opus_strerror(error);
    std::vector<float> decoded;
    std::vector<float> frame(960 * 2);
    std::size_t packets = 0;
    bool heard = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;  // the bound of a failure
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        auto packet = receiver.try_receive();
        if (!packet) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        ++packets;
        const int n = opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()),
                                        frame.data(), 960, 0);
        ASSERT_EQ(n, 960) << "packet " << packets << ": " << opus_strerror(n);
        decoded.insert(decoded.end(), frame.begin(), frame.end());
        // Look at the newest 200 ms: enough for two whole blocks wherever they start.
        if (decoded.size() >= 2 * 2 * test::TONE_BLOCK) {
            heard = test::holds_tone(std::span(decoded).last(2 * 2 * test::TONE_BLOCK));
        }
    }
    opus_decoder_destroy(decoder);
    closed->store(true);
    thread.join();
    EXPECT_TRUE(heard) << packets << " packets in 10 s, none of them the tone";
}

}  // namespace
}  // namespace quill::peer
