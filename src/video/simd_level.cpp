#include "video/simd_level.hpp"

namespace quill::video {

SimdLevel best_simd_level() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const SimdLevel level = __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
    return level;
#else
    return SimdLevel::scalar;
#endif
}

}  // namespace quill::video
