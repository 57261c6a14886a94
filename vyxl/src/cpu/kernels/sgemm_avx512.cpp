// Single-precision GEMM on 512-bit vectors: C is computed in register tiles
// of 14 rows by 32 columns (28 accumulators), from A packed in panels of 14
// rows and B packed in panels of 32 columns. The A panel of a tile row stays
// in the first-level cache while the B panels stream from the second level;
// threads take blocks of a grid over C. Every element of C sums its products
// in the same order whatever the grid, so results do not depend on the
// thread count.
#include <algorithm>
#include <cstdlib>
#include <new>

#include <cblas.h>
#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"

#define VYXL_AVX512 __attribute__((target("avx512f")))

namespace vyxl {
namespace lib {

namespace {

constexpr int MR = 14, NR = 32;
// K block: a 14 x KC A panel (14 KiB) stays in the first-level cache.
constexpr int64_t KC = 256;
// Rows of A packed at once, and columns of B packed at once (a 256 x 512 B
// block of 512 KiB is read from the second-level cache for every tile row).
constexpr int64_t MC = 32 * MR, NC = 16 * NR;
// Up to this many columns of C (16 tile columns), rows of A are read in
// place: packing them would cost about as much as the few tiles that
// reuse each panel (measured 2x faster on 3136 x 64 x 576, the same on
// 384 x 384 x 64).
constexpr int64_t direct_a_max_cols = 16 * NR;

struct tail_masks_t {
    __mmask16 lo, hi;
};

inline tail_masks_t tail_masks(int n) {
    const auto bits = [](int k) {
        return k <= 0 ? (__mmask16)0
                      : k >= 16 ? (__mmask16)0xffff
                                : (__mmask16)((1u << k) - 1);
    };
    return {bits(n), bits(n - 16)};
}

// C[R x 32] = alpha * sum_k a[k] b[k] + beta * C (C is not read when
// read_c is false). a holds R values per k (packed), or R rows of k values
// at stride lda (direct); b holds 32 values per k at stride ldb (NR when
// packed; the matrix's own rows when direct, read under the tail masks).
template <int R, bool direct_a, bool direct_b>
VYXL_AVX512 void tile(int64_t kc, const float *a, int64_t lda, const float *b,
        int64_t ldb, float *c, int64_t ldc, float alpha, float beta,
        bool read_c, tail_masks_t m) {
    __m512 x0[R], x1[R];
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
        x0[r] = _mm512_setzero_ps();
        x1[r] = _mm512_setzero_ps();
    }
    for (int64_t k = 0; k < kc; ++k) {
        __m512 b0, b1;
        if (direct_b) {
            b0 = _mm512_maskz_loadu_ps(m.lo, b);
            b1 = _mm512_maskz_loadu_ps(m.hi, b + 16);
        } else {
            b0 = _mm512_load_ps(b);
            b1 = _mm512_load_ps(b + 16);
        }
#pragma GCC unroll 14
        for (int r = 0; r < R; ++r) {
            const __m512 ar = _mm512_set1_ps(direct_a ? a[r * lda] : a[r]);
            x0[r] = _mm512_fmadd_ps(ar, b0, x0[r]);
            x1[r] = _mm512_fmadd_ps(ar, b1, x1[r]);
        }
        a += direct_a ? 1 : R;
        b += ldb;
    }
    const __m512 va = _mm512_set1_ps(alpha), vb = _mm512_set1_ps(beta);
#pragma GCC unroll 14
    for (int r = 0; r < R; ++r) {
        float *cr = c + r * ldc;
        __m512 y0 = _mm512_mul_ps(va, x0[r]), y1 = _mm512_mul_ps(va, x1[r]);
        if (read_c) {
            y0 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m.lo, cr), y0);
            y1 = _mm512_fmadd_ps(vb, _mm512_maskz_loadu_ps(m.hi, cr + 16), y1);
        }
        _mm512_mask_storeu_ps(cr, m.lo, y0);
        _mm512_mask_storeu_ps(cr + 16, m.hi, y1);
    }
}

using tile_f = void (*)(int64_t, const float *, int64_t, const float *,
        int64_t, float *, int64_t, float, float, bool, tail_masks_t);

