#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace quill::test {

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

}  // namespace quill::test
