#pragma once
// Debian's OpenH264 as the program's own library file, for the video benchmarks: copied into a data folder of the
// benchmark's own and accepted by its digest, as a test copy accepts a library it was given.

#include "video/openh264_library.hpp"

#include "base/hash.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace quill::bench {

[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The benchmark's data folder, and the simulated desktop's folder beside it, removed when the process ends.
struct BenchFolder {
    std::filesystem::path path;
    ~BenchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        std::filesystem::remove_all(path.string() + "-sim", ignored);
    }
};

// Once per process; `folder_prefix` names the data folder under the temporary folder.
inline void use_debian_openh264(const std::string& folder_prefix) {
    static const BenchFolder data{std::filesystem::temp_directory_path() /
                                  (folder_prefix + std::to_string(::getpid()))};
    static const bool ready = [] {
        const std::filesystem::path debian = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";
        const auto& folder = data.path;
        std::filesystem::create_directories(folder / "Quillrest");
        std::filesystem::copy_file(debian, folder / "Quillrest" / "libopenh264.so.7",
                                   std::filesystem::copy_options::overwrite_existing);
        std::ifstream in(debian, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ::setenv("QUILLREST_TEST_PORT", "1", 1);
        ::setenv("QUILLREST_CONFIG_DIR", folder.c_str(), 1);
        video::set_openh264_file_rule({"libopenh264.so.7", "\x7f" "ELF", base::sha256_hex(bytes)});
        return true;
    }();
    if (!ready) die("OpenH264 could not be set up");
}

}  // namespace quill::bench
