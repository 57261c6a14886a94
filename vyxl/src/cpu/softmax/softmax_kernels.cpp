// Softmax and logsoftmax loops: dense rows and columns built per
// instruction-set level, and the generic offset-driven walk.
#include "cpu/softmax/softmax_kernels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "cpu/kernels/copy_kernels.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/eltwise_vec.hpp"
#include "cpu/softmax/axis_view.hpp"

namespace vyxl {
namespace lib {

namespace {

using cvt::bf16_t;

// Columns of the column loops: independent partial maxima and sums side
// by side, one vector of them.
constexpr int L = 16;

VYXL_VEC_INLINE float max_of(float a, float b) {
    return a > b ? a : b;
}

// The exponentials. Softmax divides them by their sum, where an error of a
// few ulp stays a few ulp: the float core. Logsoftmax takes the logarithm
// of their sum rounded to float, and where that sum is near 1 (the largest
// term dominating) a float one ulp off shifts the small logarithm by a
// large part of itself; so it adds the float core's terms first and keeps
// that sum only where it cannot round to another float than the double
// core's correctly rounded terms would give (log_sum_kept), else adds the
// double core's terms again.
VYXL_VEC_INLINE float soft_exp(float v) {
    return vec_exp(v);
}
VYXL_VEC_INLINE float log_exp(float v) {
    return exp_f32(v);
}

// Whether logsoftmax keeps s, the double sum of the C float-core terms
// e^(x - m) of a row. Each term lies within 2^-23 of itself of the double
// core's (measured over every float in [-104, 0]: at most 1.0 times that;
// below the normal range within 2^-149), the largest term is exactly 1 in
// both, and the two double sums round apart by at most C 2^-52 s. From a
// sum of 2 on, the two sums rounded to float lie within 2^-22 of s of each
// other, which moves the logarithm (at least ln 2) by at most 3.5e-7 of
// itself, and every output, (x - m) - log s with both terms <= 0, by no
// more: kept (the sweep of the tests measures 1.7e-7 at most, against the
// checks' 1e-5). Below 2, s is kept where the whole
// interval the double core's sum can lie in, twice that wide, rounds to
// one float: then the results are the double core's bit for bit.
// NaN (a row of -inf or holding +inf or NaN) is never kept.
inline bool log_sum_kept(double s, dim_t C) {
    if (s >= 2.) return true;
    const double b = 0x1p-22 * (s - 1.) + (double)C * (0x1p-51 * s + 0x1p-148);
    return (float)(s - b) == (float)(s + b);
}

// The last pass of a float row of at most row_buf floats: y = t / sf
// (softmax, t the exponentials, in y) or y = (x - m) - ls (logsoftmax),
// element by element, so the vector width cannot change a bit. With nt
// (logsoftmax), whole aligned vectors go around the caches (the output is
// not read again here, and a store that first reads its line moves a
// third more bytes); `next`,
// when not null, is the row the following step reads, asked into the
// second-level cache meanwhile so that its first pass does not wait on
// memory.
constexpr dim_t row_buf = 4096;

struct row_out_t {
    const float *t; // the exponentials (softmax) or the inputs (logsoftmax)
    float *y;
    dim_t C;
    bool log;
    float a, b; // the divisor; or m and ls
    bool nt;
    const float *next;
};

VYXL_VEC_INLINE float row_out_one(const row_out_t &o, dim_t k) {
    return o.log ? (o.t[k] - o.a) - o.b : o.t[k] / o.a;
}

VYXL_VEC_TARGET_avx512 void row_out_avx512(const row_out_t &o) {
    const __m512 a = _mm512_set1_ps(o.a), b = _mm512_set1_ps(o.b);
    dim_t k = 0;
    // Up to the first 64-byte boundary of y one by one, then whole vectors.
    const dim_t head = std::min<dim_t>(
            o.C, (dim_t)((64 - ((uintptr_t)o.y & 63)) & 63) / 4);
    for (; k < head; ++k)
        o.y[k] = row_out_one(o, k);
    if (((uintptr_t)(o.y + k) & 63) == 0)
        for (; k + 16 <= o.C; k += 16) {
            if (o.next) _mm_prefetch((const char *)(o.next + k), _MM_HINT_T1);
            const __m512 t = _mm512_loadu_ps(o.t + k);
            const __m512 v = o.log ? _mm512_sub_ps(_mm512_sub_ps(t, a), b)
                                   : _mm512_div_ps(t, a);
            if (o.nt)
                _mm512_stream_ps(o.y + k, v);
            else
                _mm512_store_ps(o.y + k, v);
        }
    for (; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

// One vector of the last pass at AVX2, y 32-byte aligned; a and b as in
// row_out_t.
VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE void row_out_vec_avx2(const float *t,
        float *y, __m256 a, __m256 b, bool log, bool nt) {
    const __m256 tv = _mm256_loadu_ps(t);
    const __m256 v = log ? _mm256_sub_ps(_mm256_sub_ps(tv, a), b)
                         : _mm256_div_ps(tv, a);
    if (nt)
        _mm256_stream_ps(y, v);
    else
        _mm256_store_ps(y, v);
}

VYXL_VEC_TARGET_avx2 void row_out_avx2(const row_out_t &o) {
    const __m256 a = _mm256_set1_ps(o.a), b = _mm256_set1_ps(o.b);
    dim_t k = 0;
    const dim_t head = std::min<dim_t>(
            o.C, (dim_t)((32 - ((uintptr_t)o.y & 31)) & 31) / 4);
    for (; k < head; ++k)
        o.y[k] = row_out_one(o, k);
    if (((uintptr_t)(o.y + k) & 31) == 0)
        for (; k + 8 <= o.C; k += 8) {
            if (o.next && (k & 15) == 0)
                _mm_prefetch((const char *)(o.next + k), _MM_HINT_T1);
            row_out_vec_avx2(o.t + k, o.y + k, a, b, o.log, o.nt);
        }
    for (; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

VYXL_VEC_INLINE void row_out_base(const row_out_t &o) {
#pragma omp simd
    for (dim_t k = 0; k < o.C; ++k)
        o.y[k] = row_out_one(o, k);
}

template <vec_isa_t I>
VYXL_VEC_INLINE void row_out(const row_out_t &o) {
    if constexpr (I == vec_isa_t::avx512)
        row_out_avx512(o);
    else if constexpr (I == vec_isa_t::avx2)
        row_out_avx2(o);
    else
        row_out_base(o);
}

// Logsoftmax backward of a float row, dy - e^y s, with the exponential
// from the float core, at most one ulp off the correctly rounded one
// (measured over every float in [-104, 89]; normal results only, hence the
// range test below). The two products then lie within 2^-22 |p| of each
// other, and the two results, each rounded once more, within
// 2^-22 |p| + 2^-23 |d|; where |p| <= 8 |d| (little cancellation) that is
// at most 17 2^-23, about 2.0e-6, of the result d, which is kept (the
// checks allow 5e-5). Every other element (cancellation, an exponential
// outside the normal range, an infinity or NaN) is listed as the vectors
// go and computed again afterwards, 16 at a time, from the correctly
// rounded exponential, as the other loops do: the same bits as theirs.
VYXL_VEC_INLINE void log_bwd_exact(const float *y, const float *dy, float sf,
        float *out, int n) {
#pragma omp simd
    for (int j = 0; j < n; ++j)
        out[j] = dy[j] - log_exp(y[j]) * sf;
}

// The elements of a stretch of a row to compute again: their offsets,
// exponents and gradients (dx may be dy), with room for one more vector.
constexpr int log_bwd_stretch = 1024;
struct log_bwd_redo_t {
    int32_t at[log_bwd_stretch + 16];
    float w[log_bwd_stretch + 16], g[log_bwd_stretch + 16];
    int n = 0;

    // Stores the listed results; streamed stores of the same lines must
    // be ordered before these plain ones.
    VYXL_VEC_INLINE void finish(float *dx, float sf, bool nt) {
        if (n > 0 && nt) _mm_sfence();
        finish_at(dx, 0, sf);
    }

    // Stores the listed results of offset k at to[k - from].
    VYXL_VEC_INLINE void finish_at(float *to, dim_t from, float sf) {
        for (int i = 0; i < n; i += 16) {
            float out[16];
            const int m = std::min(16, n - i);
            log_bwd_exact(w + i, g + i, sf, out, m);
            for (int j = 0; j < m; ++j)
                to[at[i + j] - from] = out[j];
        }
        n = 0;
    }
};

// The float core (vec_exp) in vector registers, the same operations in
// the same order: exp_parts gives e^r and n of e^x = 2^n e^r for a clamped
// x; core_exp is e^x for x in [-87, 88] (elsewhere unspecified), less the
// clamps, the NaN select and the two-step scaling, which change nothing
// there (2^n stays normal and scaling by it is exact). The compiler's
// vectors of vec_exp run slower.
VYXL_VEC_TARGET_avx512 VYXL_VEC_INLINE __m512 exp_parts_avx512(
        __m512 x, __m512 &n) {
    const __m512 shift = _mm512_set1_ps(12582912.f);
    n = _mm512_sub_ps(
            _mm512_add_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)), shift),
            shift);
    const __m512 r = _mm512_sub_ps(
            _mm512_sub_ps(x, _mm512_mul_ps(n, _mm512_set1_ps(0.693145752f))),
            _mm512_mul_ps(n, _mm512_set1_ps(1.42860677e-6f)));
    __m512 p = _mm512_set1_ps(1.f / 5040);
    const float c[] = {1.f / 720, 1.f / 120, 1.f / 24, 1.f / 6, 0.5f, 1.f, 1.f};
    for (const float ci : c)
        p = _mm512_add_ps(_mm512_mul_ps(p, r), _mm512_set1_ps(ci));
    return p;
}

// 2^k for whole k in [-126, 127] (masked forms: see cvt512::all).
VYXL_VEC_TARGET_avx512 VYXL_VEC_INLINE __m512 pow2_avx512(__m512i k) {
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(cvt512::all,
            _mm512_add_epi32(k, _mm512_set1_epi32(127)), 23));
}

VYXL_VEC_TARGET_avx512 VYXL_VEC_INLINE __m512 core_exp_avx512(__m512 x) {
    __m512 n;
    const __m512 p = exp_parts_avx512(x, n);
    return _mm512_mul_ps(
            p, pow2_avx512(_mm512_maskz_cvttps_epi32(cvt512::all, n)));
}

// G vectors side by side at AVX2, each step over all G before the next:
// the long chains of the polynomial then overlap in the processor's window
// (one vector at a time leaves most of the arithmetic units idle).
template <int G>
VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE void exp_parts_avx2(
        const __m256 *x, __m256 *n, __m256 *p) {
    const __m256 shift = _mm256_set1_ps(12582912.f);
    __m256 r[G];
    for (int g = 0; g < G; ++g)
        n[g] = _mm256_sub_ps(_mm256_add_ps(_mm256_mul_ps(x[g],
                                             _mm256_set1_ps(1.44269504f)),
                                     shift),
                shift);
    for (int g = 0; g < G; ++g)
        r[g] = _mm256_sub_ps(_mm256_sub_ps(x[g], _mm256_mul_ps(n[g],
                                                  _mm256_set1_ps(0.693145752f))),
                _mm256_mul_ps(n[g], _mm256_set1_ps(1.42860677e-6f)));
    for (int g = 0; g < G; ++g)
        p[g] = _mm256_set1_ps(1.f / 5040);
    const float c[] = {1.f / 720, 1.f / 120, 1.f / 24, 1.f / 6, 0.5f, 1.f, 1.f};
    for (const float ci : c)
        for (int g = 0; g < G; ++g)
            p[g] = _mm256_add_ps(_mm256_mul_ps(p[g], r[g]), _mm256_set1_ps(ci));
}

VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE __m256 pow2_avx2(__m256i k) {
    return _mm256_castsi256_ps(
            _mm256_slli_epi32(_mm256_add_epi32(k, _mm256_set1_epi32(127)), 23));
}

VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE __m256 core_exp_avx2(__m256 x) {
    __m256 n, p;
    exp_parts_avx2<1>(&x, &n, &p);
    return _mm256_mul_ps(p, pow2_avx2(_mm256_cvttps_epi32(n)));
}

// nt: whole aligned vectors of dx go around the caches; ahead, when not 0,
// the distance to the next row, whose inputs are asked into the
// second-level cache meanwhile.
VYXL_VEC_TARGET_avx512 void log_bwd_row_avx512(const float *y,
        const float *dy, float *dx, dim_t C, float sf, bool nt, dim_t ahead) {
    const __m512 s = _mm512_set1_ps(sf), lo = _mm512_set1_ps(-87.f),
                 hi = _mm512_set1_ps(88.f), ratio = _mm512_set1_ps(8.f),
                 big = _mm512_set1_ps(std::numeric_limits<float>::max());
    const __m512i abs_bits = _mm512_set1_epi32(0x7fffffff);
    const __m512i lanes = _mm512_set_epi32(
            15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    log_bwd_redo_t redo;
    // With nt the elements up to dx's first 64-byte boundary take one
    // masked vector of their own (the first stretch holds it besides its
    // 1024), so that each element takes the form its own values give,
    // streamed or not.
    const dim_t head = nt ? std::min<dim_t>(
                                    C, (dim_t)((64 - ((uintptr_t)dx & 63)) & 63) / 4)
                          : 0;
    for (dim_t k0 = 0, k = 0; k0 < C; k0 = k) {
        const dim_t k1 = std::min<dim_t>(C, std::max(k0, head) + log_bwd_stretch);
        while (k < k1) {
            if (ahead) {
                _mm_prefetch((const char *)(y + k + ahead), _MM_HINT_T1);
                _mm_prefetch((const char *)(dy + k + ahead), _MM_HINT_T1);
            }
            const int n = (int)std::min<dim_t>(k < head ? head : 16, k1 - k);
            const __mmask16 m = cvt512::head(n);
            // Masked loads and stores only at the end: they run slower.
            const __m512 wv = n == 16 ? _mm512_loadu_ps(y + k)
                                      : _mm512_maskz_loadu_ps(m, y + k);
            const __m512 gv = n == 16 ? _mm512_loadu_ps(dy + k)
                                      : _mm512_maskz_loadu_ps(m, dy + k);
            const __m512 p = _mm512_mul_ps(core_exp_avx512(wv), s);
            const __m512 d = _mm512_sub_ps(gv, p);
            const __m512 ap = _mm512_castsi512_ps(
                    _mm512_and_si512(_mm512_castps_si512(p), abs_bits));
            const __m512 ad = _mm512_castsi512_ps(
                    _mm512_and_si512(_mm512_castps_si512(d), abs_bits));
            const __mmask16 ok = _mm512_cmp_ps_mask(wv, lo, _CMP_GE_OQ)
                    & _mm512_cmp_ps_mask(wv, hi, _CMP_LE_OQ)
                    & _mm512_cmp_ps_mask(
                            ap, _mm512_mul_ps(ratio, ad), _CMP_LE_OQ)
                    & _mm512_cmp_ps_mask(ad, big, _CMP_LE_OQ);
            const __mmask16 bad = (__mmask16)(~ok & m);
            if (bad) {
                const __m512i at = _mm512_add_epi32(
                        _mm512_set1_epi32((int32_t)k), lanes);
                _mm512_storeu_si512(redo.at + redo.n,
                        _mm512_maskz_compress_epi32(bad, at));
                _mm512_storeu_ps(redo.w + redo.n,
                        _mm512_maskz_compress_ps(bad, wv));
                _mm512_storeu_ps(redo.g + redo.n,
                        _mm512_maskz_compress_ps(bad, gv));
                redo.n += __builtin_popcount(bad);
            }
            if (n < 16)
                _mm512_mask_storeu_ps(dx + k, m, d);
            else if (nt)
                _mm512_stream_ps(dx + k, d);
            else
                _mm512_storeu_ps(dx + k, d);
            k += n;
        }
        redo.finish(dx, sf, nt);
    }
}

// For each set of the eight lanes (bit j lane j), its lanes in order, 4
// bits each from the lowest: the lane indices that pack them to the front.
struct lane_pack_t {
    uint32_t at[256];
    constexpr lane_pack_t() : at() {
        for (int m = 0; m < 256; ++m)
            for (int l = 0, j = 0; l < 8; ++l)
                if (m >> l & 1) at[m] |= (uint32_t)l << (4 * j++);
    }
};
constexpr lane_pack_t lane_pack;

// The vectors of log_bwd_row_avx2: the product and the checks of
// log_bwd_row_avx512, and the list of the lanes to compute again.
struct log_bwd_avx2_t {
    __m256 s, lo, hi, ratio, big, abs_bits;

    VYXL_VEC_TARGET_avx2 explicit log_bwd_avx2_t(float sf)
        : s(_mm256_set1_ps(sf))
        , lo(_mm256_set1_ps(-87.f)), hi(_mm256_set1_ps(88.f))
        , ratio(_mm256_set1_ps(8.f))
        , big(_mm256_set1_ps(std::numeric_limits<float>::max()))
        , abs_bits(_mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff))) {}

