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

// A picture just captured is usually far larger than the caches, and the processor's own prefetcher follows two
// rows at a time poorly: the next row pair is asked for at the columns now being converted, a row pair ahead.
inline void fetch_ahead(const std::uint8_t* p, std::size_t row_bytes, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
        __builtin_prefetch(p + i);
        __builtin_prefetch(p + row_bytes + i);
    }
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
// Thirty-two pixels of a row pair at a time with byte multiply-adds (pmaddubsw). Each pixel's bytes are first
// arranged as b, g, r, g, and green's weight is split over both pairs, so that every pair's weighted sum stays
// inside a signed 16-bit word, where the instruction would saturate: luma (25, 103 | 66, 26) reaches 32640, and
// u and v reach 28560 per pair. The pairs' sums are then added without saturation: luma's up to 56100 (read as
// unsigned from there on), u's and v's within +-28560. So every value is the scalar formula's, bit for bit.
#define QUILL_AVX2 __attribute__((target("avx2")))

QUILL_AVX2 inline __m256i bgrg(const std::uint8_t* p) {
    const __m256i order = _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13,  //
                                           0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13);
    return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), order);
}

// One row's 32 pixels, arranged: registers 0 and 1 hold pixels 0..7 and 8..15, 2 and 3 hold 16..23 and 24..31.
struct Row32 {
    __m256i s[4];
};

// Each pixel's weighted sum as a word, in the order horizontal adds leave them: low lanes pixels 0..3, 8..11
// (then 16..19, 24..27 for the second half), high lanes 4..7, 12..15 (20..23, 28..31).
QUILL_AVX2 inline __m256i pixel_words(__m256i a, __m256i b, __m256i weights) {
    return _mm256_hadd_epi16(_mm256_maddubs_epi16(a, weights), _mm256_maddubs_epi16(b, weights));
}

// (sum + 128) >> 8, + 16, on sums read as unsigned words.
QUILL_AVX2 inline __m256i finish_luma(__m256i sums) {
    return _mm256_add_epi16(_mm256_srli_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(128)), 8),
                            _mm256_set1_epi16(16));
}

