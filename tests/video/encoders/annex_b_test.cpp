// The stream shapes, the colour conversion, the fingerprint and the hardware encoder's settings values.

#include "video/annex_b.hpp"
#include "video/h264_encoder.hpp"
#include "video/mf_encoder.hpp"
#include "video/yuv_convert.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quill::video {
namespace {

TEST(AnnexB, LengthPrefixedUnitsBecomeStartCodesAndBrokenOnesStayAsTheyAre) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes out;
    };
    const Case cases[] = {
        {"one unit", {0, 0, 0, 5, 1, 2, 3, 4, 5}, {0, 0, 0, 1, 1, 2, 3, 4, 5}},
        {"a length past the end", {0, 0, 0, 9, 1, 2, 3, 4, 5}, {0, 0, 0, 9, 1, 2, 3, 4, 5}},
        {"a zero length", {0, 0, 0, 0, 0x65, 1}, {0, 0, 0, 0, 0x65, 1}},
        {"already Annex-B (3-byte code)", {0, 0, 1, 0x67, 0, 0, 0, 0}, {0, 0, 1, 0x67, 0, 0, 0, 0}},
        {"two units and a short tail",
         {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 2, 0x68, 7, 0xaa},
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 7}},
        {"a zero length after a good unit", {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 0}, {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 0}},
        {"too short for a length", {0, 0, 5}, {0, 0, 5}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_annex_b(c.in), c.out) << c.what;

    // A unit of 256 to 511 bytes has a length field that begins 00 00 01, as a start code does (a small picture
    // of a still screen, or one slice of several): read wholly as units, it is converted.
    Bytes slice(300, 0x9a), second(20, 0x5c);
    slice[0] = 0x41;
    second[0] = 0x41;
    Bytes prefixed = {0, 0, 1, 44};
    prefixed.insert(prefixed.end(), slice.begin(), slice.end());
    Bytes annex_b = {0, 0, 0, 1};
    annex_b.insert(annex_b.end(), slice.begin(), slice.end());
    EXPECT_EQ(to_annex_b(prefixed), annex_b) << "one unit of 300 bytes";
    prefixed.insert(prefixed.end(), {0, 0, 0, 20});
    prefixed.insert(prefixed.end(), second.begin(), second.end());
    annex_b.insert(annex_b.end(), {0, 0, 0, 1});
    annex_b.insert(annex_b.end(), second.begin(), second.end());
    EXPECT_EQ(to_annex_b(prefixed), annex_b) << "a unit of 300 bytes, then one of 20";
    // Annex-B with a 3-byte code whose bytes happen to read as a unit with a tail left over stays as it is.
    Bytes three_byte = {0, 0, 1, 4, 0x65, 1, 2, 3, 0, 0, 1, 0x41, 7};
    three_byte.resize(4 + 0x104 + 2, 0x11);
    EXPECT_EQ(to_annex_b(three_byte), three_byte) << "Annex-B that almost reads as units";
}

TEST(AnnexB, NalUnitTypesFollowEveryStartCode) {
    const Bytes stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0x80};
    EXPECT_EQ(split_nal_units(stream), (std::vector<std::uint8_t>{7, 8, 5}));
    EXPECT_TRUE(has_idr_unit(stream));
    EXPECT_TRUE(has_slice_unit(stream));
    // A start code at the very end records nothing; a delimiter alone is no picture.
    EXPECT_TRUE(split_nal_units(Bytes{0x11, 0, 0, 0, 1}).empty());
    EXPECT_TRUE(split_nal_units(Bytes{0, 0, 1}).empty());
    EXPECT_EQ(split_nal_units(Bytes{0, 0, 1, 0x41}), std::vector<std::uint8_t>{1});
    EXPECT_FALSE(has_slice_unit(Bytes{0, 0, 0, 1, 9, 0xf0}));
}

TEST(YuvConversion, BlocksGiveTheLimitedRangeValues) {
    struct Case {
        std::uint8_t b, g, r, y, u, v;
    };
    const Case cases[] = {{255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240}, {0, 0, 0, 16, 128, 128}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> bgra;
        for (int i = 0; i < 4; ++i) bgra.insert(bgra.end(), {c.b, c.g, c.r, 255});
        std::vector<std::uint8_t> i420, nv12;
        bgra_to_i420(bgra.data(), 2, 2, i420);
        bgra_to_nv12(bgra.data(), 2, 2, nv12);
        EXPECT_EQ(i420, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}));
        EXPECT_EQ(nv12, (std::vector<std::uint8_t>{c.y, c.y, c.y, c.y, c.u, c.v}));
    }
    // u of -1, 0, 0, 0: the sum is shifted, so -1 >> 2 rounds down to -1 and U is 127. A pixel with b=0, g=0,
    // r=3 has u = (-114 + 128) >> 8 = 0; one with b=0, g=2, r=1 has u = (-148 - 38 + 128) >> 8 = -1.
    const std::vector<std::uint8_t> bgra = {0, 2, 1, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
    std::vector<std::uint8_t> i420;
    bgra_to_i420(bgra.data(), 2, 2, i420);
    EXPECT_EQ(i420[4], 127);
}

