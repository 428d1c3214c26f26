#include "video/picture_scaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <emmintrin.h>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace quill::video {
// Not file-local: ScaledRows holds these.
namespace scale_steps {

// floor(v) as an index, saturating: below 0 (and NaN) gives 0, above `max` gives `max`. A plain conversion of an
// out-of-range float is undefined.
std::uint32_t floor_index(float v, std::uint32_t max) {
    const float f = std::floor(v);
    if (!(f > 0.0f)) return 0;
    if (f >= static_cast<float>(max)) return max;
    return static_cast<std::uint32_t>(f);
}

// The four channels of a pixel side by side. Each lane does exactly the single-precision operations the rule
// gives for one channel (contraction is off for this file), so the results are those of one channel at a time.
typedef float Lanes __attribute__((vector_size(16)));

Lanes load_pixel(const std::uint8_t* p) {
    std::int32_t bytes = 0;
    std::memcpy(&bytes, p, 4);
    const __m128i zero = _mm_setzero_si128();
    const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
    return _mm_cvtepi32_ps(wide);
}

// round (halves away from zero), then 0..255. The values lie within rounding error of 0..255, so a value below 0
// becomes 0 (as round then clamp would make it), and for the rest the integer part is exact: its fraction decides.
void store_rounded(Lanes v, std::uint8_t* out) {
    const Lanes positive = _mm_max_ps(v, _mm_setzero_ps());
    const __m128i whole = _mm_cvttps_epi32(positive);
    const Lanes fraction = positive - Lanes(_mm_cvtepi32_ps(whole));
    const __m128i up = _mm_castps_si128(_mm_cmpge_ps(fraction, _mm_set1_ps(0.5f)));  // -1 where true
    const __m128i rounded = _mm_sub_epi32(whole, up);
    const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(rounded, rounded), _mm_setzero_si128());  // to 0..255
    const std::int32_t packed = _mm_cvtsi128_si32(bytes);
    std::memcpy(out, &packed, 4);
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

// One source row interpolated across: for each target column the four channels of p(x0) + (p(x1) - p(x0)) * wx.
void interpolate_row(const std::uint8_t* row, const std::vector<Sample>& columns, float* out) {
    for (const Sample& c : columns) {
        const Lanes wx = {c.w, c.w, c.w, c.w};
        const Lanes p0 = load_pixel(row + std::size_t{4} * c.i0), p1 = load_pixel(row + std::size_t{4} * c.i1);
        const Lanes across = p0 + (p1 - p0) * wx;
        std::memcpy(out, &across, sizeof(across));
        out += 4;
    }
}

// The enlargement's rows. The top and bottom source rows of the current target row, interpolated across, are
// kept: neighbouring target rows share them.
struct BilinearRows {
    std::vector<Sample> columns, rows;
    std::vector<float> top, bottom;
    std::int64_t top_row = -1, bottom_row = -1;

    BilinearRows(std::uint32_t sw, std::uint32_t sh, std::uint32_t tw, std::uint32_t th)
        : columns(bilinear_samples(sw, tw)),
          rows(bilinear_samples(sh, th)),
          top(std::size_t{4} * tw),
          bottom(std::size_t{4} * tw) {}

