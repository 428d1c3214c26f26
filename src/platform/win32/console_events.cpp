#include "platform/console_events.hpp"

#include <windows.h>

#include <mutex>
#include <vector>

namespace quill::platform {

namespace {

std::mutex handlers_mutex;
std::vector<ConsoleEventHandler>& handlers() {
    static std::vector<ConsoleEventHandler> list;
    return list;
}

// One routine registered with the system for all of ours: every event is handled here.
BOOL WINAPI on_console_event(DWORD event) {
    std::vector<ConsoleEventHandler> copy;
    {
        std::lock_guard<std::mutex> lock(handlers_mutex);
        copy = handlers();
    }
    for (ConsoleEventHandler handler : copy) handler(static_cast<std::uint32_t>(event));
    return TRUE;
}

}  // namespace

std::uint32_t add_console_event_handler(ConsoleEventHandler handler) {
    std::lock_guard<std::mutex> lock(handlers_mutex);
    if (handlers().empty() && SetConsoleCtrlHandler(on_console_event, TRUE) == 0) return GetLastError();
    handlers().push_back(handler);
    return 0;
}

}  // namespace quill::platform