QUILL_AVX2 inline __m256i luma_bytes(const Row32& row) {
    const __m256i weights = _mm256_setr_epi8(25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26,  //
                                             25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26, 25, 103, 66, 26);
    const __m256i first = finish_luma(pixel_words(row.s[0], row.s[1], weights));
    const __m256i second = finish_luma(pixel_words(row.s[2], row.s[3], weights));
    // Groups of four pixels as double words: 0, 8, 16, 24 in the low lane, 4, 12, 20, 28 in the high one.
    return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Each pixel's u (or v) before the block's sum: (weighted sum + 128) >> 8, signed.
QUILL_AVX2 inline void pixel_chroma(const Row32& row, __m256i weights, __m256i& first, __m256i& second) {
    const __m256i round = _mm256_set1_epi16(128);
    first = _mm256_srai_epi16(_mm256_add_epi16(pixel_words(row.s[0], row.s[1], weights), round), 8);
    second = _mm256_srai_epi16(_mm256_add_epi16(pixel_words(row.s[2], row.s[3], weights), round), 8);
}

// The sixteen blocks' U or V as words: (sum of the four pixels' values) >> 2, plus 128. Low lanes hold blocks
// 0, 1, 4, 5, 8, 9, 12, 13, high lanes 2, 3, 6, 7, 10, 11, 14, 15.
QUILL_AVX2 inline __m256i block_chroma(const Row32& top, const Row32& bottom, __m256i weights) {
    __m256i t0, t1, b0, b1;
    pixel_chroma(top, weights, t0, t1);
    pixel_chroma(bottom, weights, b0, b1);
    const __m256i sums = _mm256_hadd_epi16(_mm256_add_epi16(t0, b0), _mm256_add_epi16(t1, b1));
    return _mm256_add_epi16(_mm256_srai_epi16(sums, 2), _mm256_set1_epi16(128));
}

QUILL_AVX2 inline Row32 load_row32(const std::uint8_t* p) {
    return Row32{{bgrg(p), bgrg(p + 32), bgrg(p + 64), bgrg(p + 96)}};
}

// Columns from c on, thirty-two at a time, of one pair of rows; returns where it stopped. `next` is the first of
// the two rows the next call reads, fetched ahead at the same columns.
QUILL_AVX2 std::uint32_t convert_rows_avx2(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                                           std::uint8_t* y_bottom, std::uint8_t* u_row, std::uint8_t* v_row,
                                           std::size_t step, std::uint32_t c, std::uint32_t width,
                                           const std::uint8_t* next, std::size_t row_bytes) {
    const __m256i u_weights = _mm256_setr_epi8(112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0,
                                               112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0, 112, -74, -38, 0);
    const __m256i v_weights = _mm256_setr_epi8(-18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0,
                                               -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0, -18, -94, 112, 0);
    // Word pairs of blocks (0 1, 4 5, 8 9, 12 13, 2 3, 6 7, 10 11, 14 15) back into block order, in each lane.
    const __m256i block_order = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                                 0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    for (; c + 32 <= width; c += 32) {
        fetch_ahead(next + std::size_t{c} * 4, row_bytes, 128);
        const Row32 t = load_row32(top + std::size_t{c} * 4);
        const Row32 d = load_row32(bottom + std::size_t{c} * 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + c), luma_bytes(t));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + c), luma_bytes(d));
        const __m256i packed = _mm256_packus_epi16(block_chroma(t, d, u_weights), block_chroma(t, d, v_weights));
        // U's sixteen bytes in the low lane, V's in the high one, each in block order.
        const __m256i uv = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)), block_order);
        const __m128i u = _mm256_castsi256_si128(uv), v = _mm256_extracti128_si256(uv, 1);
        if (step == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u_row + c / 2), u);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v_row + c / 2), v);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u_row + c), _mm_unpacklo_epi8(u, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u_row + c + 16), _mm_unpackhi_epi8(u, v));
        }
    }
    return c;
}
#endif

#if defined(QUILL_YUV_AVX2)
// Sixty-four pixels of a row pair at a time with AVX-512 and its 4-byte dot products (vpdpbusd): each pixel's
// weighted sum of its four bytes lands whole in a 32-bit lane, with no 16-bit pair that could saturate, and the
// sum starts from the rounding constant. Luma takes green twice (b, g, r, g) with green's 129 split as 64 and 65,
// since a signed byte holds at most 127; its lanes then hold sum + 128 + (16 << 8), at most 60324, whose second
// byte is the finished Y. U and V start from 128 and are shifted per pixel in 16-bit lanes (they stay within
// +-28700), before the four pixels of each block are summed. So every value is the scalar formula's, bit for bit.
// (The zero-masked and masked-store forms throughout: GCC 12's plain ones read an undefined register and warn.)
#define QUILL_AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,avx512vbmi")))

// Byte tables for the permutes, laid out at compile time.
struct Avx512Tables {
    alignas(64) std::uint8_t luma[64];   // second byte of each 32-bit lane of two registers, in pixel order
    alignas(64) std::uint8_t i420[64];   // packed U and V blocks to 32 U then 32 V, in block order
    alignas(64) std::uint8_t nv12[64];   // the same to U, V pairs
};