    // The results d of a vector of exponents wv, gradients gv and
    // exponentials e; returns the lanes among the first n to compute
    // again.
    VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE int out(int n, __m256 wv,
            __m256 gv, __m256 e, __m256 &d) const {
        const __m256 p = _mm256_mul_ps(e, s);
        d = _mm256_sub_ps(gv, p);
        const __m256 ap = _mm256_and_ps(p, abs_bits);
        const __m256 ad = _mm256_and_ps(d, abs_bits);
        const __m256 ok = _mm256_and_ps(
                _mm256_and_ps(_mm256_cmp_ps(wv, lo, _CMP_GE_OQ),
                        _mm256_cmp_ps(wv, hi, _CMP_LE_OQ)),
                _mm256_and_ps(_mm256_cmp_ps(ap,
                                      _mm256_mul_ps(ratio, ad), _CMP_LE_OQ),
                        _mm256_cmp_ps(ad, big, _CMP_LE_OQ)));
        return ~_mm256_movemask_ps(ok) & ((1 << n) - 1);
    }

    // Lists the lanes bad of the vector from k (exponents wv, gradients
    // gv) in redo from rn on, packed to the front without a branch per
    // lane (how many there are changes from vector to vector as the data
    // do); rn, not redo.n, counts them, so that it stays in a register.
    VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE static void list(dim_t k, int bad,
            __m256 wv, __m256 gv, log_bwd_redo_t &redo, int &rn) {
        const __m256i at = _mm256_srlv_epi32(
                _mm256_set1_epi32((int)lane_pack.at[bad]),
                _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28));
        _mm256_storeu_si256((__m256i *)(redo.at + rn),
                _mm256_add_epi32(_mm256_set1_epi32((int32_t)k),
                        _mm256_and_si256(at, _mm256_set1_epi32(7))));
        _mm256_storeu_ps(redo.w + rn, _mm256_permutevar8x32_ps(wv, at));
        _mm256_storeu_ps(redo.g + rn, _mm256_permutevar8x32_ps(gv, at));
        rn += __builtin_popcount((unsigned)bad);
    }
};

// The first n <= 8 lanes of d at `at` (m their lanes where n < 8; a whole
// vector streamed with nt, `at` 32-byte aligned).
VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE void store_avx2(
        float *at, int n, __m256i m, __m256 d, bool nt) {
    if (n < 8)
        _mm256_maskstore_ps(at, m, d);
    else if (nt)
        _mm256_stream_ps(at, d);
    else
        _mm256_storeu_ps(at, d);
}

// The vectors of log_bwd_row_avx2 over [k, k1) of a stretch (nt, head
// and ahead as there). Without Listing, the results go to dx (whole
// vectors from head on streamed with nt) up to the first vector with
// lanes to compute again, where it stops: returns where (k1 if nowhere).
// With Listing, element j's result goes to to[j - from] and the lanes to
// compute again into redo: returns how many. Out of line, with its
// constants and count its own: the vector stores may alias anything, and
// would have them read back from memory after each.
template <bool Listing>
VYXL_VEC_TARGET_avx2 dim_t log_bwd_vectors_avx2(const float *y,
        const float *dy, float *dx, bool nt, float *to, dim_t from, float sf,
        dim_t k, dim_t k1, dim_t head, dim_t ahead, log_bwd_redo_t *redo) {
    const log_bwd_avx2_t o(sf);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    int rn = 0;
    // Whole vectors G at a time, side by side (see exp_parts_avx2).
    constexpr int G = 4;
    while (k < k1) {
        if (k >= head && k + 8 * G <= k1) {
            if (ahead)
                for (int g = 0; g < G; g += 2) {
                    _mm_prefetch((const char *)(y + k + 8 * g + ahead),
                            _MM_HINT_T1);
                    _mm_prefetch((const char *)(dy + k + 8 * g + ahead),
                            _MM_HINT_T1);
                }
            __m256 wv[G], n[G], p[G];
            for (int g = 0; g < G; ++g)
                wv[g] = _mm256_loadu_ps(y + k + 8 * g);
            exp_parts_avx2<G>(wv, n, p);
#pragma GCC unroll 4
            for (int g = 0; g < G; ++g) {
                const __m256 gv = _mm256_loadu_ps(dy + k + 8 * g);
                __m256 d;
                const int bad = o.out(8, wv[g], gv,
                        _mm256_mul_ps(p[g],
                                pow2_avx2(_mm256_cvttps_epi32(n[g]))),
                        d);
                if constexpr (Listing) {
                    o.list(k + 8 * g, bad, wv[g], gv, *redo, rn);
                    store_avx2(to + (k + 8 * g - from), 8, lanes, d, false);
                } else {
                    if (bad) return k + 8 * g;
                    store_avx2(dx + k + 8 * g, 8, lanes, d, nt);
                }
            }
            k += 8 * G;
            continue;
        }
        if (ahead && (k & 15) == 0) {
            _mm_prefetch((const char *)(y + k + ahead), _MM_HINT_T1);
            _mm_prefetch((const char *)(dy + k + ahead), _MM_HINT_T1);
        }
        const int n = (int)std::min<dim_t>(k < head ? head : 8, k1 - k);
        const __m256i m = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lanes);
        const __m256 wv = n == 8 ? _mm256_loadu_ps(y + k)
                                 : _mm256_maskload_ps(y + k, m);
        const __m256 gv = n == 8 ? _mm256_loadu_ps(dy + k)
                                 : _mm256_maskload_ps(dy + k, m);
        __m256 d;
        const int bad = o.out(n, wv, gv, core_exp_avx2(wv), d);
        if constexpr (Listing) {
            o.list(k, bad, wv, gv, *redo, rn);
            store_avx2(to + (k - from), n, m, d, false);
        } else {
            if (bad) return k;
            store_avx2(dx + k, n, m, d, nt);
        }
        k += n;
    }
    return Listing ? rn : k1;
}

