#include "platform/registry.hpp"

#include "platform/sim/world.hpp"

namespace quill::platform {

std::optional<RegistryText> registry_text(RegistryHive hive, std::string_view key, std::string_view value,
                                          std::size_t max_bytes) {
    auto w = sim::world();
    auto it = w->registry.find({hive, std::string(key), std::string(value)});
    if (it == w->registry.end()) return std::nullopt;
    // Stored as UTF-16 with its NUL on Windows; count it the same way so size rules match.
    std::size_t units = 0;
    for (unsigned char c : it->second) {
        if ((c & 0xc0) != 0x80) units += (c >= 0xf0) ? 2 : 1;
    }
    std::size_t bytes = (units + 1) * 2;
    if (bytes > max_bytes) return std::nullopt;
    std::string text = it->second.substr(0, it->second.find('\0'));
    return RegistryText{text, bytes};
}

}  // namespace quill::platform
