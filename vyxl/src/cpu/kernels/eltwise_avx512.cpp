// 512-bit dense element-wise forward loops. Each formula is written as the
// scalar one in eltwise_math.cpp, comparison by comparison, so that NaN,
// signed zeros and ties come out the same: "s > 0 ? s : a" is a select on
// the ordered greater-than mask, a negation flips the sign bit.
#include "cpu/kernels/eltwise_avx512.hpp"

#include <cstring>

#include "common/alg_kinds.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "vyxl_types.h"

namespace vyxl {
namespace lib {

namespace {

// a > b ? x : y, a < b ? x : y (false for NaN, as in the scalar code).
VYXL_AVX512_INLINE __m512 gt(__m512 a, __m512 b, __m512 x, __m512 y) {
    // The value y is the base and x is blended in where the comparison holds, so a NaN in a or b
    // selects y. Callers have to pass the scalar formula's "else" value as y to keep NaN results
    // equal.
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ), x);
}
VYXL_AVX512_INLINE __m512 lt(__m512 a, __m512 b, __m512 x, __m512 y) {
    return _mm512_mask_mov_ps(y, _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ), x);
}

// The algorithm is a template argument, so the switch is settled at compile time and the loop body
// carries no branch per vector. Each case has to stay in step with the same case of eltwise_fwd.
template <int alg>
VYXL_AVX512_INLINE __m512 apply(__m512 s, __m512 alpha, __m512 beta) {
    const __m512 zero = _mm512_setzero_ps();
    switch (alg) {
    case vyxl_eltwise_abs: {
        // Flipping the sign bit turns +0 into -0, as the scalar -s does; subtracting from zero
        // would give +0 there.
        const __m512 neg = _mm512_castsi512_ps(_mm512_xor_si512(
                _mm512_castps_si512(s), _mm512_set1_epi32(INT32_MIN)));
        return gt(s, zero, s, neg);
    }
    case vyxl_eltwise_bounded_relu: {
        // A NaN s fails the first comparison and becomes 0 before the upper bound applies. With
        // alpha 6, inputs 8, -2 and NaN give 6, 0 and 0.
        const __m512 r = gt(s, zero, s, zero);
        return lt(alpha, r, alpha, r);
    }
    case vyxl_eltwise_clip: {
        // The lower bound goes first, so beta wins if it is below alpha, and a NaN s comes out as
        // the smaller of the two bounds.
        const __m512 m = gt(s, alpha, s, alpha);
        return lt(beta, m, beta, m);
    }
    case vyxl_eltwise_linear:
        // The product and the sum are rounded separately, as in the scalar formula; a fused
        // multiply-add would round once and could differ in the last bit.
        return _mm512_add_ps(_mm512_mul_ps(alpha, s), beta);
    case vyxl_eltwise_relu:
        return gt(s, zero, s, _mm512_mul_ps(alpha, s));
    case vyxl_eltwise_round:
        // No scale bits are set, so this rounds to whole numbers in the current mode without
        // raising the inexact flag, matching std::nearbyint. In the default mode 2.5 gives 2 and
        // 3.5 gives 4.
        return _mm512_maskz_roundscale_ps(cvt512::all, s,
                _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
    case vyxl_eltwise_sqrt:
        return _mm512_maskz_sqrt_ps(cvt512::all, s);
    case vyxl_eltwise_square:
        return _mm512_mul_ps(s, s);
    default:
        return s;
    }
}

// Elements of every type are computed as f32: load widens or converts them, store rounds and
// clamps back. For int8_t, a linear with alpha 2 and beta 0 takes 100 to 200, which is stored as
// 127. An int32_t beyond 2^24 in magnitude may already be rounded by the load.
template <int alg, typename T>
VYXL_AVX512 void loop(float alpha, float beta, const T *src, T *dst,
        int64_t n, bool nt) {
    const __m512 a = _mm512_set1_ps(alpha), b = _mm512_set1_ps(beta);
    for (int64_t i = 0; i < n; i += 16) {
        // Only the last step can be partial: for n = 20 the second step has 4 elements left and
        // the mask 0x000f, so nothing past the end is read or written.
        const __mmask16 m = cvt512::head(n - i);
        // The sixteen inputs are loaded before their outputs are stored, which is what lets dst
        // equal src.
        cvt512::store(dst + i, apply<alg>(cvt512::load(src + i, m), a, b), m,
                nt);
    }
    // Non-temporal stores are weakly ordered, so one fence after the loop makes them visible
    // before whatever signals that this part is finished.
    if (nt) _mm_sfence();
}

// ReLU without a slope on brain-float bits, 32 values a vector: x where
// x > 0, else 0 * x, which is the signed zero for finite x, the quieted
// NaN for NaN and the default NaN (sign set) for -inf, as the f32 multiply
// gives; nothing rounds, so no widening is needed.
VYXL_AVX512 void relu0_bf16(const uint16_t *src, uint16_t *dst, int64_t n,
        bool nt) {
    const __m512i exp_max = _mm512_set1_epi16(0x7f80);
    const __m512i magnitude = _mm512_set1_epi16(0x7fff);
    const __m512i sign = _mm512_set1_epi16((short)0x8000);
    const __m512i quiet = _mm512_set1_epi16(0x40);
    const __m512i minus_inf = _mm512_set1_epi16((short)0xff80);
    const __m512i default_nan = _mm512_set1_epi16((short)0xffc0);
    for (int64_t i = 0; i < n; i += 32) {
        const int64_t left = n - i;
        // The shift is only used for 1 to 31 remaining values, since shifting a 32-bit one by 32
        // is undefined. Five left give the mask 0x1f.
        const __mmask32 m = left >= 32 ? ~(__mmask32)0
                                       : (__mmask32)((1u << left) - 1);
        const __m512i b = left >= 32 ? _mm512_loadu_si512(src + i)
                                     : _mm512_maskz_loadu_epi16(m, src + i);
        // The signed comparison drops zeros and everything with the sign bit set; the unsigned one
        // drops positive NaNs, whose bits lie above 0x7f80, while keeping +inf itself.
        const __mmask32 pos
                = _mm512_cmpgt_epi16_mask(b, _mm512_setzero_si512())
                & _mm512_cmple_epu16_mask(b, exp_max);
        const __mmask32 nan = _mm512_cmpgt_epu16_mask(
                _mm512_and_si512(b, magnitude), exp_max);
        const __mmask32 ninf = _mm512_cmpeq_epi16_mask(b, minus_inf);
        // The signed zero is the base for every lane: -1.0 (0xbf80) becomes 0x8000. The three
        // masks never overlap, so the selects that follow may run in any order, but all of them
        // must come after this.
        __m512i r = _mm512_and_si512(b, sign);
        r = _mm512_mask_mov_epi16(r, pos, b);
        r = _mm512_mask_mov_epi16(r, nan, _mm512_or_si512(b, quiet));
        r = _mm512_mask_mov_epi16(r, ninf, default_nan);
        // The streaming store faults on an address that is not 64-byte aligned. A step advances
        // dst by exactly 64 bytes, so either all whole vectors of a call are streamed or none are.
        if (left >= 32 && nt && cvt512::aligned(dst + i, 64))
            _mm512_stream_si512((__m512i *)(dst + i), r);
        else if (left >= 32)
            _mm512_storeu_si512(dst + i, r);
        else
            _mm512_mask_storeu_epi16(dst + i, m, r);
    }
    if (nt) _mm_sfence();
}

// Turns the run-time algorithm into the template argument of loop. The use_dst kinds share a case
// with their plain forms because they differ only in the backward pass.
template <typename T>
void run_type(int alg, float alpha, float beta, const void *src, void *dst,
        int64_t n, bool nt) {
    const T *s = static_cast<const T *>(src);
    T *d = static_cast<T *>(dst);
    switch (alg) {
    case vyxl_eltwise_abs: loop<vyxl_eltwise_abs>(alpha, beta, s, d, n, nt); break;
    case vyxl_eltwise_bounded_relu:
        loop<vyxl_eltwise_bounded_relu>(alpha, beta, s, d, n, nt);
        break;
    case vyxl_eltwise_clip: loop<vyxl_eltwise_clip>(alpha, beta, s, d, n, nt); break;
    case vyxl_eltwise_linear:
        loop<vyxl_eltwise_linear>(alpha, beta, s, d, n, nt);
        break;
    case vyxl_eltwise_relu:
    case vyxl_eltwise_relu_use_dst_for_bwd:
        loop<vyxl_eltwise_relu>(alpha, beta, s, d, n, nt);
        break;
    case vyxl_eltwise_round: loop<vyxl_eltwise_round>(alpha, beta, s, d, n, nt); break;
    case vyxl_eltwise_sqrt:
    case vyxl_eltwise_sqrt_use_dst_for_bwd:
        loop<vyxl_eltwise_sqrt>(alpha, beta, s, d, n, nt);
        break;
    case vyxl_eltwise_square:
        loop<vyxl_eltwise_square>(alpha, beta, s, d, n, nt);
        break;
    // An algorithm without a case leaves dst unwritten and reports nothing, so callers need
    // eltwise_fwd_avx512_usable to have returned true.
    default: break;
    }
}

} // namespace

