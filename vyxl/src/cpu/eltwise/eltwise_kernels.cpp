// Contiguous f32 element-wise loops, built per instruction-set level.
#include "cpu/eltwise/eltwise_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/cvt_avx2.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/eltwise_vec.hpp"
#include "vyxl_types.h"

namespace vyxl {
namespace lib {

namespace {

// nt (AVX2 builds only): d from its first 32-byte boundary on in blocks of
// 64 results stored as streamed vectors, around the caches; the head
// before it and the tail after the last whole block element by element
// (the same bits: the formulas give one value in vectors and alone).
constexpr int64_t nt_block = 64;

// The elements of d before its first 32-byte boundary, at most n: the
// head that streamed loops store one by one.
template <typename T>
inline int64_t head_to_boundary(const T *d, int64_t n) {
    return std::min<int64_t>(n,
            (int64_t)((32 - ((uintptr_t)d & 31)) & 31) / (int64_t)sizeof(T));
}

// Out of line: the loop templates that call it carry no instruction-set
// target of their own, so its intrinsics cannot be inlined there.
__attribute__((noinline)) VYXL_VEC_TARGET_avx2 void stream_block(
        float *d, const float *r, int64_t n = nt_block) {
    for (int64_t j = 0; j < n; j += 8)
        _mm256_stream_ps(d + j, _mm256_load_ps(r + j));
}

template <bool nt = false, typename F>
VYXL_VEC_INLINE void apply(const float *s, float *d, int64_t n, F f) {
    int64_t i = 0;
    if constexpr (nt) {
        const int64_t head = head_to_boundary(d, n);
        for (; i < head; ++i)
            d[i] = f(s[i]);
        if (((uintptr_t)(d + i) & 31) == 0)
            for (; i + nt_block <= n; i += nt_block) {
                alignas(32) float r[nt_block];
                for (int64_t j = 0; j < nt_block; ++j)
                    r[j] = f(s[i + j]);
                stream_block(d + i, r);
            }
    }
    for (; i < n; ++i)
        d[i] = f(s[i]);
}

template <bool nt = false, typename F>
VYXL_VEC_INLINE void apply2(const float *x, const float *g, float *d,
        int64_t n, F f) {
    int64_t i = 0;
    if constexpr (nt) {
        const int64_t head = head_to_boundary(d, n);
        for (; i < head; ++i)
            d[i] = f(x[i], g[i]);
        if (((uintptr_t)(d + i) & 31) == 0)
            for (; i + nt_block <= n; i += nt_block) {
                alignas(32) float r[nt_block];
                for (int64_t j = 0; j < nt_block; ++j)
                    r[j] = f(x[i + j], g[i + j]);
                stream_block(d + i, r);
            }
    }
    for (; i < n; ++i)
        d[i] = f(x[i], g[i]);
}

// The loops of GELU-erf and of the half-integer powers (forward, and
// backward where b - 1 is one; at AVX2 only for a NaN alpha, checked_block
// takes the others): f(m, ...) takes erf or the power from m. Exact, or,
// where the level has fused multiply-adds (GELU-erf: at the 512-bit level
// only, gelu_erf_checked serves AVX2; the powers: at AVX2 only), in blocks
// through the fast function (erf's short series where every argument of
// the block allows it), a block redone with the exact one where any of its
// results was unsure (the fast results wait in a buffer, so an output
// written over an input is not read back). A last part block runs as a
// whole one on a copy padded with zeros. Which NaN an operation on two
// NaNs gives depends on the order the compiler puts their operands in,
// which differs between the copies of a loop, so every NaN result of
// GELU-erf is given as the positive quiet NaN: the same value wherever
// the element sits. The
// powers keep the exact loop's NaN bits (canon false): a
// NaN argument sends its block to the exact function.
constexpr int64_t math_block = 64;

// One block: f(m, i) gives result i of x's block.
template <int terms, bool canon = true, typename F>
VYXL_VEC_INLINE void math_block_run(float *d, F f) {
    float r[math_block];
    fast_math_t<terms> m;
    for (int64_t i = 0; i < math_block; ++i)
        r[i] = f(m, i);
    if (m.unsure) {
        exact_math_t e;
        for (int64_t i = 0; i < math_block; ++i)
            r[i] = f(e, i);
    }
    const float nan = __builtin_nanf("");
    for (int64_t i = 0; i < math_block; ++i)
        d[i] = canon ? select_f32(r[i] == r[i], r[i], nan) : r[i];
}

// Whether every erf argument of a block, x[i] * 1/sqrt(2) as the formulas
// take it, lies within +-bound; compared as the bits of |u|, which order
// as the values do (NaN above infinity).
VYXL_VEC_INLINE bool block_erf_within(const float *x, float bound) {
    uint32_t big = 0;
    for (int64_t i = 0; i < math_block; ++i) {
        const uint32_t u = f32_bits(x[i] * 0.70710677f) & 0x7fffffffu;
        big = u > big ? u : big;
    }
    return big <= f32_bits(bound);
}

// The block through the short series where its arguments allow.
template <typename F>
VYXL_VEC_INLINE void math_block_of(const float *x, float *d, F f) {
    if (block_erf_within(x, erf_short_bound))
        math_block_run<erf_short_terms>(d, f);
    else
        math_block_run<53>(d, f);
}

// What a block computes: a power's formula (exact NaN bits) or erf's
// through its series.
enum class math_kind_t { power, erf };

template <math_kind_t kind, typename F>
VYXL_VEC_INLINE void math_block_for(const float *x, float *d, F f) {
    if constexpr (kind == math_kind_t::erf)
        math_block_of(x, d, f);
    else
        math_block_run<53, false>(d, f);
}

// The blocks of n results from x (and g); f(m, x[i], g[i]).
template <math_kind_t kind, typename F>
VYXL_VEC_INLINE void math_blocks(const float *x, const float *g, float *d,
        int64_t n, F f) {
    int64_t i0 = 0;
    for (; i0 + math_block <= n; i0 += math_block) {
        const float *xb = x + i0, *gb = g ? g + i0 : x + i0;
        math_block_for<kind>(xb, d + i0,
                [&](auto &m, int64_t i) VYXL_VEC_LAMBDA {
                    return f(m, xb[i], gb[i]);
                });
    }
    if (i0 == n) return;
    const size_t len = (size_t)(n - i0);
    float xb[math_block] = {}, gb[math_block] = {}, r[math_block];
    std::memcpy(xb, x + i0, len * sizeof(float));
    if (g) std::memcpy(gb, g + i0, len * sizeof(float));
    math_block_for<kind>(xb, r, [&](auto &m, int64_t i) VYXL_VEC_LAMBDA {
        return f(m, xb[i], gb[i]);
    });
    std::memcpy(d + i0, r, len * sizeof(float));
}

template <bool fast, math_kind_t kind = math_kind_t::erf, typename F>
VYXL_VEC_INLINE void apply_m(const float *s, float *d, int64_t n, F f) {
    if (fast) {
        math_blocks<kind>(s, nullptr, d, n,
                [&](auto &m, float v, float) VYXL_VEC_LAMBDA {
                    return f(m, v);
                });
        return;
    }
    exact_math_t m;
    apply(s, d, n, [&](float v) VYXL_VEC_LAMBDA { return f(m, v); });
}

template <bool fast, math_kind_t kind = math_kind_t::erf, typename F>
VYXL_VEC_INLINE void apply2_m(const float *x, const float *g, float *d,
        int64_t n, F f) {
    if (fast) {
        math_blocks<kind>(x, g, d, n, f);
        return;
    }
    exact_math_t m;
    apply2(x, g, d, n, [&](float v, float dd) VYXL_VEC_LAMBDA {
        return f(m, v, dd);
    });
}

// x > 0 ? p : q with both sides already computed (random signs would
// mispredict a branch).
VYXL_VEC_INLINE float select_pos(float x, float p, float q) {
    return select_f32(x > 0.f, p, q);
}

// Calls run(pw) with pw(x) = x^b in float, the loop for b's class: b 0
// (1 everywhere, NaN included), whole b up to 4 in magnitude (products in
// double), any other finite b (e^(b ln|x|) in double). False for a NaN or
// infinite b, which the scalar formula keeps.
template <typename R>
VYXL_VEC_INLINE bool with_pow(float b, R run) {
    if (!(std::fabs(b) < __builtin_inff())) return false;
    if (b == 0.f) {
        run([](float) VYXL_VEC_LAMBDA { return 1.f; });
        return true;
    }
    const bool whole = std::nearbyint(b) == b;
    if (whole && std::fabs(b) <= 4.f) {
        switch ((int)b) {
            case 1: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<1>(v); }); break;
            case 2: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<2>(v); }); break;
            case 3: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<3>(v); }); break;
            case 4: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<4>(v); }); break;
            case -1: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<-1>(v); }); break;
            case -2: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<-2>(v); }); break;
            case -3: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<-3>(v); }); break;
            default: run([](float v) VYXL_VEC_LAMBDA { return ipow_f32<-4>(v); }); break;
        }
        return true;
    }
    // Floats of magnitude 2^24 and above are even whole numbers.
    const bool odd = whole && std::fabs(b) < 16777216.f
            && std::fmod(b, 2.f) != 0.f;
    const double bd = b;
    const uint32_t odd_sign = odd ? 0x80000000u : 0u;
    const uint32_t neg_nan = whole ? 0u : ~0u;
    run([bd, odd_sign, neg_nan](float v) VYXL_VEC_LAMBDA {
        return pow_f32(v, bd, odd_sign, neg_nan);
    });
    return true;
}

// Calls run(pw) with pw(m, x) = x^b from m's halfpow, where b is an odd
// multiple of 1/2 up to 4.5 in magnitude; else false.
// H for such a b (2 b), else 0.
inline int halfpow_h(float b) {
    const float h = 2.f * b;
    if (!(std::fabs(h) <= 9.f) || std::nearbyint(h) != h
            || std::nearbyint(b) == b)
        return 0;
    return (int)h;
}

template <typename R>
VYXL_VEC_INLINE bool with_halfpow(float b, R run) {
    switch (halfpow_h(b)) {
#define VYXL_HALFPOW(H) \
    case H: \
        run([](auto &m, float v) VYXL_VEC_LAMBDA { \
            return m.template halfpow<H>(v); \
        }); \
        return true;
        VYXL_HALFPOW(1) VYXL_HALFPOW(3) VYXL_HALFPOW(5) VYXL_HALFPOW(7)
        VYXL_HALFPOW(9) VYXL_HALFPOW(-1) VYXL_HALFPOW(-3) VYXL_HALFPOW(-5)
        VYXL_HALFPOW(-7) VYXL_HALFPOW(-9)
#undef VYXL_HALFPOW
        default: return false;
    }
}

// The powers with_pow computes in products: b 0 or whole up to 4.
inline bool whole_pow(float b) {
    return std::fabs(b) <= 4.f && std::nearbyint(b) == b;
}

// The single-precision loops: blocks of 16 results through fast(x, g)
// (the cores of eltwise_vec.hpp with fused multiply-adds), those whose
// argument x is hard(x) through exact(x, g) (the double-precision form),
// which runs for a block only where some element needs it. Which form an
// element takes depends on its own value alone, so it gets one result
// wherever it sits and however the work is split. Every NaN result is
// given as the positive quiet NaN (which NaN an operation on NaN gives
// depends on the compiler's operand order, which differs between copies
// of a loop). A last part block runs on a copy padded with zeros.
constexpr int64_t split_block = 16;

// nt (AVX2 builds only): d 32-byte aligned, the block's results streamed.
template <bool nt = false, typename Fast, typename Hard, typename Exact>
VYXL_VEC_INLINE void split_block_run(const float *x, const float *g, float *d,
        Fast fast, Hard hard, Exact exact) {
    float r[split_block];
    uint32_t any = 0;
    for (int64_t i = 0; i < split_block; ++i) {
        r[i] = fast(x[i], g[i]);
        any |= (uint32_t)hard(x[i]);
    }
    if (any)
        for (int64_t i = 0; i < split_block; ++i)
            r[i] = select_f32(hard(x[i]), exact(x[i], g[i]), r[i]);
    const float nan = __builtin_nanf("");
    if constexpr (nt) {
        alignas(32) float o[split_block];
        for (int64_t i = 0; i < split_block; ++i)
            o[i] = select_f32(r[i] == r[i], r[i], nan);
        stream_block(d, o, split_block);
        return;
    }
    for (int64_t i = 0; i < split_block; ++i)
        d[i] = select_f32(r[i] == r[i], r[i], nan);
}

// nt: where d is 32-byte aligned, whole blocks streamed.
template <bool nt = false, typename Fast, typename Hard, typename Exact>
VYXL_VEC_INLINE void split_blocks(const float *x, const float *g, float *d,
        int64_t n, Fast fast, Hard hard, Exact exact) {
    if (!g) g = x;
    int64_t i0 = 0;
    if (nt && ((uintptr_t)d & 31) == 0)
        for (; i0 + split_block <= n; i0 += split_block)
            split_block_run<nt>(x + i0, g + i0, d + i0, fast, hard, exact);
    for (; i0 + split_block <= n; i0 += split_block)
        split_block_run(x + i0, g + i0, d + i0, fast, hard, exact);
    if (i0 == n) return;
    const size_t len = (size_t)(n - i0);
    float xb[split_block] = {}, gb[split_block] = {}, r[split_block];
    std::memcpy(xb, x + i0, len * sizeof(float));
    std::memcpy(gb, g + i0, len * sizeof(float));
    split_block_run(xb, gb, r, fast, hard, exact);
    std::memcpy(d + i0, r, len * sizeof(float));
}

