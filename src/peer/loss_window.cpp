#include "peer/loss_window.hpp"

#include "base/output.hpp"

namespace quill::peer {

using namespace std::chrono_literals;

void start_loss_window(bool test_viewer, std::chrono::steady_clock::time_point now) {
    if (!test_viewer) return;
    std::lock_guard guard(LOSS_WINDOW.lock);
    LOSS_WINDOW.window.end = now + 400ms;
    LOSS_WINDOW.window.key_frame_owed = true;
    base::err_line("Quillrest test viewer: dropping packets for 400 ms");
}

LossStep loss_window_step(std::chrono::steady_clock::time_point now) {
    std::lock_guard guard(LOSS_WINDOW.lock);
    auto& window = LOSS_WINDOW.window;
    if (!window.end) return LossStep::none;
    if (now < *window.end) return LossStep::discard;
    window.end.reset();
    if (!window.key_frame_owed) return LossStep::none;
    window.key_frame_owed = false;
    return LossStep::key_frames;
}

}  // namespace quill::peer
