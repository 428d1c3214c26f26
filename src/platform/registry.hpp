#pragma once
// Reading string values of the Windows registry.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

enum class RegistryHive { LocalMachine, CurrentUser };

struct RegistryText {
    std::string text;         // UTF-8, up to the first NUL; an unpaired surrogate becomes U+FFFD
    std::size_t data_bytes;   // size of the stored data as the system reported it
};

// A REG_SZ value read into a buffer of max_bytes; nothing when it is missing, of another type or too long.
std::optional<RegistryText> registry_text(RegistryHive hive, std::string_view key, std::string_view value,
                                          std::size_t max_bytes);

}  // namespace quill::platform
