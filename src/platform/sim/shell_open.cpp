#include "platform/shell_open.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

bool shell_open(const std::string& target) {
    auto w = sim::world();
    if (w->shell_open_fails) return false;
    w->opened_documents.push_back(target);
    return true;
}

}  // namespace quill::platform
