#pragma once
// How wide the vector instructions of the picture routines (scaling, YUV conversion) may be: the best this
// processor runs, or less, so that the tests can hold each path against the plain one on the same machine.

namespace quill::video {

// In order: a level allows every narrower one. avx512 also needs the byte permutes and 4-byte dot products
// (Ice Lake, Zen 4 and later).
enum class SimdLevel { scalar, sse2, avx2, avx512 };

// AVX-512 (as above) or AVX2 where the processor has it, else SSE2 (every x86-64 processor); plain code on other processors.
SimdLevel best_simd_level();

}  // namespace quill::video