// nt and ahead as in log_bwd_row_avx512. A stretch runs without listing
// up to its first element to compute again (in most rows of most data,
// none), then with; its streamed lines from there gather in buf and go
// out once the stretch is complete: streamed out before the results
// computed again in them, they would be read back from memory for those.
VYXL_VEC_TARGET_avx2 void log_bwd_row_avx2(const float *y, const float *dy,
        float *dx, dim_t C, float sf, bool nt, dim_t ahead) {
    log_bwd_redo_t redo;
    alignas(32) float buf[log_bwd_stretch + 16];
    // Vectors over [0, body), the rest exact, streamed or not: with nt the
    // elements up to dx's first 32-byte boundary, and those after the last
    // whole aligned vector, take masked vectors of their own.
    const dim_t body = C / 8 * 8;
    const dim_t head = nt ? std::min<dim_t>(
                                    body, (dim_t)((32 - ((uintptr_t)dx & 31)) & 31) / 4)
                          : 0;
    for (dim_t k0 = 0; k0 < body;) {
        const dim_t k1 = std::min<dim_t>(body, std::max(k0, head) + log_bwd_stretch);
        const dim_t k = log_bwd_vectors_avx2<false>(y, dy, dx, nt, nullptr, 0,
                sf, k0, k1, head, ahead, nullptr);
        if (k < k1) {
            // With nt to[j] for element k + j, 32-byte aligned where
            // dx + k + j is.
            float *to = nt ? buf + ((uintptr_t)(dx + k) & 31) / 4 : dx;
            const dim_t from = nt ? k : 0;
            redo.n = (int)log_bwd_vectors_avx2<true>(
                    y, dy, dx, nt, to, from, sf, k, k1, head, ahead, &redo);
            redo.finish_at(to, from, sf);
            if (nt) {
                dim_t j = k;
                for (; j < k1 && ((uintptr_t)(dx + j) & 31) != 0; ++j)
                    dx[j] = to[j - k];
                for (; j + 8 <= k1; j += 8)
                    _mm256_stream_ps(dx + j, _mm256_load_ps(to + (j - k)));
                for (; j < k1; ++j)
                    dx[j] = to[j - k];
            }
        }
        k0 = k1;
    }
    if (body < C) log_bwd_exact(y + body, dy + body, sf, dx + body, (int)(C - body));
}

