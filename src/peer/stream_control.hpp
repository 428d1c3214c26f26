#pragma once
// The viewer's second pictures (one more screen, one program window): each runs on a thread of its own while the
// viewer asks for it. The session keeps their wake-ups and key-frame flags; their end joins the thread, which may
// take a whole picture pass, so the session does it on the blocking pool.

#include "video/frame_slot.hpp"
#include "video/keyframe_limiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace quill::peer {

struct SecondStream {
    std::shared_ptr<video::FrameSlot> slot = std::make_shared<video::FrameSlot>();
    std::shared_ptr<video::WakeHandle> wake = std::make_shared<video::WakeHandle>();
    std::shared_ptr<std::atomic<bool>> force_key_frame = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop;  // of the running thread
    std::thread thread;
};

struct StreamControl {
    std::mutex lock;
    std::atomic<bool> closing{false};
    // 1 monitor, 2 window; entry 0 is unused so the numbers read as the viewer's.
    std::array<SecondStream, 3> streams;
};

std::shared_ptr<StreamControl> new_stream_control();

// Stops stream 1 or 2 and joins its thread; does nothing when none runs. Blocking.
void stop_stream(StreamControl& control, int which);
// Sets the closing flag (no stream starts again) and stops both streams. Blocking.
void stop_all_streams(StreamControl& control);

}  // namespace quill::peer
