// Our Media Foundation layer on a real transform: Wine registers a software H.264 encoder, which the product never
// takes (it searches hardware encoders only), so the test asks for software transforms too. The types, the start
// messages, ProcessInput, ProcessOutput with its need-more-input answers and the Annex-B output all run for real;
// OpenH264 (a DLL built from its own source) decodes what came out.

#include "video/annex_b.hpp"
#include "video/h264_encoder.hpp"
#include "video/mf_encoder.hpp"
#include "video/openh264_library.hpp"
#include "video/video_switches.hpp"

#include "base/hash.hpp"
#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>

namespace quill::video {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t WIDTH = 320, HEIGHT = 240;
constexpr int PICTURES = 150;
constexpr std::array<platform::EncoderSearch, 1> WITH_SOFTWARE = {platform::EncoderSearch::any_nv12};

fs::path openh264_dll() { return fs::path("Z:" QUILL_OPENH264_TEST_DLL); }

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A grey NV12 picture (luma 120, neutral chroma) with a white 32-pixel square that moves 4 pixels a picture, so
// every picture differs from the last while the mean luma stays the same.
Bytes moving_square(int index) {
    Bytes nv12(std::size_t{WIDTH} * HEIGHT * 3 / 2, 128);
    std::fill_n(nv12.begin(), std::size_t{WIDTH} * HEIGHT, 120);
    const std::uint32_t x0 = (static_cast<std::uint32_t>(index) * 4) % (WIDTH - 32);
    for (std::uint32_t y = 100; y < 132; ++y)
        std::fill_n(nv12.begin() + std::ptrdiff_t(std::size_t{y} * WIDTH + x0), 32, 235);
    return nv12;
}
constexpr double SOURCE_MEAN_LUMA = (120.0 * (WIDTH * HEIGHT - 32 * 32) + 235.0 * 32 * 32) / (WIDTH * HEIGHT);

double mean(const std::uint8_t* plane, std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
    double sum = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) sum += plane[std::size_t{y} * stride + x];
    return sum / (static_cast<double>(width) * height);
}

// OpenH264 from the test DLL, where a test copy keeps it, loaded once for the binary.
class MfTransformUnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path folder = platform::temp_folder() / "quill-mf-wine";
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        fs::create_directories(folder / "Quillrest");
        platform::set_env_var("QUILLREST_TEST_PORT", std::string("1"));
        platform::set_env_var("QUILLREST_CONFIG_DIR", platform::path_to_utf8(folder));
        fs::copy_file(openh264_dll(), folder / "Quillrest" / "openh264-2.6.0-win64.dll",
                      fs::copy_options::overwrite_existing);
        forget_openh264_path();
        set_openh264_file_rule({"openh264-2.6.0-win64.dll", "MZ", base::sha256_hex(file_bytes(openh264_dll()))});
    }
    void SetUp() override { SOFTWARE_VIDEO.store(false); }
};

