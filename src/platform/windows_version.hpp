#pragma once
// The Windows version, the product kind and REG_DWORD values of the registry: what the edition check reads.

#include "platform/registry.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace quill::platform {

struct WindowsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint8_t product_type = 0;  // 1 workstation, 2 domain controller, 3 server
};

// RtlGetVersion; nothing when the call fails.
std::optional<WindowsVersion> windows_version();

// GetProductInfo for that version (service pack 0.0); nothing when the call fails.
std::optional<std::uint32_t> product_info(std::uint32_t major, std::uint32_t minor);

// A REG_DWORD value; nothing when it is missing or of another type.
std::optional<std::uint32_t> registry_dword(RegistryHive hive, std::string_view key, std::string_view value);

}  // namespace quill::platform
