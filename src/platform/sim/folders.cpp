#include "platform/folders.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
    auto w = sim::world();
    auto it = w->folders.find(which);
    if (it == w->folders.end()) return std::nullopt;
    return it->second;
}

std::filesystem::path temp_folder() { return sim::world()->temp; }

}  // namespace quill::platform
