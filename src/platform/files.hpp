#pragma once
// File operations with guarantees the portable standard library cannot give.

#include <filesystem>

namespace quill::platform {

// Moves from over to, replacing an existing file, and returns only when the move is on disk.
// True when to now holds the file that was at from.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quill::platform
