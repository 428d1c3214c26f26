#pragma once
// Reading a whole file in a test, byte for byte.

#include <filesystem>
#include <string>

namespace quill::test {

// The file's bytes; empty when it is missing or unreadable.
std::string read_all(const std::filesystem::path& path);

}  // namespace quill::test