// The same with every element through fast(x, g), and forward fast(x).
template <bool nt = false, typename Fast>
VYXL_VEC_INLINE void apply2_f(const float *x, const float *g, float *d,
        int64_t n, Fast fast) {
    split_blocks<nt>(x, g, d, n, fast,
            [](float) VYXL_VEC_LAMBDA { return false; }, fast);
}

template <bool nt = false, typename Fast>
VYXL_VEC_INLINE void apply_f(const float *s, float *d, int64_t n, Fast fast) {
    apply2_f<nt>(s, nullptr, d, n,
            [&](float v, float) VYXL_VEC_LAMBDA { return fast(v); });
}

// Swish in double precision, out of line: a call in the rare blocks that
// need it costs less than the inlined form costs every block.
__attribute__((noinline)) float swish_exact(float v, float a) {
    const float x = a * v;
    return select_f32(x > -88.72283f, (1.f / (exp_f32(-x) + 1.f)) * v, 0.f * v);
}

// The single-precision formulas where the level has fused multiply-adds:
// the scalar formula's operations on the single-precision inner function,
// true when the kind has one. Only the formulas that do not amplify the
// inner function's last-bit error have one: those that subtract it from 1
// near 1 (the backward of tanh, the logistic and swish, GELU-tanh for
// negative arguments) would carry it many times over, and need the
// correctly rounded inner value on a share of the arguments too large to
// set aside.
template <bool nt = false>
VYXL_VEC_INLINE bool fwd_single(int alg, float a, const float *s, float *d,
        int64_t n) {
    switch (alg) {
        case vyxl_eltwise_logistic:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
            apply_f<nt>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return flogistic(v); });
            return true;
        case vyxl_eltwise_tanh:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
            apply_f<nt>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return ftanh(v); });
            return true;
        case vyxl_eltwise_elu:
        case vyxl_eltwise_elu_use_dst_for_bwd:
            apply_f<nt>(s, d, n, [a](float v) VYXL_VEC_LAMBDA {
                return select_f32(v > 0.f, v, fexpm1(v) * a);
            });
            return true;
        case vyxl_eltwise_soft_relu:
            // Its outputs streamed measured slower on 15 threads.
            apply_f(s, d, n, [](float v) VYXL_VEC_LAMBDA {
                return select_f32(v < 88.72283f, flog1p(fexp(v)), v);
            });
            return true;
        case vyxl_eltwise_swish: {
            // Below -87.33 the logistic is subnormal, so that its last-bit
            // difference is a large part of it.
            const auto f = [a](float v, float) VYXL_VEC_LAMBDA {
                const float x = a * v;
                return select_f32(x > -88.72283f,
                        (1.f / (fexp(-x) + 1.f)) * v, 0.f * v);
            };
            split_blocks<nt>(s, nullptr, d, n, f, [a](float v) VYXL_VEC_LAMBDA {
                return a * v < -87.33f;
            }, [a](float v, float) VYXL_VEC_LAMBDA {
                return swish_exact(v, a);
            });
            return true;
        }
        case vyxl_eltwise_log:
            apply_f<nt>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return flog(v); });
            return true;
        default: return false;
    }
}

// The logistic's backward (1 - l) (dd l), l = 1 / (e + 1), e = e^-s, in
// single precision: where 1 - l is small (s > 2.5) it carries l's last bit
// many times over, so there l must be the scalar formula's, which it is
// wherever e + 1 rounds the same from every e within 2^-21 e of the
// single-precision e (within 2 ulp of the correctly rounded one): e + 1 is
// then the formula's sum. The other elements of s > 2.5 are flagged for
// the double-precision form. Elsewhere 1 - l is above 0.075, and a
// last-bit difference of l moves the result by at most 1.6e-6 of it.
struct flagged_t {
    float r;
    uint32_t exact;
};
VYXL_VEC_INLINE flagged_t logistic_bwd_single(float v, float dd) {
    const float e = fexp(-v);
    const float lo = fmadd(e, 1.f - 0x1p-21f, 1.f);
    const float hi = fmadd(e, 1.f + 0x1p-21f, 1.f);
    const bool far = v > 2.5f;
    const float l = select_f32(v > -88.72283f,
            1.f / select_f32(far, hi, e + 1.f), 0.f);
    return {(1.f - l) * (dd * l), (uint32_t)(far & (lo != hi))};
}
VYXL_VEC_INLINE float logistic_bwd_double(float v, float dd) {
    const float l = logistic_f32(v);
    return (1.f - l) * (dd * l);
}

// A 512-bit loop for formulas whose fast form flags the few elements that
// need the exact one, too many blocks of 16 holding one for a block to take
// it whole: 16 results a block through fast(x, g); the flagged elements'
// places and arguments are packed into a list (before the block's results
// are stored, so an output written over an input is not read back) and
// run 16 at a time through exact(x, g) at the end of every stretch of
// list_stretch elements, their results stored over the fast ones. Which
// form an element takes depends on its own values alone. NaN results are
// the positive quiet NaN, as in split_blocks. A last part block runs on a
// copy padded with zeros.
constexpr int64_t list_stretch = 1024;

template <typename Fast>
VYXL_VEC_TARGET_avx512 VYXL_VEC_INLINE void listed_block_avx512(
        const float *x, const float *g, float *d, int32_t at, int32_t *idx,
        float *lx, float *lg, int64_t &k, Fast fast) {
    const float nan = __builtin_nanf("");
    float r[split_block], flag[split_block];
    for (int64_t i = 0; i < split_block; ++i) {
        const flagged_t o = fast(x[i], g[i]);
        r[i] = select_f32(o.r == o.r, o.r, nan);
        flag[i] = o.exact ? -1.f : 1.f;
    }
    const __mmask16 m = _mm512_movepi32_mask(
            _mm512_castps_si512(_mm512_loadu_ps(flag)));
    const __m512i places = _mm512_add_epi32(_mm512_set1_epi32(at),
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                    14, 15));
    _mm512_storeu_si512(idx + k, _mm512_maskz_compress_epi32(m, places));
    _mm512_storeu_ps(lx + k, _mm512_maskz_compress_ps(m, _mm512_loadu_ps(x)));
    _mm512_storeu_ps(lg + k, _mm512_maskz_compress_ps(m, _mm512_loadu_ps(g)));
    k += __builtin_popcount((uint32_t)m);
    for (int64_t i = 0; i < split_block; ++i)
        d[i] = r[i];
}

template <typename Fast, typename Exact>
VYXL_VEC_TARGET_avx512 VYXL_VEC_INLINE void listed_blocks_avx512(
        const float *x, const float *g, float *d, int64_t n, Fast fast,
        Exact exact) {
    const float nan = __builtin_nanf("");
    int32_t idx[list_stretch + split_block];
    float lx[list_stretch + split_block], lg[list_stretch + split_block];
    for (int64_t c0 = 0; c0 < n; c0 += list_stretch) {
        const int64_t cn = std::min(list_stretch, n - c0);
        int64_t k = 0, i0 = 0;
        for (; i0 + split_block <= cn; i0 += split_block)
            listed_block_avx512(x + c0 + i0, g + c0 + i0,
                    d + c0 + i0, (int32_t)i0, idx, lx, lg, k, fast);
        if (i0 < cn) {
            // The padding's flags are dropped with it.
            const size_t len = (size_t)(cn - i0);
            float xb[split_block] = {}, gb[split_block] = {}, r[split_block];
            std::memcpy(xb, x + c0 + i0, len * sizeof(float));
            std::memcpy(gb, g + c0 + i0, len * sizeof(float));
            int64_t kb = k;
            listed_block_avx512(xb, gb, r, (int32_t)i0, idx, lx,
                    lg, kb, fast);
            while (kb > k && idx[kb - 1] >= cn)
                --kb;
            k = kb;
            std::memcpy(d + c0 + i0, r, len * sizeof(float));
        }
        for (int64_t j = k; j < k + split_block; ++j)
            lx[j] = lg[j] = 0.f;
        float *dc = d + c0;
        for (int64_t j0 = 0; j0 < k; j0 += split_block) {
            float r[split_block];
            for (int64_t i = 0; i < split_block; ++i) {
                const float e = exact(lx[j0 + i], lg[j0 + i]);
                r[i] = select_f32(e == e, e, nan);
            }
            const int64_t len = std::min(split_block, k - j0);
            for (int64_t i = 0; i < len; ++i)
                dc[idx[j0 + i]] = r[i];
        }
    }
}

// Swish's backward ((1 - l) (x l) + l) dd, x = a s, l the logistic of x,
// in single precision. Its error stays within 1.4e-6 of the result but
// where the result nears its zero at x = -1.2785 (the sum cancels): x in
// [-1.45, -1.12] is flagged for the double-precision form.
VYXL_VEC_INLINE flagged_t swish_bwd_single(float v, float dd, float a) {
    const float x = v * a;
    const float l = select_f32(x > -88.72283f, 1.f / (fexp(-x) + 1.f), 0.f);
    return {((1.f - l) * (x * l) + l) * dd,
            (uint32_t)((x > -1.45f) & (x < -1.12f))};
}
VYXL_VEC_INLINE float swish_bwd_double(float v, float dd, float a) {
    const float x = v * a;
    const float l = logistic_f32(x);
    return ((1.f - l) * (x * l) + l) * dd;
}

VYXL_VEC_TARGET_avx512 void swish_bwd_avx512(float a, const float *x,
        const float *g, float *d, int64_t n) {
    listed_blocks_avx512(x, g, d, n,
            [a](float v, float dd) VYXL_VEC_LAMBDA {
                return swish_bwd_single(v, dd, a);
            },
            [a](float v, float dd) VYXL_VEC_LAMBDA {
                return swish_bwd_double(v, dd, a);
            });
}

VYXL_VEC_TARGET_avx512 void logistic_bwd_avx512(const float *x,
        const float *g, float *d, int64_t n) {
    listed_blocks_avx512(x, g, d, n,
            [](float v, float dd) VYXL_VEC_LAMBDA {
                return logistic_bwd_single(v, dd);
            },
            [](float v, float dd) VYXL_VEC_LAMBDA {
                return logistic_bwd_double(v, dd);
            });
}

template <bool wide>
VYXL_VEC_INLINE bool bwd_single(int alg, float a, const float *x,
        const float *g, float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_logistic:
            if constexpr (wide) {
                logistic_bwd_avx512(x, g, d, n);
                return true;
            }
            return false;
        case vyxl_eltwise_swish:
            if constexpr (wide) {
                swish_bwd_avx512(a, x, g, d, n);
                return true;
            }
            return false;
        case vyxl_eltwise_elu:
            apply2_f(x, g, d, n, [a](float v, float dd) VYXL_VEC_LAMBDA {
                return select_f32(v > 0.f, dd, fexp(v) * a * dd);
            });
            return true;
        case vyxl_eltwise_soft_relu:
            apply2_f(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA {
                return flogistic(v) * dd;
            });
            return true;
        default: return false;
    }
}

// GELU-tanh forward as the f32 loops give it: tanh of gelu_tanh_arg(v).
VYXL_VEC_INLINE float gelu_tanh_arg(float v) {
    return (0.044715f * v * v + 1.f) * (0.7978846f * v);
}
VYXL_VEC_INLINE float gelu_tanh_f32(float v) {
    const float t = tanh_f32(gelu_tanh_arg(v));
    return (float)(((double)t + 1.0) * ((double)v * 0.5));
}
// GELU-tanh backward at v given dd.
VYXL_VEC_INLINE float gelu_tanh_bwd_f32(float v, float dd) {
    const float t = tanh_f32((0.044715f * v * v + 1.f) * (v * 0.7978846f));
    const float p = (1.f - t) * v * ((0.134145f * v * v + 1.f) * 0.7978846f);
    return (float)(((double)p + 1.0) * (((double)t + 1.0) * ((double)dd * 0.5)));
}

// GELU-erf forward at v and backward at u = v / sqrt 2 given e = erf u
// (from any of the cores: the same operations around it).
VYXL_VEC_INLINE float gelu_erf_fwd(float v, float e) {
    return (e + 1.f) * (v * 0.5f);
}
VYXL_VEC_INLINE float gelu_erf_bwd(float u, float dd, float e) {
    return (e + 1.f + exp_f32(-u * u) * (1.1283792f * u)) * (dd * 0.5f);
}

