#pragma once
// Small windows of the program's own: the always-on-top banner with its message loop, and the closing of a
// message box that nobody answers.

#include "base/error.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quill::platform {

// A window of this program; 0 is none.
using WindowId = std::uint64_t;
// A thread as the window system knows it.
using UiThreadId = std::uint32_t;

struct BannerLook {
    std::string class_name;
    std::string title;
    std::string text;  // one line, centred
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::uint32_t background_rgb = 0;  // 0xRRGGBB
    std::uint32_t text_rgb = 0;
};

// Makes the banner on the calling thread (a topmost tool window with a caption), hands its id to `created`, and
// runs the thread's message loop until the window is closed. The system's error when the window could not be
// made; `created` is then not called.
base::Result<void> run_banner_window(const BannerLook& look, const std::function<void(WindowId)>& created);

// Asks the window to close; one that is gone already is ignored.
void close_window(WindowId window);

UiThreadId current_ui_thread();

// Chooses "No" in each message box of `thread` whose caption is `caption`, as a click on No would. A message box
// with Yes and No ignores a request to close, so this is how such a box is ended from outside.
void choose_no_in_message_boxes(UiThreadId thread, std::string_view caption);

}  // namespace quill::platform
