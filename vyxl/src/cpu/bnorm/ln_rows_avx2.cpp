// The f32 layer-normalization backward of a group of up to eight rows at
// AVX2, alone or with the column sums of the scale-shift gradient in the
// same loads. Rows lie a multiple of 4 KiB apart in the common shapes, so eight
// rows of two tensors read together would share one set of L1 lines;
// blocks of columns go row by row instead, and the rows' own sums read
// their terms from a small buffer whose rows fall in different sets: four
// columns at a time into the eight-row lanes (two 128-bit halves, two
// shuffle stages). Also the adds of the blocks' column sums up their tree,
// and the forward's output pass of one f32 row, which asks for the next
// row's lines meanwhile.
#include "cpu/bnorm/norm_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include <immintrin.h>

namespace vyxl {
namespace lib {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace {

// Columns j .. j + 3 of the rows p[0 .. 7]: column c in out[c], row r in
// lane r.
inline void columns4(const float *const *p, dim_t j, __m256 *out) {
    __m256 a[4];
    for (int r = 0; r < 4; ++r)
        a[r] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p[r] + j)),
                _mm_loadu_ps(p[r + 4] + j), 1);
    const __m256 t0 = _mm256_unpacklo_ps(a[0], a[1]);
    const __m256 t1 = _mm256_unpackhi_ps(a[0], a[1]);
    const __m256 t2 = _mm256_unpacklo_ps(a[2], a[3]);
    const __m256 t3 = _mm256_unpackhi_ps(a[2], a[3]);
    out[0] = _mm256_shuffle_ps(t0, t2, 0x44);
    out[1] = _mm256_shuffle_ps(t0, t2, 0xee);
    out[2] = _mm256_shuffle_ps(t1, t3, 0x44);
    out[3] = _mm256_shuffle_ps(t1, t3, 0xee);
}

inline __m256 column1(const float *const *p, dim_t j) {
    return _mm256_setr_ps(p[0][j], p[1][j], p[2][j], p[3][j], p[4][j], p[5][j],
            p[6][j], p[7][j]);
}

// True in lanes [0, m).
inline __m256i first(int m) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(m),
            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// m (at most 8) values from p, zeros after them.
inline __m256 load(const float *p, int m) {
    return m == 8 ? _mm256_loadu_ps(p) : _mm256_maskload_ps(p, first(m));
}

inline void store(float *p, __m256 v, int m) {
    if (m == 8) _mm256_storeu_ps(p, v);
    else _mm256_maskstore_ps(p, first(m), v);
}

constexpr int W = 32, NV = W / 8; // columns per block

// A group's rows as the loops read them; rows past nr repeat the first in
// the pointers.
struct group_t {
    const float *x[8], *dy[8];
    alignas(32) float mus[8], rhos[8];
    const float *gamma;
    dim_t n;
    int nr;
    group_t(const ln_row_t *rows, int nr) : gamma(rows[0].gamma), n(rows[0].n), nr(nr) {
        for (int r = 0; r < 8; ++r) {
            const ln_row_t &s = rows[r < nr ? r : 0];
            x[r] = static_cast<const float *>(s.src);
            dy[r] = static_cast<const float *>(s.ddst);
            mus[r] = s.mu;
            rhos[r] = s.rho;
        }
    }
};

// Where a group's column sums go: onto dg and db (from zero where
// from_zero: dg and db are not read), and then, where tg is given, onto
// tg and tb in place of dg and db (which are not written).
struct col_sums_t {
    float *dg, *db;
    bool from_zero;
    float *tg, *tb;
};