// The formulas of the element-wise math, written so that they vectorize.
// nt: the kinds whose few operations leave the loop waiting on memory even
// on one thread store around the caches (measured 1.1 to 1.3 times the
// plain stores on one to three threads; the exponential's was slower).
// nt_exp: the exponential's too, where many threads share the memory
// (1.2 times the plain stores on 15 threads; the single-precision loops
// of fwd_single stream there too, 1.1 to 1.3 times).
// fast2: the AVX2 build, whose fast loops go beyond the 512-bit one's.
template <bool fast, bool nt = false, bool nt_exp = false, bool fast2 = false>
VYXL_VEC_INLINE bool fwd_body(int alg, float a, float b, const float *s,
        float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_relu:
        case vyxl_eltwise_relu_use_dst_for_bwd:
            apply<nt>(s, d, n, [a](float v) VYXL_VEC_LAMBDA { return select_pos(v, v, a * v); });
            return true;
        case vyxl_eltwise_abs:
            apply<nt>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return v > 0.f ? v : -v; });
            return true;
        case vyxl_eltwise_linear:
            apply<nt>(s, d, n, [a, b](float v) VYXL_VEC_LAMBDA { return a * v + b; });
            return true;
        case vyxl_eltwise_square:
            apply<nt>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return v * v; });
            return true;
        case vyxl_eltwise_exp:
        case vyxl_eltwise_exp_use_dst_for_bwd:
            apply<nt_exp>(s, d, n, [](float v) VYXL_VEC_LAMBDA { return vec_exp(v); });
            return true;
        case vyxl_eltwise_logistic:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
            apply(s, d, n, [](float v) VYXL_VEC_LAMBDA { return logistic_f32(v); });
            return true;
        case vyxl_eltwise_tanh:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
            apply(s, d, n, [](float v) VYXL_VEC_LAMBDA { return tanh_f32(v); });
            return true;
        case vyxl_eltwise_elu:
        case vyxl_eltwise_elu_use_dst_for_bwd:
            apply(s, d, n, [a](float v) VYXL_VEC_LAMBDA {
                return select_f32(v > 0.f, v, expm1_f32(v) * a);
            });
            return true;
        case vyxl_eltwise_gelu_tanh:
            apply(s, d, n, [](float v) VYXL_VEC_LAMBDA { return gelu_tanh_f32(v); });
            return true;
        case vyxl_eltwise_soft_relu:
            apply(s, d, n, [](float v) VYXL_VEC_LAMBDA {
                return select_f32(v < 88.72283f, log1p_f32(exp_f32(v)), v);
            });
            return true;
        case vyxl_eltwise_swish:
            apply(s, d, n, [a](float v) VYXL_VEC_LAMBDA {
                const float x = a * v;
                return select_f32(x > -88.72283f,
                        (1.f / (exp_f32(-x) + 1.f)) * v, 0.f * v);
            });
            return true;
        case vyxl_eltwise_log:
            apply(s, d, n, [](float v) VYXL_VEC_LAMBDA { return log_f32(v); });
            return true;
        case vyxl_eltwise_gelu_erf:
            apply_m<fast>(s, d, n, [](auto &m, float v) VYXL_VEC_LAMBDA {
                return gelu_erf_fwd(v, m.erf(v * 0.70710677f));
            });
            return true;
        case vyxl_eltwise_pow:
            if (fast2 && with_halfpow(b, [&](auto pw) VYXL_VEC_LAMBDA {
                    apply_m<true, math_kind_t::power>(s, d, n,
                            [a, pw](auto &m, float v) VYXL_VEC_LAMBDA {
                                return pw(m, v) * a;
                            });
                }))
                return true;
            return with_pow(b, [&](auto pw) VYXL_VEC_LAMBDA {
                const auto f = [a, pw](float v) VYXL_VEC_LAMBDA { return pw(v) * a; };
                if (whole_pow(b))
                    apply<nt>(s, d, n, f);
                else
                    apply(s, d, n, f);
            });
        default: return false;
    }
}

template <bool fast, bool nt = false, bool fast2 = false>
VYXL_VEC_INLINE bool bwd_body(int alg, float a, float b, const float *x,
        const float *g, float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_relu:
        case vyxl_eltwise_relu_use_dst_for_bwd:
            apply2<nt>(x, g, d, n,
                    [a](float v, float dd) VYXL_VEC_LAMBDA {
                        return select_pos(v, dd, dd * a);
                    });
            return true;
        case vyxl_eltwise_exp:
            apply2(x, g, d, n,
                    [](float v, float dd) VYXL_VEC_LAMBDA { return vec_exp(v) * dd; });
            return true;
        case vyxl_eltwise_exp_use_dst_for_bwd:
            apply2<nt>(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA { return dd * v; });
            return true;
        case vyxl_eltwise_logistic:
            apply2(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA {
                const float l = logistic_f32(v);
                return (1.f - l) * (dd * l);
            });
            return true;
        case vyxl_eltwise_logistic_use_dst_for_bwd:
            apply2<nt>(x, g, d, n,
                    [](float v, float dd) VYXL_VEC_LAMBDA { return (1.f - v) * (dd * v); });
            return true;
        case vyxl_eltwise_tanh:
            apply2(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA {
                const float t = tanh_f32(v);
                return (t + 1.f) * ((1.f - t) * dd);
            });
            return true;
        case vyxl_eltwise_tanh_use_dst_for_bwd:
            apply2<nt>(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA {
                return (v + 1.f) * ((1.f - v) * dd);
            });
            return true;
        case vyxl_eltwise_elu:
            apply2(x, g, d, n, [a](float v, float dd) VYXL_VEC_LAMBDA {
                return select_f32(v > 0.f, dd, exp_f32(v) * a * dd);
            });
            return true;
        case vyxl_eltwise_elu_use_dst_for_bwd:
            apply2<nt>(x, g, d, n, [a](float v, float dd) VYXL_VEC_LAMBDA {
                return select_f32(v > 0.f, dd, (a + v) * dd);
            });
            return true;
        case vyxl_eltwise_gelu_tanh:
            apply2(x, g, d, n, [](float v, float dd) VYXL_VEC_LAMBDA {
                return gelu_tanh_bwd_f32(v, dd);
            });
            return true;
        case vyxl_eltwise_swish:
            apply2(x, g, d, n, [a](float v, float dd) VYXL_VEC_LAMBDA {
                const float xs = v * a;
                const float l = logistic_f32(xs);
                return ((1.f - l) * (xs * l) + l) * dd;
            });
            return true;
        case vyxl_eltwise_soft_relu:
            apply2(x, g, d, n,
                    [](float v, float dd) VYXL_VEC_LAMBDA { return logistic_f32(v) * dd; });
            return true;
        case vyxl_eltwise_gelu_erf:
            apply2_m<fast>(x, g, d, n, [](auto &m, float v, float dd)
                            VYXL_VEC_LAMBDA {
                const float u = v * 0.70710677f;
                return gelu_erf_bwd(u, dd, m.erf(u));
            });
            return true;
        case vyxl_eltwise_log:
            apply2(x, g, d, n,
                    [](float v, float dd) VYXL_VEC_LAMBDA { return (1.f / v) * dd; });
            return true;
        case vyxl_eltwise_pow: {
            if (b == 0.f) {
                apply2(x, g, d, n, [](float, float) VYXL_VEC_LAMBDA { return 0.f; });
                return true;
            }
            const float ab = a * b;
            if (fast2 && with_halfpow(b - 1.f, [&](auto pw) VYXL_VEC_LAMBDA {
                    math_blocks<math_kind_t::power>(x, g, d, n,
                            [ab, pw](auto &m, float v, float dd)
                                    VYXL_VEC_LAMBDA {
                                return pw(m, v) * ab * dd;
                            });
                }))
                return true;
            return with_pow(b - 1.f, [&](auto pw) VYXL_VEC_LAMBDA {
                const auto f = [ab, pw](float v, float dd) VYXL_VEC_LAMBDA {
                    return pw(v) * ab * dd;
                };
                if (whole_pow(b - 1.f))
                    apply2<nt>(x, g, d, n, f);
                else
                    apply2(x, g, d, n, f);
            });
        }
        default: return false;
    }
}

#define VYXL_ELTWISE_BUILD(isa, target, fast, fast2) \
    target bool fwd_##isa(int alg, float a, float b, \
            const float *s, float *d, int64_t n) { \
        return fwd_body<fast, false, false, fast2>(alg, a, b, s, d, n); \
    } \
    target bool bwd_##isa(int alg, float a, float b, \
            const float *x, const float *g, float *d, int64_t n) { \
        return bwd_body<fast, false, fast2>(alg, a, b, x, g, d, n); \
    }
VYXL_ELTWISE_BUILD(avx512, VYXL_VEC_TARGET_avx512, true, false)
VYXL_ELTWISE_BUILD(avx2, VYXL_VEC_TARGET_avx2_fma, true, true)
VYXL_ELTWISE_BUILD(base, VYXL_VEC_TARGET_base, false, false)
#undef VYXL_ELTWISE_BUILD

// GELU-tanh forward to brain-float precision, in single precision: the
// f32 loop computes t = tanh(a) in double, rounds it to float, and gives
// G(t) = (t + 1) (v / 2) in double rounded to float (within 2^-23.9 of
// the exact product, double rounding included), which the caller rounds
// to brain-float. With e = fexpm1(min(2|a|, 20)), q = e / (e + 2) (|tanh
// a|) for a >= 0 and q = 2 / (e + 2) (1 - |tanh a|) for a < 0 lie within
// 2^-21 of their exact values (checked over every float a from 2^-60 to
// 10, and analytically: fexpm1's error, carried at most once by either
// quotient, and two roundings) and the clamp moves q by under 2^-27 of
// it, so within 2^-20 of the double-precision tanh's (which lies within
// 1e-14 of tanh). Hence t_lo = q (1 - 2^-19), t_hi = q (1 + 2^-19) for a
// >= 0, and -1 + q (1 -+ 2^-19) for a < 0 (the product's own rounding
// stays within the margin), round to floats that bracket the f32 loop's
// t; below 2^-60, t is tiny enough that 1 + t is 1 in double wherever it
// lies, and for a < 0 where 1 - |tanh a| is below 2^-25 every value in
// question rounds to -1. Then (t + 1) |v| / 2 by one fused multiply-add
// at each end, moved out by 2^-22 (which covers both products' roundings
// and the f32 loop's), brackets |G| at t; where both ends round to one
// brain-float (rounding is monotone), that with v's sign is the result.
// Where both ends are one float t of magnitude 2^-4 or more, t + 1 (29
// bits at most) and its product with |v| / 2 are exact in double, so the
// fused multiply-add gives the f32 loop's G itself, unmoved: near -1,
// where t + 1 holds few bits, G often lies on a brain-float midpoint.
// Below |v| = 2^-60 both forms give |v| / 2 rounded to float (t h is far
// below its last place, t + 1 is 1 in double), subnormal or not. The ends
// round apart (unsure) rarely; a non-finite v is unsure too (a NaN rounds
// to brain-float by another rule). Results are given as brain-float
// values in f32.
VYXL_VEC_INLINE flagged_t gelu_tanh_bf16_single(float v) {
    const float a = gelu_tanh_arg(v);
    const bool neg = a < 0.f;
    float y = 2.f * std::fabs(a);
    y = y > 20.f ? 20.f : y;
    const float e = fexpm1(y);
    const float q = select_f32(neg, 2.f, e) / (e + 2.f);
    const float lo = q * (1.f - 0x1p-19f), hi = q * (1.f + 0x1p-19f);
    const float t_lo = select_f32(neg, lo - 1.f, lo);
    const float t_hi = select_f32(neg, hi - 1.f, hi);
    const float av = std::fabs(v), h = 0.5f * av;
    const bool one = (t_lo == t_hi) & (std::fabs(t_lo) >= 0.0625f);
    const uint32_t g_lo = f32_bits(
            fmadd(t_lo, h, h) * select_f32(one, 1.f, 1.f - 0x1p-22f));
    const uint32_t g_hi = f32_bits(
            fmadd(t_hi, h, h) * select_f32(one, 1.f, 1.f + 0x1p-22f));
    const uint32_t b_lo = (g_lo + 0x7fffu + ((g_lo >> 16) & 1u)) >> 16;
    const uint32_t b_hi = (g_hi + 0x7fffu + ((g_hi >> 16) & 1u)) >> 16;
    const bool odd = !(av < __builtin_inff());
    const uint32_t sign = f32_bits(v) & 0x80000000u;
    return {bits_to_f32((b_lo << 16) | sign),
            (uint32_t)((b_lo != b_hi) | odd)};
}

// The brain-float forms at AVX2 with fused multiply-adds: blocks of 16
// through fast(x), redone through exact(x) (the f32 loop's formula) where
// any result of the block was unsure; the fast results wait in a buffer,
// so d may be s. A last part block runs on a copy padded with zeros.
template <typename Fast, typename Exact>
VYXL_VEC_INLINE void checked_blocks(const float *s, float *d, int64_t n,
        Fast fast, Exact exact) {
    auto block = [&](const float *x, float *o) VYXL_VEC_LAMBDA {
        float r[split_block];
        uint32_t any = 0;
        for (int64_t i = 0; i < split_block; ++i) {
            const flagged_t f = fast(x[i]);
            r[i] = f.r;
            any |= f.exact;
        }
        if (any)
            for (int64_t i = 0; i < split_block; ++i)
                r[i] = exact(x[i]);
        for (int64_t i = 0; i < split_block; ++i)
            o[i] = r[i];
    };
    int64_t i0 = 0;
    for (; i0 + split_block <= n; i0 += split_block)
        block(s + i0, d + i0);
    if (i0 == n) return;
    const size_t len = (size_t)(n - i0);
    float xb[split_block] = {}, r[split_block];
    std::memcpy(xb, s + i0, len * sizeof(float));
    block(xb, r);
    std::memcpy(d + i0, r, len * sizeof(float));
}

VYXL_VEC_TARGET_avx2_fma bool fwd_bf16_avx2(int alg, float *d, int64_t n) {
    switch (alg) {
        case vyxl_eltwise_gelu_tanh:
            checked_blocks(d, d, n,
                    [](float v) VYXL_VEC_LAMBDA {
                        return gelu_tanh_bf16_single(v);
                    },
                    [](float v) VYXL_VEC_LAMBDA { return gelu_tanh_f32(v); });
            return true;
        default: return false;
    }
}