constexpr Avx512Tables avx512_tables() {
    Avx512Tables t{};
    for (int i = 0; i < 64; ++i) t.luma[i] = static_cast<std::uint8_t>(i < 16 ? 4 * i + 1 : 64 + 4 * (i - 16) + 1);
    // After the packs, 128-bit lane L holds U of blocks 2L, 2L+1, 8+2L, 9+2L, 16+2L, 17+2L, 24+2L, 25+2L, then V
    // of the same blocks.
    for (int lane = 0; lane < 4; ++lane)
        for (int j = 0; j < 8; ++j) {
            const int block = 8 * (j / 2) + 2 * lane + j % 2;
            const int at = 16 * lane + j;
            t.i420[block] = static_cast<std::uint8_t>(at);
            t.i420[32 + block] = static_cast<std::uint8_t>(at + 8);
            t.nv12[2 * block] = static_cast<std::uint8_t>(at);
            t.nv12[2 * block + 1] = static_cast<std::uint8_t>(at + 8);
        }
    return t;
}
constexpr Avx512Tables AVX512_TABLES = avx512_tables();

QUILL_AVX512 inline __m512i load_table(const std::uint8_t* t) {
    return _mm512_load_si512(reinterpret_cast<const void*>(t));
}

// One row's 64 pixels as 64 Y bytes.
QUILL_AVX512 inline __m512i luma64(const __m512i (&px)[4], __m512i order, __m512i weights, __m512i pick) {
    const __m512i start = _mm512_set1_epi32(128 + (16 << 8));
    __m512i sums[4];
    for (int k = 0; k < 4; ++k) sums[k] = _mm512_dpbusd_epi32(start, _mm512_shuffle_epi8(px[k], order), weights);
    const __m512i low = _mm512_permutex2var_epi8(sums[0], pick, sums[1]);
    const __m512i high = _mm512_permutex2var_epi8(sums[2], pick, sums[3]);
    return _mm512_maskz_shuffle_i64x2(0xff, low, high, _MM_SHUFFLE(1, 0, 1, 0));
}

// The per-pixel values (sum + 128) >> 8 of two registers of pixels, as words (pixel pairs stay side by side).
QUILL_AVX512 inline __m512i pixel_chroma16(__m512i a, __m512i b, __m512i weights) {
    const __m512i start = _mm512_set1_epi32(128);
    return _mm512_srai_epi16(
        _mm512_packs_epi32(_mm512_dpbusd_epi32(start, a, weights), _mm512_dpbusd_epi32(start, b, weights)), 8);
}

// The 32 blocks' sums of one chroma component over 64 columns, as 32-bit lanes of two registers.
QUILL_AVX512 inline void block_sums(const __m512i (&t)[4], const __m512i (&d)[4], __m512i weights, __m512i& first,
                                    __m512i& second) {
    const __m512i ones = _mm512_set1_epi16(1);
    first = _mm512_madd_epi16(_mm512_add_epi16(pixel_chroma16(t[0], t[1], weights), pixel_chroma16(d[0], d[1], weights)),
                              ones);
    second = _mm512_madd_epi16(
        _mm512_add_epi16(pixel_chroma16(t[2], t[3], weights), pixel_chroma16(d[2], d[3], weights)), ones);
}

