#pragma once
// Sealing of bytes for the current user of this computer (the Windows data-protection interface): only this user
// on this computer can unseal them, and any change to a sealed blob makes it refuse to unseal.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quill::platform {

// The sealed blob, or nothing when the system refuses.
std::optional<std::vector<std::uint8_t>> seal_for_user(std::span<const std::uint8_t> data,
                                                       std::string_view description);
// The plain bytes (possibly none), or nothing when the blob does not unseal for this user.
std::optional<std::vector<std::uint8_t>> unseal_for_user(std::span<const std::uint8_t> blob);

}  // namespace quill::platform