VYXL_VEC_TARGET_avx2_fma bool fwd1_nt_avx2(int alg, float a, const float *s,
        float *d, int64_t n) {
    const bool r = fwd_single<true>(alg, a, s, d, n);
    _mm_sfence();
    return r;
}
template <bool nt_exp>
VYXL_VEC_TARGET_avx2_fma bool fwd_nt_avx2(int alg, float a, float b,
        const float *s, float *d, int64_t n) {
    const bool r = fwd_body<true, true, nt_exp, true>(alg, a, b, s, d, n);
    _mm_sfence();
    return r;
}
VYXL_VEC_TARGET_avx2_fma bool bwd_nt_avx2(int alg, float a, float b,
        const float *x, const float *g, float *d, int64_t n) {
    const bool r = bwd_body<true, true, true>(alg, a, b, x, g, d, n);
    _mm_sfence();
    return r;
}

// The single-precision loops, built apart from the others (one function
// holding both grew past what the compiler optimises the same way).
// wide: the level has the 512-bit instructions of the listed loops.
#define VYXL_SINGLE_BUILD(isa, target, wide) \
    target bool fwd1_##isa(int alg, float a, const float *s, float *d, \
            int64_t n) { \
        return fwd_single(alg, a, s, d, n); \
    } \
    target bool bwd1_##isa(int alg, float a, const float *x, \
            const float *g, float *d, int64_t n) { \
        return bwd_single<wide>(alg, a, x, g, d, n); \
    }
VYXL_SINGLE_BUILD(avx512, VYXL_VEC_TARGET_avx512, true)
VYXL_SINGLE_BUILD(avx2, VYXL_VEC_TARGET_avx2_fma, false)
#undef VYXL_SINGLE_BUILD

// Brain-float to f32 and back with the data-movement kernels' element
// conversions, in loops built per level.
VYXL_VEC_INLINE void widen_body(const uint16_t *s, float *d, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        d[i] = cvt::to_f32(cvt::bf16_t {s[i]});
}

VYXL_VEC_INLINE void narrow_body(const float *s, uint16_t *d, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        d[i] = cvt::from_f32<cvt::bf16_t>(s[i]).bits;
}

// ReLU without a slope on brain-float bits: x where x > 0 (up to +inf),
// else 0 * x, which is the signed zero for finite x, the quieted NaN for
// NaN and the default NaN (sign set) for -inf, as the f32 multiply gives;
// nothing rounds, so no widening is needed. Integer selects only, which
// the compiler vectorizes at every level.
VYXL_VEC_INLINE void relu0_body(const uint16_t *s, uint16_t *d, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const uint16_t b = s[i];
        uint16_t r = b & 0x8000u;
        r = (int16_t)b > 0 && b <= 0x7f80u ? b : r;
        r = (b & 0x7fffu) > 0x7f80u ? (uint16_t)(b | 0x40u) : r;
        d[i] = b == 0xff80u ? (uint16_t)0xffc0u : r;
    }
}

// The AVX2 form with non-temporal stores, for outputs that go around the
// caches: the same selects on 16 values a vector, the head up to the first
// 32-byte boundary of d and the tail through the element loop.
VYXL_VEC_TARGET_avx2 void relu0_avx2_stream(const uint16_t *s, uint16_t *d,
        int64_t n) {
    const int64_t head = head_to_boundary(d, n);
    relu0_body(s, d, head);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i exp_max = _mm256_set1_epi16(0x7f80);
    const __m256i magnitude = _mm256_set1_epi16(0x7fff);
    const __m256i sign = _mm256_set1_epi16((short)0x8000);
    const __m256i quiet = _mm256_set1_epi16(0x40);
    const __m256i minus_inf = _mm256_set1_epi16((short)0xff80);
    const __m256i default_nan = _mm256_set1_epi16((short)0xffc0);
    int64_t i = head;
    // d + i is 32-byte aligned only where d is 2-byte aligned.
    if (((uintptr_t)(d + i) & 31) == 0)
        for (; i + 16 <= n; i += 16) {
            const __m256i b = _mm256_loadu_si256((const __m256i *)(s + i));
            // Signed compares: b > 0 and not beyond +inf.
            const __m256i pos = _mm256_andnot_si256(
                    _mm256_cmpgt_epi16(b, exp_max), _mm256_cmpgt_epi16(b, zero));
            const __m256i nan = _mm256_cmpgt_epi16(
                    _mm256_and_si256(b, magnitude), exp_max);
            const __m256i ninf = _mm256_cmpeq_epi16(b, minus_inf);
            __m256i r = _mm256_and_si256(b, sign);
            r = _mm256_blendv_epi8(r, b, pos);
            r = _mm256_blendv_epi8(r, _mm256_or_si256(b, quiet), nan);
            r = _mm256_blendv_epi8(r, default_nan, ninf);
            _mm256_stream_si256((__m256i *)(d + i), r);
        }
    relu0_body(s + i, d + i, n - i);
    _mm_sfence();
}

#define VYXL_BF16_BUILD(isa) \
    VYXL_VEC_TARGET_##isa void widen_##isa( \
            const uint16_t *s, float *d, int64_t n) { \
        widen_body(s, d, n); \
    } \
    VYXL_VEC_TARGET_##isa void relu0_##isa( \
            const uint16_t *s, uint16_t *d, int64_t n) { \
        relu0_body(s, d, n); \
    }
VYXL_BF16_BUILD(avx512)
VYXL_BF16_BUILD(avx2)
VYXL_BF16_BUILD(base)
#undef VYXL_BF16_BUILD

// The 512-bit level rounds with cvt512::narrow_bf16.
#define VYXL_NARROW_BUILD(isa) \
    VYXL_VEC_TARGET_##isa void narrow_##isa( \
            const float *s, uint16_t *d, int64_t n) { \
        narrow_body(s, d, n); \
    }
VYXL_NARROW_BUILD(avx2)
VYXL_NARROW_BUILD(base)
#undef VYXL_NARROW_BUILD

// The elements of d before its first 64-byte boundary: all n when d is
// off an element boundary (no vector store is aligned there). The whole
// lines after them may be written around the caches.
template <typename T>
int64_t line_head(const T *d, int64_t n) {
    const uintptr_t a = (uintptr_t)d;
    if (a % sizeof(T) != 0) return n;
    return std::min<int64_t>(
            n, (int64_t)((64 - (a & 63)) & 63) / (int64_t)sizeof(T));
}

// The AVX2 forms with non-temporal stores, for outputs that go around the
// caches: whole 64-byte lines from the first line boundary of d on, the
// head and the tail through the cached loops (the same element rule). The
// caller fences.
VYXL_VEC_TARGET_avx2 void narrow_avx2_stream(
        const float *s, uint16_t *d, int64_t n) {
    const int64_t head = line_head(d, n);
    narrow_avx2(s, d, head);
    int64_t i = head;
    for (; i + 32 <= n; i += 32)
        for (int64_t h = i; h < i + 32; h += 16) {
            // packus narrows within 128-bit lanes; the permute restores
            // the order.
            const __m256i w = _mm256_packus_epi32(
                    cvt256::bf16_bits(_mm256_loadu_ps(s + h)),
                    cvt256::bf16_bits(_mm256_loadu_ps(s + h + 8)));
            _mm256_stream_si256(
                    (__m256i *)(d + h), _mm256_permute4x64_epi64(w, 0xd8));
        }
    narrow_avx2(s + i, d + i, n - i);
}

VYXL_VEC_TARGET_avx2 void widen_avx2_stream(
        const uint16_t *s, float *d, int64_t n) {
    const int64_t head = line_head(d, n);
    widen_avx2(s, d, head);
    int64_t i = head;
    for (; i + 16 <= n; i += 16) {
        const __m256i b = _mm256_loadu_si256((const __m256i *)(s + i));
        _mm256_stream_si256((__m256i *)(d + i),
                _mm256_slli_epi32(
                        _mm256_cvtepu16_epi32(_mm256_castsi256_si128(b)), 16));
        _mm256_stream_si256((__m256i *)(d + i + 8),
                _mm256_slli_epi32(
                        _mm256_cvtepu16_epi32(_mm256_extracti128_si256(b, 1)),
                        16));
    }
    widen_avx2(s + i, d + i, n - i);
}

// The single-precision forward formulas at AVX2 with fused multiply-adds
// (fwd_single's, NaN given as the positive quiet NaN) operation for
// operation, so with the same roundings and bits, on packs of fwd_pack
// vectors of 8, each operation applied to all of them in turn. Each
// formula is one chain of dependent operations (some 50 for soft ReLU, 30
// for tanh), which the compiler's loop runs for two vectors one after the
// other: interleaved, the pack's chains fill the processor's pipelines
// instead of waiting on each other. On one and three threads, against the
// compiler's loop: soft ReLU 1.6 times, tanh 1.3 to 1.9, the logistic 1.2
// to 1.7, swish 1.3 to 1.75, ELU 1.1 to 1.5, the logarithm 1.03 to 1.2
// (packs of 6 and 8 measured no faster than 4).
constexpr int fwd_pack = 4;

VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE __m256 ps(float f) {
    return _mm256_set1_ps(f);
}
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE __m256i epi(int32_t i) {
    return _mm256_set1_epi32(i);
}

#define VYXL_EACH _Pragma("GCC unroll 8") for (int j = 0; j < N; ++j)

// x cut to [lo, hi] as the scalar forms' conditions cut it: max and min
// return their second operand, x, where x is NaN.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void cut_vectors(
        const __m256 *x, __m256 *c, float lo, float hi) {
    VYXL_EACH c[j] = _mm256_min_ps(ps(hi), _mm256_max_ps(ps(lo), x[j]));
}

// fexp_parts: q and n of each x.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void exp_parts_vectors(
        const __m256 *x, __m256 *q, __m256i *n) {
    const __m256 magic = ps(12582912.f);
    __m256 k[N], p[N], r[N];
    VYXL_EACH k[j] = _mm256_fmadd_ps(x[j], ps(1.44269504f), magic);
    VYXL_EACH p[j] = _mm256_sub_ps(k[j], magic);
    VYXL_EACH r[j] = _mm256_fmadd_ps(p[j], ps(-0.693145752f), x[j]);
    VYXL_EACH r[j] = _mm256_fmadd_ps(p[j], ps(-1.42860677e-6f), r[j]);
    VYXL_EACH n[j] = _mm256_sub_epi32(
            _mm256_castps_si256(k[j]), _mm256_castps_si256(magic));
    VYXL_EACH p[j] = _mm256_fmadd_ps(ps(1.f / 5040), r[j], ps(1.f / 720));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], r[j], ps(1.f / 120));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], r[j], ps(1.f / 24));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], r[j], ps(1.f / 6));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], r[j], ps(0.5f));
    VYXL_EACH q[j] = _mm256_fmadd_ps(_mm256_mul_ps(p[j], r[j]), r[j], r[j]);
}

// fexp of x (cut to [-104, 89] here).
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void exp_vectors(
        const __m256 *x, __m256 *y) {
    __m256 c[N], q[N];
    __m256i n[N];
    cut_vectors<N>(x, c, -104.f, 89.f);
    exp_parts_vectors<N>(c, q, n);
    VYXL_EACH {
        const __m256i h = _mm256_srai_epi32(n[j], 1);
        const __m256 s1 = _mm256_castsi256_ps(
                _mm256_slli_epi32(_mm256_add_epi32(h, epi(127)), 23));
        const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(n[j], h), epi(127)), 23));
        y[j] = _mm256_mul_ps(_mm256_fmadd_ps(q[j], s1, s1), s2);
    }
}

// fexpm1 of an x already within [-87, 88] (or NaN).
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void expm1_cut_vectors(
        const __m256 *x, __m256 *e) {
    __m256 q[N];
    __m256i n[N];
    exp_parts_vectors<N>(x, q, n);
    VYXL_EACH {
        const __m256 s = _mm256_castsi256_ps(
                _mm256_slli_epi32(_mm256_add_epi32(n[j], epi(127)), 23));
        e[j] = _mm256_fmadd_ps(s, q[j], _mm256_sub_ps(s, ps(1.f)));
    }
}

// flog_pos(z, kadj), kadj 0 where it is null ((float)k + 0 is (float)k).
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void log_pos_vectors(
        const __m256 *z, const __m256 *kadj, __m256 *l) {
    __m256 m[N], kf[N], f[N], q[N], w[N], p[N];
    VYXL_EACH {
        const __m256i b = _mm256_castps_si256(z[j]);
        const __m256i e = _mm256_srai_epi32(
                _mm256_sub_epi32(b, epi(0x3f3504f3)), 23);
        m[j] = _mm256_castsi256_ps(
                _mm256_sub_epi32(b, _mm256_slli_epi32(e, 23)));
        kf[j] = _mm256_cvtepi32_ps(e);
        if (kadj) kf[j] = _mm256_add_ps(kf[j], kadj[j]);
    }
    VYXL_EACH f[j] = _mm256_sub_ps(m[j], ps(1.f));
    VYXL_EACH q[j] = _mm256_div_ps(f[j], _mm256_add_ps(f[j], ps(2.f)));
    VYXL_EACH w[j] = _mm256_mul_ps(q[j], q[j]);
    VYXL_EACH p[j] = _mm256_fmadd_ps(ps(2.f / 11), w[j], ps(2.f / 9));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], w[j], ps(2.f / 7));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], w[j], ps(2.f / 5));
    VYXL_EACH p[j] = _mm256_fmadd_ps(p[j], w[j], ps(2.f / 3));
    VYXL_EACH {
        const __m256 hf = _mm256_mul_ps(ps(0.5f), f[j]);
        const __m256 lm = _mm256_fmadd_ps(q[j],
                _mm256_fmadd_ps(hf, f[j], _mm256_mul_ps(p[j], w[j])),
                _mm256_fnmadd_ps(hf, f[j], f[j]));
        l[j] = _mm256_fmadd_ps(kf[j], ps(0.693145752f),
                _mm256_fmadd_ps(kf[j], ps(1.42860677e-6f), lm));
    }
}

