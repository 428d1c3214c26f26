#include "peer/sound.hpp"

#include "platform/loopback_audio.hpp"
#include "platform/thread_name.hpp"

#include "base/output.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <opus/opus.h>

#include <chrono>
#include <system_error>

namespace quill::peer {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int SAMPLE_RATE = 48'000;
constexpr int CHANNELS = 2;
constexpr int FRAME_SAMPLES = 1'920;  // 20 ms, both channels
constexpr std::size_t READ_FRAMES = 9'600;  // 200 ms
constexpr std::size_t PACKET_ROOM = 4'000;

// Sleeps up to `total`, ending early once the session closes, so that the session's end never waits out a pause.
void pause_unless_closed(const std::atomic<bool>& closed, std::chrono::milliseconds total) {
    const auto until = std::chrono::steady_clock::now() + total;
    while (!closed.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            50ms, until - std::chrono::steady_clock::now()));
    }
}

struct Encoder {
    OpusEncoder* opus = nullptr;
    ~Encoder() {
        if (opus != nullptr) opus_encoder_destroy(opus);
    }
};

// Sends one packet, waiting while 12 wait; false when nobody will take it any more or the session closed.
bool send_packet(base::async::Sender<SoundPacket>& packets, SoundPacket packet, const std::atomic<bool>& closed) {
    for (;;) {
        auto sent = packets.send_for(packet, 50ms);
        if (sent) return true;
        if (sent.error() == base::async::channel_closed_error() || closed.load()) return false;
    }
}

}  // namespace

void audio_thread_main(base::async::Sender<SoundPacket> packets, std::shared_ptr<std::atomic<bool>> sound_on,
                       std::shared_ptr<std::atomic<bool>> session_closed) {
    try {
        auto apartment = platform::enter_sound_thread();
        Encoder encoder;
        int error = OPUS_OK;
        encoder.opus = opus_encoder_create(SAMPLE_RATE, CHANNELS, OPUS_APPLICATION_AUDIO, &error);
        if (encoder.opus == nullptr || error != OPUS_OK) {
            base::err_line(std::string("Quill audio encoder: ") + opus_strerror(error));
            return;
        }
        (void)opus_encoder_ctl(encoder.opus, OPUS_SET_BITRATE(48'000));  // the encoder keeps its default rate
        std::vector<float> pending;
        std::vector<float> read_buffer(READ_FRAMES * CHANNELS);
        std::vector<std::uint8_t> packet(PACKET_ROOM);
        while (!session_closed->load()) {
            if (!sound_on->load()) {
                pending.clear();
                std::this_thread::sleep_for(40ms);
                continue;
            }
            auto capture = platform::open_loopback_capture();
            if (!capture) {
                base::err_line("Quill audio: " + capture.error().message());
                pause_unless_closed(*session_closed, 5000ms);
                continue;
            }
            while (sound_on->load() && !session_closed->load()) {
                auto read = (*capture)->read_packet(read_buffer.data(), READ_FRAMES);
                if (!read) {
                    base::err_line("Quill audio read: " + read.error().message());
                    break;
                }
                if (read->frames == 0) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                const std::size_t samples = read->frames * CHANNELS;
                if (read->silent) {
                    pending.insert(pending.end(), samples, 0.0f);
                } else {
                    pending.insert(pending.end(), read_buffer.begin(),
                                   read_buffer.begin() + static_cast<std::ptrdiff_t>(samples));
                }
                std::size_t used = 0;
                while (pending.size() - used >= FRAME_SAMPLES) {
                    const opus_int32 n = opus_encode_float(encoder.opus, pending.data() + used, FRAME_SAMPLES / CHANNELS,
                                                           packet.data(), static_cast<opus_int32>(packet.size()));
                    used += FRAME_SAMPLES;
                    if (n < 1) continue;  // an encoding error or an empty packet drops the frame
                    SoundPacket out(packet.begin(), packet.begin() + n);
                    if (!send_packet(packets, std::move(out), *session_closed)) return;
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
            }
        }
    } catch (const std::exception& e) {
        base::err_line(std::string("Quill audio: ") + e.what());
    } catch (...) {
        base::err_line("Quill audio: the sound thread failed");
    }
}

asio::awaitable<void> write_audio_samples(base::async::Receiver<SoundPacket> packets,
                                          std::shared_ptr<rtc::SampleTrack> track) {
    for (;;) {
        auto packet = co_await packets.receive();
        if (!packet) co_return;
        auto written = co_await track->write_sample(*packet, 20ms);
        (void)written;  // a lost packet is a moment of silence
    }
}

base::Result<std::thread> start_audio_thread(asio::any_io_executor executor, std::shared_ptr<rtc::SampleTrack> track,
                                             std::shared_ptr<std::atomic<bool>> sound_on,
                                             std::shared_ptr<std::atomic<bool>> session_closed) {
    auto [sender, receiver] = base::async::make_channel<SoundPacket>(SOUND_QUEUE_ROOM);
    asio::co_spawn(executor, write_audio_samples(std::move(receiver), std::move(track)), asio::detached);
    try {
        std::thread thread(platform::named_thread(
            "quill-audio", [packets = std::move(sender), sound_on, session_closed]() mutable {
                audio_thread_main(std::move(packets), std::move(sound_on), std::move(session_closed));
            }));
        return thread;
    } catch (const std::system_error& e) {
        return base::Result<std::thread>(boost::system::in_place_error,
                                         base::Error(std::string("audio thread: ") + e.what()));
    }
}

}  // namespace quill::peer
