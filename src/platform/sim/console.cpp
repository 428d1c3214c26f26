#include "platform/console.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

base::Result<void> set_console_title(std::string_view title) {
    auto w = sim::world();
    if (w->console_refused) return base::Error("The handle is invalid.");
    w->console_title = std::string(title);
    return {};
}

base::Result<void> set_dpi_awareness_per_monitor_v2() {
    auto w = sim::world();
    if (w->dpi_refused) return base::Error("Access is denied.");
    w->dpi_awareness_set = true;
    return {};
}

}  // namespace quill::platform
