#include "platform/system_info.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

std::optional<std::string> current_user_sid() {
    auto w = sim::world();
    if (w->user_sid.empty()) return std::nullopt;
    return w->user_sid;
}

std::optional<std::string> dns_host_name() { return sim::world()->dns_host_name; }

}  // namespace quill::platform
