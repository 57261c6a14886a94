// Contiguous f32 element-wise loops, built per instruction-set level.
#include "cpu/eltwise/eltwise_kernels.hpp"

#include "cpu/kernels/eltwise_vec.hpp"
#include "vyxl_types.h"

namespace vyxl {
namespace lib {

namespace {

template <typename F>
VYXL_VEC_INLINE void apply(const float *s, float *d, int64_t n, F f) {
    for (int64_t i = 0; i < n; ++i)
        d[i] = f(s[i]);
}

template <typename F>
VYXL_VEC_INLINE void apply2(const float *x, const float *g, float *d,
        int64_t n, F f) {
    for (int64_t i = 0; i < n; ++i)
        d[i] = f(x[i], g[i]);
}

// x > 0 ? p : q with both sides already computed, as a bit mask: written as
// a conditional, the product on one side stays a branch per element (it may
// raise a floating-point exception), which random signs mispredict.
VYXL_VEC_INLINE float select_pos(float x, float p, float q) {
    uint32_t pb, qb;
    std::memcpy(&pb, &p, sizeof(pb));
    std::memcpy(&qb, &q, sizeof(qb));
    const uint32_t m = 0u - (uint32_t)(x > 0.f);
    return bits_to_f32((pb & m) | (qb & ~m));
}

// The formulas of the element-wise math, written so that they vectorize.
VYXL_VEC_INLINE bool fwd_body(int alg, float a, float b, const float *s,
        float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_relu:
        case vyxl_eltwise_relu_use_dst_for_bwd:
            apply(s, d, n, [a](float v) { return select_pos(v, v, a * v); });
            return true;
        case vyxl_eltwise_abs:
            apply(s, d, n, [](float v) { return v > 0.f ? v : -v; });
            return true;
        case vyxl_eltwise_linear:
            apply(s, d, n, [a, b](float v) { return a * v + b; });
            return true;
        case vyxl_eltwise_square:
            apply(s, d, n, [](float v) { return v * v; });
            return true;
        case vyxl_eltwise_exp:
        case vyxl_eltwise_exp_use_dst_for_bwd:
            apply(s, d, n, [](float v) { return vec_exp(v); });
            return true;
        default: return false;
    }
}

VYXL_VEC_INLINE bool bwd_body(int alg, float a, const float *x,
        const float *g, float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_relu:
        case vyxl_eltwise_relu_use_dst_for_bwd:
            apply2(x, g, d, n,
                    [a](float v, float dd) {
                        return select_pos(v, dd, dd * a);
                    });
            return true;
        case vyxl_eltwise_exp:
            apply2(x, g, d, n,
                    [](float v, float dd) { return vec_exp(v) * dd; });
            return true;
        case vyxl_eltwise_exp_use_dst_for_bwd:
            apply2(x, g, d, n, [](float v, float dd) { return dd * v; });
            return true;
        default: return false;
    }
}

#define VYXL_ELTWISE_BUILD(isa) \
    VYXL_VEC_TARGET_##isa bool fwd_##isa(int alg, float a, float b, \
            const float *s, float *d, int64_t n) { \
        return fwd_body(alg, a, b, s, d, n); \
    } \
    VYXL_VEC_TARGET_##isa bool bwd_##isa(int alg, float a, const float *x, \
            const float *g, float *d, int64_t n) { \
        return bwd_body(alg, a, x, g, d, n); \
    }
VYXL_ELTWISE_BUILD(avx512)
VYXL_ELTWISE_BUILD(avx2)
VYXL_ELTWISE_BUILD(base)
#undef VYXL_ELTWISE_BUILD

} // namespace

bool eltwise_fwd_vec(int alg, float alpha, float beta, const float *src,
        float *dst, int64_t n) {
    switch (vec_isa()) {
        case vec_isa_t::avx512: return fwd_avx512(alg, alpha, beta, src, dst, n);
        case vec_isa_t::avx2: return fwd_avx2(alg, alpha, beta, src, dst, n);
        default: return fwd_base(alg, alpha, beta, src, dst, n);
    }
}

bool eltwise_bwd_vec(int alg, float alpha, const float *x, const float *dd,
        float *ds, int64_t n) {
    switch (vec_isa()) {
        case vec_isa_t::avx512: return bwd_avx512(alg, alpha, x, dd, ds, n);
        case vec_isa_t::avx2: return bwd_avx2(alg, alpha, x, dd, ds, n);
        default: return bwd_base(alg, alpha, x, dd, ds, n);
    }
}

} // namespace lib
} // namespace vyxl
