#pragma once
// Starting headless Chromium for the tests: the flags every copy takes. The browser runs as a logged child
// (child_process.hpp) in a process group of its own that dies with the test.

#include "support/child_process.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quill::test {

inline constexpr const char* CHROMIUM_PATH = "/usr/bin/chromium";

// The program and the flags of a quiet headless browser with its own profile folder.
std::vector<std::string> headless_chromium_args(const std::filesystem::path& profile);

// Removes the folder of the browser's singleton socket, which Chromium keeps in the system's temporary folder (the
// profile only links to it) and removes only when it shuts down by itself: the tests kill it. Call it once the
// browser has ended, before the profile goes.
void remove_chromium_singleton(const std::filesystem::path& profile);

}  // namespace quill::test