QUILL_AVX512 std::uint32_t convert_rows_avx512(const std::uint8_t* top, const std::uint8_t* bottom,
                                               std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u_row,
                                               std::uint8_t* v_row, std::size_t step, std::uint32_t width,
                                               const std::uint8_t* next, std::size_t row_bytes) {
    // b, g, r, g of each pixel
    const __m512i order = _mm512_set4_epi32(0x0d0e0d0c, 0x090a0908, 0x05060504, 0x01020100);
    const __m512i luma_weights = _mm512_set1_epi32(0x41424019);  // 25, 64, 66, 65
    const __m512i u_weights = _mm512_set1_epi32(0x00dab670);     // 112, -74, -38, 0
    const __m512i v_weights = _mm512_set1_epi32(0x0070a2ee);     // -18, -94, 112, 0
    const __m512i pick = load_table(AVX512_TABLES.luma);
    const __m512i chroma_order = load_table(step == 1 ? AVX512_TABLES.i420 : AVX512_TABLES.nv12);
    std::uint32_t c = 0;
    for (; c + 64 <= width; c += 64) {
        fetch_ahead(next + std::size_t{c} * 4, row_bytes, 256);
        __m512i t[4], d[4];
        for (int k = 0; k < 4; ++k) {
            t[k] = _mm512_loadu_si512(top + std::size_t{c} * 4 + 64 * k);
            d[k] = _mm512_loadu_si512(bottom + std::size_t{c} * 4 + 64 * k);
        }
        _mm512_storeu_si512(y_top + c, luma64(t, order, luma_weights, pick));
        _mm512_storeu_si512(y_bottom + c, luma64(d, order, luma_weights, pick));
        __m512i u0, u1, v0, v1;
        block_sums(t, d, u_weights, u0, u1);
        block_sums(t, d, v_weights, v0, v1);
        // (sum >> 2) + 128 of every block, U and V side by side in each lane, then in the layout's order.
        const __m512i offset = _mm512_set1_epi16(128);
        const __m512i u = _mm512_add_epi16(_mm512_srai_epi16(_mm512_packs_epi32(u0, u1), 2), offset);
        const __m512i v = _mm512_add_epi16(_mm512_srai_epi16(_mm512_packs_epi32(v0, v1), 2), offset);
        const __m512i uv = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, chroma_order, _mm512_packus_epi16(u, v));
        if (step == 1) {
            _mm512_mask_storeu_epi64(u_row + c / 2, 0x0f, uv);
            _mm512_mask_storeu_epi64(v_row + c / 2, 0x0f, _mm512_maskz_shuffle_i64x2(0xff, uv, uv, _MM_SHUFFLE(3, 2, 3, 2)));
        } else {
            _mm512_storeu_si512(u_row + c, uv);
        }
    }
    return c;
}
#endif

// Where one pair of BGRA rows is read: `next` is the first of the two rows the pair after it reads (fetched ahead
// while this pair is converted), or `top` when there is nothing worth fetching.
struct RowPair {
    const std::uint8_t* top;
    const std::uint8_t* bottom;
    const std::uint8_t* next;
    std::size_t next_row_bytes;  // from `next` to the row after it
};

// `pair_at(r)` gives the rows r and r + 1.
template <class PairAt>
void convert(std::uint32_t width, std::uint32_t height, std::uint8_t* y_plane, const ChromaOut& chroma,
             SimdLevel level, PairAt&& pair_at) {
#if defined(__SSE2__)
    const __m128i luma_weights = _mm_setr_epi16(25, 129, 66, 0, 25, 129, 66, 0);
    const __m128i u_weights = _mm_setr_epi16(112, -74, -38, 0, 112, -74, -38, 0);
    const __m128i v_weights = _mm_setr_epi16(-18, -94, 112, 0, -18, -94, 112, 0);
#endif
    // Unread in a build without the vector paths.
    [[maybe_unused]] const bool avx512 = level == SimdLevel::avx512;
    [[maybe_unused]] const bool avx2 = level >= SimdLevel::avx2;
    [[maybe_unused]] const bool sse2 = level != SimdLevel::scalar;
    for (std::uint32_t r = 0; r < height; r += 2) {
        const RowPair rows = pair_at(r);
        const std::uint8_t* top = rows.top;
        const std::uint8_t* bottom = rows.bottom;
        const std::uint8_t* next = rows.next;
        const std::size_t row_bytes = rows.next_row_bytes;
        std::uint8_t* y_top = y_plane + std::size_t{r} * width;
        std::uint8_t* y_bottom = y_top + width;
        std::uint8_t* u_row = chroma.u + std::size_t{r / 2} * chroma.pitch;
        std::uint8_t* v_row = chroma.v + std::size_t{r / 2} * chroma.pitch;
        std::uint32_t c = 0;
#if defined(QUILL_YUV_AVX2)
        if (avx512) c = convert_rows_avx512(top, bottom, y_top, y_bottom, u_row, v_row, chroma.step, width, next, row_bytes);
        if (avx2) c = convert_rows_avx2(top, bottom, y_top, y_bottom, u_row, v_row, chroma.step, c, width, next, row_bytes);
#endif
#if defined(__SSE2__)
        for (; sse2 && c + 8 <= width; c += 8) {
            if (c % 16 == 0 && c + 16 <= width) fetch_ahead(next + std::size_t{c} * 4, row_bytes, 64);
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
            if (c % 16 == 0 && c + 16 <= width) fetch_ahead(next + std::size_t{c} * 4, row_bytes, 64);
            const std::size_t at = std::size_t{c / 2} * chroma.step;
            convert_block(top, bottom, y_top, y_bottom, c, u_row + at, v_row + at);
        }
    }
}


