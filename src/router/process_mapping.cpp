#include "router/process_mapping.hpp"

#include "platform/console_events.hpp"
#include "router/mapping_calls.hpp"

#include <system_error>

namespace quill::router {

void store_process_mapping(const state::PortMapping& mapping) {
    auto copy = PROCESS_MAPPING.lock();
    if (!copy) return;
    **copy = mapping;
}

std::optional<state::PortMapping> take_process_mapping() {
    auto copy = PROCESS_MAPPING.lock();
    if (!copy) return std::nullopt;
    return std::exchange(**copy, std::nullopt);
}

void delete_mapping_at_exit() {
    const Deadline deadline = Clock::now() + REQUEST_DEADLINE;
    if (const auto mapping = take_process_mapping()) delete_port_mapping(*mapping, deadline);
}

bool router_close_handler(std::uint32_t event) {
    switch (event) {
        case platform::CONSOLE_CTRL_C:
        case platform::CONSOLE_CLOSE:
        case platform::CONSOLE_LOGOFF:
        case platform::CONSOLE_SHUTDOWN:
            delete_mapping_at_exit();
            break;
        default:
            break;
    }
    return true;
}

base::Result<void> install_router_close_handler() {
    const std::uint32_t code =
        platform::add_console_event_handler([](std::uint32_t event) { router_close_handler(event); });
    if (code != 0) return base::Error::from_os(std::error_code(static_cast<int>(code), std::system_category()));
    return {};
}

}  // namespace quill::router
