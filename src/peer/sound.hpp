#pragma once
// The computer's sound for the viewer: one thread per session captures the default output device's loopback
// while the viewer's switch is on, encodes 20 ms Opus frames and hands them through a channel of 12 packets to a
// task that writes them to the sound track. The channel's blocking send holds the thread back when the task is
// behind; nothing of the sound thread waits on the runtime.

#include "rtc/sample_track.hpp"

#include "base/async/channel.hpp"
#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace quill::peer {

using SoundPacket = std::vector<std::uint8_t>;
inline constexpr std::size_t SOUND_QUEUE_ROOM = 12;

// Spawns the writing task on `executor` and starts the "quill-audio" thread; an error "audio thread: ..." when
// the system will not make the thread. The caller joins the thread after setting `session_closed`.
base::Result<std::thread> start_audio_thread(boost::asio::any_io_executor executor,
                                             std::shared_ptr<rtc::SampleTrack> track,
                                             std::shared_ptr<std::atomic<bool>> sound_on,
                                             std::shared_ptr<std::atomic<bool>> session_closed);

void audio_thread_main(base::async::Sender<SoundPacket> packets, std::shared_ptr<std::atomic<bool>> sound_on,
                       std::shared_ptr<std::atomic<bool>> session_closed);

boost::asio::awaitable<void> write_audio_samples(base::async::Receiver<SoundPacket> packets,
                                                 std::shared_ptr<rtc::SampleTrack> track);

}  // namespace quill::peer
