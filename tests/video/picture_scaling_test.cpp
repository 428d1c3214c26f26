// Picture scaling (the four methods, their exact bits, bad sizes, and scaled rows converted as they are made) and the agents' cursors drawn into pictures.

#include "video/agent_cursors.hpp"
#include "video/picture_scaling.hpp"
#include "video/yuv_convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace quill::video {
namespace {

std::vector<std::uint8_t> random_picture(std::uint32_t w, std::uint32_t h, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> p(std::size_t{4} * w * h);
    for (auto& b : p) b = static_cast<std::uint8_t>(gen());
    return p;
}

// The area mean as plainly as it can be written: every box summed afresh and divided.
std::vector<std::uint8_t> reference_area(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                         std::uint32_t tw, std::uint32_t th) {
    std::vector<std::uint8_t> out(std::size_t{4} * tw * th);
    const auto range = [](std::uint64_t t, std::uint64_t s, std::uint64_t n) {
        const std::uint64_t c0 = t * s / n;
        return std::pair{c0, std::min(s, std::max(c0 + 1, (t + 1) * s / n))};
    };
    for (std::uint32_t y = 0; y < th; ++y) {
        const auto [r0, r1] = range(y, sh, th);
        for (std::uint32_t x = 0; x < tw; ++x) {
            const auto [c0, c1] = range(x, sw, tw);
            for (int ch = 0; ch < 4; ++ch) {
                std::uint64_t sum = 0;
                for (auto r = r0; r < r1; ++r)
                    for (auto c = c0; c < c1; ++c) sum += src[(r * sw + c) * 4 + ch];
                out[(std::size_t{y} * tw + x) * 4 + ch] = static_cast<std::uint8_t>(sum / ((r1 - r0) * (c1 - c0)));
            }
        }
    }
    return out;
}

// Bilinear as the rule reads, one channel at a time in single precision.
std::vector<std::uint8_t> reference_bilinear(const std::vector<std::uint8_t>& src, std::uint32_t sw, std::uint32_t sh,
                                             std::uint32_t tw, std::uint32_t th) {
    std::vector<std::uint8_t> out(std::size_t{4} * tw * th);
    const auto position = [](std::uint32_t t, std::uint32_t s, std::uint32_t n) {
        return n == 1 ? 0.0f : static_cast<float>(t) * static_cast<float>(s - 1) / static_cast<float>(n - 1);
    };
    for (std::uint32_t y = 0; y < th; ++y) {
        const float fy = position(y, sh, th);
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::floor(fy)), y1 = std::min(y0 + 1, sh - 1);
        const float wy = fy - static_cast<float>(y0);
        for (std::uint32_t x = 0; x < tw; ++x) {
            const float fx = position(x, sw, tw);
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::floor(fx)), x1 = std::min(x0 + 1, sw - 1);
            const float wx = fx - static_cast<float>(x0);
            for (int ch = 0; ch < 4; ++ch) {
                const auto p = [&](std::uint32_t r, std::uint32_t c) {
                    return static_cast<float>(src[(std::size_t{r} * sw + c) * 4 + ch]);
                };
                const float top = p(y0, x0) + (p(y0, x1) - p(y0, x0)) * wx;
                const float bottom = p(y1, x0) + (p(y1, x1) - p(y1, x0)) * wx;
                const float v = std::round(top + (bottom - top) * wy);
                out[(std::size_t{y} * tw + x) * 4 + ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
            }
        }
    }
    return out;
}

TEST(ScalePicture, EnlargingMatchesTheRuleBitForBit) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    };
    const Case cases[] = {{64, 36, 128, 72}, {640, 360, 1280, 720}, {7, 5, 30, 2}, {3, 9, 1, 20}, {33, 17, 65, 17}};
    for (const auto& c : cases) {
        const auto src = random_picture(c.sw, c.sh, c.tw + c.sh);
        std::vector<std::uint8_t> out;
        scale_picture(src, c.sw, c.sh, c.tw, c.th, out);
        EXPECT_EQ(out, reference_bilinear(src, c.sw, c.sh, c.tw, c.th)) << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th;
    }
}

