// The dense forward loop of the element-wise algorithms whose formula is
// exact arithmetic (comparisons, selections, single operations rounded
// once), on 512-bit vectors: the same value for every element as the
// scalar formula of eltwise_math, so both loops may serve one primitive.
#ifndef VYXL_CPU_KERNELS_ELTWISE_AVX512_HPP
#define VYXL_CPU_KERNELS_ELTWISE_AVX512_HPP

#include <cstdint>

namespace vyxl {
namespace lib {

// True when the vector loop may run alg over elements of type dt here
// (AVX-512 within the instruction-set limit).
bool eltwise_fwd_avx512_usable(int alg, int dt);

// dst[i] = eltwise_fwd(alg, src[i], alpha, beta), converted to dt, for n
// elements of type dt; src may be dst. nt: the destination is written
// around the caches (for outputs far larger than they are).
void eltwise_fwd_avx512(int alg, float alpha, float beta, int dt,
        const void *src, void *dst, int64_t n, bool nt);

} // namespace lib
} // namespace vyxl

#endif
