#include "platform/message_box.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

MessageBoxAnswer show_message_box(const MessageBoxRequest& request) {
    std::function<MessageBoxAnswer(const MessageBoxRequest&)> handler;
    {
        auto w = sim::world();
        w->message_boxes.push_back(request);
        handler = w->message_box_handler;
    }
    // Nobody sits at the simulated desktop unless a test scripts the answer.
    return handler ? handler(request) : MessageBoxAnswer::Failed;
}

}  // namespace quill::platform
