#include "platform/ui_windows.hpp"

#include "platform/sim/world.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace quill::platform {

base::Result<void> run_banner_window(const BannerLook& look, const std::function<void(WindowId)>& created) {
    WindowId id = 0;
    {
        auto w = sim::world();
        if (w->banner_fails) return base::Error("Not enough memory resources are available to process this command.");
        id = w->next_window_id++;
        w->open_banners[id] = look;
        ++w->banners_made;
    }
    created(id);
    // The message loop: until the window is closed.
    for (;;) {
        {
            auto w = sim::world();
            if (!w->open_banners.contains(id)) return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void close_window(WindowId window) {
    auto w = sim::world();
    w->open_banners.erase(window);
}

UiThreadId current_ui_thread() {
    static std::atomic<UiThreadId> next{1};
    thread_local const UiThreadId mine = next++;
    return mine;
}

void choose_no_in_message_boxes(UiThreadId thread, std::string_view caption) {
    auto w = sim::world();
    for (auto& box : w->open_message_boxes)
        if (box.thread == thread && box.caption == caption && !box.chosen) box.chosen = MessageBoxAnswer::No;
}

}  // namespace quill::platform