// The kinds' formulas on a pack: o from v (a the kind's alpha).
struct soft_relu_pack {
    // v < 88.72283 ? flog1p(fexp(v)) : v.
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256) {
        __m256 y[N], u[N], c[N], l[N];
        exp_vectors<N>(v, y);
        // flog1p: u = 1 + y, c its rounding error.
        VYXL_EACH {
            u[j] = _mm256_add_ps(ps(1.f), y[j]);
            c[j] = _mm256_sub_ps(y[j], _mm256_sub_ps(u[j], ps(1.f)));
        }
        log_pos_vectors<N>(u, nullptr, l);
        VYXL_EACH o[j] = _mm256_blendv_ps(v[j],
                _mm256_add_ps(l[j], _mm256_div_ps(c[j], u[j])),
                _mm256_cmp_ps(v[j], ps(88.72283f), _CMP_LT_OQ));
    }
};

struct tanh_pack {
    // ftanh: e = fexpm1(y), y = 2|v| cut at 20 (fexpm1's own cuts then
    // change nothing), e / (e + 2) with the sign of v.
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256) {
        const __m256 sign = _mm256_castsi256_ps(epi(INT32_MIN));
        __m256 y[N], e[N];
        VYXL_EACH y[j] = _mm256_min_ps(ps(20.f),
                _mm256_mul_ps(ps(2.f), _mm256_andnot_ps(sign, v[j])));
        expm1_cut_vectors<N>(y, e);
        VYXL_EACH o[j] = _mm256_or_ps(
                _mm256_div_ps(e[j], _mm256_add_ps(e[j], ps(2.f))),
                _mm256_and_ps(sign, v[j]));
    }
};

struct logistic_pack {
    // flogistic: v > -88.72283 ? 1 / (fexp(-v) + 1) : 0.
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256) {
        __m256 m[N], y[N];
        VYXL_EACH m[j] = _mm256_xor_ps(v[j], ps(-0.f));
        exp_vectors<N>(m, y);
        VYXL_EACH o[j] = _mm256_and_ps(
                _mm256_div_ps(ps(1.f), _mm256_add_ps(y[j], ps(1.f))),
                _mm256_cmp_ps(v[j], ps(-88.72283f), _CMP_GT_OQ));
    }
};

struct elu_pack {
    // v > 0 ? v : fexpm1(v) a.
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256 a) {
        __m256 c[N], e[N];
        cut_vectors<N>(v, c, -87.f, 88.f);
        expm1_cut_vectors<N>(c, e);
        VYXL_EACH o[j] = _mm256_blendv_ps(_mm256_mul_ps(e[j], a), v[j],
                _mm256_cmp_ps(v[j], ps(0.f), _CMP_GT_OQ));
    }
};

struct log_pack {
    // flog: subnormals scaled by 2^23 (their k set back by 23), 1 in place
    // of the arguments not above 0; then -inf at 0, inf at inf, NaN below
    // 0 and for NaN.
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256) {
        const __m256 inf = ps(__builtin_inff());
        __m256 z[N], k[N], l[N];
        VYXL_EACH {
            const __m256 sub = _mm256_cmp_ps(v[j], ps(0x1p-126f), _CMP_LT_OQ);
            z[j] = _mm256_blendv_ps(ps(1.f),
                    _mm256_blendv_ps(v[j], _mm256_mul_ps(v[j], ps(0x1p23f)), sub),
                    _mm256_cmp_ps(v[j], ps(0.f), _CMP_GT_OQ));
            k[j] = _mm256_blendv_ps(ps(0.f), ps(-23.f), sub);
        }
        log_pos_vectors<N>(z, k, l);
        VYXL_EACH {
            __m256 r = _mm256_blendv_ps(l[j], ps(-__builtin_inff()),
                    _mm256_cmp_ps(v[j], ps(0.f), _CMP_EQ_OQ));
            r = _mm256_blendv_ps(r, inf, _mm256_cmp_ps(v[j], inf, _CMP_EQ_OQ));
            o[j] = _mm256_blendv_ps(r, ps(__builtin_nanf("")),
                    _mm256_cmp_ps(v[j], ps(0.f), _CMP_NGE_UQ));
        }
    }
};
struct swish_pack {
    // x = a v; x > -88.72283 ? (1 / (fexp(-x) + 1)) v : 0 v, and
    // swish_exact where x < -87.33 (as fwd_single's blocks take it).
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void run(
            const __m256 *v, __m256 *o, __m256 a) {
        __m256 x[N], m[N], y[N];
        uint32_t hard = 0;
        VYXL_EACH {
            x[j] = _mm256_mul_ps(a, v[j]);
            m[j] = _mm256_xor_ps(x[j], ps(-0.f));
            hard |= (uint32_t)_mm256_movemask_ps(
                    _mm256_cmp_ps(x[j], ps(-87.33f), _CMP_LT_OQ)) << (8 * j);
        }
        exp_vectors<N>(m, y);
        VYXL_EACH o[j] = _mm256_blendv_ps(_mm256_mul_ps(ps(0.f), v[j]),
                _mm256_mul_ps(_mm256_div_ps(ps(1.f),
                                      _mm256_add_ps(y[j], ps(1.f))),
                        v[j]),
                _mm256_cmp_ps(x[j], ps(-88.72283f), _CMP_GT_OQ));
        if (__builtin_expect(hard == 0, 1)) return;
        alignas(32) float r[8 * N], vs[8 * N];
        VYXL_EACH {
            _mm256_store_ps(r + 8 * j, o[j]);
            _mm256_store_ps(vs + 8 * j, v[j]);
        }
        const float av = _mm256_cvtss_f32(a);
        for (int i = 0; i < 8 * N; ++i)
            if (hard >> i & 1) r[i] = swish_exact(vs[i], av);
        VYXL_EACH o[j] = _mm256_load_ps(r + 8 * j);
    }
};

// The checked double-precision kinds (GELU-tanh forward, the powers with
// an exponent H / 2 for an odd H) at AVX2 with fused multiply-adds:
// fast_math_t's checks on packs of vectors of 4 doubles, each operation
// applied to all of them in turn (GELU-tanh's form with fast_math_t's
// roundings; the powers' by a shorter chain of their own, within the
// bound the check needs), so with the exact core's results. The
// compiler's loop of math_blocks runs each chain (some 40 dependent
// operations for GELU-tanh, with a division) for two vectors at a time
// and waits on it; here a pack holds 16 elements.
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE __m256d pd(double f) {
    return _mm256_set1_pd(f);
}

// The float vectors v as 2 N vectors of doubles, low half first.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void widen_vectors(
        const __m256 *v, __m256d *x) {
    VYXL_EACH {
        x[2 * j] = _mm256_cvtps_pd(_mm256_castps256_ps128(v[j]));
        x[2 * j + 1] = _mm256_cvtps_pd(_mm256_extractf128_ps(v[j], 1));
    }
}

// fast_math_t::round<40> of each y, the pairs joined back into float
// vectors: the ends y (1 -+ 2^-40) rounded, their difference noted in
// unsure, the upper end given.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void round_vectors(
        const __m256d *y, __m256 *o, __m256 &unsure) {
    constexpr double e = 1. / (double)(1ull << 40);
    VYXL_EACH {
        const __m256 lo = _mm256_set_m128(
                _mm256_cvtpd_ps(_mm256_mul_pd(y[2 * j + 1], pd(1. - e))),
                _mm256_cvtpd_ps(_mm256_mul_pd(y[2 * j], pd(1. - e))));
        o[j] = _mm256_set_m128(
                _mm256_cvtpd_ps(_mm256_mul_pd(y[2 * j + 1], pd(1. + e))),
                _mm256_cvtpd_ps(_mm256_mul_pd(y[2 * j], pd(1. + e))));
        unsure = _mm256_or_ps(unsure, _mm256_xor_ps(lo, o[j]));
    }
}

// unsure_if_nan: v's NaN lanes noted.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void unsure_if_nan_vectors(
        const __m256 *v, __m256 &unsure) {
    VYXL_EACH unsure = _mm256_or_ps(
            unsure, _mm256_cmp_ps(v[j], v[j], _CMP_UNORD_Q));
}

// t = y rounded to float, as a double, by its bits, for a y whose exact
// value z (the exact core's) lies within 2^-40 |y| of it: that is z
// rounded wherever the 29 bits that rounding drops, d, lie further than
// 2^13 from their midpoint 2^28, since y 2^-40 is under 2^13 of y's last
// places (|y| < 2^53 of them), so z lies on d's side of the midpoint; the
// midpoints of the floats next to y's binade lie 2^-25 |y| off or
// further. Elsewhere the element is noted unsure, and then whether d
// rounds up by adding 2^28 (ties away from zero) does not matter; the
// carry goes into the exponent as rounding does. Below 2^-126 (float
// subnormals) the caller must show that the dropped bits do not matter.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void round_bits_vectors(
        const __m256d *y, __m256d *t, __m256 &unsure) {
    const __m256i mid = _mm256_set1_epi64x((1ll << 28) - (1ll << 13));
    const __m256i low = _mm256_set1_epi64x((1ll << 29) - 1);
    __m256i near = _mm256_setzero_si256();
    for (int j = 0; j < N; ++j) {
        const __m256i b = _mm256_castpd_si256(y[j]);
        const __m256i w = _mm256_and_si256(_mm256_sub_epi64(b, mid), low);
        near = _mm256_or_si256(near,
                _mm256_cmpgt_epi64(_mm256_set1_epi64x((1ll << 14) + 1), w));
        t[j] = _mm256_castsi256_pd(_mm256_andnot_si256(low,
                _mm256_add_epi64(b, _mm256_set1_epi64x(1ll << 28))));
    }
    unsure = _mm256_or_ps(unsure, _mm256_castsi256_ps(near));
}

// 2^k, for kd = k + 1.5 * 2^52 (k in kd's low bits), from the bits.
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE __m256d pow2_of(__m256d kd) {
    const __m256i magic = _mm256_castpd_si256(pd(6755399441055744.));
    return _mm256_castsi256_pd(_mm256_slli_epi64(
            _mm256_add_epi64(_mm256_sub_epi64(_mm256_castpd_si256(kd), magic),
                    _mm256_set1_epi64x(1023)),
            52));
}

// tanh_short_f64 of each x.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void tanh_short_vectors(
        const __m256d *x, __m256d *t) {
    const __m256d sign = _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MIN));
    const __m256d magic = pd(6755399441055744.);
    __m256d y[N], kd[N], r[N], p[N];
    // min returns its second operand, y, where y is NaN, as y > 20 ? 20 :
    // y does.
    VYXL_EACH y[j] = _mm256_min_pd(pd(20.),
            _mm256_mul_pd(pd(2.), _mm256_andnot_pd(sign, x[j])));
    VYXL_EACH kd[j] = _mm256_fmadd_pd(y[j], pd(1.4426950408889634), magic);
    VYXL_EACH r[j] = _mm256_fmadd_pd(_mm256_sub_pd(kd[j], magic),
            pd(-0.6931471805599453), y[j]);
    VYXL_EACH p[j] = _mm256_fmadd_pd(pd(2.7618763206396978e-06), r[j],
            pd(2.4869188954759244e-05));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.00019841222782522139));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.001388883711096176));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.008333333344864254));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.041666666793542445));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.16666666666662253));
    VYXL_EACH p[j] = _mm256_fmadd_pd(p[j], r[j], pd(0.4999999999995143));
    VYXL_EACH {
        const __m256d q = _mm256_fmadd_pd(_mm256_mul_pd(p[j], r[j]), r[j], r[j]);
        const __m256d s = pow2_of(kd[j]);
        const __m256d e = _mm256_fmadd_pd(s, q, _mm256_sub_pd(s, pd(1.)));
        t[j] = _mm256_or_pd(_mm256_div_pd(e, _mm256_add_pd(e, pd(2.))),
                _mm256_and_pd(sign, x[j]));
    }
}

// tanh_f32 of the float vectors a, as 2 N vectors of doubles (low half
// first), through tanh_short_f64, unsure noted (NaN a too): y =
// tanh_short_f64(a) (within 2^-41.5 of tanh a) and tanh_f64 (within 1e-14
// of it; measured 3.6e-15 at most over every 8th float to 10) lie within
// 2^-41.4 of tanh a, so tanh_f64 lies within 2^-40 of y; beyond 10 both
// round to +-1 (1 - tanh 10 being 4e-9).
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void tanh_checked_vectors(
        const __m256 *a, __m256d *t, __m256 &unsure) {
    __m256d x[2 * N], y[2 * N];
    unsure_if_nan_vectors<N>(a, unsure);
    widen_vectors<N>(a, x);
    tanh_short_vectors<2 * N>(x, y);
    // Where |y| lies below 2^-126, float subnormals' spacing, y is the
    // float argument itself (|a| < 2^-54, where tanh_short_f64 gives x),
    // so its dropped bits are 0 and t is y, as it rounds.
    round_bits_vectors<2 * N>(y, t, unsure);
}

