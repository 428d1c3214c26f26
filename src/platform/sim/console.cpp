#include "platform/console.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

bool set_console_title(std::string_view title) {
    auto w = sim::world();
    if (w->console_refused) return false;
    w->console_title = std::string(title);
    return true;
}

bool set_dpi_awareness_per_monitor_v2() {
    auto w = sim::world();
    if (w->dpi_refused) return false;
    w->dpi_awareness_set = true;
    return true;
}

}  // namespace quill::platform