    void row(const std::uint8_t* src, std::size_t stride, std::uint32_t y, std::uint8_t* dst) {
        const Sample& r = rows[y];
        if (top_row != r.i0) {
            if (bottom_row == r.i0) {
                std::swap(top, bottom);
                std::swap(top_row, bottom_row);
            } else {
                interpolate_row(src + r.i0 * stride, columns, top.data());
                top_row = r.i0;
            }
        }
        if (bottom_row != r.i1) {
            interpolate_row(src + r.i1 * stride, columns, bottom.data());
            bottom_row = r.i1;
        }
        const Lanes wy = {r.w, r.w, r.w, r.w};
        for (std::size_t i = 0; i < top.size(); i += 4, dst += 4) {
            Lanes t, b;
            std::memcpy(&t, &top[i], sizeof(t));
            std::memcpy(&b, &bottom[i], sizeof(b));
            store_rounded(t + (b - t) * wy, dst);
        }
    }
};

void half_row(const std::uint8_t* src, std::size_t stride, std::uint32_t tw, std::uint32_t y, std::uint8_t* dst) {
    const std::uint8_t* top = src + std::size_t{2} * y * stride;
    const std::uint8_t* bottom = top + stride;
    for (std::uint32_t x = 0; x < tw; ++x, dst += 4, top += 8, bottom += 8) {
        for (int ch = 0; ch < 4; ++ch) {
            dst[ch] = static_cast<std::uint8_t>((unsigned{top[ch]} + top[4 + ch] + bottom[ch] + bottom[4 + ch]) >> 2);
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

// The shrink reads rows far larger than the caches; the next target row's source rows are asked for at the
// columns being read now.
inline void fetch_rows_ahead(const std::uint8_t* a, const std::uint8_t* b) {
    __builtin_prefetch(a);
    __builtin_prefetch(b);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define QUILL_SCALE_AVX2 __attribute__((target("avx2")))

// Four target pixels of the AVX2 path: their sources lie within the eight pixels from `base` (a box starts at
// most 2 pixels after the one before and is at most 2 wide), and `pick` names, within those eight, the first
// columns of the four boxes, then their last columns.
struct Window {
    std::uint32_t base = 0;
    std::int32_t pick[8] = {};
};

// A window's eight pixels of one row, permuted: the boxes' first columns in the low half, their last columns in
// the high half.
QUILL_SCALE_AVX2 inline __m256i window_pixels(const std::uint8_t* row, const Window& w) {
    // Unaligned on purpose: MinGW's GCC does not keep 32-byte alignment on Windows' stack.
    const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w.pick));
    return _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{4} * w.base)), pick);
}

// floor((x + y) / 2) in each byte, and the bit it drops ((x + y) & 1), without widening to words.
QUILL_SCALE_AVX2 inline __m256i half_sum(__m256i x, __m256i y, __m256i& dropped) {
    dropped = _mm256_and_si256(_mm256_xor_si256(x, y), _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(x, y), dropped);
}

// Eight target pixels, the boxes' columns of two windows, kept in bytes. A box's sum is A + B + C + D (first and
// last column, rows a and b). With each column's rows halved first, v = floor((A + C) / 2) with dropped bit p,
// and w likewise for B and D, the sum is 2 (v + w) + p + q, whose floor over 4 is floor((v + w + 1) / 2) when both
// p and q are 1 and floor((v + w) / 2) otherwise. A box one row tall (a == b) has p = q = 0 and v = A.
template <bool OneRow>
QUILL_SCALE_AVX2 inline __m256i eight_boxes(const std::uint8_t* a, const std::uint8_t* b, const Window& w0,
                                            const Window& w1) {
    __m256i v0 = window_pixels(a, w0), v1 = window_pixels(a, w1);
    __m256i both = _mm256_setzero_si256();  // p & q in bit 0
    if constexpr (!OneRow) {
        __m256i p0, p1;
        v0 = half_sum(v0, window_pixels(b, w0), p0);
        v1 = half_sum(v1, window_pixels(b, w1), p1);
        both = _mm256_and_si256(_mm256_permute2x128_si256(p0, p1, 0x20), _mm256_permute2x128_si256(p0, p1, 0x31));
    }
    const __m256i first = _mm256_permute2x128_si256(v0, v1, 0x20), last = _mm256_permute2x128_si256(v0, v1, 0x31);
    const __m256i odd =
        _mm256_andnot_si256(both, _mm256_and_si256(_mm256_xor_si256(first, last), _mm256_set1_epi8(1)));
    return _mm256_sub_epi8(_mm256_avg_epu8(first, last), odd);
}

// One target row's pixels of the windows, eight (two windows) to a store; an odd last window is paired with itself
// and stores its own four. `next_a` and `next_b` are the rows the next target row reads.
template <bool OneRow>
QUILL_SCALE_AVX2 void small_boxes_row_avx2(const std::uint8_t* a, const std::uint8_t* b,
                                           const std::vector<Window>& windows, std::uint8_t* dst,
                                           const std::uint8_t* next_a, const std::uint8_t* next_b) {
    std::size_t k = 0;
    for (; k + 2 <= windows.size(); k += 2, dst += 32) {
        const std::size_t at = std::size_t{4} * windows[k].base;
        fetch_rows_ahead(next_a + at, next_b + at);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), eight_boxes<OneRow>(a, b, windows[k], windows[k + 1]));
    }
    if (k < windows.size()) {
        const __m256i eight = eight_boxes<OneRow>(a, b, windows[k], windows[k]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(eight));
    }
}
#endif

