#include "video/yuv_convert.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QUILL_YUV_AVX2 1
#endif

namespace quill::video {
namespace {

inline int luma(int r, int g, int b) { return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16; }
inline int chroma_u(int r, int g, int b) { return (112 * b - 74 * g - 38 * r + 128) >> 8; }
inline int chroma_v(int r, int g, int b) { return (112 * r - 94 * g - 18 * b + 128) >> 8; }

// Where the chroma of one block row goes: U and V bytes `step` apart along the row (1 for I420's planes, 2 for
// NV12's interleaved pairs), rows `pitch` apart.
struct ChromaOut {
    std::uint8_t* u;
    std::uint8_t* v;
    std::size_t step;
    std::size_t pitch;
};

// One 2 x 2 block from column c of the two rows: Y of the four pixels, and U and V from the sums of the four
// pixels' u and v, shifted (not divided), so that a negative sum rounds down.
inline void convert_block(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                          std::uint8_t* y_bottom, std::uint32_t c, std::uint8_t* u, std::uint8_t* v) {
    const std::uint8_t* t = top + std::size_t{c} * 4;
    const std::uint8_t* d = bottom + std::size_t{c} * 4;
    y_top[c] = static_cast<std::uint8_t>(luma(t[2], t[1], t[0]));
    y_top[c + 1] = static_cast<std::uint8_t>(luma(t[6], t[5], t[4]));
    y_bottom[c] = static_cast<std::uint8_t>(luma(d[2], d[1], d[0]));
    y_bottom[c + 1] = static_cast<std::uint8_t>(luma(d[6], d[5], d[4]));
    const int su = chroma_u(t[2], t[1], t[0]) + chroma_u(t[6], t[5], t[4]) + chroma_u(d[2], d[1], d[0]) +
                   chroma_u(d[6], d[5], d[4]);
    const int sv = chroma_v(t[2], t[1], t[0]) + chroma_v(t[6], t[5], t[4]) + chroma_v(d[2], d[1], d[0]) +
                   chroma_v(d[6], d[5], d[4]);
    *u = static_cast<std::uint8_t>((su >> 2) + 128);
    *v = static_cast<std::uint8_t>((sv >> 2) + 128);
}

#if defined(__SSE2__)
// The same arithmetic on eight pixels of each row at once (x86-64 always has SSE2). Each pixel's weighted sum is
// formed with one multiply-add over its B, G, R, A words, then the two halves are added.
inline __m128i pixel_sums(__m128i pixels_lo16, __m128i weights) {
    const __m128i m = _mm_madd_epi16(pixels_lo16, weights);            // [b+g of p0, r+a of p0, b+g of p1, ...]
    return _mm_add_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));  // each pixel's sum, twice
}

// Four BGRA pixels (16 bytes) widened to words once, for the three weighted sums.
struct FourPixels {
    __m128i lo, hi;
    explicit FourPixels(__m128i bytes)
        : lo(_mm_unpacklo_epi8(bytes, _mm_setzero_si128())), hi(_mm_unpackhi_epi8(bytes, _mm_setzero_si128())) {}
    // One 32-bit lane per pixel.
    __m128i sums(__m128i weights) const {
        const __m128i a = pixel_sums(lo, weights);
        const __m128i b = pixel_sums(hi, weights);
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
    }
};

inline __m128i shifted(__m128i sums) { return _mm_srai_epi32(_mm_add_epi32(sums, _mm_set1_epi32(128)), 8); }

// Y of eight pixels as bytes in the low half.
inline __m128i eight_luma(const FourPixels& p0, const FourPixels& p1, __m128i weights) {
    const __m128i y0 = _mm_add_epi32(shifted(p0.sums(weights)), _mm_set1_epi32(16));
    const __m128i y1 = _mm_add_epi32(shifted(p1.sums(weights)), _mm_set1_epi32(16));
    return _mm_packus_epi16(_mm_packs_epi32(y0, y1), _mm_setzero_si128());
}

