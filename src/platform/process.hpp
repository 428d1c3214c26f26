#pragma once
// Starting other programs.

#include "base/error.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quill::platform {

// Runs a program with the arguments, without a window, with its output discarded, and waits for it.
// Gives its exit code, or an error when it could not be started.
base::Result<int> run_process(const std::string& program, const std::vector<std::string>& args);

// Starts the program without arguments, inheriting the environment and the working folder, and does not wait
// for it.
base::Result<void> start_program(const std::filesystem::path& program);

// One argument quoted for a Windows command line, so that the C runtime's parser gives it back unchanged.
std::string quote_command_line_arg(const std::string& arg);
// A whole command line: the program and each argument, quoted and joined by spaces.
std::string build_command_line(const std::string& program, const std::vector<std::string>& args);

}  // namespace quill::platform