// The columns of a group in blocks of W: with `rows_`, each row's two sums
// in column order into A[r] and Bs[r] (in the lanes of sa and sb until
// the end); with `cols_`, dg[j] += ((x - mu) * dy) * rho and db[j] += dy
// over the rows in order (as cs says).
template <bool ss, bool rows_, bool cols_>
void group_sums(const group_t &g, float *A, float *Bs, const col_sums_t &cs) {
    float *const dg = cs.dg, *const db = cs.db;
    const dim_t n = g.n;
    __m256 sa = _mm256_setzero_ps(), sb = _mm256_setzero_ps();
    const int nr = g.nr;
    // Each row's terms of a block: (x - mu) * gdy and gdy; rows past nr
    // stay zeros.
    alignas(32) float T[8][W], D[8][W];
    const float *tp[8], *dp[8];
    for (int r = 0; r < 8; ++r) {
        tp[r] = T[r];
        dp[r] = D[r];
        if (rows_ && r >= nr)
            for (int i = 0; i < W; ++i)
                T[r][i] = D[r][i] = 0.f;
    }
    // Column c of the block onto every row's sums, in column order.
    auto add = [&](__m256 tc, __m256 dc) {
        sa = _mm256_add_ps(sa, tc);
        sb = _mm256_add_ps(sb, dc);
    };
    // The block of W columns (fewer at the end) from j; a whole block has
    // its counts as constants.
    auto block = [&](dim_t j, auto whole_) {
        constexpr bool whole = decltype(whole_)::value;
        const int w = whole ? W : (int)(n - j);
        const int nv = whole ? NV : (w + 7) / 8;
        const int mlast = whole ? 8 : w - (nv - 1) * 8;
        __m256 cg[NV], cb[NV];
        if (cols_)
            for (int v = 0; v < nv; ++v) {
                const int m = v == nv - 1 ? mlast : 8;
                cg[v] = cs.from_zero ? _mm256_setzero_ps() : load(dg + j + 8 * v, m);
                cb[v] = cs.from_zero ? _mm256_setzero_ps() : load(db + j + 8 * v, m);
            }
        for (int r = 0; r < nr; ++r) {
            const __m256 mu = _mm256_set1_ps(g.mus[r]), rho = _mm256_set1_ps(g.rhos[r]);
            for (int v = 0; v < nv; ++v) {
                const int m = v == nv - 1 ? mlast : 8;
                const dim_t i = j + 8 * v;
                const __m256 d = load(g.dy[r] + i, m);
                const __m256 xm = _mm256_sub_ps(load(g.x[r] + i, m), mu);
                if (rows_) {
                    const __m256 gd = ss ? _mm256_mul_ps(load(g.gamma + i, m), d) : d;
                    _mm256_store_ps(&T[r][8 * v], _mm256_mul_ps(xm, gd));
                    _mm256_store_ps(&D[r][8 * v], gd);
                }
                if (cols_) {
                    cg[v] = _mm256_add_ps(cg[v], _mm256_mul_ps(_mm256_mul_ps(xm, d), rho));
                    cb[v] = _mm256_add_ps(cb[v], d);
                }
            }
        }
        if (cols_)
            for (int v = 0; v < nv; ++v) {
                const int m = v == nv - 1 ? mlast : 8;
                const dim_t i = j + 8 * v;
                if (cs.tg) {
                    store(cs.tg + i, _mm256_add_ps(load(cs.tg + i, m), cg[v]), m);
                    store(cs.tb + i, _mm256_add_ps(load(cs.tb + i, m), cb[v]), m);
                } else {
                    store(dg + i, cg[v], m);
                    store(db + i, cb[v], m);
                }
            }
        if (!rows_) return;
        int c = 0;
        for (; c + 4 <= w; c += 4) {
            __m256 tc[4], dc[4];
            columns4(tp, c, tc);
            columns4(dp, c, dc);
            for (int i = 0; i < 4; ++i)
                add(tc[i], dc[i]);
        }
        for (; c < w; ++c)
            add(column1(tp, c), column1(dp, c));
    };
    dim_t j = 0;
    for (; j + W <= n; j += W)
        block(j, std::true_type());
    if (j < n) block(j, std::false_type());
    if (rows_) {
        _mm256_storeu_ps(A, sa);
        _mm256_storeu_ps(Bs, sb);
    }
}

// dx of the group's rows from their finished sums A and Bs (row r at
// index r).
template <bool ss, bool global>
void group_dx(const ln_row_t *rows, const group_t &g, const float *A, const float *Bs) {
    const dim_t n = g.n;
    const float *gamma = g.gamma;
    int e;
    const bool pow2 = std::frexp(rows[0].c, &e) == 0.5f;
    const __m256 c = _mm256_set1_ps(rows[0].c), rc = _mm256_set1_ps(1.f / rows[0].c);
    for (int r = 0; r < g.nr; ++r) {
        const float *xr = g.x[r], *dyr = g.dy[r];
        float *dx = static_cast<float *>(rows[r].dst);
        const __m256 mu = _mm256_set1_ps(g.mus[r]), rho = _mm256_set1_ps(g.rhos[r]);
        const __m256 t = _mm256_set1_ps(g.rhos[r] * A[r]), sum_b = _mm256_set1_ps(Bs[r]);
        auto value = [&](dim_t i, int m) {
            const __m256 d = load(dyr + i, m);
            const __m256 gd = ss ? _mm256_mul_ps(load(gamma + i, m), d) : d;
            if (global) return _mm256_mul_ps(gd, rho);
            const __m256 u = _mm256_add_ps(
                    _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(load(xr + i, m), mu), t), rho),
                    sum_b);
            const __m256 q = pow2 ? _mm256_mul_ps(u, rc) : _mm256_div_ps(u, c);
            return _mm256_mul_ps(_mm256_sub_ps(gd, q), rho);
        };
        auto row = [&](auto nt_) {
            constexpr bool nt = decltype(nt_)::value;
            dim_t i = 0;
            for (; i + 8 <= n; i += 8) {
                const __m256 v = value(i, 8);
                if (nt) _mm256_stream_ps(dx + i, v);
                else _mm256_storeu_ps(dx + i, v);
            }
            if (i < n) store(dx + i, value(i, (int)(n - i)), (int)(n - i));
        };
        if (rows[r].nt && reinterpret_cast<uintptr_t>(dx) % 32 == 0)
            row(std::true_type());
        else
            row(std::false_type());
    }
    if (rows[0].nt) _mm_sfence();
}