// The four blocks' chroma (sum of the four pixels' shifted values, shifted by 2, plus 128) as 32-bit lanes.
inline __m128i four_chroma(const FourPixels& t0, const FourPixels& t1, const FourPixels& d0, const FourPixels& d1,
                           __m128i weights) {
    const __m128i s0 = _mm_add_epi32(shifted(t0.sums(weights)), shifted(d0.sums(weights)));  // columns 0..3
    const __m128i s1 = _mm_add_epi32(shifted(t1.sums(weights)), shifted(d1.sums(weights)));  // columns 4..7
    // Neighbouring columns: lanes 0+1 and 2+3 of each.
    const __m128i even = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(s0), _mm_castsi128_ps(s1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(s0), _mm_castsi128_ps(s1), _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(_mm_srai_epi32(_mm_add_epi32(even, odd), 2), _mm_set1_epi32(128));
}
#endif

#if defined(QUILL_YUV_AVX2)
// The eight-pixel arithmetic above on twice the width: each 128-bit lane of a 256-bit register holds what one
// SSE2 register holds there, for pixels c..c+7 in the low lane and c+8..c+15 in the high lane. Every operation
// used works lane by lane, so each lane's results are those of the SSE2 path, bit for bit.
#define QUILL_AVX2 __attribute__((target("avx2")))

struct WideFourPixels {
    __m256i lo, hi;
};

QUILL_AVX2 inline WideFourPixels widen(__m256i bytes) {
    return {_mm256_unpacklo_epi8(bytes, _mm256_setzero_si256()), _mm256_unpackhi_epi8(bytes, _mm256_setzero_si256())};
}

QUILL_AVX2 inline __m256i wide_pixel_sums(__m256i pixels_lo16, __m256i weights) {
    const __m256i m = _mm256_madd_epi16(pixels_lo16, weights);
    return _mm256_add_epi32(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
}

QUILL_AVX2 inline __m256i wide_sums(const WideFourPixels& p, __m256i weights) {
    const __m256i a = wide_pixel_sums(p.lo, weights);
    const __m256i b = wide_pixel_sums(p.hi, weights);
    return _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(a), _mm256_castsi256_ps(b), _MM_SHUFFLE(2, 0, 2, 0)));
}

QUILL_AVX2 inline __m256i wide_shifted(__m256i sums) {
    return _mm256_srai_epi32(_mm256_add_epi32(sums, _mm256_set1_epi32(128)), 8);
}

QUILL_AVX2 inline __m256i wide_luma(const WideFourPixels& p0, const WideFourPixels& p1, __m256i weights) {
    const __m256i y0 = _mm256_add_epi32(wide_shifted(wide_sums(p0, weights)), _mm256_set1_epi32(16));
    const __m256i y1 = _mm256_add_epi32(wide_shifted(wide_sums(p1, weights)), _mm256_set1_epi32(16));
    return _mm256_packus_epi16(_mm256_packs_epi32(y0, y1), _mm256_setzero_si256());
}

QUILL_AVX2 inline __m256i wide_chroma(const WideFourPixels& t0, const WideFourPixels& t1, const WideFourPixels& d0,
                                      const WideFourPixels& d1, __m256i weights) {
    const __m256i s0 = _mm256_add_epi32(wide_shifted(wide_sums(t0, weights)), wide_shifted(wide_sums(d0, weights)));
    const __m256i s1 = _mm256_add_epi32(wide_shifted(wide_sums(t1, weights)), wide_shifted(wide_sums(d1, weights)));
    const __m256i even = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(s0), _mm256_castsi256_ps(s1), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(
        _mm256_shuffle_ps(_mm256_castsi256_ps(s0), _mm256_castsi256_ps(s1), _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi32(_mm256_srai_epi32(_mm256_add_epi32(even, odd), 2), _mm256_set1_epi32(128));
}

// Pixels c..c+15 of one row as the two registers the lanes need: c..c+3 with c+8..c+11, c+4..c+7 with c+12..c+15.
QUILL_AVX2 inline void load_sixteen(const std::uint8_t* p, WideFourPixels& first, WideFourPixels& second) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    first = widen(_mm256_permute2x128_si256(a, b, 0x20));
    second = widen(_mm256_permute2x128_si256(a, b, 0x31));
}

// Columns from c on, sixteen at a time, of one pair of rows; returns where it stopped.
QUILL_AVX2 std::uint32_t convert_rows_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                           std::uint8_t* y_bottom, std::uint8_t* u_row, std::uint8_t* v_row,
                                           std::size_t step, std::uint32_t width) {
    const __m256i luma_weights = _mm256_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0, 25, 129, 66, 0);
    const __m256i u_weights =
        _mm256_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m256i v_weights =
        _mm256_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    std::uint32_t c = 0;
    for (; c + 16 <= width; c += 16) {
        WideFourPixels t0, t1, d0, d1;
        load_sixteen(top + std::size_t{c} * 4, t0, t1);
        load_sixteen(bottom + std::size_t{c} * 4, d0, d1);
        const __m256i yt = wide_luma(t0, t1, luma_weights);
        const __m256i yb = wide_luma(d0, d1, luma_weights);
        // Each lane's eight luma bytes sit in its low half.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + c), _mm256_castsi256_si128(yt));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + c + 8), _mm256_extracti128_si256(yt, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + c), _mm256_castsi256_si128(yb));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + c + 8), _mm256_extracti128_si256(yb, 1));
        alignas(32) std::int32_t us[8], vs[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(us), wide_chroma(t0, t1, d0, d1, u_weights));
        _mm256_store_si256(reinterpret_cast<__m256i*>(vs), wide_chroma(t0, t1, d0, d1, v_weights));
        for (std::size_t k = 0; k < 8; ++k) {
            const std::size_t at = (c / 2 + k) * step;
            u_row[at] = static_cast<std::uint8_t>(us[k]);
            v_row[at] = static_cast<std::uint8_t>(vs[k]);
        }
    }
    return c;
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