// Softmax backward of a float row, (dy - sf) y, element by element as the
// other loops give it, stored around the caches from dx's first 32-byte
// boundary on (head and tail plain); ahead as in log_bwd_row_avx2.
VYXL_VEC_TARGET_avx2 void soft_bwd_row_avx2(const float *y, const float *dy,
        float *dx, dim_t C, float sf, dim_t ahead) {
    dim_t k = std::min<dim_t>(C, (dim_t)((32 - ((uintptr_t)dx & 31)) & 31) / 4);
    for (dim_t j = 0; j < k; ++j)
        dx[j] = (dy[j] - sf) * y[j];
    const __m256 s = _mm256_set1_ps(sf);
    if (((uintptr_t)(dx + k) & 31) == 0)
        for (; k + 8 <= C; k += 8) {
            if (ahead && (k & 15) == 0) {
                _mm_prefetch((const char *)(y + k + ahead), _MM_HINT_T1);
                _mm_prefetch((const char *)(dy + k + ahead), _MM_HINT_T1);
            }
            _mm256_stream_ps(dx + k, _mm256_mul_ps(
                    _mm256_sub_ps(_mm256_loadu_ps(dy + k), s),
                    _mm256_loadu_ps(y + k)));
        }
    for (; k < C; ++k)
        dx[k] = (dy[k] - sf) * y[k];
}

