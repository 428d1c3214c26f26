#pragma once
// The viewer's second pictures (one more screen, one program window): each runs on a thread of its own while the
// viewer asks for it. The session keeps their wake-ups and key-frame flags; their end joins the thread, which may
// take a whole picture pass, so the session does it on the blocking pool.
//
// The viewer's "surface" requests start, switch and stop them, and its "focus" requests say which picture its
// pointer refers to: every input text then maps onto that picture's screen area. One request per slot runs at a
// time (a start that raced another could otherwise leave a stream with no one to stop it).

#include "peer/channel_messages.hpp"

#include "state/input_area.hpp"
#include "video/frame_slot.hpp"
#include "video/keyframe_limiter.hpp"
#include "video/picture_level.hpp"

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quill::peer {

// The session's pictures, numbered as the viewer numbers them: the main one, one more screen, one program window.
inline constexpr std::uint8_t MAIN_PICTURE = 0;
inline constexpr std::uint8_t MONITOR_PICTURE = 1;
inline constexpr std::uint8_t WINDOW_PICTURE = 2;

struct SecondStream {
    std::shared_ptr<video::FrameSlot> slot = std::make_shared<video::FrameSlot>();
    std::shared_ptr<video::WakeHandle> wake = std::make_shared<video::WakeHandle>();
    std::shared_ptr<std::atomic<bool>> force_key_frame = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<state::InputArea> area = state::new_input_area({0, 0, 0, 0});
    std::shared_ptr<std::atomic<bool>> stop;  // of the running thread; under the control's lock
    std::thread thread;                       // likewise
    std::mutex request;                       // one request (stop, start and store) at a time
};

struct StreamControl {
    std::mutex lock;
    std::atomic<bool> closing{false};
    // Indexed by MONITOR_PICTURE and WINDOW_PICTURE; entry MAIN_PICTURE is unused.
    std::array<SecondStream, 3> streams;
    SecondStream& monitor() { return streams[MONITOR_PICTURE]; }
    SecondStream& window() { return streams[WINDOW_PICTURE]; }

    // Given once by the session before the viewer's first request.
    std::shared_ptr<state::InputArea> main_area = state::new_input_area();
    std::shared_ptr<state::InputArea> input_area = state::new_input_area();
    std::shared_ptr<video::PictureSettings> picture_settings = video::new_picture_settings();
    std::function<void(std::int64_t)> focus_window = [](std::int64_t) {};

    std::atomic<std::uint8_t> focused{0};
    std::atomic<std::int64_t> window_id{0};
};

std::shared_ptr<StreamControl> new_stream_control();

// Stops stream 1 or 2 (any other number: 1) and joins its thread; does nothing when none runs. Blocking.
void stop_stream(StreamControl& control, int which);
// Sets the closing flag (no stream starts again) and stops both streams. Blocking.
void stop_all_streams(StreamControl& control);

// Carries out one request. Blocking (a stream's thread may be joined): run it on the blocking pool. The error
// "failed to spawn thread" when the system will not make a stream's thread; the slot is then empty.
base::Result<void> apply_surface_request(StreamControl& control, const SurfaceRequest& request);

// Copies the focused picture's area into the input area.
void use_focused_geometry(StreamControl& control);

}  // namespace quill::peer