void convert(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* y_plane,
             const ChromaOut& chroma) {
    const std::size_t row_bytes = std::size_t{width} * 4;
#if defined(__SSE2__)
    const __m128i luma_weights = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
    const __m128i u_weights = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i v_weights = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
#endif
#if defined(QUILL_YUV_AVX2)
    const bool avx2 = has_avx2();
#endif
    for (std::uint32_t r = 0; r < height; r += 2) {
        const std::uint8_t* top = bgra + r * row_bytes;
        const std::uint8_t* bottom = top + row_bytes;
        std::uint8_t* y_top = y_plane + std::size_t{r} * width;
        std::uint8_t* y_bottom = y_top + width;
        std::uint8_t* u_row = chroma.u + std::size_t{r / 2} * chroma.pitch;
        std::uint8_t* v_row = chroma.v + std::size_t{r / 2} * chroma.pitch;
        std::uint32_t c = 0;
#if defined(QUILL_YUV_AVX2)
        if (avx2) c = convert_rows_avx2(top, bottom, y_top, y_bottom, u_row, v_row, chroma.step, width);
#endif
#if defined(__SSE2__)
        for (; c + 8 <= width; c += 8) {
            const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
            const FourPixels t0(load(top + std::size_t{c} * 4)), t1(load(top + std::size_t{c} * 4 + 16));
            const FourPixels d0(load(bottom + std::size_t{c} * 4)), d1(load(bottom + std::size_t{c} * 4 + 16));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y_top + c), eight_luma(t0, t1, luma_weights));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(y_bottom + c), eight_luma(d0, d1, luma_weights));
            alignas(16) std::int32_t us[4], vs[4];
            _mm_store_si128(reinterpret_cast<__m128i*>(us), four_chroma(t0, t1, d0, d1, u_weights));
            _mm_store_si128(reinterpret_cast<__m128i*>(vs), four_chroma(t0, t1, d0, d1, v_weights));
            for (std::size_t k = 0; k < 4; ++k) {
                const std::size_t at = (c / 2 + k) * chroma.step;
                u_row[at] = static_cast<std::uint8_t>(us[k]);
                v_row[at] = static_cast<std::uint8_t>(vs[k]);
            }
        }
#endif
        for (; c < width; c += 2) {
            const std::size_t at = std::size_t{c / 2} * chroma.step;
            convert_block(top, bottom, y_top, y_bottom, c, u_row + at, v_row + at);
        }
    }
}

}  // namespace

Yuv pixel_yuv(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return {static_cast<std::uint8_t>(luma(r, g, b)), static_cast<std::uint8_t>(chroma_u(r, g, b) + 128),
            static_cast<std::uint8_t>(chroma_v(r, g, b) + 128)};
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    const std::size_t luma_size = std::size_t{width} * height;
    const std::size_t half_w = width / 2, chroma_size = half_w * (height / 2);
    out.resize(luma_size + 2 * chroma_size);
    std::uint8_t* u = out.data() + luma_size;
    convert(bgra, width, height, out.data(), {u, u + chroma_size, 1, half_w});
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    const std::size_t luma_size = std::size_t{width} * height;
    out.resize(luma_size + luma_size / 2);
    std::uint8_t* uv = out.data() + luma_size;
    convert(bgra, width, height, out.data(), {uv, uv + 1, 2, width});
}

}  // namespace quill::video
