// Branch-free element-wise math that the compiler vectorizes, and the
// per-level builds of a loop body: the dense element-wise and softmax loops
// are written once as an always-inlined body and built for AVX-512, AVX2
// and the baseline, the one chosen by the instruction-set level in force.
#ifndef VYXL_CPU_KERNELS_ELTWISE_VEC_HPP
#define VYXL_CPU_KERNELS_ELTWISE_VEC_HPP

#include <cstdint>
#include <cstring>

#include "cpu/cpu_isa.hpp"

#define VYXL_VEC_INLINE __attribute__((always_inline)) inline

namespace vyxl {
namespace lib {

// The builds of a loop body.
enum class vec_isa_t { avx512, avx2, base };

inline vec_isa_t vec_isa() {
    if (mayiuse(cpu_isa_t::avx512_core)) return vec_isa_t::avx512;
    if (mayiuse(cpu_isa_t::avx2)) return vec_isa_t::avx2;
    return vec_isa_t::base;
}

#define VYXL_VEC_TARGET_avx512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))
#define VYXL_VEC_TARGET_avx2 __attribute__((target("avx2")))
#define VYXL_VEC_TARGET_base

VYXL_VEC_INLINE float bits_to_f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// e^x within 2 ulp: 2^n * e^r with r reduced by a two-part ln 2 and a
// degree-7 polynomial; 2^n applied in two halves so that results round
// into the subnormals and overflow to infinity as e^x does. NaN stays NaN.
VYXL_VEC_INLINE float vec_exp(float x) {
    float xc = x < -104.f ? -104.f : x;
    xc = xc > 89.f ? 89.f : xc;
    const float n = (xc * 1.44269504f + 12582912.f) - 12582912.f;
    const float r = (xc - n * 0.693145752f) - n * 1.42860677e-6f;
    float p = 1.f / 5040;
    p = p * r + 1.f / 720;
    p = p * r + 1.f / 120;
    p = p * r + 1.f / 24;
    p = p * r + 1.f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.f;
    p = p * r + 1.f;
    // n is NaN only for a NaN x, whose NaN p carries through any scale. The
    // select comes before the conversion: a conversion under a condition
    // stays a scalar branch where the vectors have no lane masks (AVX2).
    const int32_t ni = (int32_t)(n == n ? n : 0.f);
    const int32_t h = ni >> 1;
    const float s1 = bits_to_f32((uint32_t)(h + 127) << 23);
    const float s2 = bits_to_f32((uint32_t)(ni - h + 127) << 23);
    return (p * s1) * s2;
}

} // namespace lib
} // namespace vyxl

#endif
