#pragma once
// Debian's OpenH264 as the product's library in tests: a test copy's data folder, the library copied in under
// its own name, and a file rule of its own (ELF magic, the digest of the copy computed here).

#include "video/openh264_library.hpp"
#include "video/video_switches.hpp"

#include "base/hash.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quill::video::testing_support {

inline const std::filesystem::path DEBIAN_OPENH264 = "/usr/lib/x86_64-linux-gnu/libopenh264.so.7";

inline LibraryFileRule debian_openh264_rule() {
    return {"libopenh264.so.7", "\x7f" "ELF", base::sha256_hex(test::read_all(DEBIAN_OPENH264))};
}

// A fresh test copy's folder with (or without) the library in its data folder; every switch and mark cleared.
class OpenH264Folder {
public:
    explicit OpenH264Folder(bool with_library = true) {
        folder_ = std::filesystem::temp_directory_path() /
                  ("quill-openh264-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(folder_ / "Quillrest");
        ::setenv("QUILLREST_TEST_PORT", "1", 1);
        ::setenv("QUILLREST_CONFIG_DIR", folder_.c_str(), 1);
        set_openh264_file_rule(debian_openh264_rule());
        forget_openh264_path();
        if (with_library) install();
        clear_marks();
    }
    ~OpenH264Folder() {
        forget_openh264_path();
        clear_marks();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        ::unsetenv("QUILLREST_TEST_PORT");
        ::unsetenv("QUILLREST_CONFIG_DIR");
    }
    OpenH264Folder(const OpenH264Folder&) = delete;
    OpenH264Folder& operator=(const OpenH264Folder&) = delete;

    std::filesystem::path dll() const { return folder_ / "Quillrest" / "libopenh264.so.7"; }
    const std::filesystem::path& folder() const { return folder_; }
    void install() const {
        std::filesystem::copy_file(DEBIAN_OPENH264, dll(), std::filesystem::copy_options::overwrite_existing);
    }

    static void clear_marks() {
        SOFTWARE_VIDEO.store(false);
        ENCODER_GENERATION.store(0);
        SOFTWARE_VIDEO_SWITCHED_OFF.store(false);
        OPENH264_UNAVAILABLE.store(false);
        OPENH264_RETRY_AT.store(0);
        OPENH264_MISSING_REPORTED.store(false);
        set_video_notice("");
        forget_all_drops();
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path folder_;
};

}  // namespace quill::video::testing_support