template <bool da, bool db>
tile_f tile_for(int rows) {
    static const tile_f tiles[MR] = {tile<1, da, db>, tile<2, da, db>,
            tile<3, da, db>, tile<4, da, db>, tile<5, da, db>,
            tile<6, da, db>, tile<7, da, db>, tile<8, da, db>,
            tile<9, da, db>, tile<10, da, db>, tile<11, da, db>,
            tile<12, da, db>, tile<13, da, db>, tile<14, da, db>};
    return tiles[rows - 1];
}

tile_f tile_for(int rows, bool direct_a, bool direct_b) {
    if (direct_a)
        return direct_b ? tile_for<true, true>(rows)
                        : tile_for<true, false>(rows);
    return direct_b ? tile_for<false, true>(rows) : tile_for<false, false>(rows);
}

// mc x kc of op(A) into panels of up to MR rows, k-major in each panel.
void pack_a(bool ta, int64_t mc, int64_t kc, const float *A, int64_t lda,
        float *ap) {
    for (int64_t i0 = 0; i0 < mc; i0 += MR) {
        const int r = (int)std::min<int64_t>(MR, mc - i0);
        if (ta) {
            for (int64_t k = 0; k < kc; ++k)
                std::copy_n(A + k * lda + i0, r, ap + k * r);
        } else {
            for (int i = 0; i < r; ++i) {
                const float *src = A + (i0 + i) * lda;
                for (int64_t k = 0; k < kc; ++k)
                    ap[k * r + i] = src[k];
            }
        }
        ap += r * kc;
    }
}

// kc x nc of op(B) into panels of NR columns, zero beyond nc.
VYXL_AVX512 void pack_b(bool tb, int64_t kc, int64_t nc, const float *B,
        int64_t ldb, float *bp) {
    for (int64_t j0 = 0; j0 < nc; j0 += NR) {
        const int n = (int)std::min<int64_t>(NR, nc - j0);
        if (tb) {
            for (int64_t k = 0; k < kc; ++k) {
                float *dst = bp + k * NR;
                for (int j = 0; j < n; ++j)
                    dst[j] = B[(j0 + j) * ldb + k];
                std::fill(dst + n, dst + NR, 0.f);
            }
        } else {
            const tail_masks_t m = tail_masks(n);
            for (int64_t k = 0; k < kc; ++k) {
                const float *src = B + k * ldb + j0;
                _mm512_store_ps(bp + k * NR, _mm512_maskz_loadu_ps(m.lo, src));
                _mm512_store_ps(
                        bp + k * NR + 16, _mm512_maskz_loadu_ps(m.hi, src + 16));
            }
        }
        bp += NR * kc;
    }
}

// Packing buffers of one thread, grown on demand and kept for the next call.
class pack_buffers_t {
public:
    ~pack_buffers_t() {
        std::free(a_);
        std::free(b_);
    }
    float *a(size_t n) { return get(a_, a_size_, n); }
    float *b(size_t n) { return get(b_, b_size_, n); }

private:
    static float *get(float *&p, size_t &size, size_t n) {
        if (n <= size) return p;
        std::free(p);
        size = 0;
        const size_t bytes = (n * sizeof(float) + 63) / 64 * 64;
        p = static_cast<float *>(std::aligned_alloc(64, bytes));
        if (p == nullptr) throw std::bad_alloc();
        size = n;
        return p;
    }
    float *a_ = nullptr, *b_ = nullptr;
    size_t a_size_ = 0, b_size_ = 0;
};

