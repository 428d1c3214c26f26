#pragma once
// Starting headless Chromium for the tests: the flags every copy takes, and a child in a process group of its own
// that dies with the test, its output in a log file.

#include "base/error.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

inline constexpr const char* CHROMIUM_PATH = "/usr/bin/chromium";

// The program and the flags of a quiet headless browser with its own profile folder.
std::vector<std::string> headless_chromium_args(const std::filesystem::path& profile);

// Starts the command with standard input from /dev/null and its output appended to `log_path`. One kill of the
// returned process group reaches everything it starts.
base::Result<pid_t> start_logged_child(std::vector<std::string> args, const std::string& log_path);

}  // namespace quill::test