// The rows of a picture held whole, each pair fetching the next one ahead. The last pair fetches itself again,
// which costs nothing.
void convert(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::uint8_t* y_plane,
             const ChromaOut& chroma, SimdLevel level) {
    const std::size_t row_bytes = std::size_t{width} * 4;
    convert(width, height, y_plane, chroma, level, [&](std::uint32_t r) {
        const std::uint8_t* top = bgra + r * row_bytes;
        const std::uint8_t* bottom = top + row_bytes;
        return RowPair{top, bottom, r + 2 < height ? bottom + row_bytes : top, row_bytes};
    });
}

// The rows as the scaling makes them, two at a time into a small buffer that stays in the nearest cache; the
// scaling fetches its own source ahead.
void convert(ScaledRows& picture, std::uint8_t* y_plane, const ChromaOut& chroma, SimdLevel level) {
    const std::uint32_t width = picture.width();
    if (const std::uint8_t* whole = picture.source_itself()) {
        convert(whole, width, picture.height(), y_plane, chroma, level);
        return;
    }
    const std::size_t row_bytes = std::size_t{width} * 4;
    std::vector<std::uint8_t> two_rows(2 * row_bytes);
    convert(width, picture.height(), y_plane, chroma, level, [&](std::uint32_t r) {
        const std::uint8_t* top = picture.row(r, two_rows.data());
        const std::uint8_t* bottom = picture.row(r + 1, two_rows.data() + row_bytes);
        return RowPair{top, bottom, top, 0};
    });
}

}  // namespace

Yuv pixel_yuv(std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    return {static_cast<std::uint8_t>(luma(r, g, b)), static_cast<std::uint8_t>(chroma_u(r, g, b) + 128),
            static_cast<std::uint8_t>(chroma_v(r, g, b) + 128)};
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    bgra_to_i420(bgra, width, height, out, best_simd_level());
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& out) {
    bgra_to_nv12(bgra, width, height, out, best_simd_level());
}

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level) {
    const std::size_t luma_size = std::size_t{width} * height;
    const std::size_t half_w = width / 2, chroma_size = half_w * (height / 2);
    out.resize(luma_size + 2 * chroma_size);
    std::uint8_t* u = out.data() + luma_size;
    convert(bgra, width, height, out.data(), {u, u + chroma_size, 1, half_w}, level);
}

void bgra_to_i420(ScaledRows& picture, std::vector<std::uint8_t>& out, SimdLevel level) {
    const std::size_t width = picture.width(), height = picture.height();
    const std::size_t luma_size = width * height;
    const std::size_t half_w = width / 2, chroma_size = half_w * (height / 2);
    out.resize(luma_size + 2 * chroma_size);
    std::uint8_t* u = out.data() + luma_size;
    convert(picture, out.data(), {u, u + chroma_size, 1, half_w}, level);
}

void bgra_to_nv12(const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out,
                  SimdLevel level) {
    const std::size_t luma_size = std::size_t{width} * height;
    out.resize(luma_size + luma_size / 2);
    std::uint8_t* uv = out.data() + luma_size;
    convert(bgra, width, height, out.data(), {uv, uv + 1, 2, width}, level);
}

}  // namespace quill::video
