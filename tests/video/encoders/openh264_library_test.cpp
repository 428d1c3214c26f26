// The OpenH264 library: where its file lives, the rule a file must meet, readiness under the file lock, loading
// with the version check, and encoding with the size rule.

#include "openh264_copy.hpp"

#include "video/openh264_library.hpp"
#include "video/yuv_convert.hpp"

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <thread>

namespace quill::video {
namespace {

using testing_support::OpenH264Folder;

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(OpenH264Path, TestCopyFolderElseLocalAppDataWhichMustBeAbsolute) {
    set_openh264_file_rule(vendor_openh264_rule());
    struct Case {
        const char* port;
        const char* config;
        const char* local;
        std::string expected;  // the path, or the error
    };
    const Case cases[] = {
        {"", "/tmp/copy", "/home/u/local", "/tmp/copy/Quillrest/openh264-2.6.0-win64.dll"},
        {nullptr, "/tmp/copy", "/home/u/local", "/home/u/local/Quillrest/openh264-2.6.0-win64.dll"},
        {"1", "", "/home/u/local", "/home/u/local/Quillrest/openh264-2.6.0-win64.dll"},
        {nullptr, nullptr, "relative/local", std::string(OPENH264_NEEDS_APPDATA)},
        {nullptr, nullptr, nullptr, std::string(OPENH264_NEEDS_APPDATA)},
        {"1", "relative", nullptr, std::string(OPENH264_NEEDS_APPDATA)},
    };
    for (const auto& c : cases) {
        auto set = [](const char* name, const char* value) {
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        };
        set("QUILLREST_TEST_PORT", c.port);
        set("QUILLREST_CONFIG_DIR", c.config);
        set("LOCALAPPDATA", c.local);
        auto path = openh264_dll_path();
        EXPECT_EQ(path ? path->string() : path.error().message(), c.expected) << c.config << " " << c.local;
    }
    for (const char* n : {"QUILLREST_TEST_PORT", "QUILLREST_CONFIG_DIR", "LOCALAPPDATA"}) ::unsetenv(n);
}

TEST(OpenH264Digest, MagicLengthAndDigestOfTheRuleInForce) {
    set_openh264_file_rule(vendor_openh264_rule());
    const std::string mz = "MZ" + std::string(100, 'x');
    EXPECT_EQ(verify_openh264_digest(base::bytes_of(mz)).error().message(), OPENH264_DIGEST_MISMATCH);
    EXPECT_EQ(verify_openh264_digest(base::bytes_of("MZ" + std::string(61, 'x'))).error().message(),
              OPENH264_NOT_VENDOR_PROGRAM);
    EXPECT_EQ(verify_openh264_digest(base::bytes_of("ZM" + std::string(100, 'x'))).error().message(),
              OPENH264_NOT_VENDOR_PROGRAM);
    set_openh264_file_rule({"x.dll", "MZ", base::sha256_hex(mz)});
    EXPECT_TRUE(verify_openh264_digest(base::bytes_of(mz)));
    // The test library passes its own rule and fails the product's.
    const std::string debian = test::read_all(testing_support::DEBIAN_OPENH264);
    set_openh264_file_rule(testing_support::debian_openh264_rule());
    EXPECT_TRUE(verify_openh264_digest(base::bytes_of(debian)));
    set_openh264_file_rule(vendor_openh264_rule());
    EXPECT_EQ(verify_openh264_digest(base::bytes_of(debian)).error().message(), OPENH264_NOT_VENDOR_PROGRAM);
}

// A test copy may name the digest of its own library in its config folder; a normal copy never takes it, even when
// the file is there.
TEST(OpenH264TestCopyRule, OnlyATestCopyTakesTheDigestFileAndOnlyAWellFormedOne) {
    clear_openh264_file_rule();
    const std::filesystem::path copy = std::filesystem::temp_directory_path() /
                                       ("quill-openh264-rule-" + std::to_string(::getpid()));
    const std::filesystem::path local = copy / "local";
    std::filesystem::create_directories(copy / "Quillrest");
    std::filesystem::create_directories(local / "Quillrest");
    const std::string debian = test::read_all(testing_support::DEBIAN_OPENH264);
    const std::string digest = base::sha256_hex(base::bytes_of(debian));
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_file(copy / "Quillrest" / "openh264-2.6.0-win64.dll", debian);
    write_file(local / "Quillrest" / "openh264-2.6.0-win64.dll", debian);
    ::setenv("QUILLREST_CONFIG_DIR", copy.c_str(), 1);
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    auto rule_digest = [] { return openh264_file_rule().sha256; };

    // A test copy: the digest with white space around it, in either case, for ELF under the product's name.
    ::setenv("QUILLREST_TEST_PORT", "18760", 1);
    for (const std::string& text : {digest, " \t" + upper + "\r\n"}) {
        write_file(copy / "openh264.sha256", text);
        const LibraryFileRule rule = openh264_file_rule();
        EXPECT_EQ(rule.sha256, digest);
        EXPECT_EQ(rule.name, "openh264-2.6.0-win64.dll");
        EXPECT_EQ(rule.magic, "\x7f" "ELF");
    }
    forget_openh264_path();
    auto api = openh264_ready();
    EXPECT_TRUE(api) << api.error().message();
    forget_openh264_path();
    EXPECT_TRUE(std::filesystem::exists(copy / "Quillrest" / "openh264-2.6.0-win64.dll"));

    // Anything but one digest leaves the vendor's rule in force.
    for (const std::string& text : {std::string(), digest.substr(1), digest + "0", "g" + digest.substr(1),
                                    digest + " " + digest}) {
        write_file(copy / "openh264.sha256", text);
        EXPECT_EQ(rule_digest(), OPENH264_VENDOR_DLL_SHA256) << text;
    }
    std::filesystem::remove(copy / "openh264.sha256");
    EXPECT_EQ(rule_digest(), OPENH264_VENDOR_DLL_SHA256);

    // A normal copy (no test port) with the same file in the same folder: the vendor's digest, and the library in
    // its data folder is refused and deleted.
    write_file(copy / "openh264.sha256", digest);
    ::unsetenv("QUILLREST_TEST_PORT");
    EXPECT_EQ(rule_digest(), OPENH264_VENDOR_DLL_SHA256);
    EXPECT_EQ(openh264_ready().error().message(), OPENH264_NOT_VENDOR_PROGRAM);
    EXPECT_FALSE(std::filesystem::exists(local / "Quillrest" / "openh264-2.6.0-win64.dll"));
    // A rule a test sets comes first.
    ::setenv("QUILLREST_TEST_PORT", "18760", 1);
    set_openh264_file_rule(vendor_openh264_rule());
    EXPECT_EQ(rule_digest(), OPENH264_VENDOR_DLL_SHA256);

    for (const char* n : {"QUILLREST_TEST_PORT", "QUILLREST_CONFIG_DIR", "LOCALAPPDATA"}) ::unsetenv(n);
    OPENH264_UNAVAILABLE.store(false);
    std::error_code ignored;
    std::filesystem::remove_all(copy, ignored);
}

TEST(OpenH264Ready, MissingFileAndHeldLockAreReportedAndAForeignFileIsDeleted) {
    OpenH264Folder folder(false);
    EXPECT_EQ(openh264_ready().error().message(), OPENH264_NOT_DOWNLOADED);

    // A download holds the lock: fail at once, without waiting.
    folder.install();
    {
        std::lock_guard held(OPENH264_FILE_LOCK);
        std::string seen;
        std::thread other([&] { seen = openh264_ready().error().message(); });
        other.join();
        EXPECT_EQ(seen, OPENH264_NOT_READY);
    }

    // A file that fails the check is deleted and marks OpenH264 unavailable.
    write_file(folder.dll(), "\x7f" "ELF" + std::string(200, 'z'));
    EXPECT_EQ(openh264_ready().error().message(), OPENH264_DIGEST_MISMATCH);
    EXPECT_FALSE(std::filesystem::exists(folder.dll()));
    EXPECT_TRUE(OPENH264_UNAVAILABLE.load());
    write_file(folder.dll(), "short");
    EXPECT_EQ(openh264_ready().error().message(), OPENH264_NOT_VENDOR_PROGRAM);
    EXPECT_FALSE(std::filesystem::exists(folder.dll()));
}

TEST(OpenH264Ready, LoadsOnceAndLaterChecksReuseTheCheckedPath) {
    OpenH264Folder folder;
    auto api = openh264_ready();
    ASSERT_TRUE(api) << api.error().message();
    EXPECT_TRUE(OPENH264_PINNED.load());
    // The file is not read again once it loaded.
    std::filesystem::remove(folder.dll());
    auto again = openh264_ready();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *api);
}

TEST(OpenH264Load, ALibraryWithoutTheFunctionsOrOfAnotherVersionIsRefused) {
    auto no_functions = load_openh264("/usr/lib/x86_64-linux-gnu/libbz2.so.1.0");
    ASSERT_FALSE(no_functions);
    EXPECT_EQ(no_functions.error().message(),
              openh264_unavailable_sentence("the library lacks an OpenH264 function"));
    auto other_version = load_openh264(QUILL_OTHER_VERSION_OPENH264_LIBRARY);
    ASSERT_FALSE(other_version);
    EXPECT_EQ(other_version.error().message(), openh264_unavailable_sentence("the library is version 9.1, not 2.3"));
    auto missing = load_openh264("/nonexistent/libopenh264.so.7");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("OpenH264 could not be downloaded ("), std::string::npos);
}

