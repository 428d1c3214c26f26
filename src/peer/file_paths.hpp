#pragma once
// Which paths a viewer may reach: under the user's Desktop, Documents, Downloads and Pictures folders and every
// drive, and nothing else. The gate never opens what it has not first seen lie under a root by its text alone,
// so a pipe, a device or another computer's share that a viewer names is never touched; the final path (links
// resolved) then decides.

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

// A path's text as a list for comparing: its head (a drive "c:", "\\" for a share, "/" for a root of the
// simulated desktop) and its components, lower-cased, with the \\?\ and \\?\UNC\ forms read as the plain ones and
// both separators taken; nothing for a relative path or one in the device namespace.
std::optional<std::vector<std::string>> lexical_components(std::string_view path);

// A component that names a device wherever it stands: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or
// without an extension.
bool names_reserved_device(std::string_view component);

// A ".." component (trailing spaces and dots, which the system strips, count as nothing).
bool has_parent_component(std::string_view path);

// The canonical path when the viewer may reach it, else nothing. The single gate for every path a viewer names.
std::optional<std::string> resolve_allowed_path(const std::string& path, const FileRoots& roots);

// Whether `path`'s components (split on either separator, empty ones dropped) begin with all of `root`'s.
bool begins_with_components(std::string_view path, std::string_view root);

}  // namespace quill::peer