// Shrinking where every box is at most 2 x 2 source pixels (a factor between 1 and 2 each way, 2560x1440 to
// 1920x1080 among them, and exact halves): the same floor of the box mean as the general shrink. A box one pixel
// tall or wide counts its pixel twice in that direction and its size is doubled to match, which leaves the floor
// unchanged ((2a + 2b) / 4 = (a + b) / 2), so every target pixel is (four terms) >> 2. With AVX2, groups of four
// target pixels are permuted straight out of the two source rows and averaged in bytes; the rest (all of them with
// SSE2 alone, else the last few, whose eight-pixel windows would pass the row's end) from the row pair summed into
// 16-bit words, two columns a pixel.
struct SmallBoxRows {
    std::vector<Range> rows;
    // Word offsets of each target pixel's first and last column in the row of sums.
    std::vector<std::uint32_t> first, last;
    std::uint32_t wide = 0;  // target pixels the windows cover
#if defined(QUILL_SCALE_AVX2)
    std::vector<Window> windows;
#endif
    std::vector<std::uint16_t> sums;

    SmallBoxRows(const std::vector<Range>& columns, std::vector<Range> row_ranges, std::uint32_t sw, std::uint32_t tw,
                 [[maybe_unused]] SimdLevel level)  // unread without AVX2
        : rows(std::move(row_ranges)), first(tw), last(tw), sums(std::size_t{4} * sw + 8) {
        for (std::uint32_t x = 0; x < tw; ++x) {
            first[x] = 4 * columns[x].begin;
            last[x] = 4 * (columns[x].end - 1);
        }
#if defined(QUILL_SCALE_AVX2)
        if (level >= SimdLevel::avx2) {
            for (; wide + 4 <= tw && columns[wide].begin + 8 <= sw; wide += 4) {
                Window w;
                w.base = columns[wide].begin;
                for (std::uint32_t k = 0; k < 4; ++k) {
                    w.pick[k] = static_cast<std::int32_t>(columns[wide + k].begin - w.base);
                    w.pick[4 + k] = static_cast<std::int32_t>(columns[wide + k].end - 1 - w.base);
                }
                windows.push_back(w);
            }
        }
#endif
    }

    void row(const std::uint8_t* src, std::size_t stride, std::uint32_t tw, std::uint32_t y, std::uint8_t* dst) {
        const std::uint8_t* a = src + rows[y].begin * stride;
        const std::uint8_t* b = src + (rows[y].end - 1) * stride;
        // The last row fetches its own rows again, which costs nothing.
        const std::uint32_t next = y + 1 < rows.size() ? y + 1 : y;
        const std::uint8_t* next_a = src + rows[next].begin * stride;
        const std::uint8_t* next_b = src + (rows[next].end - 1) * stride;
        std::uint32_t x = 0;
#if defined(QUILL_SCALE_AVX2)
        if (wide > 0) {
            if (a == b)
                small_boxes_row_avx2<true>(a, b, windows, dst, next_a, next_b);
            else
                small_boxes_row_avx2<false>(a, b, windows, dst, next_a, next_b);
            x = wide;
            dst += std::size_t{4} * wide;
            if (x == tw) return;
        }
#endif
        const __m128i zero = _mm_setzero_si128();
        // The row pair's sums from the first column the remaining pixels read.
        std::size_t i = x < tw ? first[x] : stride;
        for (; i + 16 <= stride; i += 16) {
            if (i % 64 == 0) fetch_rows_ahead(next_a + i, next_b + i);
            const __m128i pa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i pb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&sums[i]),
                             _mm_add_epi16(_mm_unpacklo_epi8(pa, zero), _mm_unpacklo_epi8(pb, zero)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(&sums[i + 8]),
                             _mm_add_epi16(_mm_unpackhi_epi8(pa, zero), _mm_unpackhi_epi8(pb, zero)));
        }
        for (; i < stride; ++i) sums[i] = static_cast<std::uint16_t>(a[i] + b[i]);