TEST(OpenH264Encoder, SizeRuleTakesLandscapeAndPortraitUpToTheLimits) {
    struct Case {
        std::uint32_t w, h;
        bool ok;
    };
    // 2160x2162 fits the rule (longer side 2162, shorter 2160), which the product follows.
    const Case cases[] = {{3840, 2160, true}, {2160, 3840, true}, {2160, 2162, true},
                          {3842, 2160, false}, {2162, 2162, false}, {2160, 3842, false}};
    for (const auto& c : cases) EXPECT_EQ(bool(check_openh264_size(c.w, c.h)), c.ok) << c.w << "x" << c.h;
}

TEST(OpenH264Encoder, EncodesKeyFramesOnRequestAndFollowsASizeChange) {
    OpenH264Folder folder;
    auto encoder = open_openh264_encoder(0, 150000);
    ASSERT_TRUE(encoder) << encoder.error().message();
    auto api = openh264_ready();
    ASSERT_TRUE(api);
    auto decoder = OpenH264Decoder::open(*api);
    ASSERT_TRUE(decoder);
    for (auto [w, h] : {std::pair{320u, 240u}, std::pair{640u, 360u}}) {
        std::vector<std::uint8_t> i420(std::size_t{w} * h * 3 / 2, 128);
        for (int n = 0; n < 3; ++n) {
            i420[static_cast<std::size_t>(n) * 7] = 200;
            auto packet = (*encoder)->encode(i420.data(), w, h, n == 2);
            ASSERT_TRUE(packet) << packet.error().message();
            if (n == 0 || n == 2) {
                EXPECT_TRUE(has_idr_unit(*packet)) << w << " " << n;
            }
            auto picture = (*decoder)->decode(*packet);
            ASSERT_TRUE(picture) << picture.error().message();
            ASSERT_TRUE(picture->has_value());
            EXPECT_EQ((*picture)->width, w);
            EXPECT_EQ((*picture)->height, h);
        }
    }
    std::vector<std::uint8_t> big(std::size_t{3842} * 2160 * 3 / 2);
    EXPECT_EQ((*encoder)->encode(big.data(), 3842, 2160, false).error().message(),
              "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical");
}

}  // namespace
}  // namespace quill::video
