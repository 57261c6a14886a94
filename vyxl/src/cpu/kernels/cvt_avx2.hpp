// 256-bit form of cvt.hpp's brain-float rounding, for loops compiled for
// AVX2 (callers carry the same target attribute).
#ifndef VYXL_CPU_KERNELS_CVT_AVX2_HPP
#define VYXL_CPU_KERNELS_CVT_AVX2_HPP

#include <immintrin.h>

namespace vyxl {
namespace lib {
namespace cvt256 {

// Eight f32 values rounded to brain-float by the bits rule of
// cvt::from_f32 (nearest even, subnormals kept, NaN becoming
// (bits >> 16) | 0x40), one to a 32-bit lane.
__attribute__((target("avx2"), always_inline)) inline __m256i bf16_bits(
        __m256 v) {
    const __m256i b = _mm256_castps_si256(v);
    const __m256i hi = _mm256_srli_epi32(b, 16);
    const __m256i rounded = _mm256_srli_epi32(
            _mm256_add_epi32(_mm256_add_epi32(b, _mm256_set1_epi32(0x7fff)),
                    _mm256_and_si256(hi, _mm256_set1_epi32(1))),
            16);
    const __m256i quiet = _mm256_or_si256(hi, _mm256_set1_epi32(0x40));
    const __m256i nan = _mm256_cmpgt_epi32(
            _mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff)),
            _mm256_set1_epi32(0x7f800000));
    return _mm256_blendv_epi8(rounded, quiet, nan);
}

} // namespace cvt256
} // namespace lib
} // namespace vyxl

#endif
