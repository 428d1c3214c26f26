#include "shell/viewer_prompt.hpp"

#include "platform/message_box.hpp"
#include "platform/thread_name.hpp"
#include "platform/ui_windows.hpp"

#include <atomic>
#include <memory>
#include <thread>

namespace quill::shell {
namespace {

constexpr const char* CAPTION = "Quillrest";
constexpr auto WATCH_STEP = std::chrono::milliseconds(200);

// Ends this prompt, and only this one, once its time is up: the box on the prompt's own thread is answered No.
// (Closing every "Quillrest" dialog would also hit the update question, where a close means Cancel; and a Yes/No
// box ignores a request to close.) It asks again until the prompt has returned, in case the box was not up yet.
void prompt_watcher(std::shared_ptr<std::atomic<bool>> answered, platform::UiThreadId prompt_thread,
                    std::chrono::steady_clock::time_point start, std::chrono::steady_clock::duration limit) {
    while (!answered->load()) {
        if (std::chrono::steady_clock::now() - start >= limit)
            platform::choose_no_in_message_boxes(prompt_thread, CAPTION);
        std::this_thread::sleep_for(WATCH_STEP);
    }
}

}  // namespace

bool ask_viewer_prompt(std::chrono::steady_clock::duration limit) {
    const auto start = std::chrono::steady_clock::now();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::thread(platform::named_thread("quill-prompt", prompt_watcher), answered, platform::current_ui_thread(), start,
                limit)
        .detach();

    platform::MessageBoxRequest box;
    box.caption = CAPTION;
    box.text = "Someone wants to view and control this computer. Allow it?\n\nIf you do not answer in 45 seconds, "
               "Quillrest refuses.";
    box.buttons = platform::MessageBoxButtons::YesNo;
    box.second_is_default = true;
    box.icon = platform::MessageBoxIcon::Warning;
    box.topmost = true;
    box.foreground = true;
    const auto answer = platform::show_message_box(box);
    answered->store(true);
    return answer == platform::MessageBoxAnswer::Yes;
}

}  // namespace quill::shell
