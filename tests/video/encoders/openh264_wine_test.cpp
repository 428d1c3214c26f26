// OpenH264 on Windows (under Wine): the library loaded from the data folder with the system-folder-only search and
// pinned, a file that fails its digest refused and deleted, and the hardware search that finds no H.264 encoder
// handing over to OpenH264.

#include "video/h264_encoder.hpp"
#include "video/openh264_library.hpp"
#include "video/video_switches.hpp"

#include "base/hash.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quill::video {
namespace {

namespace fs = std::filesystem;

// The test DLL as Wine sees the Linux file (drive Z: is the root).
fs::path test_dll() { return fs::path("Z:" QUILL_OPENH264_TEST_DLL); }

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WindowsOpenH264 : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = platform::temp_folder() / "quill-openh264-wine";
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "Quillrest");
        ASSERT_TRUE(platform::set_env_var("QUILLREST_TEST_PORT", std::string("1")));
        ASSERT_TRUE(platform::set_env_var("QUILLREST_CONFIG_DIR", platform::path_to_utf8(folder_)));
        dll_ = folder_ / "Quillrest" / "openh264-2.6.0-win64.dll";
        fs::copy_file(test_dll(), dll_, fs::copy_options::overwrite_existing);
        forget_openh264_path();
        SOFTWARE_VIDEO.store(false);
    }
    void TearDown() override {
        forget_openh264_path();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path folder_, dll_;
};

TEST_F(WindowsOpenH264, AFileWithAnotherDigestIsRefusedAndDeleted) {
    set_openh264_file_rule(vendor_openh264_rule());
    auto ready = openh264_ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().message(), OPENH264_DIGEST_MISMATCH);
    EXPECT_FALSE(fs::exists(dll_));
}

TEST_F(WindowsOpenH264, LoadsPinsAndEncodesAndNoHardwareEncoderHandsOver) {
    const std::string bytes = read_bytes(test_dll());
    ASSERT_GT(bytes.size(), 64u);
    set_openh264_file_rule({"openh264-2.6.0-win64.dll", "MZ", base::sha256_hex(bytes)});
    auto ready = openh264_ready();
    ASSERT_TRUE(ready) << ready.error().message();
    EXPECT_TRUE(OPENH264_PINNED.load());

    quill::test::CapturedLines captured;
    auto encoder = create_h264_encoder("main", 320, 240, 30, 1000000);
    const std::string err = captured.err();
    ASSERT_TRUE(encoder) << encoder.error().message();
    EXPECT_EQ((*encoder)->name, "OpenH264");
    EXPECT_NE(err.find("Quill hardware encoder unavailable: no hardware H.264 encoder"), std::string::npos) << err;
    std::vector<std::uint8_t> picture(320 * 240 * 4, 90);
    auto packet = encode_picture(**encoder, picture.data(), picture.size(), 320, 240, false, false);
    ASSERT_TRUE(packet) << packet.error().message();
    EXPECT_TRUE(has_idr_unit(*packet));
}

}  // namespace
}  // namespace quill::video