TEST_F(MfTransformUnderWine, TheSoftwareTransformEncodesAStreamThatDecodesThroughOurLayer) {
    // The product's own search takes hardware encoders only, and Wine has none.
    auto hardware = open_mf_encoder("main", WIDTH, HEIGHT, 30, 1'000'000);
    ASSERT_FALSE(hardware);
    EXPECT_EQ(hardware.error().message(), "no hardware H.264 encoder");

    auto opened = open_mf_encoder("main", WIDTH, HEIGHT, 30, 1'000'000, WITH_SOFTWARE);
    ASSERT_TRUE(opened) << opened.error().message();
    MfEncoder& encoder = **opened;
    EXPECT_FALSE(encoder.name.empty());
    EXPECT_EQ(encoder.input_stride, WIDTH);
    EXPECT_GE(encoder.output_buffer_size, 1u << 20);

    // Wine's transform holds pictures back (B-frames): it answers need-more-input for dozens of pictures first.
    int without_packet = 0;
    std::vector<Bytes> packets;
    for (int i = 0; i < PICTURES; ++i) {
        auto packet = mf_encode_sample(encoder, moving_square(i));
        if (!packet) {
            EXPECT_EQ(packet.error().message(), "hardware encoder produced no packet") << "picture " << i;
            if (packets.empty()) ++without_packet;
            continue;
        }
        EXPECT_TRUE(starts_with_start_code(*packet)) << "picture " << i;
        packets.push_back(std::move(*packet));
    }
    EXPECT_EQ(encoder.submitted, static_cast<std::uint64_t>(PICTURES));
    EXPECT_GT(without_packet, 0) << "the first picture gave a packet at once";
    ASSERT_GE(packets.size(), 30u) << without_packet << " pictures gave no packet before the first";

    // The stream opens with its parameter sets and an IDR picture.
    const auto first = split_nal_units(packets.front());
    const auto sps = std::find(first.begin(), first.end(), 7);
    const auto pps = std::find(first.begin(), first.end(), 8);
    const auto idr = std::find(first.begin(), first.end(), 5);
    ASSERT_TRUE(sps != first.end() && pps != first.end() && idr != first.end()) << packets.front().size();
    EXPECT_LT(sps, pps);
    EXPECT_LT(pps, idr);

    // OpenH264 decodes it to pictures of our size that look like the source: its brightness, no colour cast.
    auto api = openh264_ready();
    ASSERT_TRUE(api) << api.error().message();
    auto decoder = OpenH264Decoder::open(*api);
    ASSERT_TRUE(decoder) << decoder.error().message();
    int decoded = 0;
    for (const auto& packet : packets) {
        auto picture = (*decoder)->decode(packet);
        ASSERT_TRUE(picture) << "decode " << decoded << ": " << picture.error().message();
        if (!*picture) continue;
        ++decoded;
        const DecodedPicture& p = **picture;
        ASSERT_EQ(p.width, WIDTH);
        ASSERT_EQ(p.height, HEIGHT);
        EXPECT_NEAR(mean(p.y, WIDTH, HEIGHT, p.y_stride), SOURCE_MEAN_LUMA, 4.0) << "picture " << decoded;
        EXPECT_NEAR(mean(p.u, WIDTH / 2, HEIGHT / 2, p.uv_stride), 128.0, 4.0) << "picture " << decoded;
        EXPECT_NEAR(mean(p.v, WIDTH / 2, HEIGHT / 2, p.uv_stride), 128.0, 4.0) << "picture " << decoded;
    }
    EXPECT_GE(decoded, static_cast<int>(packets.size()) - 4) << "of " << packets.size() << " packets";
}

// The encoder checks on such a transform: a picture that gives no packet is a failed hardware check, so the stream
// goes over to OpenH264 within the first pictures and software video is switched on for every stream.
TEST_F(MfTransformUnderWine, TheChecksHandATransformThatHoldsPicturesBackToOpenH264) {
    auto opened = open_mf_encoder("main", WIDTH, HEIGHT, 30, 1'000'000, WITH_SOFTWARE);
    ASSERT_TRUE(opened) << opened.error().message();
    H264Encoder encoder;
    encoder.name = (*opened)->name;
    encoder.hardware = std::move(*opened);
    encoder.fps = 30;
    encoder.bitrate = 1'000'000;
    const std::vector<std::uint8_t> bgra(std::size_t{WIDTH} * HEIGHT * 4, 90);
    quill::test::CapturedLines captured;
    int pictures = 0;
    Bytes last;
    while (pictures < 3 && !encoder.software) {
        auto packet = encode_picture(encoder, bgra.data(), bgra.size(), WIDTH, HEIGHT, false, false);
        ++pictures;
        if (packet) last = *packet;
    }
    const std::string err = captured.err();
    EXPECT_TRUE(encoder.software) << err;
    EXPECT_EQ(encoder.name, "OpenH264");
    EXPECT_TRUE(SOFTWARE_VIDEO.load());
    EXPECT_TRUE(has_idr_unit(last)) << "OpenH264 encodes the picture that failed the check";
    reset_encoder_counters();
}

}  // namespace
}  // namespace quill::video