TEST(ScalePicture, ShrinkingIsTheExactAreaMeanWhateverTheBoxSize) {
    struct Case {
        std::uint32_t sw, sh, tw, th;
    };
    // 1920x1080 to 1280x720 in small: boxes of 1 and 2; then boxes either side of the reciprocal table's limit
    // (4095 pixels), one direction kept, and odd ratios.
    const Case cases[] = {{96, 54, 64, 36}, {63, 65, 1, 1}, {64, 64, 1, 1}, {200, 100, 3, 1},
                          {50, 30, 50, 7},  {37, 23, 10, 9}, {5, 4, 2, 2}};
    for (const auto& c : cases) {
        const auto src = random_picture(c.sw, c.sh, c.sw * 131 + c.th);
        std::vector<std::uint8_t> out;
        scale_picture(src, c.sw, c.sh, c.tw, c.th, out);
        EXPECT_EQ(out, reference_area(src, c.sw, c.sh, c.tw, c.th)) << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th;
    }
    // The largest small box (4095 pixels): all white stays white, and one step below it in one channel (a
    // quotient just under 255) rounds down.
    std::vector<std::uint8_t> white(std::size_t{4} * 63 * 65, 255);
    std::vector<std::uint8_t> out;
    scale_picture(white, 63, 65, 1, 1, out);
    EXPECT_EQ(out, std::vector<std::uint8_t>(4, 255));
    white[2] = 254;
    scale_picture(white, 63, 65, 1, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{255, 255, 254, 255}));
}

// Shrinking by at most 2 each way (boxes of 1 or 2 pixels a side, exact halves too) has a vector path: it gives
// the exact area mean at every width (target widths not a multiple of its four pixels included), with one
// direction kept, and at the sizes the picture loop meets, on every path this processor has.
TEST(ScalePicture, EveryPathGivesTheAreaMeanForBoxesUpToTwoPixels) {
    std::vector<SimdLevel> levels = {SimdLevel::scalar};
    for (const SimdLevel wider : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (wider <= best_simd_level()) levels.push_back(wider);
    struct Case {
        std::uint32_t sw, sh, tw, th;
    };
    const Case cases[] = {{2560, 1440, 1920, 1080}, {1920, 1080, 1280, 720}, {3840, 2160, 1920, 1080},
                          {2, 2, 1, 1},             {3, 2, 2, 1},            {4, 4, 3, 3},
                          {7, 5, 5, 3},             {9, 9, 5, 5},            {17, 3, 9, 2},
                          {33, 17, 17, 9},          {37, 23, 20, 12},        {258, 10, 193, 7},
                          {50, 30, 50, 17},         {50, 30, 26, 30},        {6, 4, 3, 2}};
    for (const auto& c : cases) {
        const auto src = random_picture(c.sw, c.sh, c.sw + 7 * c.th);
        const auto expected = reference_area(src, c.sw, c.sh, c.tw, c.th);
        for (const SimdLevel level : levels) {
            std::vector<std::uint8_t> out(5, 0xAB);
            scale_picture(src, c.sw, c.sh, c.tw, c.th, out, level);
            EXPECT_EQ(out, expected) << "level " << static_cast<int>(level) << ", " << c.sw << "x" << c.sh << " to "
                                     << c.tw << "x" << c.th;
        }
    }
    // White stays white and black black: the sums' largest and smallest values.
    for (const std::uint8_t value : {std::uint8_t{0}, std::uint8_t{255}}) {
        const std::vector<std::uint8_t> flat(std::size_t{4} * 37 * 23, value);
        std::vector<std::uint8_t> out;
        scale_picture(flat, 37, 23, 20, 12, out);
        EXPECT_EQ(out, std::vector<std::uint8_t>(std::size_t{4} * 20 * 12, value));
    }
}

TEST(ScalePicture, ExactHalfIsTheRoundedDownMeanOfEachBlock) {
    // Blue of the four source pixels 1, 2, 2, 2 gives 1; a plain area mean would give the same only by luck.
    std::vector<std::uint8_t> src = {1, 10, 0, 255, 2, 20, 0, 255,  //
                                     2, 30, 0, 255, 2, 41, 0, 255};
    std::vector<std::uint8_t> out;
    scale_picture(src, 2, 2, 1, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 25, 0, 255}));
    const auto big = random_picture(1920, 1080, 7);
    scale_picture(big, 1920, 1080, 960, 540, out);
    EXPECT_EQ(out, reference_area(big, 1920, 1080, 960, 540));
}