// The float core's e^(x - m) of a row into y, bit for bit vec_exp's
// (clamps, NaN and the two-step scaling as there); `next`, when not null,
// the row the following step reads, asked into the second-level cache a
// line a step.
VYXL_VEC_TARGET_avx512 void exp_row_avx512(const float *x, float *y,
        dim_t C, float m, const float *next) {
    const __m512 mv = _mm512_set1_ps(m);
    for (dim_t k = 0; k < C; k += 16) {
        if (next) _mm_prefetch((const char *)(next + k), _MM_HINT_T1);
        const __mmask16 mk = cvt512::head(C - k);
        const __m512 v = _mm512_sub_ps(k + 16 <= C ? _mm512_loadu_ps(x + k)
                                                   : _mm512_maskz_loadu_ps(mk, x + k),
                mv);
        // max(c, v) and min(c, v) give v where v is NaN, as the conditions
        // do (masked forms: see cvt512::all).
        const __m512 xc = _mm512_maskz_min_ps(cvt512::all, _mm512_set1_ps(89.f),
                _mm512_maskz_max_ps(cvt512::all, _mm512_set1_ps(-104.f), v));
        __m512 n;
        const __m512 p = exp_parts_avx512(xc, n);
        const __m512i ni = _mm512_maskz_cvttps_epi32(
                _mm512_cmp_ps_mask(n, n, _CMP_EQ_OQ), n);
        const __m512i h = _mm512_maskz_srai_epi32(cvt512::all, ni, 1);
        const __m512 e = _mm512_mul_ps(_mm512_mul_ps(p, pow2_avx512(h)),
                pow2_avx512(_mm512_sub_epi32(ni, h)));
        if (k + 16 <= C)
            _mm512_storeu_ps(y + k, e);
        else
            _mm512_mask_storeu_ps(y + k, mk, e);
    }
}

// The float core's e^v of G vectors at AVX2, bit for bit vec_exp's (as
// exp_row_avx512's), into e.
template <int G>
VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE void soft_exp_avx2(
        const __m256 *v, __m256 *e) {
    __m256 xc[G], n[G], p[G];
    for (int g = 0; g < G; ++g)
        xc[g] = _mm256_min_ps(_mm256_set1_ps(89.f),
                _mm256_max_ps(_mm256_set1_ps(-104.f), v[g]));
    exp_parts_avx2<G>(xc, n, p);
    for (int g = 0; g < G; ++g) {
        const __m256i ni = _mm256_cvttps_epi32(
                _mm256_and_ps(n[g], _mm256_cmp_ps(n[g], n[g], _CMP_EQ_OQ)));
        const __m256i h = _mm256_srai_epi32(ni, 1);
        e[g] = _mm256_mul_ps(_mm256_mul_ps(p[g], pow2_avx2(h)),
                pow2_avx2(_mm256_sub_epi32(ni, h)));
    }
}

// W vectors of exp_sum_row_avx2 from x[k], their lanes added onto lo and hi.
template <int W, bool Store>
VYXL_VEC_TARGET_avx2 VYXL_VEC_INLINE void exp_sum_step_avx2(const float *x,
        float *y, __m256 mv, __m256d &lo, __m256d &hi) {
    __m256 v[W], e[W];
    for (int g = 0; g < W; ++g)
        v[g] = _mm256_sub_ps(_mm256_loadu_ps(x + 8 * g), mv);
    soft_exp_avx2<W>(v, e);
    for (int g = 0; g < W; ++g) {
        if (Store) _mm256_storeu_ps(y + 8 * g, e[g]);
        lo = _mm256_add_pd(lo, _mm256_cvtps_pd(_mm256_castps256_ps128(e[g])));
        hi = _mm256_add_pd(hi, _mm256_cvtps_pd(_mm256_extractf128_ps(e[g], 1)));
    }
}

// The float core's e^(x - m) of a float row at AVX2, into y with Store,
// and their double sum, added as they come in the order the compiler's
// vectors of a `simd reduction(+ : sum)` loop over the row take at this
// level (that of the other rows): eight lanes, lane j adding the terms
// j, j + 8, ... of the whole vectors in turn, the rest onto lane 0, then
// lanes 0 to 7 in turn onto 0. Adding them here spares a pass over y,
// whose one chain of additions per lane ran at their latency. next as in
// exp_row_avx512.
template <bool Store>
VYXL_VEC_TARGET_avx2 double exp_sum_row_avx2(const float *x, float *y,
        dim_t C, float m, const float *next, row_out_t *pend = nullptr) {
    constexpr int G = 4;
    const __m256 mv = _mm256_set1_ps(m);
    __m256d lo = _mm256_setzero_pd(), hi = _mm256_setzero_pd();
    // The last pass of the row before, G vectors a step from its aligned
    // start while they last (see defer_out).
    const float *dt = pend ? pend->t : nullptr;
    float *dy = pend ? pend->y : nullptr;
    dim_t dn = pend ? pend->C : 0;
    const __m256 da = _mm256_set1_ps(pend ? pend->a : 1.f),
                 db = _mm256_set1_ps(pend ? pend->b : 0.f);
    const bool dnt = pend && pend->nt, dlog = pend && pend->log;
    dim_t k = 0;
    for (; k + 8 * G <= C; k += 8 * G) {
        if (next)
            for (int g = 0; g < G; g += 2)
                _mm_prefetch((const char *)(next + k + 8 * g), _MM_HINT_T1);
        exp_sum_step_avx2<G, Store>(x + k, Store ? y + k : nullptr, mv, lo, hi);
        if (dn >= 8 * G) {
            for (int g = 0; g < G; ++g)
                row_out_vec_avx2(dt + 8 * g, dy + 8 * g, da, db, dlog, dnt);
            dt += 8 * G, dy += 8 * G, dn -= 8 * G;
        }
    }
    if (pend) pend->t = dt, pend->y = dy, pend->C = dn;
    for (; k + 8 <= C; k += 8) {
        if (next && (k & 15) == 0)
            _mm_prefetch((const char *)(next + k), _MM_HINT_T1);
        exp_sum_step_avx2<1, Store>(x + k, Store ? y + k : nullptr, mv, lo, hi);
    }
    double s[8];
    _mm256_storeu_pd(s, lo);
    _mm256_storeu_pd(s + 4, hi);
    for (; k < C; ++k) {
        const float e = soft_exp(x[k] - m);
        if (Store) y[k] = e;
        s[0] += e;
    }
    double sum = 0;
    for (const double sj : s)
        sum += sj;
    return sum;
}

// Float rows at AVX2 leave their last pass (row_out) to the next row's
// exponentials: softmax's division then runs beside them on a unit of its
// own (alone it ran at the divider's pace), and logsoftmax's stores, to
// lines not yet in the caches, overlap their arithmetic. defer_out does
// the elements up to y's first 32-byte boundary and keeps the rest in
// pend, which the next exp_sum_row_avx2 takes in part and finish_out
// completes.
VYXL_VEC_TARGET_avx2 void finish_out(row_out_t &pend) {
    if (pend.C > 0) row_out_avx2(pend);
    pend.C = 0;
}

