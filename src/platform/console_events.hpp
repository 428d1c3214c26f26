#pragma once
// The console's control events (Ctrl-C, Ctrl-Break, close, log-off, shutdown), delivered on a thread of the
// system's choosing. The handler is called synchronously and the event counts as handled once it returns.

#include <cstdint>

namespace quill::platform {

// The system's event codes.
inline constexpr std::uint32_t CONSOLE_CTRL_C = 0;
inline constexpr std::uint32_t CONSOLE_CTRL_BREAK = 1;
inline constexpr std::uint32_t CONSOLE_CLOSE = 2;
inline constexpr std::uint32_t CONSOLE_LOGOFF = 5;
inline constexpr std::uint32_t CONSOLE_SHUTDOWN = 6;

using ConsoleEventHandler = void (*)(std::uint32_t event);

// Adds a handler; handlers added earlier run first. Gives 0, or the system's error code.
std::uint32_t add_console_event_handler(ConsoleEventHandler handler);

}  // namespace quill::platform
