#pragma once
// The test viewer's simulated loss: for 400 ms after a {"t":"loss"} the session sends no picture, and when the
// window ends every picture starts again with a key frame. Outside a test-viewer session it never opens.

#include <chrono>
#include <mutex>
#include <optional>

namespace quill::peer {

struct LossWindow {
    std::optional<std::chrono::steady_clock::time_point> end;
    bool key_frame_owed = false;
};

struct LockedLossWindow {
    std::mutex lock;
    LossWindow window;
};

inline LockedLossWindow LOSS_WINDOW;

// A test viewer's {"t":"loss"}: the window ends 400 ms from now (a second ask moves the end). Nothing without the
// test-viewer flag.
void start_loss_window(bool test_viewer, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

enum class LossStep {
    none,        // no window: send as usual
    discard,     // inside the window: throw away what waits, and look again shortly
    key_frames,  // the window just ended: force a key frame of every picture, then send as usual
};

// What a picture pass does about the window at `now`; an ended window is cleared.
LossStep loss_window_step(std::chrono::steady_clock::time_point now);

}  // namespace quill::peer