template <bool ss, bool global>
void group_bwd(const ln_row_t *rows, int nr) {
    const group_t g(rows, nr);
    float A[8] = {}, Bs[8] = {};
    if (!global) group_sums<ss, true, false>(g, A, Bs, {});
    group_dx<ss, global>(rows, g, A, Bs);
}

template <bool ss>
void group_sweep(const ln_row_t *rows, int nr, float *acc, const col_sums_t &cs) {
    const group_t g(rows, nr);
    if (acc) group_sums<ss, true, true>(g, acc, acc + 8, cs);
    else group_sums<ss, false, true>(g, nullptr, nullptr, cs);
}

void sweep(const ln_row_t *rows, int nr, float *acc, const col_sums_t &cs) {
    if (rows[0].gamma) group_sweep<true>(rows, nr, acc, cs);
    else group_sweep<false>(rows, nr, acc, cs);
}

// f(ss, global) with the group's scale-shift and given-statistics flags
// as compile-time values.
template <typename F>
void with_flags(const ln_row_t *rows, F f) {
    const bool global = rows[0].global;
    const auto ss_known = [&](auto ss) {
        if (global) f(ss, std::true_type());
        else f(ss, std::false_type());
    };
    if (rows[0].gamma) ss_known(std::true_type());
    else ss_known(std::false_type());
}

// The output pass: y = (gamma / sigma) * (x - mu) + beta (with gamma 1 and
// beta 0 without scale-shift), the table's ln_row_fwd bits. A line of the
// next row's source and one of its destination are requested every
// second vector, so that they come from the outer caches while this row
// is computed.
template <bool ss>
void row_fwd(const ln_row_t &s, const float *next_x, float *next_y) {
    const float *x = static_cast<const float *>(s.src);
    float *y = static_cast<float *>(s.dst);
    const dim_t n = s.n;
    const __m256 mu = _mm256_set1_ps(s.mu), sigma = _mm256_set1_ps(s.sigma);
    const __m256 one = _mm256_set1_ps(1.f), zero = _mm256_setzero_ps();
    const auto out = [&](dim_t j, int m) {
        const __m256 g = ss ? load(s.gamma + j, m) : one;
        const __m256 b = ss ? load(s.beta + j, m) : zero;
        const __m256 t = _mm256_mul_ps(_mm256_div_ps(g, sigma),
                _mm256_sub_ps(load(x + j, m), mu));
        store(y + j, _mm256_add_ps(t, b), m);
    };
    dim_t j = 0;
    if (next_x) {
        for (; j + 16 <= n; j += 16) {
            _mm_prefetch(reinterpret_cast<const char *>(next_x + j), _MM_HINT_T0);
            __asm__ volatile("prefetchw %0"
                             :
                             : "m"(*reinterpret_cast<const char *>(next_y + j)));
            out(j, 8);
            out(j + 8, 8);
        }
    }
    for (; j + 8 <= n; j += 8)
        out(j, 8);
    if (j < n) out(j, (int)(n - j));
}

} // namespace

void lnorm_group_bwd_avx2(const ln_row_t *rows, int nr) {
    with_flags(rows, [&](auto ss, auto global) {
        group_bwd<decltype(ss)::value, decltype(global)::value>(rows, nr);
    });
}

void lnorm_block_sweep_avx2(const ln_row_t *rows, int nr, float *acc, float *dg,
        float *db, bool from_zero, float *tg, float *tb) {
    sweep(rows, nr, acc, {dg, db, from_zero, tg, tb});
}

void lnorm_group_dx_avx2(const ln_row_t *rows, int nr, const float *acc) {
    const group_t g(rows, nr);
    with_flags(rows, [&](auto ss, auto global) {
        group_dx<decltype(ss)::value, decltype(global)::value>(rows, g, acc, acc + 8);
    });
}

void lnorm_row_fwd_avx2(const ln_row_t &s, const float *next_x, float *next_y) {
    if (s.gamma) row_fwd<true>(s, next_x, next_y);
    else row_fwd<false>(s, next_x, next_y);
}

void lnorm_add_sums_avx2(float *p, const float *q, dim_t n) {
    dim_t j = 0;
    for (; j + 8 <= n; j += 8)
        _mm256_storeu_ps(p + j,
                _mm256_add_ps(_mm256_loadu_ps(p + j), _mm256_loadu_ps(q + j)));
    for (; j < n; ++j)
        p[j] += q[j];
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

} // namespace lib
} // namespace vyxl
