#pragma once
// A window stream: one top-level window as a picture of its own for one viewer, beside the main picture. The
// window's own picture (not the screen area it covers) is scaled to the viewer's level, encoded by an encoder of
// its own and put into the stream's slot, until the session stops it or the window goes away.

#include "base/error.hpp"
#include "platform/ui_windows.hpp"
#include "state/input_area.hpp"
#include "video/capture_sources.hpp"
#include "video/frame_slot.hpp"
#include "video/h264_encoder.hpp"
#include "video/main_picture.hpp"
#include "video/picture_level.hpp"
#include "video/picture_loop.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace quill::video {

struct WindowStream {
    SharedFlag stop;
    std::shared_ptr<PictureSettings> picture_settings;
    std::shared_ptr<state::InputArea> capture_area;  // follows the window's rectangle
    SharedFlag force_key_frame;
    std::shared_ptr<FrameSlot> slot;
    std::shared_ptr<WakeHandle> wake;
    platform::WindowId window = 0;
};

// Whether a window is one of the computer's program windows. The desktop actions, which sit above video, install
// theirs at start; until then every window is refused, so a window stream ends at once.
using ProgramWindowCheck = std::function<bool(platform::WindowId)>;
void set_program_window_check(ProgramWindowCheck check);
bool is_program_window(platform::WindowId window);

// The window's picture at its full size, with its pop-ups; the capture area becomes the window's rectangle.
// Nothing when `render_full_content` is false, the window is under 16 or over 7680 x 4320 pixels, or the system
// gave no picture.
std::optional<ScreenPicture> grab_window_picture(platform::WindowId window, bool render_full_content,
                                                 state::InputArea& capture_area);

struct WindowLoopState {
    std::shared_ptr<WindowStream> stream;
    base::async::Clock* clock = nullptr;  // outlives the loop
    StreamEncoder encoder;
    Clock::time_point last_frame{};
    // When a picture was last given to the encoder, sent or not: a failing encoder is tried at the frame pace too.
    Clock::time_point last_attempt{};
    // When the window was last found to be a program window (or not); nothing: ask at the next check.
    std::optional<Clock::time_point> confirmed;
    bool program_window = false;
    std::vector<std::uint8_t> scaled;
};

// Nothing when the window is not a program window at the start: the stream ends at once.
std::optional<WindowLoopState> start_window_loop(std::shared_ptr<WindowStream> stream, base::async::Clock& clock);

// One pass; false when the stream ends (stop flag, or the window is gone).
bool window_loop_pass(WindowLoopState& loop);

void window_picture_loop(std::shared_ptr<WindowStream> stream,
                         base::async::Clock& clock = base::async::steady_clock());

// Starts the unnamed thread of a window stream; its handle, or an error when the system cannot make the thread.
base::Result<std::thread> start_window_stream(SharedFlag stop, std::shared_ptr<PictureSettings> picture_settings,
                                              std::shared_ptr<state::InputArea> capture_area,
                                              SharedFlag force_key_frame, std::shared_ptr<FrameSlot> slot,
                                              std::shared_ptr<WakeHandle> wake, platform::WindowId window);

}  // namespace quill::video