VYXL_VEC_TARGET_avx2 void defer_out(row_out_t &pend, const row_out_t &o) {
    const dim_t h = std::min<dim_t>(
            o.C, (dim_t)((32 - ((uintptr_t)o.y & 31)) & 31) / 4);
    row_out_avx2({o.t, o.y, h, o.log, o.a, o.b, false, nullptr});
    pend = {o.t + h, o.y + h, o.C - h, o.log, o.a, o.b, o.nt, nullptr};
}

// The dense loops on `cols` columns side by side (column j of row c at
// p[c * ld + j]), and on one row of C elements at stride 1, each pass
// over the row while it is in the first-level cache. The passes are plain
// element loops that the compiler vectorizes; the sums are in double.
template <typename T>
struct dense_t {
    const softmax_conf_t &c;

    // Forward over one block: cols <= L columns at stride ld.
    VYXL_VEC_INLINE void fwd_cols(const T *x, T *y, dim_t C, dim_t ld,
            int cols) const {
        float m[L];
        double s[L];
        for (int j = 0; j < L; ++j) {
            m[j] = -std::numeric_limits<float>::infinity();
            s[j] = 0;
        }
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j)
                m[j] = max_of(m[j], cvt::to_f32(x[k * ld + j]));
        if (c.log) {
            for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += soft_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
            bool kept = true;
            for (int j = 0; j < cols; ++j)
                kept = kept && log_sum_kept(s[j], C);
            if (!kept) {
                for (int j = 0; j < L; ++j)
                    s[j] = 0;
                for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                    for (int j = 0; j < cols; ++j)
                        s[j] += log_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
            }
            float ls[L];
            for (int j = 0; j < cols; ++j)
                ls[j] = std::log((float)s[j]);
            for (dim_t k = 0; k < C; ++k)
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    y[k * ld + j] = cvt::from_f32<T>(
                            (cvt::to_f32(x[k * ld + j]) - m[j]) - ls[j]);
            return;
        }
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j) {
                const float e = soft_exp(cvt::to_f32(x[k * ld + j]) - m[j]);
                s[j] += e;
                if constexpr (std::is_same<T, float>::value) y[k * ld + j] = e;
            }
        float sf[L];
        for (int j = 0; j < cols; ++j)
            sf[j] = (float)s[j];
        for (dim_t k = 0; k < C; ++k)
#pragma omp simd
            for (int j = 0; j < cols; ++j) {
                if constexpr (std::is_same<T, float>::value)
                    y[k * ld + j] = y[k * ld + j] / sf[j];
                else
                    y[k * ld + j] = cvt::from_f32<T>(
                            soft_exp(cvt::to_f32(x[k * ld + j]) - m[j])
                            / sf[j]);
            }
    }

    // Forward over one row of C elements at stride 1 (in place allowed:
    // each pass reads an element before it writes it). Float rows of at
    // most row_buf end in row_out (nt and next as there), at AVX2 left in
    // pend (see defer_out); softmax's there keep their exponentials with
    // nt in buf (row_buf floats).
    template <vec_isa_t I>
    VYXL_VEC_INLINE void fwd_row(const T *x, T *y, dim_t C, bool nt,
            const T *next, float *buf, row_out_t *pend) const {
        float m = -std::numeric_limits<float>::infinity();
#pragma omp simd reduction(max : m)
        for (dim_t k = 0; k < C; ++k)
            m = max_of(m, cvt::to_f32(x[k]));
        double sum = 0;
        if (c.log) {
            if constexpr (I == vec_isa_t::avx2
                    && std::is_same<T, float>::value) {
                sum = exp_sum_row_avx2<false>(x, nullptr, C, m,
                        C <= row_buf ? next : nullptr, pend);
            } else {
#pragma omp simd reduction(+ : sum)
                for (dim_t k = 0; k < C; ++k)
                    sum += soft_exp(cvt::to_f32(x[k]) - m);
            }
            if (!log_sum_kept(sum, C)) {
                sum = 0;
#pragma omp simd reduction(+ : sum)
                for (dim_t k = 0; k < C; ++k)
                    sum += log_exp(cvt::to_f32(x[k]) - m);
            }
            const float ls = std::log((float)sum);
            if constexpr (std::is_same<T, float>::value) {
                if (C <= row_buf) {
                    if constexpr (I == vec_isa_t::avx2) {
                        finish_out(*pend);
                        return defer_out(*pend, {x, y, C, true, m, ls, nt, nullptr});
                    }
                    return row_out<I>({x, y, C, true, m, ls, nt, next});
                }
            }
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = cvt::from_f32<T>((cvt::to_f32(x[k]) - m) - ls);
            return;
        }
        if constexpr (std::is_same<T, float>::value) {
            if (C <= row_buf) {
                // The exponentials in y, divided there through the caches
                // (at AVX2 with nt in buf, so that y, never read, goes
                // around the caches; the division pass, the heavier one
                // at 512 bits, measured slower so there).
                if constexpr (I == vec_isa_t::base) {
#pragma omp simd reduction(+ : sum)
                    for (dim_t k = 0; k < C; ++k) {
                        const float e = soft_exp(x[k] - m);
                        y[k] = e;
                        sum += e;
                    }
                } else if constexpr (I == vec_isa_t::avx2) {
                    float *t = nt ? buf : y;
                    sum = exp_sum_row_avx2<true>(x, t, C, m, next, pend);
                    finish_out(*pend);
                    return defer_out(
                            *pend, {t, y, C, false, (float)sum, 0.f, nt, nullptr});
                } else {
                    // The next row is asked for during the exponentials,
                    // the longest pass (1.07 to 1.1 times asking during
                    // the division).
                    exp_row_avx512(x, y, C, m, next);
#pragma omp simd reduction(+ : sum)
                    for (dim_t k = 0; k < C; ++k)
                        sum += y[k];
                    next = nullptr;
                }
                return row_out<I>({y, y, C, false, (float)sum, 0.f, false, next});
            }
            if constexpr (I == vec_isa_t::avx2) {
                // The same order as the vectorized loop below takes in an
                // optimized build, written out, so that no build's
                // vectorizer (instrumented builds vectorize less) changes
                // the sum.
                sum = exp_sum_row_avx2<true>(x, y, C, m, nullptr, pend);
            } else {
#pragma omp simd reduction(+ : sum)
                for (dim_t k = 0; k < C; ++k) {
                    const float e = soft_exp(x[k] - m);
                    y[k] = e;
                    sum += e;
                }
            }
            const float sf = (float)sum;
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = y[k] / sf;
        } else {
            // Brain-float outputs cannot hold the exponentials: computed
            // again in the normalizing pass.
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k)
                sum += soft_exp(cvt::to_f32(x[k]) - m);
            const float sf = (float)sum;
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                y[k] = cvt::from_f32<T>(soft_exp(cvt::to_f32(x[k]) - m) / sf);
        }
    }

    // Backward over cols columns at stride ld.
    template <typename D>
    VYXL_VEC_INLINE void bwd_cols(const T *y, const D *dy, D *dx, dim_t C,
            dim_t ld, int cols) const {
        double s[L];
        for (int j = 0; j < L; ++j)
            s[j] = 0;
        // Products of two floats are exact in double.
        for (dim_t k = 0; k < C; ++k)
            if (c.log) {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += cvt::to_f32(dy[k * ld + j]);
            } else {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    s[j] += (double)cvt::to_f32(dy[k * ld + j])
                            * (double)cvt::to_f32(y[k * ld + j]);
            }
        float sf[L];
        for (int j = 0; j < cols; ++j)
            sf[j] = (float)s[j];
        for (dim_t k = 0; k < C; ++k)
            if (c.log) {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    dx[k * ld + j] = cvt::from_f32<D>(cvt::to_f32(dy[k * ld + j])
                            - log_exp(cvt::to_f32(y[k * ld + j])) * sf[j]);
            } else {
#pragma omp simd
                for (int j = 0; j < cols; ++j)
                    dx[k * ld + j] = cvt::from_f32<D>(
                            (cvt::to_f32(dy[k * ld + j]) - sf[j])
                            * cvt::to_f32(y[k * ld + j]));
            }
    }

    // Backward over one row at stride 1 (dx may be dy; nt and ahead as in
    // log_bwd_row_avx512, nt only where dx is neither input).
    template <vec_isa_t I, typename D>
    VYXL_VEC_INLINE void bwd_row(const T *y, const D *dy, D *dx, dim_t C,
            bool nt, dim_t ahead) const {
        double sum = 0;
        if (c.log) {
#pragma omp simd reduction(+ : sum)
            for (dim_t k = 0; k < C; ++k)
                sum += cvt::to_f32(dy[k]);
            const float sf = (float)sum;
            if constexpr (std::is_same<T, float>::value
                    && std::is_same<D, float>::value) {
                if constexpr (I == vec_isa_t::avx512)
                    return log_bwd_row_avx512(y, dy, dx, C, sf, nt, ahead);
                if constexpr (I == vec_isa_t::avx2)
                    return log_bwd_row_avx2(y, dy, dx, C, sf, nt, ahead);
            }
#pragma omp simd
            for (dim_t k = 0; k < C; ++k)
                dx[k] = cvt::from_f32<D>(cvt::to_f32(dy[k])
                        - log_exp(cvt::to_f32(y[k])) * sf);
            return;
        }
#pragma omp simd reduction(+ : sum)
        for (dim_t k = 0; k < C; ++k)
            sum += (double)cvt::to_f32(dy[k]) * (double)cvt::to_f32(y[k]);
        const float sf = (float)sum;
        if constexpr (I == vec_isa_t::avx2 && std::is_same<T, float>::value
                && std::is_same<D, float>::value) {
            if (nt) return soft_bwd_row_avx2(y, dy, dx, C, sf, ahead);
        }
        if (ahead) {
            for (dim_t k0 = 0; k0 < C; k0 += 16) {
                _mm_prefetch((const char *)(y + k0 + ahead), _MM_HINT_T1);
                _mm_prefetch((const char *)(dy + k0 + ahead), _MM_HINT_T1);
                const dim_t k1 = std::min<dim_t>(C, k0 + 16);
#pragma omp simd
                for (dim_t k = k0; k < k1; ++k)
                    dx[k] = cvt::from_f32<D>(
                            (cvt::to_f32(dy[k]) - sf) * cvt::to_f32(y[k]));
            }
            return;
        }
#pragma omp simd
        for (dim_t k = 0; k < C; ++k)
            dx[k] = cvt::from_f32<D>(
                    (cvt::to_f32(dy[k]) - sf) * cvt::to_f32(y[k]));
    }
};