// GELU-tanh forward: gelu_tanh_f32 through the tanh above.
struct gelu_tanh_checked {
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void fast(const __m256 *v,
            const __m256 *, __m256 *o, __m256 &unsure, __m256) {
        __m256 a[N];
        __m256d x[2 * N], y[2 * N];
        // gelu_tanh_arg, its products in the same order.
        VYXL_EACH a[j] = _mm256_mul_ps(
                _mm256_add_ps(_mm256_mul_ps(
                                      _mm256_mul_ps(ps(0.044715f), v[j]), v[j]),
                        ps(1.f)),
                _mm256_mul_ps(ps(0.7978846f), v[j]));
        tanh_checked_vectors<N>(a, x, unsure);
        // ((double)t + 1) ((double)v * 0.5) rounded to float.
        widen_vectors<N>(v, y);
        VYXL_EACH o[j] = _mm256_set_m128(
                _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(x[2 * j + 1], pd(1.)),
                        _mm256_mul_pd(y[2 * j + 1], pd(0.5)))),
                _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(x[2 * j], pd(1.)),
                        _mm256_mul_pd(y[2 * j], pd(0.5)))));
    }
    static VYXL_VEC_INLINE float exact(float v, float, float) {
        return gelu_tanh_f32(v);
    }
};

// GELU-tanh backward: gelu_tanh_bwd_f32 through the tanh above, a NaN dd
// unsure too (which of two NaNs a product gives depends on the operand
// order, which the exact loop keeps).
struct gelu_tanh_bwd_checked {
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void fast(const __m256 *v,
            const __m256 *g, __m256 *o, __m256 &unsure, __m256) {
        __m256 a[N], p[N];
        __m256d t[2 * N], x[2 * N], y[2 * N];
        VYXL_EACH a[j] = _mm256_mul_ps(
                _mm256_add_ps(_mm256_mul_ps(
                                      _mm256_mul_ps(ps(0.044715f), v[j]), v[j]),
                        ps(1.f)),
                _mm256_mul_ps(v[j], ps(0.7978846f)));
        tanh_checked_vectors<N>(a, t, unsure);
        unsure_if_nan_vectors<N>(g, unsure);
        // p = (1 - t) v ((0.134145 v v + 1) 0.7978846) in float.
        VYXL_EACH {
            const __m256 tf = _mm256_set_m128(_mm256_cvtpd_ps(t[2 * j + 1]),
                    _mm256_cvtpd_ps(t[2 * j]));
            const __m256 q = _mm256_mul_ps(
                    _mm256_add_ps(_mm256_mul_ps(
                                          _mm256_mul_ps(ps(0.134145f), v[j]), v[j]),
                            ps(1.f)),
                    ps(0.7978846f));
            p[j] = _mm256_mul_ps(
                    _mm256_mul_ps(_mm256_sub_ps(ps(1.f), tf), v[j]), q);
        }
        // ((double)p + 1) (((double)t + 1) ((double)dd * 0.5)) rounded.
        widen_vectors<N>(p, x);
        widen_vectors<N>(g, y);
        VYXL_EACH o[j] = _mm256_set_m128(
                _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(x[2 * j + 1], pd(1.)),
                        _mm256_mul_pd(_mm256_add_pd(t[2 * j + 1], pd(1.)),
                                _mm256_mul_pd(y[2 * j + 1], pd(0.5))))),
                _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(x[2 * j], pd(1.)),
                        _mm256_mul_pd(_mm256_add_pd(t[2 * j], pd(1.)),
                                _mm256_mul_pd(y[2 * j], pd(0.5))))));
    }
    static VYXL_VEC_INLINE float exact(float v, float dd, float) {
        return gelu_tanh_bwd_f32(v, dd);
    }
};

// erf_near_f64 (near) or erf_short_f64 of the float vectors au = |u|,
// without the sign, as 2 N vectors of doubles (low half first): a, cut at
// 4 for the short core (min returns a where it is NaN, as the core's
// condition does), t = a^2 / 4 - 1 or a^2 / 8 - 1, and erf_poly_f64's two
// chains in t^2 by Horner's rule, joined, times a: the core's operations
// in its order, so its value.
template <bool near, int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void erf_poly_vectors(
        const __m256 *au, __m256d *y) {
    using S = typename std::conditional<near, erf_near_series_t,
            erf_short_series_t>::type;
    constexpr int ne = near ? 9 : 13, no = near ? 9 : 12;
    __m256d a[N], t[N], t2[N], pe[N], po[N];
    widen_vectors<N / 2>(au, a);
    if (!near) VYXL_EACH a[j] = _mm256_min_pd(pd(4.), a[j]);
    VYXL_EACH t[j] = _mm256_fmadd_pd(a[j],
            _mm256_mul_pd(a[j], pd(near ? 0.25 : 0.125)), pd(-1.));
    VYXL_EACH {
        t2[j] = _mm256_mul_pd(t[j], t[j]);
        pe[j] = pd(S::even[ne - 1]);
        po[j] = pd(S::odd[no - 1]);
    }
#pragma GCC unroll 16
    for (int i = ne - 2; i >= 0; --i) {
        VYXL_EACH pe[j] = _mm256_fmadd_pd(pe[j], t2[j], pd(S::even[i]));
        if (i <= no - 2)
            VYXL_EACH po[j] = _mm256_fmadd_pd(po[j], t2[j], pd(S::odd[i]));
    }
    VYXL_EACH y[j] = _mm256_mul_pd(a[j], _mm256_fmadd_pd(po[j], t[j], pe[j]));
}

// erf_f32 of u = v / sqrt 2 (the formulas' float product) for the float
// vectors v, through erf_poly_vectors and round_bits_vectors, unsure
// noted: a pack whose every |u| lies within erf_near_bound takes the near
// core, the others the short one; erf_f64 lies within 2^-40 of either
// relative (see erf_near_f64), as round_bits_vectors needs. Where
// erf u lies below 2^-126 (|u| < 2^-126 too), e is below 2^-125 whatever
// its rounding, and the formulas take e only in e + 1, which is 1 for
// every e below 2^-25, so they give what the exact core's e gives. A NaN
// u runs the short core (NaN fails the bound); its result is NaN through
// v in both formulas.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void erf_checked_vectors(
        const __m256 *v, __m256 *u, __m256 *e, __m256 &unsure) {
    const __m256 sign = _mm256_castsi256_ps(epi(INT32_MIN));
    __m256 au[N];
    __m256d y[2 * N], t[2 * N];
    int inside = -1;
    VYXL_EACH {
        u[j] = _mm256_mul_ps(v[j], ps(0.70710677f));
        au[j] = _mm256_andnot_ps(sign, u[j]);
        inside &= _mm256_movemask_ps(
                _mm256_cmp_ps(au[j], ps(erf_near_bound), _CMP_LE_OQ));
    }
    if (inside == 0xff)
        erf_poly_vectors<true, 2 * N>(au, y);
    else
        erf_poly_vectors<false, 2 * N>(au, y);
    round_bits_vectors<2 * N>(y, t, unsure);
    VYXL_EACH e[j] = _mm256_or_ps(_mm256_and_ps(sign, u[j]),
            _mm256_set_m128(_mm256_cvtpd_ps(t[2 * j + 1]),
                    _mm256_cvtpd_ps(t[2 * j])));
}

// r, NaN given as the positive quiet NaN (as math_block_run gives it).
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE __m256 canon_nan(__m256 r) {
    return _mm256_blendv_ps(
            ps(__builtin_nanf("")), r, _mm256_cmp_ps(r, r, _CMP_ORD_Q));
}
VYXL_VEC_INLINE float canon_nan(float r) {
    return select_f32(r == r, r, __builtin_nanf(""));
}

// GELU-erf forward: gelu_erf_fwd through the erf above.
struct gelu_erf_checked {
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void fast(const __m256 *v,
            const __m256 *, __m256 *o, __m256 &unsure, __m256) {
        __m256 u[N], e[N];
        erf_checked_vectors<N>(v, u, e, unsure);
        VYXL_EACH o[j] = canon_nan(_mm256_mul_ps(_mm256_add_ps(e[j], ps(1.f)),
                _mm256_mul_ps(v[j], ps(0.5f))));
    }
    static VYXL_VEC_INLINE float exact(float v, float, float) {
        return canon_nan(gelu_erf_fwd(v, erf_f32(v * 0.70710677f)));
    }
};

// exp_f64<true> of the float vectors w, all at most 0 (or NaN), as 2 N
// vectors of doubles (low half first): exp_parts' fused operations, its
// clamp at -110 (max returns w where it is NaN, as the condition does;
// nothing lies above 110), 2^k from kd's bits, (q + 1) 2^k as one fused
// step.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void exp_neg_vectors(
        const __m256 *w, __m256d *y) {
    const __m256d magic = pd(6755399441055744.);
    __m256d x[2 * N], kd[2 * N], r[2 * N], p[2 * N];
    widen_vectors<N>(w, x);
    for (int j = 0; j < 2 * N; ++j) {
        x[j] = _mm256_max_pd(pd(-110.), x[j]);
        kd[j] = _mm256_fmadd_pd(x[j], pd(1.4426950408889634), magic);
        const __m256d k = _mm256_sub_pd(kd[j], magic);
        r[j] = _mm256_fmadd_pd(k, pd(1.9046542999577385e-09),
                _mm256_fmadd_pd(k, pd(-0.693147182464599609375), x[j]));
        p[j] = _mm256_fmadd_pd(pd(2.761379555451986e-07), r[j],
                pd(2.7625102005388108e-06));
    }
    constexpr double c[7] = {2.4801536409064087e-05, 0.0001984120875699232,
        0.0013888888905871347, 0.008333333353717156, 0.041666666666651364,
        0.16666666666648303, 0.5};
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i)
        for (int j = 0; j < 2 * N; ++j)
            p[j] = _mm256_fmadd_pd(p[j], r[j], pd(c[i]));
    for (int j = 0; j < 2 * N; ++j) {
        const __m256d q = _mm256_fmadd_pd(_mm256_mul_pd(p[j], r[j]), r[j], r[j]);
        const __m256d s = pow2_of(kd[j]);
        y[j] = _mm256_fmadd_pd(q, s, s);
    }
}

// GELU-erf backward: gelu_erf_bwd through the erf above and exp_f32(-u u)
// through exp_neg_vectors, rounded to float unchecked: for every float v
// >= 0 up to 14.875 (beyond, -u u lies below -110, where both forms clamp
// and round to 0; a negative v gives the same -u u) its rounding is that
// of exp_f32 at the same w, counted over all of them (none differs; the
// two forms lie within 2^-51 of each other relative, 2^-52 at most
// measured over every float from -110 to 0).
struct gelu_erf_bwd_checked {
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void fast(const __m256 *v,
            const __m256 *g, __m256 *o, __m256 &unsure, __m256) {
        __m256 u[N], e[N], w[N], x[N];
        __m256d y[2 * N];
        erf_checked_vectors<N>(v, u, e, unsure);
        VYXL_EACH w[j] = _mm256_mul_ps(_mm256_xor_ps(u[j], ps(-0.f)), u[j]);
        exp_neg_vectors<N>(w, y);
        VYXL_EACH x[j] = _mm256_set_m128(_mm256_cvtpd_ps(y[2 * j + 1]),
                _mm256_cvtpd_ps(y[2 * j]));
        VYXL_EACH {
            const __m256 s = _mm256_add_ps(_mm256_add_ps(e[j], ps(1.f)),
                    _mm256_mul_ps(x[j], _mm256_mul_ps(ps(1.1283792f), u[j])));
            o[j] = canon_nan(_mm256_mul_ps(s, _mm256_mul_ps(g[j], ps(0.5f))));
        }
    }
    static VYXL_VEC_INLINE float exact(float v, float dd, float) {
        return canon_nan(gelu_erf_bwd(v * 0.70710677f, dd,
                erf_f32(v * 0.70710677f)));
    }
};

