#pragma once
// The OpenH264 library: its file in the data folder, the rule a file must meet before it is loaded, the lock
// around the file, the one-time loading, and the encoders and check decoders made from it.

#include "video/annex_b.hpp"

#include "base/bytes.hpp"
#include "base/error.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class ISVCEncoder;
class ISVCDecoder;

namespace quill::video {

// What a library file must be: its name in the data folder, its first bytes and the SHA-256 of the whole file
// (64 lower-case hex digits).
struct LibraryFileRule {
    std::string name;
    std::string magic;
    std::string sha256;
};

// The digest of openh264-2.6.0-win64.dll as the codec vendor's download host publishes it.
inline constexpr std::string_view OPENH264_VENDOR_DLL_SHA256 =
    "2076cb5675ec6c1a4c70e7a2a322552f547b6eeed649d6dfcd9e02a543b24691";

// The file directly in a test copy's config folder that names the digest of the copy's own library.
inline constexpr std::string_view OPENH264_TEST_DIGEST_FILE = "openh264.sha256";

// The product's rule: the vendor's Windows DLL.
LibraryFileRule vendor_openh264_rule();
// A test copy's rule, when it has one: the digest in its OPENH264_TEST_DIGEST_FILE (64 hex digits, white space
// around them allowed) in place of the vendor's, for a library of this platform's kind under the product's file
// name. Nothing outside a test copy, which never reads the file, and nothing when the file holds anything else.
std::optional<LibraryFileRule> test_copy_openh264_rule();
// The rule in force: one a test set, else a test copy's own, else the vendor's.
LibraryFileRule openh264_file_rule();
// Sets the rule in force for the tests, and goes back to the copy's own.
void set_openh264_file_rule(LibraryFileRule rule);
void clear_openh264_file_rule();

inline constexpr std::string_view OPENH264_NOT_DOWNLOADED =
    "OpenH264 is not downloaded. Turn on Use software video to download it from Cisco.";
inline constexpr std::string_view OPENH264_NEEDS_APPDATA = "OpenH264 needs the user Local AppData folder.";
inline constexpr std::string_view OPENH264_NOT_VENDOR_PROGRAM = "OpenH264 download was not the Cisco program";
inline constexpr std::string_view OPENH264_DIGEST_MISMATCH = "OpenH264 download did not match Cisco's file";
inline constexpr std::string_view OPENH264_NOT_READY = "OpenH264 is not ready";
// The sentence of a library that cannot be loaded, with the reason in place of {}.
std::string openh264_unavailable_sentence(std::string_view reason);

// Held while the library file is checked and loaded, and by the download while it checks or places the file.
inline std::mutex OPENH264_FILE_LOCK;
// The library was loaded into the process once.
inline std::atomic<bool> OPENH264_PINNED{false};

// A test copy's config folder (QUILLREST_CONFIG_DIR, not empty, with QUILLREST_TEST_PORT present), read afresh on
// every call; nothing in a normal copy.
std::optional<std::filesystem::path> openh264_test_copy_folder();

// The library's path in the data folder: under QUILLREST_CONFIG_DIR in a test copy, else under LOCALAPPDATA.
base::Result<std::filesystem::path> openh264_dll_path();
// The file beside it that a download writes before it moves it into place.
std::filesystem::path openh264_part_path(const std::filesystem::path& dll);

// The whole file, or nothing when it is missing or cannot be read.
std::optional<std::string> read_library_file(const std::filesystem::path& path);

// Checks a whole file against the rule in force.
base::Result<void> verify_openh264_digest(base::ByteView bytes);

// The library's entry points, resolved once.
struct OpenH264Api {
    int (*create_encoder)(ISVCEncoder**) = nullptr;
    void (*destroy_encoder)(ISVCEncoder*) = nullptr;
    int (*decoder_capability)(void*) = nullptr;
    long (*create_decoder)(ISVCDecoder**) = nullptr;
    void (*destroy_decoder)(ISVCDecoder*) = nullptr;
};

// The loaded library, checking the file the first time; fails at once while a download holds the file lock.
base::Result<const OpenH264Api*> openh264_ready();
// Forgets the path of the library that loaded, so that the next readiness check reads and checks the file again.
// The tests' seam: the program itself keeps the path for its life.
void forget_openh264_path();

// Loads the library at the path (pinned the first time) and resolves its entry points; a library whose
// major.minor version differs from the headers' is refused.
base::Result<const OpenH264Api*> load_openh264(const std::filesystem::path& path);

// One OpenH264 encoder, configured for screen content on its first picture and again when the size changes.
class OpenH264Encoder {
public:
    OpenH264Encoder(const OpenH264Api* api, ISVCEncoder* encoder, std::uint32_t fps, std::uint32_t bitrate);
    ~OpenH264Encoder();
    OpenH264Encoder(const OpenH264Encoder&) = delete;
    OpenH264Encoder& operator=(const OpenH264Encoder&) = delete;

    // Encodes one I420 picture (planes width, width / 2, width / 2 long) into Annex-B: all layers' NAL units.
    base::Result<Bytes> encode(const std::uint8_t* i420, std::uint32_t width, std::uint32_t height, bool force_key);

private:
    base::Result<void> configure(std::uint32_t width, std::uint32_t height);

    const OpenH264Api* api_;
    ISVCEncoder* encoder_;
    std::uint32_t fps_;
    std::uint32_t bitrate_;
    bool initialized_ = false;
    std::uint32_t width_ = 0, height_ = 0;
};

// The size rule of the encoder: the longer side at most 3840, the shorter at most 2160.
base::Result<void> check_openh264_size(std::uint32_t width, std::uint32_t height);

base::Result<std::unique_ptr<OpenH264Encoder>> open_openh264_encoder(std::uint32_t fps, std::uint32_t bitrate);

// A decoded picture's planes, valid until the next decode.
struct DecodedPicture {
    std::uint32_t width = 0, height = 0;
    const std::uint8_t* y = nullptr;
    const std::uint8_t* u = nullptr;
    const std::uint8_t* v = nullptr;
    std::uint32_t y_stride = 0, uv_stride = 0;
};

// An OpenH264 decoder with the library's default settings, for the hardware encoder's checks.
class OpenH264Decoder {
public:
    static base::Result<std::unique_ptr<OpenH264Decoder>> open(const OpenH264Api* api);
    ~OpenH264Decoder();
    OpenH264Decoder(const OpenH264Decoder&) = delete;
    OpenH264Decoder& operator=(const OpenH264Decoder&) = delete;

    // Decodes one access unit: a picture, nothing yet, or an error.
    base::Result<std::optional<DecodedPicture>> decode(base::ByteView access_unit);

private:
    OpenH264Decoder(const OpenH264Api* api, ISVCDecoder* decoder) : api_(api), decoder_(decoder) {}
    const OpenH264Api* api_;
    ISVCDecoder* decoder_;
};

}  // namespace quill::video