TEST(ScalePicture, EnlargingIsBilinearWithCornersKept) {
    const auto src = random_picture(64, 36, 3);
    std::vector<std::uint8_t> out;
    scale_picture(src, 64, 36, 128, 72, out);
    ASSERT_EQ(out.size(), 4u * 128 * 72);
    const auto pixel = [](const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
        return std::vector<std::uint8_t>(p.begin() + (std::size_t{y} * w + x) * 4, p.begin() + (std::size_t{y} * w + x) * 4 + 4);
    };
    EXPECT_EQ(pixel(out, 128, 0, 0), pixel(src, 64, 0, 0));
    EXPECT_EQ(pixel(out, 128, 127, 0), pixel(src, 64, 63, 0));
    EXPECT_EQ(pixel(out, 128, 0, 71), pixel(src, 64, 0, 35));
    EXPECT_EQ(pixel(out, 128, 127, 71), pixel(src, 64, 63, 35));

    // Halves round away from zero: 0 and 255 meet at 127.5 in the middle.
    const std::vector<std::uint8_t> pair = {0, 0, 0, 0, 255, 255, 255, 255};
    scale_picture(pair, 2, 1, 3, 1, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 0, 128, 128, 128, 128, 255, 255, 255, 255}));

    // Wider but shorter still takes the bilinear road; a one-pixel-wide target samples the first column only.
    scale_picture(src, 64, 36, 1, 72, out);
    ASSERT_EQ(out.size(), 4u * 72);
    EXPECT_EQ(pixel(out, 1, 0, 71), pixel(src, 64, 0, 35));
    scale_picture(src, 64, 36, 128, 18, out);
    EXPECT_EQ(out.size(), 4u * 128 * 18);
    EXPECT_EQ(pixel(out, 128, 0, 0), pixel(src, 64, 0, 0));

    // The same size is a copy.
    scale_picture(src, 64, 36, 64, 36, out);
    EXPECT_EQ(out, src);
}

