#pragma once
// The text rules of the viewer's paths, read without touching the file system, for the fuzz build too.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::peer {

// A path's text as a list for comparing: its head (a drive "c:", "\\" for a share, "/" for a root of the
// simulated desktop) and its components, lower-cased, with the \\?\ and \\?\UNC\ forms read as the plain ones and
// both separators taken; nothing for a relative path or one in the device namespace.
std::optional<std::vector<std::string>> lexical_components(std::string_view path);

// A component that names a device wherever it stands: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, with or
// without an extension.
bool names_reserved_device(std::string_view component);

// A ".." component (trailing spaces and dots, which the system strips, count as nothing).
bool has_parent_component(std::string_view path);

// Whether `path`'s components (split on either separator, empty ones dropped) begin with all of `root`'s.
bool begins_with_components(std::string_view path, std::string_view root);

}  // namespace quill::peer