        const auto pixel_pair = [&](const std::vector<std::uint32_t>& at, std::uint32_t t) {
            const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&sums[at[t]]));
            return _mm_castpd_si128(
                _mm_loadh_pd(_mm_castsi128_pd(low), reinterpret_cast<const double*>(&sums[at[t + 1]])));
        };
        for (; x + 4 <= tw; x += 4, dst += 16) {
            const __m128i p01 = _mm_srli_epi16(_mm_add_epi16(pixel_pair(first, x), pixel_pair(last, x)), 2);
            const __m128i p23 = _mm_srli_epi16(_mm_add_epi16(pixel_pair(first, x + 2), pixel_pair(last, x + 2)), 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(p01, p23));
        }
        for (; x < tw; ++x, dst += 4) {
            for (std::uint32_t ch = 0; ch < 4; ++ch)
                dst[ch] = static_cast<std::uint8_t>((sums[first[x] + ch] + sums[last[x] + ch]) >> 2);
        }
    }
};

// The general shrink: the floor of the mean of each target pixel's box of source pixels.
struct AreaRows {
    std::vector<Range> columns, rows;
    bool small_boxes = false;
    std::vector<std::uint32_t> sums;

    AreaRows(std::vector<Range> column_ranges, std::vector<Range> row_ranges, std::uint64_t largest_box,
             std::uint32_t sw)
        // Small boxes are divided four channels at once in single precision, which gives the rounded-down quotient
        // exactly: a sum below 2^20 and a box k of at most 4095 pixels are exact as floats, and a quotient q + r/k
        // (0 < r < k) stays below q + 1 after rounding, since 1/k is more than the rounding error of at most
        // 256 x 2^-24. (The same bits as a table of ceil(2^32 / k) and a shift.)
        : columns(std::move(column_ranges)),
          rows(std::move(row_ranges)),
          small_boxes(largest_box <= 4095),
          sums(std::size_t{4} * sw) {}

    void row(const std::uint8_t* src, std::size_t stride, std::uint32_t y, std::uint8_t* dst) {
        const Range r = rows[y];
        std::fill(sums.begin(), sums.end(), 0u);
        for (std::uint32_t sy = r.begin; sy < r.end; ++sy) {
            const std::uint8_t* line = src + sy * stride;
            for (std::size_t i = 0; i < stride; ++i) sums[i] += line[i];
        }
        const std::uint64_t row_count = r.end - r.begin;
        for (const Range& c : columns) {
            const std::uint64_t box = row_count * (c.end - c.begin);
            if (small_boxes) {
                __m128i total = _mm_setzero_si128();
                for (std::uint32_t sx = c.begin; sx < c.end; ++sx) {
                    total = _mm_add_epi32(total, _mm_loadu_si128(reinterpret_cast<const __m128i*>(&sums[std::size_t{4} * sx])));
                }
                const __m128 quotient = _mm_div_ps(_mm_cvtepi32_ps(total), _mm_set1_ps(static_cast<float>(box)));
                const __m128i whole = _mm_cvttps_epi32(quotient);
                const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(whole, whole), _mm_setzero_si128());
                const std::int32_t packed = _mm_cvtsi128_si32(bytes);
                std::memcpy(dst, &packed, 4);
            } else {
                for (int ch = 0; ch < 4; ++ch) {
                    std::uint64_t sum = 0;
                    for (std::uint32_t sx = c.begin; sx < c.end; ++sx) sum += sums[std::size_t{4} * sx + ch];
                    dst[ch] = static_cast<std::uint8_t>(sum / box);
                }
            }
            dst += 4;
        }
    }
};

}  // namespace scale_steps

// One way of the rule, chosen once for the two sizes.
struct ScaledRows::Way {
    enum class Kind { blank, copy, bilinear, half, small_boxes, area };
    Kind kind = Kind::blank;
    std::optional<scale_steps::BilinearRows> bilinear;
    std::optional<scale_steps::SmallBoxRows> small_boxes;
    std::optional<scale_steps::AreaRows> area;
};