// Work items of the dense loops: rows, or blocks of L columns per outer
// index.
struct dense_split_t {
    dim_t nblk, items;
    explicit dense_split_t(const softmax_conf_t &c)
        : nblk(c.inner == 1 ? 1 : (c.inner + L - 1) / L)
        , items(c.outer * nblk) {}
};

// Rows of a tensor this large come from memory: each step asks for the
// next one ahead (pf), and with nt (logsoftmax rows out of place) its
// outputs go around the caches.
template <vec_isa_t I, typename T>
VYXL_VEC_INLINE void dense_fwd_body(const softmax_conf_t &c, const T *x,
        T *y, dim_t s, dim_t e, bool pf, bool nt) {
    const dense_t<T> k {c};
    const dense_split_t sp(c);
    nt = nt && x != y;
    // With nt the exponentials of two rows in turn (the division of one
    // runs during the next one's exponentials).
    alignas(32) float buf[I == vec_isa_t::avx2 ? 2 * row_buf : 1];
    row_out_t pend {};
    for (dim_t it = s; it < e; ++it) {
        const dim_t o = it / sp.nblk, b = it % sp.nblk;
        const dim_t off = o * c.C * c.inner + b * L;
        if (c.inner == 1)
            k.template fwd_row<I>(x + off, y + off, c.C, nt,
                    pf && it + 1 < e ? x + off + c.C : nullptr,
                    buf + (I == vec_isa_t::avx2 ? (it & 1) * row_buf : 0), &pend);
        else
            k.fwd_cols(x + off, y + off, c.C, c.inner,
                    (int)std::min<dim_t>(L, c.inner - b * L));
    }
    if constexpr (I == vec_isa_t::avx2 && std::is_same<T, float>::value)
        finish_out(pend);
    if (nt) _mm_sfence();
}

template <vec_isa_t I, typename T, typename D>
VYXL_VEC_INLINE void dense_bwd_body(const softmax_conf_t &c, const T *y,
        const D *dy, D *dx, dim_t s, dim_t e, bool pf, bool nt) {
    const dense_t<T> k {c};
    const dense_split_t sp(c);
    nt = nt && c.inner == 1 && (const void *)dx != (const void *)dy
            && (const void *)dx != (const void *)y;
    for (dim_t it = s; it < e; ++it) {
        const dim_t o = it / sp.nblk, b = it % sp.nblk;
        const dim_t off = o * c.C * c.inner + b * L;
        if (c.inner == 1)
            k.template bwd_row<I>(y + off, dy + off, dx + off, c.C, nt,
                    pf && it + 1 < e ? c.C : 0);
        else
            k.bwd_cols(y + off, dy + off, dx + off, c.C, c.inner,
                    (int)std::min<dim_t>(L, c.inner - b * L));
    }
    if (nt) _mm_sfence();
}

