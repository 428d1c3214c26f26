#include "video/simd_level.hpp"

namespace quill::video {

SimdLevel best_simd_level() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const SimdLevel level = [] {
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vnni") && __builtin_cpu_supports("avx512vbmi"))
            return SimdLevel::avx512;
        return __builtin_cpu_supports("avx2") ? SimdLevel::avx2 : SimdLevel::sse2;
    }();
    return level;
#else
    return SimdLevel::scalar;
#endif
}

}  // namespace quill::video
