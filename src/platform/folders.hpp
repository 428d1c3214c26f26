#pragma once
// Known folders of the current user and the temporary folder.

#include <filesystem>
#include <optional>

namespace quill::platform {

enum class KnownFolder { LocalAppData, Profile, Desktop, Documents, Downloads, Pictures };

std::optional<std::filesystem::path> known_folder(KnownFolder which);
// The current user's temporary folder.
std::filesystem::path temp_folder();

}  // namespace quill::platform
