#include "video/picture_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quill::video {
namespace {

// floor(v) as an index, saturating: below 0 (and NaN) gives 0, above `max` gives `max`. A plain conversion of an
// out-of-range float is undefined.
std::uint32_t floor_index(float v, std::uint32_t max) {
    const float f = std::floor(v);
    if (!(f > 0.0f)) return 0;
    if (f >= static_cast<float>(max)) return max;
    return static_cast<std::uint32_t>(f);
}

std::uint8_t round_to_byte(float v) {
    const float r = std::round(v);  // halves away from zero
    if (!(r > 0.0f)) return 0;
    if (r >= 255.0f) return 255;
    return static_cast<std::uint8_t>(r);
}

struct Sample {
    std::uint32_t i0 = 0;
    std::uint32_t i1 = 0;
    float w = 0.0f;
};

// Where each of `target` positions samples a source of `source` positions.
std::vector<Sample> bilinear_samples(std::uint32_t source, std::uint32_t target) {
    std::vector<Sample> samples(target);
    for (std::uint32_t t = 0; t < target; ++t) {
        const float f =
            target == 1 ? 0.0f : static_cast<float>(t) * static_cast<float>(source - 1) / static_cast<float>(target - 1);
        Sample& s = samples[t];
        s.i0 = floor_index(f, source - 1);
        s.i1 = std::min(s.i0 + 1, source - 1);
        s.w = f - static_cast<float>(s.i0);
    }
    return samples;
}

void scale_bilinear(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                    std::uint8_t* dst) {
    const auto columns = bilinear_samples(sw, tw);
    const auto rows = bilinear_samples(sh, th);
    const std::size_t stride = std::size_t{4} * sw;
    for (std::uint32_t y = 0; y < th; ++y) {
        const Sample& r = rows[y];
        const std::uint8_t* row0 = src + r.i0 * stride;
        const std::uint8_t* row1 = src + r.i1 * stride;
        for (std::uint32_t x = 0; x < tw; ++x, dst += 4) {
            const Sample& c = columns[x];
            const std::size_t a = std::size_t{4} * c.i0, b = std::size_t{4} * c.i1;
            for (int ch = 0; ch < 4; ++ch) {
                const float p00 = row0[a + ch], p01 = row0[b + ch], p10 = row1[a + ch], p11 = row1[b + ch];
                const float top = p00 + (p01 - p00) * c.w;
                const float bottom = p10 + (p11 - p10) * c.w;
                dst[ch] = round_to_byte(top + (bottom - top) * r.w);
            }
        }
    }
}

void scale_half(const std::uint8_t* src, std::uint32_t sw, std::uint32_t tw, std::uint32_t th, std::uint8_t* dst) {
    const std::size_t stride = std::size_t{4} * sw;
    for (std::uint32_t y = 0; y < th; ++y) {
        const std::uint8_t* top = src + std::size_t{2} * y * stride;
        const std::uint8_t* bottom = top + stride;
        for (std::uint32_t x = 0; x < tw; ++x, dst += 4, top += 8, bottom += 8) {
            for (int ch = 0; ch < 4; ++ch) {
                dst[ch] = static_cast<std::uint8_t>((unsigned{top[ch]} + top[4 + ch] + bottom[ch] + bottom[4 + ch]) >> 2);
            }
        }
    }
}

struct Range {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// The source positions that target position t covers.
std::vector<Range> box_ranges(std::uint32_t source, std::uint32_t target) {
    std::vector<Range> ranges(target);
    for (std::uint32_t t = 0; t < target; ++t) {
        const std::uint64_t c0 = std::uint64_t{t} * source / target;
        const std::uint64_t c1 = std::min<std::uint64_t>(source, std::max(c0 + 1, std::uint64_t{t + 1} * source / target));
        ranges[t] = Range{static_cast<std::uint32_t>(c0), static_cast<std::uint32_t>(c1)};
    }
    return ranges;
}

void scale_area(const std::uint8_t* src, std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th,
                std::uint8_t* dst) {
    const auto columns = box_ranges(sw, tw);
    const auto rows = box_ranges(sh, th);
    std::uint64_t widest = 0, tallest = 0;
    for (const auto& c : columns) widest = std::max<std::uint64_t>(widest, c.end - c.begin);
    for (const auto& r : rows) tallest = std::max<std::uint64_t>(tallest, r.end - r.begin);
    const std::uint64_t largest_box = widest * tallest;

    // Dividing by a small box is a multiply by ceil(2^32 / k) and a shift, exact for boxes up to 4095 pixels.
    std::vector<std::uint64_t> reciprocal;
    if (largest_box <= 4095) {
        reciprocal.resize(largest_box + 1);
        for (std::uint64_t k = 1; k <= largest_box; ++k) reciprocal[k] = ((std::uint64_t{1} << 32) + k - 1) / k;
    }

    const std::size_t stride = std::size_t{4} * sw;
    std::vector<std::uint32_t> sums(stride);
    for (std::uint32_t y = 0; y < th; ++y) {
        const Range r = rows[y];
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint32_t sy = r.begin; sy < r.end; ++sy) {
            const std::uint8_t* line = src + sy * stride;
            for (std::size_t i = 0; i < stride; ++i) sums[i] += line[i];
        }
        const std::uint64_t row_count = r.end - r.begin;
        for (std::uint32_t x = 0; x < tw; ++x, dst += 4) {
            const Range c = columns[x];
            const std::uint64_t box = row_count * (c.end - c.begin);
            for (int ch = 0; ch < 4; ++ch) {
                std::uint64_t sum = 0;
                for (std::uint32_t sx = c.begin; sx < c.end; ++sx) sum += sums[std::size_t{4} * sx + ch];
                const std::uint64_t mean = reciprocal.empty() ? sum / box : (sum * reciprocal[box]) >> 32;
                dst[ch] = static_cast<std::uint8_t>(mean);
            }
        }
    }
}

}  // namespace

void scale_picture(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::uint32_t target_width, std::uint32_t target_height, std::vector<std::uint8_t>& out) {
    const std::uint32_t sw = source_width, sh = source_height, tw = target_width, th = target_height;
    out.resize(std::size_t{4} * tw * th);
    const std::uint64_t needed = std::uint64_t{4} * sw * sh;  // may pass 32 bits: the check must too
    if (sw == 0 || sh == 0 || tw == 0 || th == 0 || source.size() < needed) {
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return;
    }
    const std::uint8_t* src = source.data();
    if (sw == tw && sh == th) {
        std::memcpy(out.data(), src, out.size());
    } else if (sw < tw || sh < th) {
        scale_bilinear(src, sw, sh, tw, th, out.data());
    } else if (std::uint64_t{sw} == std::uint64_t{2} * tw && std::uint64_t{sh} == std::uint64_t{2} * th) {
        scale_half(src, sw, tw, th, out.data());
    } else {
        scale_area(src, sw, sh, tw, th, out.data());
    }
}

}  // namespace quill::video
