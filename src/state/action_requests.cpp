#include "state/action_requests.hpp"

#include "base/json/write.hpp"

#include <nlohmann/json.hpp>

namespace quill::state {

std::string action_busy_reply(const std::string& id) {
    nlohmann::json reply = {{"err", "busy"}, {"error", "busy"}, {"id", id}, {"ok", false}, {"type", "quill"}};
    return base::json::write_compact(reply);
}

}  // namespace quill::state