// Every pixel and block, whichever path converts it (each vector width this processor has, and plain code),
// against the formulas one at a time. Widths around the vector steps (64 pixels for AVX-512, 32 for AVX2, 8 for
// SSE2) leave tails for the narrower paths; the pictures are noise, and noise with each channel often at 0 or 255,
// where the vector paths' 16-bit sums are largest.
TEST(YuvConversion, EveryPathMatchesThePerPixelFormulas) {
    std::vector<SimdLevel> levels = {SimdLevel::scalar};
    for (const SimdLevel wider : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (wider <= best_simd_level()) levels.push_back(wider);
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2},  {6, 4},  {8, 2},  {24, 2}, {30, 2},
                                                             {32, 2}, {34, 4}, {38, 6}, {62, 2}, {64, 4},
                                                             {66, 6}, {96, 2}, {98, 4}, {130, 2}, {162, 4}, {1922, 4}};
    for (const SimdLevel level : levels)
        for (const auto& [w, h] : sizes)
            for (const bool extremes : {false, true}) {
                const std::string what = "level " + std::to_string(static_cast<int>(level)) + ", " + std::to_string(w) +
                                         "x" + std::to_string(h) + (extremes ? ", extremes" : ", noise");
                std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
                std::uint32_t seed = 12345 + w;
                for (auto& b : bgra) {
                    seed = seed * 1103515245 + 12345;
                    const std::uint32_t pick = (seed >> 20) % 3;
                    b = static_cast<std::uint8_t>(!extremes || pick == 2 ? seed >> 8 : pick * 255);
                }
                std::vector<std::uint8_t> i420, nv12;
                bgra_to_i420(bgra.data(), w, h, i420, level);
                bgra_to_nv12(bgra.data(), w, h, nv12, level);
                auto px = [&](std::uint32_t r, std::uint32_t c) { return &bgra[(std::size_t{r} * w + c) * 4]; };
                for (std::uint32_t r = 0; r < h; ++r)
                    for (std::uint32_t c = 0; c < w; ++c) {
                        const auto* p = px(r, c);
                        const int y = ((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16;
                        ASSERT_EQ(i420[r * w + c], y) << what << " " << r << " " << c;
                        ASSERT_EQ(nv12[r * w + c], y) << what << " " << r << " " << c;
                    }
                const std::size_t luma = std::size_t{w} * h, quarter = luma / 4;
                for (std::uint32_t r = 0; r < h / 2; ++r)
                    for (std::uint32_t c = 0; c < w / 2; ++c) {
                        int su = 0, sv = 0;
                        for (auto [dr, dc] : {std::pair{0u, 0u}, std::pair{0u, 1u}, std::pair{1u, 0u}, std::pair{1u, 1u}}) {
                            const auto* p = px(2 * r + dr, 2 * c + dc);
                            su += (112 * p[0] - 74 * p[1] - 38 * p[2] + 128) >> 8;
                            sv += (112 * p[2] - 94 * p[1] - 18 * p[0] + 128) >> 8;
                        }
                        const auto u = static_cast<std::uint8_t>((su >> 2) + 128);
                        const auto v = static_cast<std::uint8_t>((sv >> 2) + 128);
                        ASSERT_EQ(i420[luma + r * (w / 2) + c], u) << what << " " << r << " " << c;
                        ASSERT_EQ(i420[luma + quarter + r * (w / 2) + c], v) << what << " " << r << " " << c;
                        ASSERT_EQ(nv12[luma + r * w + 2 * c], u) << what << " " << r << " " << c;
                        ASSERT_EQ(nv12[luma + r * w + 2 * c + 1], v) << what << " " << r << " " << c;
                    }
            }
}

TEST(PictureFingerprint, KeepsTheOldValueWithinItsBand) {
    std::array<std::uint8_t, 64> samples{};
    samples.fill(80);  // 80 >> 3 = 10
    FingerprintState state;
    const auto first = picture_fingerprint(samples, state);
    EXPECT_EQ(state.values[0], 10);
    for (int s : {78, 89}) {
        samples[0] = static_cast<std::uint8_t>(s);
        FingerprintState copy = state;
        EXPECT_EQ(picture_fingerprint(samples, copy), first) << s;
    }
    for (auto [s, q] : {std::pair{77, 9}, std::pair{90, 11}}) {
        samples[0] = static_cast<std::uint8_t>(s);
        FingerprintState copy = state;
        EXPECT_NE(picture_fingerprint(samples, copy), first) << s;
        EXPECT_EQ(copy.values[0], q);
    }
}

TEST(CodecSettings, ValuesFollowFrameRateAndBitrate) {
    using platform::CodecSetting;
    auto value = [](const std::vector<CodecSettingValue>& all, CodecSetting s) {
        for (const auto& v : all)
            if (v.setting == s) return v.value.value;
        return 0xffffffffu;
    };
    struct Case {
        std::uint32_t fps, bitrate, mean, max, buffer, gop;
    };
    const Case cases[] = {
        {0, 1000000, 700000, 1000000, 2000000, 15},
        {1, 100000, 200000, 200000, 200000, 15},
        {60, 5000000, 3500000, 5000000, 1250000, 120},
    };
    for (const auto& c : cases) {
        const auto all = codec_settings(c.fps, c.bitrate);
        ASSERT_EQ(all.size(), 12u);
        EXPECT_EQ(value(all, CodecSetting::mean_bit_rate), c.mean) << c.fps << " " << c.bitrate;
        EXPECT_EQ(value(all, CodecSetting::max_bit_rate), c.max) << c.fps << " " << c.bitrate;
        EXPECT_EQ(value(all, CodecSetting::buffer_size), c.buffer) << c.fps << " " << c.bitrate;
        EXPECT_EQ(value(all, CodecSetting::gop_size), c.gop) << c.fps << " " << c.bitrate;
    }
}

}  // namespace
}  // namespace quill::video