#define VYXL_SOFTMAX_BUILD(isa) \
    template <typename T> \
    VYXL_VEC_TARGET_##isa void dense_fwd_##isa(const softmax_conf_t &c, \
            const T *x, T *y, dim_t s, dim_t e, bool pf, bool nt) { \
        dense_fwd_body<vec_isa_t::isa, T>(c, x, y, s, e, pf, nt); \
    } \
    template <typename T, typename D> \
    VYXL_VEC_TARGET_##isa void dense_bwd_##isa(const softmax_conf_t &c, \
            const T *y, const D *dy, D *dx, dim_t s, dim_t e, bool pf, \
            bool nt) { \
        dense_bwd_body<vec_isa_t::isa, T, D>(c, y, dy, dx, s, e, pf, nt); \
    }
VYXL_SOFTMAX_BUILD(avx512)
VYXL_SOFTMAX_BUILD(avx2)
VYXL_SOFTMAX_BUILD(base)
#undef VYXL_SOFTMAX_BUILD

template <typename T>
void dense_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    const T *x = static_cast<const T *>(src) + md_base(c.data);
    T *y = static_cast<T *>(dst) + md_base(c.data);
    const vec_isa_t isa = vec_isa();
    const size_t moved = 2 * sizeof(T) * (size_t)(c.outer * c.C * c.inner);
    const bool pf = moved >= (size_t(32) << 20);
    const bool nt = (c.log ? isa != vec_isa_t::base : isa == vec_isa_t::avx2)
            && cvt512::stream_output_size(moved);
    parallel_pieces(pf, dense_split_t(c).items, [&](dim_t s, dim_t e) {
        switch (isa) {
            case vec_isa_t::avx512:
                dense_fwd_avx512<T>(c, x, y, s, e, pf, nt);
                break;
            case vec_isa_t::avx2: dense_fwd_avx2<T>(c, x, y, s, e, pf, nt); break;
            default: dense_fwd_base<T>(c, x, y, s, e, pf, nt); break;
        }
    });
}

template <typename T, typename D>
void dense_bwd(const softmax_conf_t &c, const void *dst, const void *diff_dst,
        void *diff_src) {
    const T *y = static_cast<const T *>(dst) + md_base(c.data);
    const D *dy = static_cast<const D *>(diff_dst) + md_base(c.diff);
    D *dx = static_cast<D *>(diff_src) + md_base(c.diff);
    const vec_isa_t isa = vec_isa();
    // Only the float rows stream: logsoftmax's of the vector levels,
    // softmax's on AVX2.
    const size_t moved = (2 * sizeof(D) + sizeof(T))
            * (size_t)(c.outer * c.C * c.inner);
    const bool pf = moved >= (size_t(32) << 20);
    const bool nt = (c.log ? isa != vec_isa_t::base : isa == vec_isa_t::avx2)
            && cvt512::stream_output_size(moved);
    parallel_pieces(pf, dense_split_t(c).items, [&](dim_t s, dim_t e) {
        switch (isa) {
            case vec_isa_t::avx512:
                dense_bwd_avx512<T, D>(c, y, dy, dx, s, e, pf, nt);
                break;
            case vec_isa_t::avx2:
                dense_bwd_avx2<T, D>(c, y, dy, dx, s, e, pf, nt);
                break;
            default: dense_bwd_base<T, D>(c, y, dy, dx, s, e, pf, nt); break;
        }
    });
}

void generic_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    const slices_t sl(c.data, c.axis);
    const int dt = c.data.data_type;
    const dim_t C = c.data.dims[c.axis];
    const dim_t n = C == 0 ? 0 : md_nelems(c.data) / C;
    parallel_range(n, [&](dim_t s, dim_t e) {
        std::vector<float> v(C);
        for (dim_t r = s; r < e; ++r) {
            const dim_t o = sl.start(r);
            float m = -std::numeric_limits<float>::infinity();
            for (dim_t k = 0; k < C; ++k) {
                v[k] = load_as_f32(dt, src, o + sl.at(k));
                m = max_of(m, v[k]);
            }
            double sum = 0;
            for (dim_t k = 0; k < C; ++k)
                sum += std::exp(v[k] - m);
            const float sf = (float)sum, ls = std::log(sf);
            for (dim_t k = 0; k < C; ++k)
                store_from_f32(dt, dst, o + sl.at(k),
                        c.log ? (v[k] - m) - ls : std::exp(v[k] - m) / sf);
        }
    });
}

void generic_bwd(const softmax_conf_t &c, const void *dst,
        const void *diff_dst, void *diff_src) {
    const slices_t sy(c.data, c.axis), sd(c.diff, c.axis);
    const int ydt = c.data.data_type, ddt = c.diff.data_type;
    const dim_t C = c.data.dims[c.axis];
    const dim_t n = C == 0 ? 0 : md_nelems(c.data) / C;
    parallel_range(n, [&](dim_t s, dim_t e) {
        for (dim_t r = s; r < e; ++r) {
            const dim_t oy = sy.start(r), od = sd.start(r);
            double sum = 0;
            for (dim_t k = 0; k < C; ++k) {
                const double g = load_as_f32(ddt, diff_dst, od + sd.at(k));
                sum += c.log ? g
                             : g * (double)load_as_f32(ydt, dst, oy + sy.at(k));
            }
            const float sf = (float)sum;
            for (dim_t k = 0; k < C; ++k) {
                const float g = load_as_f32(ddt, diff_dst, od + sd.at(k));
                const float v = load_as_f32(ydt, dst, oy + sy.at(k));
                store_from_f32(ddt, diff_src, od + sd.at(k),
                        c.log ? g - std::exp(v) * sf : (g - sf) * v);
            }
        }
    });
}

} // namespace

void softmax_dense_shape(softmax_conf_t &c) {
    c.dense = plain_shape(c.data, c.axis, c.outer, c.C, c.inner);
    if (c.dense && !c.fwd) c.dense = md_same_layout(c.data, c.diff);
}

void softmax_fwd(const softmax_conf_t &c, const void *src, void *dst) {
    if (!c.dense) return generic_fwd(c, src, dst);
    if (c.data.data_type == vyxl_bf16) return dense_fwd<bf16_t>(c, src, dst);
    dense_fwd<float>(c, src, dst);
}

void softmax_bwd(const softmax_conf_t &c, const void *dst,
        const void *diff_dst, void *diff_src) {
    if (!c.dense) return generic_bwd(c, dst, diff_dst, diff_src);
    const bool yb = c.data.data_type == vyxl_bf16;
    const bool db = c.diff.data_type == vyxl_bf16;
    if (yb && db) return dense_bwd<bf16_t, bf16_t>(c, dst, diff_dst, diff_src);
    if (yb) return dense_bwd<bf16_t, float>(c, dst, diff_dst, diff_src);
    if (db) return dense_bwd<float, bf16_t>(c, dst, diff_dst, diff_src);
    dense_bwd<float, float>(c, dst, diff_dst, diff_src);
}

} // namespace lib
} // namespace vyxl