// |x|^(H / 2) for the float vectors av (x with its sign cleared), as 2 N
// vectors of doubles (low half first), within 2^-46 of the exact power as
// fast_math_t's halfpow<H> check needs (2^-49 at most measured over every
// float, H from -9 to 9), by a shorter chain than halfpow_f64's four
// Newton steps in double: y = 1 / sqrt(x) from the processor's estimate
// (within 1.5 * 2^-12 of it), on x scaled by 2^24 where it is subnormal
// (y by 2^12 after) and raised to 2^-126 at zero (x y stays 0 there), and
// one Newton step y (3/2 - (x / 2 y) y) in float: (3 e^2 + e^3) / 2 and
// three roundings, within 4e-7; then in double one step of third order, y
// (1 + d / 2 + 3 d^2 / 8) with d = 1 - (x y) y (e to 2.5 e^3 and below,
// 2e-19), so that y lies within its last roundings of 1 / sqrt(x), and
// x^m (x y) for H > 0 (m = (H - 1) / 2), y^(2m + 1) for H < 0, formed as
// halfpow_f64 forms them. Zeros and infinities give the zero or infinity
// that H's sign calls for (y is NaN at infinity, selected away).
template <int H, int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void halfpow_vectors(
        const __m256 *av, __m256d *o) {
    constexpr int m = ((H < 0 ? -H : H) - 1) / 2;
    const __m256d inf = pd(__builtin_inf());
    __m256 xs[N], h[N], yf[N], sc[N];
    VYXL_EACH {
        const __m256 sub = _mm256_cmp_ps(av[j], ps(0x1p-126f), _CMP_LT_OQ);
        xs[j] = _mm256_max_ps(ps(0x1p-126f), _mm256_blendv_ps(av[j],
                _mm256_mul_ps(av[j], ps(0x1p24f)), sub));
        sc[j] = _mm256_blendv_ps(ps(1.f), ps(0x1p12f), sub);
        h[j] = _mm256_mul_ps(ps(0.5f), xs[j]);
        yf[j] = _mm256_rsqrt_ps(xs[j]);
    }
    VYXL_EACH yf[j] = _mm256_mul_ps(_mm256_mul_ps(yf[j], _mm256_fnmadd_ps(
                _mm256_mul_ps(h[j], yf[j]), yf[j], ps(1.5f))), sc[j]);
    __m256d x[2 * N], y[2 * N];
    widen_vectors<N>(av, x);
    widen_vectors<N>(yf, y);
    for (int j = 0; j < 2 * N; ++j) {
        const __m256d d = _mm256_fnmadd_pd(
                _mm256_mul_pd(x[j], y[j]), y[j], pd(1.));
        const __m256d q = _mm256_mul_pd(d, _mm256_fmadd_pd(d, pd(0.375), pd(0.5)));
        y[j] = _mm256_fmadd_pd(y[j], q, y[j]);
        if constexpr (H > 0) {
            const __m256d x2 = _mm256_mul_pd(x[j], x[j]);
            const __m256d xy = _mm256_mul_pd(x[j], y[j]);
            const __m256d r = m == 0 ? xy
                    : m == 1 ? _mm256_mul_pd(x[j], xy)
                    : m == 2 ? _mm256_mul_pd(x2, xy)
                    : m == 3 ? _mm256_mul_pd(_mm256_mul_pd(x2, x[j]), xy)
                             : _mm256_mul_pd(_mm256_mul_pd(x2, x2), xy);
            o[j] = _mm256_blendv_pd(r, inf, _mm256_cmp_pd(x[j], inf, _CMP_EQ_OQ));
        } else {
            const __m256d y2 = _mm256_mul_pd(y[j], y[j]);
            const __m256d y4 = _mm256_mul_pd(y2, y2);
            const __m256d r = m == 0 ? y[j]
                    : m == 1 ? _mm256_mul_pd(y2, y[j])
                    : m == 2 ? _mm256_mul_pd(y4, y[j])
                    : m == 3 ? _mm256_mul_pd(_mm256_mul_pd(y4, y2), y[j])
                             : _mm256_mul_pd(_mm256_mul_pd(y4, y4), y[j]);
            o[j] = _mm256_blendv_pd(
                    _mm256_blendv_pd(r, pd(0.), _mm256_cmp_pd(x[j], inf, _CMP_EQ_OQ)),
                    inf, _mm256_cmp_pd(x[j], pd(0.), _CMP_EQ_OQ));
        }
    }
}

// x^(H / 2) a: fast_math_t's halfpow<H> check on halfpow_vectors' power
// and pow_signed (NaN for a finite x < 0), then the product with a, and
// for the backward (a = alpha b) with dd (a NaN dd unsure, as for
// GELU-tanh).
template <int H, bool bwd = false>
struct halfpow_checked {
    template <int N>
    VYXL_VEC_TARGET_avx2_fma static VYXL_VEC_INLINE void fast(const __m256 *v,
            const __m256 *g, __m256 *o, __m256 &unsure, __m256 a) {
        const __m256 sign = _mm256_castsi256_ps(epi(INT32_MIN));
        __m256 av[N], r[N];
        __m256d y[2 * N];
        unsure_if_nan_vectors<N>(v, unsure);
        VYXL_EACH av[j] = _mm256_andnot_ps(sign, v[j]);
        halfpow_vectors<H, N>(av, y);
        round_vectors<N>(y, r, unsure);
        // Below -0 and above -inf as signed integers.
        VYXL_EACH {
            const __m256i u = _mm256_castps_si256(v[j]);
            const __m256i neg = _mm256_and_si256(
                    _mm256_cmpgt_epi32(u, epi(INT32_MIN)),
                    _mm256_cmpgt_epi32(epi((int32_t)0xff800000u), u));
            o[j] = _mm256_mul_ps(_mm256_blendv_ps(r[j],
                                         _mm256_castsi256_ps(epi(0x7fc00000)),
                                         _mm256_castsi256_ps(neg)),
                    a);
            if (bwd) o[j] = _mm256_mul_ps(o[j], g[j]);
        }
        if (bwd) unsure_if_nan_vectors<N>(g, unsure);
    }
    static VYXL_VEC_INLINE float exact(float v, float dd, float a) {
        const float r = pow_f32(v, H * 0.5, 0u, ~0u) * a;
        return bwd ? r * dd : r;
    }
};

// One block of math_block results of kind K from x and g (math_block_run's:
// the exact form for the whole block where any fast result was unsure,
// the results held in a buffer, so that d may be x or g).
constexpr int checked_pack = 4;
// GELU-erf's packs: 16 elements, whose chains of 4-double vectors (two
// each) fill the registers; packs of 8 and 32 measured 1.1 to 1.5 times
// slower on one thread.
constexpr int erf_pack = 2;

template <typename K, int N = checked_pack, bool nt = false>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void checked_block(
        const float *x, const float *g, float *d, float alpha) {
    const __m256 a = ps(alpha);
    alignas(32) float r[math_block];
    __m256 unsure = _mm256_setzero_ps();
    for (int64_t i = 0; i < math_block; i += 8 * N) {
        __m256 v[N], w[N], o[N];
        for (int j = 0; j < N; ++j) {
            v[j] = _mm256_loadu_ps(x + i + 8 * j);
            w[j] = _mm256_loadu_ps(g + i + 8 * j);
        }
        K::template fast<N>(v, w, o, unsure, a);
        for (int j = 0; j < N; ++j)
            _mm256_store_ps(r + i + 8 * j, o[j]);
    }
    const __m256i u = _mm256_castps_si256(unsure);
    if (!_mm256_testz_si256(u, u))
        for (int64_t i = 0; i < math_block; ++i)
            r[i] = K::exact(x[i], g[i], alpha);
    for (int64_t i = 0; i < math_block; i += 8)
        if (nt)
            _mm256_stream_ps(d + i, _mm256_load_ps(r + i));
        else
            _mm256_storeu_ps(d + i, _mm256_load_ps(r + i));
}

// The blocks of n results (g: x for the forward kinds), a last part block
// on copies padded with zeros (as math_blocks runs them). Out of line:
// inlined into fwd_packed_avx2 beside the other kinds' loops, GELU-tanh's
// and GELU-erf's measured 2 to 5% slower. nt: where d is 32-byte aligned,
// the whole blocks' results streamed, fenced before the part block.
template <typename K, int N = checked_pack, bool nt = false>
__attribute__((noinline)) VYXL_VEC_TARGET_avx2_fma void checked_run2(
        const float *x, const float *g, float *d, int64_t n, float alpha) {
    int64_t i0 = 0;
    if (nt && ((uintptr_t)d & 31) == 0) {
        for (; i0 + math_block <= n; i0 += math_block)
            checked_block<K, N, true>(x + i0, g + i0, d + i0, alpha);
        _mm_sfence();
    }
    for (; i0 + math_block <= n; i0 += math_block)
        checked_block<K, N>(x + i0, g + i0, d + i0, alpha);
    if (i0 == n) return;
    const size_t len = (size_t)(n - i0);
    alignas(32) float xb[math_block] = {}, gb[math_block] = {}, r[math_block];
    std::memcpy(xb, x + i0, len * sizeof(float));
    std::memcpy(gb, g + i0, len * sizeof(float));
    checked_block<K, N>(xb, gb, r, alpha);
    std::memcpy(d + i0, r, len * sizeof(float));
}

// vec_exp of each x, operation for operation (no fused steps), so with
// its roundings and bits; every NaN in it derives from x alone, so a NaN
// x gives x quieted in any operand order, as vec_exp does.
template <int N>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE void vec_exp_vectors(
        const __m256 *x, __m256 *y) {
    const __m256 magic = ps(12582912.f);
    __m256 c[N], n[N], r[N], p[N];
    cut_vectors<N>(x, c, -104.f, 89.f);
    VYXL_EACH n[j] = _mm256_sub_ps(_mm256_add_ps(
            _mm256_mul_ps(c[j], ps(1.44269504f)), magic), magic);
    VYXL_EACH r[j] = _mm256_sub_ps(
            _mm256_sub_ps(c[j], _mm256_mul_ps(n[j], ps(0.693145752f))),
            _mm256_mul_ps(n[j], ps(1.42860677e-6f)));
    const float k[7] = {1.f / 720, 1.f / 120, 1.f / 24, 1.f / 6, 0.5f, 1.f,
        1.f};
    VYXL_EACH p[j] = ps(1.f / 5040);
#pragma GCC unroll 8
    for (int i = 0; i < 7; ++i)
        VYXL_EACH p[j] = _mm256_add_ps(_mm256_mul_ps(p[j], r[j]), ps(k[i]));
    VYXL_EACH {
        // n is NaN only for a NaN x; 0 there, as vec_exp selects.
        const __m256i ni = _mm256_cvttps_epi32(_mm256_and_ps(
                n[j], _mm256_cmp_ps(n[j], n[j], _CMP_ORD_Q)));
        const __m256i h = _mm256_srai_epi32(ni, 1);
        const __m256 s1 = _mm256_castsi256_ps(
                _mm256_slli_epi32(_mm256_add_epi32(h, epi(127)), 23));
        const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(
                _mm256_add_epi32(_mm256_sub_epi32(ni, h), epi(127)), 23));
        y[j] = _mm256_mul_ps(_mm256_mul_ps(p[j], s1), s2);
    }
}

// The exponential's loops, forward (g null) and backward (vec_exp(x) dd,
// in that operand order), on packs of fwd_pack vectors: the compiler's
// loop of fwd_body runs the formula's chain of some 30 dependent steps
// for one vector at a time. The elements before d's first 32-byte
// boundary (nt only) and past the last whole pack go through fwd_body's
// loops (the same bits). nt: the packs' results streamed from that
// boundary on, as fwd_body streams them.
template <bool nt>
VYXL_VEC_TARGET_avx2_fma void exp_run(const float *x, const float *g,
        float *d, int64_t n) {
    constexpr int N = fwd_pack;
    auto rest = [&](int64_t i, int64_t m) VYXL_VEC_LAMBDA {
        if (g)
            apply2(x + i, g + i, d + i, m, [](float v, float dd)
                            VYXL_VEC_LAMBDA { return vec_exp(v) * dd; });
        else
            apply(x + i, d + i, m,
                    [](float v) VYXL_VEC_LAMBDA { return vec_exp(v); });
    };
    int64_t i = nt ? head_to_boundary(d, n) : 0;
    rest(0, i);
    const bool stream = nt && ((uintptr_t)(d + i) & 31) == 0;
    for (; i + 8 * N <= n; i += 8 * N) {
        __m256 v[N], o[N];
        for (int j = 0; j < N; ++j)
            v[j] = _mm256_loadu_ps(x + i + 8 * j);
        vec_exp_vectors<N>(v, o);
        for (int j = 0; j < N; ++j) {
            if (g) o[j] = _mm256_mul_ps(o[j], _mm256_loadu_ps(g + i + 8 * j));
            if (stream)
                _mm256_stream_ps(d + i + 8 * j, o[j]);
            else
                _mm256_storeu_ps(d + i + 8 * j, o[j]);
        }
    }
    rest(i, n - i);
    if (nt) _mm_sfence();
}

#undef VYXL_EACH

// The pack loop of kind K over the whole packs of s, each result times g's
// element where g is given (flogistic(x) dd for soft ReLU's backward);
// returns how many elements it did. d may be s or g. nt: results streamed
// (d 32-byte aligned).
template <typename K, bool nt>
VYXL_VEC_TARGET_avx2_fma VYXL_VEC_INLINE int64_t packs_of(const float *s,
        const float *g, float *d, int64_t n, float alpha) {
    constexpr int N = fwd_pack;
    const __m256 a = ps(alpha);
    const __m256 nan = ps(__builtin_nanf(""));
    int64_t i = 0;
    for (; i + 8 * N <= n; i += 8 * N) {
        __m256 v[N], o[N];
        for (int j = 0; j < N; ++j)
            v[j] = _mm256_loadu_ps(s + i + 8 * j);
        K::template run<N>(v, o, a);
        for (int j = 0; j < N; ++j) {
            if (g) o[j] = _mm256_mul_ps(o[j], _mm256_loadu_ps(g + i + 8 * j));
            const __m256 r = _mm256_blendv_ps(
                    nan, o[j], _mm256_cmp_ps(o[j], o[j], _CMP_EQ_OQ));
            if (nt)
                _mm256_stream_ps(d + i + 8 * j, r);
            else
                _mm256_storeu_ps(d + i + 8 * j, r);
        }
    }
    if (nt) _mm_sfence();
    return i;
}

// packs_of K without g; nt: streamed where d is 32-byte aligned (as
// fwd_single's loops stream them).
template <typename K, bool nt>
VYXL_VEC_TARGET_avx2_fma int64_t packed_run(
        const float *s, float *d, int64_t n, float alpha) {
    if (nt && ((uintptr_t)d & 31) != 0)
        return packed_run<K, false>(s, d, n, alpha);
    return packs_of<K, nt>(s, nullptr, d, n, alpha);
}