TEST(ScalePicture, BadSizesGiveTransparentBlackOfTheTargetSize) {
    const auto src = random_picture(16, 8, 1);
    struct Case {
        std::size_t source_bytes;
        std::uint32_t sw, sh, tw, th;
    };
    const Case cases[] = {
        {src.size() - 1, 16, 8, 8, 4},  // one byte short
        {src.size(), 0, 8, 8, 4},
        {src.size(), 16, 0, 8, 4},
        // 4 x 65536 x 16384 is 2^32: in 32 bits the source would seem large enough for anything.
        {src.size(), 65536, 16384, 8, 4},
        {src.size(), 65536, 16384, 100000, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(3 * 4 * c.tw * c.th + 100, 0xAB);  // a longer, dirty buffer is cut and cleared
        scale_picture(std::span(src.data(), c.source_bytes), c.sw, c.sh, c.tw, c.th, out);
        EXPECT_EQ(out, std::vector<std::uint8_t>(std::size_t{4} * c.tw * c.th, 0)) << c.sw << "x" << c.sh;
    }
    std::vector<std::uint8_t> out(40, 0xAB);
    scale_picture(src, 16, 8, 0, 5, out);
    EXPECT_TRUE(out.empty());
}

// OpenH264's picture is converted as it is scaled, two rows at a time: the same bytes as scaling into a buffer and
// converting that, for every way of the rule, on every path this processor has, with target widths that leave
// tails for the narrower vector paths, a source too short for its sizes, and the source's own size (read in place).
TEST(ScaledRows, ConvertedAsTheyAreMadeTheyGiveTheBytesOfScalingThenConverting) {
    std::vector<SimdLevel> levels = {SimdLevel::scalar};
    for (const SimdLevel wider : {SimdLevel::sse2, SimdLevel::avx2, SimdLevel::avx512})
        if (wider <= best_simd_level()) levels.push_back(wider);
    struct Case {
        std::uint32_t sw, sh, tw, th;
        std::size_t short_by = 0;
    };
    const Case cases[] = {
        {320, 180, 240, 134},  // boxes of at most 2 pixels (as 2560x1440 to 1920x1080)
        {324, 184, 162, 92},   // an exact half
        {77, 41, 34, 18},      // the general shrink, narrower than one AVX2 step plus a tail
        {30, 16, 66, 38},      // enlarging
        {66, 38, 66, 38},      // the source's own size
        {64, 36, 32, 18, 1},   // a source one byte short: transparent black
        {2, 2, 2, 2},
        {5, 3, 2, 2},
    };
    for (const auto& c : cases) {
        const auto source = random_picture(c.sw, c.sh, c.sw * 7 + c.th);
        const std::span<const std::uint8_t> given(source.data(), source.size() - c.short_by);
        for (const SimdLevel level : levels) {
            std::vector<std::uint8_t> scaled, expected, fused;
            scale_picture(given, c.sw, c.sh, c.tw, c.th, scaled, level);
            bgra_to_i420(scaled.data(), c.tw, c.th, expected, level);
            ScaledRows rows(given, c.sw, c.sh, c.tw, c.th, level);
            bgra_to_i420(rows, fused, level);
            EXPECT_EQ(fused, expected) << c.sw << "x" << c.sh << " to " << c.tw << "x" << c.th << ", level "
                                       << static_cast<int>(level);
        }
    }
}

// The encoders read the picture at its target size: the same bytes as scale_picture gives, taken straight from
// the capture (no copy) when the sizes already match.
TEST(ScalePicture, PictureAtSizeIsScalePictureWithoutTheSameSizeCopy) {
    auto src = random_picture(16, 8, 3);
    src.resize(src.size() + 12, 0x5A);  // a capture buffer longer than its picture
    struct Case {
        std::size_t source_bytes;
        std::uint32_t sw, sh, tw, th;
        bool borrowed;
    };
    const Case cases[] = {
        {src.size(), 16, 8, 16, 8, true},      // longer than the picture: only its bytes are seen
        {4 * 16 * 8, 16, 8, 16, 8, true},      // exactly the picture
        {4 * 16 * 8 - 1, 16, 8, 16, 8, false}, // one byte short: transparent black as scale_picture gives
        {src.size(), 16, 8, 8, 4, false},      // exact half
        {src.size(), 16, 8, 12, 5, false},     // area
        {src.size(), 16, 8, 20, 9, false},     // bilinear
        {src.size(), 0, 8, 0, 8, false},
    };
    for (const auto& c : cases) {
        const std::span<const std::uint8_t> source(src.data(), c.source_bytes);
        std::vector<std::uint8_t> expected, out(7, 0xAB);
        scale_picture(source, c.sw, c.sh, c.tw, c.th, expected);
        const auto picture = picture_at_size(source, c.sw, c.sh, c.tw, c.th, out);
        EXPECT_TRUE(std::equal(picture.begin(), picture.end(), expected.begin(), expected.end()))
            << c.source_bytes << " " << c.tw << "x" << c.th;
        EXPECT_EQ(picture.data() == src.data(), c.borrowed) << c.source_bytes << " " << c.tw << "x" << c.th;
        if (c.borrowed) {
            EXPECT_EQ(out, std::vector<std::uint8_t>(7, 0xAB));  // the buffer is not written
        } else {
            EXPECT_EQ(picture.data(), out.data());
        }
    }
}

// The picture's pixels as letters: '.' untouched, 'k' outline black, 'c' the overlay's colour.
std::vector<std::string> picture_rows(const std::vector<std::uint8_t>& p, std::uint32_t w, std::uint32_t h,
                                      std::uint32_t colour) {
    std::vector<std::string> rows;
    for (std::uint32_t y = 0; y < h; ++y) {
        std::string row;
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::size_t at = (std::size_t{y} * w + x) * 4;
            const std::uint32_t v = p[at] | p[at + 1] << 8 | p[at + 2] << 16 | std::uint32_t{p[at + 3]} << 24;
            row += v == 0 ? '.' : v == 0xFF000000 ? 'k' : v == colour ? 'c' : '?';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(AgentCursors, TheTriangleIsOutlinedAndFilledWhereThePictureIs) {
    constexpr std::uint32_t red = 0xFFFF0000;
    std::vector<std::uint8_t> p(4 * 10 * 16, 0);
    draw_cursor_overlays(p, 10, 16, {{0.1, 0.0, red}});
    const std::vector<std::string> expected = {
        ".k........", ".k........", ".kk.......", ".kk.......", ".kck......", ".kck......", ".kcck.....",
        ".kcck.....", ".kccck....", ".kccck....", ".kcccck...", ".kcccck...", ".kccccck..", ".kkkkkkk..",
        "..........", ".........."};
    EXPECT_EQ(picture_rows(p, 10, 16, red), expected);

    // Odd fractions: beyond 1 (and infinity) puts the tip just past the picture; below 0 and NaN at 0.
    struct Case {
        double x, y;
        bool visible;
        std::size_t tip_column;
    };
    const Case cases[] = {{1.0, 1.0, false, 0},      {INFINITY, 0.0, false, 0}, {-0.5, 0.0, true, 0},
                          {NAN, NAN, true, 0},       {-INFINITY, 0.5, true, 0}, {0.95, 0.0, true, 9}};
    for (const auto& c : cases) {
        std::vector<std::uint8_t> q(4 * 10 * 16, 0);
        draw_cursor_overlays(q, 10, 16, {{c.x, c.y, red}});
        const auto rows = picture_rows(q, 10, 16, red);
        const bool visible = std::any_of(rows.begin(), rows.end(),
                                         [](const std::string& r) { return r.find_first_not_of('.') != std::string::npos; });
        EXPECT_EQ(visible, c.visible) << c.x << "," << c.y;
        if (visible) {
            const auto first = std::find_if(rows.begin(), rows.end(),
                                            [](const std::string& r) { return r.find('k') != std::string::npos; });
            EXPECT_EQ(first->find('k'), c.tip_column) << c.x << "," << c.y;
        }
    }

    // A buffer shorter than its sizes is written only where it reaches.
    std::vector<std::uint8_t> short_buffer(4 * 10 * 3, 0);
    draw_cursor_overlays(short_buffer, 10, 16, {{0.0, 0.0, red}});
    EXPECT_EQ(picture_rows(short_buffer, 10, 3, red), (std::vector<std::string>{"k.........", "k.........", "kk........"}));
}

TEST(AgentCursors, TheDoorsOverlaysAreDrawnOnceRegistered) {
    std::vector<std::uint8_t> p(4 * 8 * 8, 0);
    draw_agent_cursors(p, 8, 8);
    EXPECT_EQ(p, std::vector<std::uint8_t>(4 * 8 * 8, 0));
    AGENT_CURSOR_OVERLAYS.set([] { return std::vector<AgentCursorOverlay>{{0.0, 0.0, 0xFF00FF00}, {0.0, 0.0, 0xFF0000FF}}; });
    draw_agent_cursors(p, 8, 8);
    EXPECT_EQ(picture_rows(p, 8, 8, 0xFF0000FF)[4], "kck.....");  // the later overlay is on top
}

}  // namespace
}  // namespace quill::video