ScaledRows::ScaledRows(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                       std::uint32_t target_width, std::uint32_t target_height, SimdLevel level)
    : src_(source.data()),
      tw_(target_width),
      th_(target_height),
      stride_(std::size_t{4} * source_width),
      way_(std::make_unique<Way>()) {
    using Kind = Way::Kind;
    using namespace scale_steps;
    const std::uint32_t sw = source_width, sh = source_height, tw = target_width, th = target_height;
    const std::uint64_t needed = std::uint64_t{4} * sw * sh;  // may pass 32 bits: the check must too
    if (sw == 0 || sh == 0 || tw == 0 || th == 0 || source.size() < needed) {
        way_->kind = Kind::blank;
    } else if (sw == tw && sh == th) {
        way_->kind = Kind::copy;
    } else if (sw < tw || sh < th) {
        way_->kind = Kind::bilinear;
        way_->bilinear.emplace(sw, sh, tw, th);
    } else if (level == SimdLevel::scalar && std::uint64_t{sw} == std::uint64_t{2} * tw &&
               std::uint64_t{sh} == std::uint64_t{2} * th) {
        way_->kind = Kind::half;
    } else {
        // An exact half is a box mean of 2 x 2 boxes, which the vector path takes.
        auto columns = box_ranges(sw, tw);
        auto rows = box_ranges(sh, th);
        std::uint64_t widest = 0, tallest = 0;
        for (const auto& c : columns) widest = std::max<std::uint64_t>(widest, c.end - c.begin);
        for (const auto& r : rows) tallest = std::max<std::uint64_t>(tallest, r.end - r.begin);
        if (level != SimdLevel::scalar && widest <= 2 && tallest <= 2) {
            way_->kind = Kind::small_boxes;
            way_->small_boxes.emplace(columns, std::move(rows), sw, tw, level);
        } else {
            way_->kind = Kind::area;
            way_->area.emplace(std::move(columns), std::move(rows), widest * tallest, sw);
        }
    }
}

ScaledRows::~ScaledRows() = default;

const std::uint8_t* ScaledRows::source_itself() const { return way_->kind == Way::Kind::copy ? src_ : nullptr; }

const std::uint8_t* ScaledRows::row(std::uint32_t y, std::uint8_t* scratch) {
    using Kind = Way::Kind;
    switch (way_->kind) {
        case Kind::blank:
            std::memset(scratch, 0, std::size_t{4} * tw_);
            return scratch;
        case Kind::copy:
            return src_ + y * stride_;
        case Kind::bilinear:
            way_->bilinear->row(src_, stride_, y, scratch);
            return scratch;
        case Kind::half:
            scale_steps::half_row(src_, stride_, tw_, y, scratch);
            return scratch;
        case Kind::small_boxes:
            way_->small_boxes->row(src_, stride_, tw_, y, scratch);
            return scratch;
        case Kind::area:
            way_->area->row(src_, stride_, y, scratch);
            return scratch;
    }
    return scratch;
}

void scale_picture(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::uint32_t target_width, std::uint32_t target_height, std::vector<std::uint8_t>& out) {
    scale_picture(source, source_width, source_height, target_width, target_height, out, best_simd_level());
}

void scale_picture(std::span<const std::uint8_t> source, std::uint32_t source_width, std::uint32_t source_height,
                   std::uint32_t target_width, std::uint32_t target_height, std::vector<std::uint8_t>& out,
                   SimdLevel level) {
    out.resize(std::size_t{4} * target_width * target_height);
    if (out.empty()) return;
    ScaledRows rows(source, source_width, source_height, target_width, target_height, level);
    const std::size_t row_bytes = std::size_t{4} * target_width;
    for (std::uint32_t y = 0; y < target_height; ++y) {
        std::uint8_t* dst = out.data() + y * row_bytes;
        const std::uint8_t* made = rows.row(y, dst);
        if (made != dst) std::memcpy(dst, made, row_bytes);
    }
}

std::span<const std::uint8_t> picture_at_size(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                              std::uint32_t source_height, std::uint32_t target_width,
                                              std::uint32_t target_height, std::vector<std::uint8_t>& out) {
    const std::uint64_t needed = std::uint64_t{4} * source_width * source_height;
    if (source_width == target_width && source_height == target_height && needed > 0 && source.size() >= needed)
        return source.first(static_cast<std::size_t>(needed));
    scale_picture(source, source_width, source_height, target_width, target_height, out);
    return out;
}

}  // namespace quill::video
