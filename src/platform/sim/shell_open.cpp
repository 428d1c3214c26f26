#include "platform/shell_open.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

void shell_open(const std::string& target) { sim::world()->opened_documents.push_back(target); }

}  // namespace quill::platform