// This list has to match the cases of run_type, and the types below those of eltwise_fwd_avx512: a
// kind accepted here but not handled there would leave the output untouched.
bool eltwise_fwd_avx512_usable(int alg, int dt) {
    switch (alg) {
    case vyxl_eltwise_abs:
    case vyxl_eltwise_bounded_relu:
    case vyxl_eltwise_clip:
    case vyxl_eltwise_linear:
    case vyxl_eltwise_relu:
    case vyxl_eltwise_relu_use_dst_for_bwd:
    case vyxl_eltwise_round:
    case vyxl_eltwise_sqrt:
    case vyxl_eltwise_sqrt_use_dst_for_bwd:
    case vyxl_eltwise_square: break;
    default: return false;
    }
    switch (dt) {
    case vyxl_f32:
    case vyxl_bf16:
    case vyxl_s32:
    case vyxl_s8:
    case vyxl_u8: return cvt512::usable();
    default: return false;
    }
}

void eltwise_fwd_avx512(int alg, float alpha, float beta, int dt,
        const void *src, void *dst, int64_t n, bool nt) {
    // The bits are compared because -0.f == 0.f holds. With a slope of -0, s = -2 has to give +0,
    // whereas relu0_bf16 gives -0, so only a slope of exactly +0 may take that path.
    uint32_t alpha_bits;
    std::memcpy(&alpha_bits, &alpha, sizeof(alpha_bits));
    const bool relu0 = (alg == vyxl_eltwise_relu
                               || alg == vyxl_eltwise_relu_use_dst_for_bwd)
            && alpha_bits == 0;
    switch (dt) {
    case vyxl_f32: run_type<float>(alg, alpha, beta, src, dst, n, nt); break;
    case vyxl_bf16:
        if (relu0)
            relu0_bf16(static_cast<const uint16_t *>(src),
                    static_cast<uint16_t *>(dst), n, nt);
        else
            run_type<cvt::bf16_t>(alg, alpha, beta, src, dst, n, nt);
        break;
    case vyxl_s32: run_type<int32_t>(alg, alpha, beta, src, dst, n, nt); break;
    case vyxl_s8: run_type<int8_t>(alg, alpha, beta, src, dst, n, nt); break;
    case vyxl_u8: run_type<uint8_t>(alg, alpha, beta, src, dst, n, nt); break;
    default: break;
    }
}

} // namespace lib
} // namespace vyxl
