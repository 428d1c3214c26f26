#include "platform/message_box.hpp"

#include "platform/sim/world.hpp"
#include "platform/ui_windows.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace quill::platform {

MessageBoxAnswer show_message_box(const MessageBoxRequest& request) {
    std::function<std::optional<MessageBoxAnswer>(const MessageBoxRequest&)> handler;
    {
        auto w = sim::world();
        w->message_boxes.push_back(request);
        handler = w->message_box_handler;
    }
    // Nobody sits at the simulated desktop unless a test scripts the answer.
    if (!handler) return MessageBoxAnswer::Failed;
    if (auto answer = handler(request)) return *answer;

    // Left open: wait until something chooses for it.
    std::uint64_t id = 0;
    {
        auto w = sim::world();
        id = w->next_window_id++;
        w->open_message_boxes.push_back({id, current_ui_thread(), request.caption, std::nullopt});
    }
    for (;;) {
        {
            auto w = sim::world();
            auto& open = w->open_message_boxes;
            auto it = std::find_if(open.begin(), open.end(), [id](const auto& box) { return box.id == id; });
            // Gone with a fresh world: the desktop it stood on no longer exists.
            if (it == open.end()) return MessageBoxAnswer::Failed;
            if (it->chosen) {
                const MessageBoxAnswer answer = *it->chosen;
                open.erase(it);
                return answer;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quill::platform
