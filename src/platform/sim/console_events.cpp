#include "platform/console_events.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

// The simulated console calls its handlers only when a test raises an event.
std::uint32_t add_console_event_handler(ConsoleEventHandler handler) {
    sim::world()->console_handlers.push_back(handler);
    return 0;
}

namespace sim {

void raise_console_event(std::uint32_t event) {
    std::vector<ConsoleEventHandler> handlers = world()->console_handlers;
    for (ConsoleEventHandler handler : handlers) handler(event);
}

}  // namespace sim

}  // namespace quill::platform
