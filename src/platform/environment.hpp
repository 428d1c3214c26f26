#pragma once
// Process environment: variables, the program's own path, the exit.

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

// The variable's value; nothing when it is not set or its value is not valid text.
std::optional<std::string> env_var(std::string_view name);
// Sets the variable, or removes it when value is empty-optional. The system's error when it refuses.
base::Result<void> set_env_var(std::string_view name, const std::optional<std::string>& value);

// The program's command-line arguments as text, the program path first. An argument that is not valid text is
// decoded lossily (U+FFFD).
std::vector<std::string> command_line_args();

// Full path of the running program; nothing when the system cannot tell.
std::optional<std::filesystem::path> program_path();

// Ends the process at once with the code; buffered output of other threads may be lost.
[[noreturn]] void exit_process(int code);

// Paths are UTF-8 text above the seam.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace quill::platform