using packed_fn = int64_t (*)(const float *, float *, int64_t, float);
template <typename K>
packed_fn packed_loop(bool nt) {
    return nt ? packed_run<K, true> : packed_run<K, false>;
}

// checked_run2 of x^(H / 2) for b = H / 2, nullptr for other b.
using checked_fn
        = void (*)(const float *, const float *, float *, int64_t, float);
template <bool bwd>
checked_fn halfpow_loop(float b) {
    switch (halfpow_h(b)) {
#define VYXL_HALFPOW(H) \
    case H: return checked_run2<halfpow_checked<H, bwd>>;
        VYXL_HALFPOW(1) VYXL_HALFPOW(3) VYXL_HALFPOW(5) VYXL_HALFPOW(7)
        VYXL_HALFPOW(9) VYXL_HALFPOW(-1) VYXL_HALFPOW(-3) VYXL_HALFPOW(-5)
        VYXL_HALFPOW(-7) VYXL_HALFPOW(-9)
#undef VYXL_HALFPOW
        default: return nullptr;
    }
}

// The backward loops at AVX2 with fused multiply-adds that go before the
// others: GELU-tanh, GELU-erf, the exponential, soft ReLU, and the powers
// where b - 1 is H / 2 (b 0 and a NaN alpha b left to bwd_body, which
// keeps that NaN's operand order). nt: the exponential's results streamed,
// as the cheapest kinds' are: written through the caches, each output line
// was first read from memory, and the loop waited on memory where ReLU's
// did not (64 MiB, warm: 1.2 to 1.4 times as fast on 15 threads, 1.1 to
// 1.15 on three; from cold caches 1.15 and 1.06 to 1.13).
VYXL_VEC_TARGET_avx2_fma bool bwd_checked_avx2(int alg, float alpha,
        float beta, const float *x, const float *g, float *d, int64_t n,
        bool nt) {
    switch (alg) {
        case vyxl_eltwise_gelu_tanh:
            checked_run2<gelu_tanh_bwd_checked>(x, g, d, n, 0.f);
            return true;
        case vyxl_eltwise_gelu_erf:
            checked_run2<gelu_erf_bwd_checked, erf_pack>(x, g, d, n, 0.f);
            return true;
        case vyxl_eltwise_exp:
            (nt ? exp_run<true> : exp_run<false>)(x, g, d, n);
            return true;
        case vyxl_eltwise_soft_relu: {
            // The elements past the last whole pack through bwd_single's
            // loop (the same bits).
            const int64_t i = packs_of<logistic_pack, false>(x, g, d, n, 0.f);
            return bwd1_avx2(alg, alpha, x + i, g + i, d + i, n - i);
        }
        case vyxl_eltwise_pow: {
            const float ab = alpha * beta;
            const checked_fn f = halfpow_loop<true>(beta - 1.f);
            if (!f || beta == 0.f || ab != ab) return false;
            f(x, g, d, n, ab);
            return true;
        }
        default: return false;
    }
}

// The loops of the f32 forward at AVX2 that go before fwd_single's; false
// for the kinds that have none. The elements past the last whole pack go
// through fwd_single (the same bits: a result depends on its element
// alone); the checked kinds (GELU-tanh, GELU-erf, the powers of
// checked_run2) and the exponential's loop take all n. nt: the results
// streamed, as fwd1_nt_avx2 and fwd_body stream them (soft ReLU's never:
// streamed they measured slower on 15 threads), among the checked kinds
// GELU-tanh's alone (64 MiB on 15 threads: 1.03 to 1.2 times as fast
// warm, 1.04 to 1.13 from cold caches; GELU-erf's and the powers' 1.01 to
// 1.03, within the noise; all three are bound by their arithmetic).
VYXL_VEC_TARGET_avx2_fma bool fwd_packed_avx2(int alg, float alpha,
        float beta, const float *s, float *d, int64_t n, bool nt = false) {
    packed_fn run;
    switch (alg) {
        case vyxl_eltwise_gelu_tanh:
            (nt ? checked_run2<gelu_tanh_checked, checked_pack, true>
                : checked_run2<gelu_tanh_checked>)(s, s, d, n, 0.f);
            return true;
        case vyxl_eltwise_gelu_erf:
            checked_run2<gelu_erf_checked, erf_pack>(s, s, d, n, 0.f);
            return true;
        case vyxl_eltwise_exp:
        case vyxl_eltwise_exp_use_dst_for_bwd:
            (nt ? exp_run<true> : exp_run<false>)(s, nullptr, d, n);
            return true;
        case vyxl_eltwise_pow: {
            // A NaN alpha: which NaN x^b alpha gives for x < 0 depends on
            // the operand order, which the loop of fwd_body keeps.
            const checked_fn f = halfpow_loop<false>(beta);
            if (!f || alpha != alpha) return false;
            f(s, s, d, n, alpha);
            return true;
        }
        case vyxl_eltwise_soft_relu: {
            // Inlined here: out of line it measured 5% slower.
            const int64_t i = packed_run<soft_relu_pack, false>(s, d, n, alpha);
            return fwd_single(alg, alpha, s + i, d + i, n - i);
        }
        case vyxl_eltwise_tanh:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
            run = packed_loop<tanh_pack>(nt);
            break;
        case vyxl_eltwise_logistic:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
            run = packed_loop<logistic_pack>(nt);
            break;
        case vyxl_eltwise_elu:
        case vyxl_eltwise_elu_use_dst_for_bwd:
            run = packed_loop<elu_pack>(nt);
            break;
        case vyxl_eltwise_swish: run = packed_loop<swish_pack>(nt); break;
        case vyxl_eltwise_log: run = packed_loop<log_pack>(nt); break;
        default: return false;
    }
    // Streamed stores need d on a 32-byte boundary: the elements before it
    // go through fwd_single (a result depends on its element alone).
    const int64_t h = nt ? head_to_boundary(d, n) : 0;
    fwd_single(alg, alpha, s, d, h);
    const int64_t i = h + run(s + h, d + h, n - h, alpha);
    return fwd_single(alg, alpha, s + i, d + i, n - i);
}

// The brain-float table of a kind: every pattern widened, through the
// loops the chunks of eltwise.cpp take at AVX2 with fused multiply-adds
// (the brain-float form, else the f32 ones in eltwise_fwd_vec's order, in
// place, nothing streamed) and rounded back, so each entry is the bits
// that path gives for its pattern (each result depends on its own element
// alone). One entry past the end, so that a 32-bit gather at the last
// pattern stays inside.
const uint16_t *bf16_table_build(int alg) {
    constexpr int64_t n = 1 << 16;
    std::vector<uint16_t> p(n);
    for (int64_t i = 0; i < n; ++i)
        p[i] = (uint16_t)i;
    std::vector<float> buf(n);
    widen_avx2(p.data(), buf.data(), n);
    float *b = buf.data();
    if (!fwd_bf16_avx2(alg, b, n) && !fwd_packed_avx2(alg, 0.f, 0.f, b, b, n)
            && !fwd1_avx2(alg, 0.f, b, b, n))
        fwd_avx2(alg, 0.f, 0.f, b, b, n);
    uint16_t *t = new uint16_t[n + 1]();
    narrow_avx2(buf.data(), t, n);
    return t;
}

// Eight table entries at the brain-float patterns of 8 16-bit lanes, one
// to a 32-bit lane.
VYXL_VEC_TARGET_avx2 inline __m256i bf16_lookup8(
        const uint16_t *t, __m128i b) {
    const __m256i g = _mm256_i32gather_epi32(
            (const int *)t, _mm256_cvtepu16_epi32(b), 2);
    return _mm256_and_si256(g, _mm256_set1_epi32(0xffff));
}

VYXL_VEC_TARGET_avx2 void bf16_lookup_avx2(const uint16_t *t,
        const uint16_t *s, uint16_t *d, int64_t n, bool nt) {
    const int64_t head = nt ? line_head(d, n) : 0;
    int64_t i = 0;
    for (; i < head; ++i)
        d[i] = t[s[i]];
    for (; i + 16 <= n; i += 16) {
        const __m256i b = _mm256_loadu_si256((const __m256i *)(s + i));
        // packus narrows within 128-bit lanes; the permute restores the
        // order.
        const __m256i r = _mm256_permute4x64_epi64(
                _mm256_packus_epi32(
                        bf16_lookup8(t, _mm256_castsi256_si128(b)),
                        bf16_lookup8(t, _mm256_extracti128_si256(b, 1))),
                0xd8);
        if (nt)
            _mm256_stream_si256((__m256i *)(d + i), r);
        else
            _mm256_storeu_si256((__m256i *)(d + i), r);
    }
    for (; i < n; ++i)
        d[i] = t[s[i]];
}

} // namespace

namespace {

// Kind k's table, built on the first call.
template <int k>
const uint16_t *bf16_table_of() {
    static const uint16_t *t = bf16_table_build(k);
    return t;
}

} // namespace

const uint16_t *eltwise_bf16_table(int alg) {
    if (vec_isa() != vec_isa_t::avx2 || !has_fma()) return nullptr;
    switch (alg) {
        case vyxl_eltwise_tanh:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
            return bf16_table_of<vyxl_eltwise_tanh>();
        case vyxl_eltwise_gelu_tanh:
            return bf16_table_of<vyxl_eltwise_gelu_tanh>();
        case vyxl_eltwise_gelu_erf: return bf16_table_of<vyxl_eltwise_gelu_erf>();
        case vyxl_eltwise_logistic:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
            return bf16_table_of<vyxl_eltwise_logistic>();
        case vyxl_eltwise_exp:
        case vyxl_eltwise_exp_use_dst_for_bwd:
            return bf16_table_of<vyxl_eltwise_exp>();
        default: return nullptr;
    }
}

void eltwise_bf16_lookup(const uint16_t *table, const uint16_t *src,
        uint16_t *dst, int64_t n, bool nt) {
    bf16_lookup_avx2(table, src, dst, n, nt);
    if (nt) _mm_sfence();
}

bool eltwise_fwd_vec(int alg, float alpha, float beta, const float *src,
        float *dst, int64_t n, eltwise_stream_t nt) {
    switch (vec_isa()) {
        case vec_isa_t::avx512:
            return fwd1_avx512(alg, alpha, src, dst, n)
                    || fwd_avx512(alg, alpha, beta, src, dst, n);
        case vec_isa_t::avx2:
            if (!has_fma()) return fwd_base(alg, alpha, beta, src, dst, n);
            return fwd_packed_avx2(alg, alpha, beta, src, dst, n,
                           nt == eltwise_stream_t::all)
                    || (nt == eltwise_stream_t::all ? fwd1_nt_avx2 : fwd1_avx2)(
                           alg, alpha, src, dst, n)
                    || (nt == eltwise_stream_t::none ? fwd_avx2
                                    : nt == eltwise_stream_t::cheap
                                    ? fwd_nt_avx2<false>
                                    : fwd_nt_avx2<true>)(
                            alg, alpha, beta, src, dst, n);
        default: return fwd_base(alg, alpha, beta, src, dst, n);
    }
}

bool eltwise_fwd_vec_bf16(int alg, float *buf, int64_t n) {
    return vec_isa() == vec_isa_t::avx2 && has_fma()
            && fwd_bf16_avx2(alg, buf, n);
}

bool eltwise_bwd_vec(int alg, float alpha, float beta, const float *x,
        const float *dd, float *ds, int64_t n, bool nt) {
    switch (vec_isa()) {
        case vec_isa_t::avx512:
            return bwd1_avx512(alg, alpha, x, dd, ds, n)
                    || bwd_avx512(alg, alpha, beta, x, dd, ds, n);
        case vec_isa_t::avx2:
            if (!has_fma()) return bwd_base(alg, alpha, beta, x, dd, ds, n);
            return bwd_checked_avx2(alg, alpha, beta, x, dd, ds, n, nt)
                    || bwd1_avx2(alg, alpha, x, dd, ds, n)
                    || (nt ? bwd_nt_avx2 : bwd_avx2)(
                            alg, alpha, beta, x, dd, ds, n);
        default: return bwd_base(alg, alpha, beta, x, dd, ds, n);
    }
}

void eltwise_bf16_widen(const uint16_t *src, float *dst, int64_t n,
        bool nt) {
    switch (vec_isa()) {
        case vec_isa_t::avx512: widen_avx512(src, dst, n); return;
        case vec_isa_t::avx2:
            (nt ? widen_avx2_stream : widen_avx2)(src, dst, n);
            return;
        default: widen_base(src, dst, n); return;
    }
}

void eltwise_bf16_relu0(const uint16_t *src, uint16_t *dst, int64_t n,
        bool nt) {
    switch (vec_isa()) {
        case vec_isa_t::avx512: relu0_avx512(src, dst, n); return;
        case vec_isa_t::avx2:
            if (nt) relu0_avx2_stream(src, dst, n);
            else relu0_avx2(src, dst, n);
            return;
        default: relu0_base(src, dst, n); return;
    }
}

void eltwise_bf16_narrow(const float *src, uint16_t *dst, int64_t n,
        bool nt) {
    switch (vec_isa()) {
        case vec_isa_t::avx512: cvt512::narrow_bf16(src, dst, n, nt); return;
        case vec_isa_t::avx2:
            (nt ? narrow_avx2_stream : narrow_avx2)(src, dst, n);
            return;
        default: narrow_base(src, dst, n); return;
    }
}

} // namespace lib
} // namespace vyxl