// The whole blocked product for one block of C, on the calling thread.
void gemm_block(bool ta, bool tb, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc) {
    static thread_local pack_buffers_t bufs;
    // A single tile row uses each B panel once, and a few tile columns use
    // each A panel only a few times: read such operands in place.
    const bool direct_b = !tb && M <= MR;
    const bool direct_a = !ta && N <= direct_a_max_cols;
    float *abuf = direct_a ? nullptr : bufs.a((size_t)std::min(MC, M) * KC);
    float *bbuf = direct_b ? nullptr
                           : bufs.b((size_t)((std::min(NC, N) + NR - 1) / NR)
                                   * NR * KC);
    for (int64_t jc = 0; jc < N; jc += NC) {
        const int64_t nc = std::min(NC, N - jc);
        for (int64_t pc = 0; pc < K; pc += KC) {
            const int64_t kc = std::min(KC, K - pc);
            const bool first = pc == 0;
            const float beta_k = first ? beta : 1.f;
            const bool read_c = !first || beta != 0.f;
            if (!direct_b)
                pack_b(tb, kc, nc, tb ? B + jc * ldb + pc : B + pc * ldb + jc,
                        ldb, bbuf);
            for (int64_t ic = 0; ic < M; ic += MC) {
                const int64_t mc = std::min(MC, M - ic);
                const float *Ab = ta ? A + pc * lda + ic : A + ic * lda + pc;
                if (!direct_a) pack_a(ta, mc, kc, Ab, lda, abuf);
                for (int64_t ir = 0; ir < mc; ir += MR) {
                    const int r = (int)std::min<int64_t>(MR, mc - ir);
                    const float *ap = direct_a ? Ab + ir * lda : abuf + ir * kc;
                    const int64_t ap_ld = direct_a ? lda : 0;
                    float *crow = C + (ic + ir) * ldc + jc;
                    const tile_f t = tile_for(r, direct_a, direct_b);
                    for (int64_t jr = 0; jr < nc; jr += NR) {
                        const tail_masks_t m
                                = tail_masks((int)std::min<int64_t>(NR, nc - jr));
                        if (direct_b)
                            t(kc, ap, ap_ld, B + pc * ldb + jc + jr, ldb,
                                    crow + jr, ldc, alpha, beta_k, read_c, m);
                        else
                            t(kc, ap, ap_ld, bbuf + jr * kc, NR, crow + jr,
                                    ldc, alpha, beta_k, read_c, m);
                    }
                }
            }
        }
    }
}

// Time of one block of bm x bn, in units of one k step of a tile column:
// the multiply-adds of the padded tiles plus the packing of A (per column
// block) and B.
double block_cost(int64_t bm, int64_t bn) {
    const double tiles = (double)((bm + MR - 1) / MR * MR)
            * (double)((bn + NR - 1) / NR * NR) / 32.0;
    const double pack = (double)bm * (double)((bn + NC - 1) / NC)
            + (double)bn / 16.0;
    return tiles + pack;
}

} // namespace

void sgemm_avx512(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc) {
    // A thread is worth starting for about 2^21 multiply-adds.
    const double work = (double)M * (double)N * (double)K;
    const int nthr = (int)std::max<double>(1.0,
            std::min<double>(max_threads(), work / (double)(1 << 21)));
    int tm = 1, tn = 1;
    double best = block_cost(M, N);
    for (int m = 1; m <= nthr; ++m)
        for (int n = 1; m * n <= nthr; ++n) {
            if (m > M || n > N) continue;
            const double cost = block_cost((M + m - 1) / m, (N + n - 1) / n);
            if (cost < best * 0.999) best = cost, tm = m, tn = n;
        }
    // The team may be smaller than asked: threads take blocks in turn.
    parallel(tm * tn, [&](int ithr, int nt) {
        for (int blk = ithr; blk < tm * tn; blk += nt) {
            int64_t m0, m1, n0, n1;
            balance211(M, tm, blk / tn, m0, m1);
            balance211(N, tn, blk % tn, n0, n1);
            if (m0 >= m1 || n0 >= n1) continue;
            const float *a = trans_a ? A + m0 : A + m0 * lda;
            const float *b = trans_b ? B + n0 * ldb : B + n0;
            float *c = C + m0 * ldc + n0;
            try {
                gemm_block(trans_a, trans_b, m1 - m0, n1 - n0, K, alpha, a,
                        lda, b, ldb, beta, c, ldc);
            } catch (const std::bad_alloc &) {
                // No packing buffers: this block without them.
                cblas_sgemm(CblasRowMajor,
                        trans_a ? CblasTrans : CblasNoTrans,
                        trans_b ? CblasTrans : CblasNoTrans,
                        (blasint)(m1 - m0), (blasint)(n1 - n0), (blasint)K,
                        alpha, a, (blasint)lda, b, (blasint)ldb, beta, c,
                        (blasint)ldc);
            }
        }
    });
}

} // namespace lib
} // namespace vyxl
