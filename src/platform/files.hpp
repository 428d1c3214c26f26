#pragma once
// File operations with guarantees the portable standard library cannot give.

#include "base/error.hpp"

#include <filesystem>
#include <string_view>

namespace quill::platform {

// Appends the bytes to the file, creating it when missing. The file is open only for this call, and others may
// read, write, rename or delete it meanwhile. The system's error when it cannot be opened or written.
base::Result<void> append_file_shared(const std::filesystem::path& path, std::string_view bytes);

// Renames from to to; fails when to exists. A running program's own file can be renamed this way (Windows
// refuses to overwrite or delete it, but not to rename it).
base::Result<void> rename_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves from over to, replacing an existing file, and returns only when the move is on disk.
// Success when to now holds the file that was at from; the system's error otherwise.
base::Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quill::platform
