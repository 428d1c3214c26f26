#include "platform/console_events.hpp"

namespace quill::platform {

// The simulated desktop has no console that could be closed: handlers are accepted and never called.
std::uint32_t add_console_event_handler(ConsoleEventHandler) { return 0; }

}  // namespace quill::platform
