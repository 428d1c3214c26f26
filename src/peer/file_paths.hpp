#pragma once
// Which paths a viewer may reach: under the user's Desktop, Documents, Downloads and Pictures folders and every
// drive, and nothing else. The gate never opens what it has not first seen lie under a root by its text alone,
// so a pipe, a device or another computer's share that a viewer names is never touched; the final path (links
// resolved) then decides.

#include "peer/path_text.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::peer {

// The roots of one request: the known folders that exist (in their order) and the drive roots ("C:\").
struct FileRoots {
    std::vector<std::string> known_folders;
    std::vector<std::string> drives;
};

std::vector<std::string> known_folder_roots();
std::vector<std::string> drive_roots(std::uint32_t mask);
FileRoots current_file_roots();

// The canonical path when the viewer may reach it, else nothing. The single gate for every path a viewer names.
std::optional<std::string> resolve_allowed_path(const std::string& path, const FileRoots& roots);

}  // namespace quill::peer
