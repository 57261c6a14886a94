// The gate-grouped products of the recurrent steps on 256-bit vectors with
// FMA: B packed once by gates in groups of 32 columns (as the 512-bit
// kernel packs it, but each panel of a K block as two halves of 16 columns
// one after the other), C computed in register tiles of 6 rows by 16
// columns (12 accumulators) with A read in place. For each K block a half
// panel (16 KiB, contiguous so that it spreads over every set of the
// first-level cache) stays in that cache while the row tiles pass over it.
// Every element sums its K block in k order, then adds the block to C: the
// order depends on neither the rows asked for nor the thread that asks.
#include <algorithm>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/kernels/gemm.hpp"

#define VYXL_AVX2_FMA __attribute__((target("avx2,fma")))

namespace vyxl {
namespace lib {

namespace {

// K block: a half panel of NT x KC floats fills half the first-level
// cache.
constexpr int64_t KC = sgemm_avx2_k_block;
// Columns of a register tile: half a group.
constexpr int NT = 16, NR = (int)sgemm_group_cols;
constexpr int MR = (int)sgemm_avx2_tile_rows;

// Lanes [0, n) of the vectors at columns 0 and 8 of a tile.
struct tail_t {
    __m256i lo, hi;
};

VYXL_AVX2_FMA inline tail_t tail_mask(int n) {
    const __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return {_mm256_cmpgt_epi32(_mm256_set1_epi32(n), idx),
            _mm256_cmpgt_epi32(_mm256_set1_epi32(n - 8), idx)};
}

// C[R x NT] = alpha * sum_k a[k] b[k] + beta * C (C not read when read_c
// is false), columns [0, cols) only; ab holds alpha and beta, read after
// the loop: kept in registers through it, they would push an accumulator
// out to memory. a: R rows of k values at stride lda; b: NT values per k
// in turn. pf, when not null: a half panel of kc lines fetched into the
// second-level cache on the way, a line a step.
template <int R>
VYXL_AVX2_FMA void tile(int64_t kc, const float *a, int64_t lda,
        const float *b, float *c, int64_t ldc, const float *ab, bool read_c,
        int cols, const float *pf) {
    __m256 x0[R], x1[R];
    // C's rows may lie a multiple of 4 KiB apart and leave the caches
    // between K blocks: fetched now, they are in by the end of the loop.
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        _mm_prefetch((const char *)(c + r * ldc), _MM_HINT_T0);
        _mm_prefetch((const char *)(c + r * ldc + NT - 1), _MM_HINT_T0);
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        x0[r] = _mm256_setzero_ps();
        x1[r] = _mm256_setzero_ps();
    }
    for (int64_t k = 0; k < kc; ++k) {
        if (pf) _mm_prefetch((const char *)(pf + k * NT), _MM_HINT_T1);
        const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            const __m256 ar = _mm256_broadcast_ss(a + r * lda);
            x0[r] = _mm256_fmadd_ps(ar, b0, x0[r]);
            x1[r] = _mm256_fmadd_ps(ar, b1, x1[r]);
        }
        ++a;
        b += NT;
    }
    const __m256 va = _mm256_broadcast_ss(ab),
                 vb = _mm256_broadcast_ss(ab + 1);
    if (cols >= NT) {
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) {
            float *cr = c + r * ldc;
            __m256 y0 = _mm256_mul_ps(va, x0[r]),
                   y1 = _mm256_mul_ps(va, x1[r]);
            if (read_c) {
                y0 = _mm256_fmadd_ps(vb, _mm256_loadu_ps(cr), y0);
                y1 = _mm256_fmadd_ps(vb, _mm256_loadu_ps(cr + 8), y1);
            }
            _mm256_storeu_ps(cr, y0);
            _mm256_storeu_ps(cr + 8, y1);
        }
        return;
    }
    const tail_t m = tail_mask(cols);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
        float *cr = c + r * ldc;
        __m256 y0 = _mm256_mul_ps(va, x0[r]), y1 = _mm256_mul_ps(va, x1[r]);
        if (read_c) {
            y0 = _mm256_fmadd_ps(vb, _mm256_maskload_ps(cr, m.lo), y0);
            y1 = _mm256_fmadd_ps(vb, _mm256_maskload_ps(cr + 8, m.hi), y1);
        }
        _mm256_maskstore_ps(cr, m.lo, y0);
        _mm256_maskstore_ps(cr + 8, m.hi, y1);
    }
}

using tile_f = void (*)(int64_t, const float *, int64_t, const float *,
        float *, int64_t, const float *, bool, int, const float *);

tile_f tile_for(int rows) {
    static const tile_f tiles[MR]
            = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};
    return tiles[rows - 1];
}

} // namespace

void sgemm_gates_pack_avx2(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed) {
    const int64_t panels = gates * sgemm_gate_groups(gate_cols);
    // Panel q: group q / gates of gate q % gates, from column j of B.
    parallel_for(panels, [&](int64_t q) {
        const int64_t first = q / gates * NR;
        const int64_t j = q % gates * gate_cols + first;
        const int64_t n = std::min<int64_t>(NR, gate_cols - first);
        for (int64_t pc = 0; pc < K; pc += KC) {
            const int64_t kc = std::min(KC, K - pc);
            float *dst = packed + pc * panels * NR + q * NR * kc;
            for (int64_t h = 0; h < NR; h += NT) {
                const int64_t w = std::max<int64_t>(
                        0, std::min<int64_t>(NT, n - h));
                for (int64_t k = pc; k < pc + kc; ++k, dst += NT) {
                    if (trans_b)
                        for (int64_t x = 0; x < w; ++x)
                            dst[x] = B[(j + h + x) * ldb + k];
                    else
                        std::copy_n(B + k * ldb + j + h, w, dst);
                    std::fill(dst + w, dst + NT, 0.f);
                }
            }
        }
    });
}

void sgemm_gates_avx2(int64_t M, int64_t g0, int64_t g1, int64_t K,
        float alpha, const float *A, int64_t lda, const float *packed,
        int64_t gates, int64_t gate_cols, float beta, float *C, int64_t ldc) {
    if (M <= 0 || g0 >= g1 || K <= 0) return;
    const int64_t ld = gates * sgemm_gate_groups(gate_cols) * NR;
    auto halves = [&](int64_t g) {
        return std::min<int64_t>(NR, gate_cols - g * NR) > NT ? 2 : 1;
    };
    // Half panel h of gate q, group g, K block pc: its first tile of rows
    // fetches the next one (in this loop's order) while it runs.
    auto half = [&](int64_t g, int64_t pc, int64_t q, int64_t h) {
        const int64_t kc = std::min(KC, K - pc);
        return packed + pc * ld + (g * gates + q) * NR * kc + h * NT * kc;
    };
    auto next = [&](int64_t g, int64_t pc, int64_t q, int64_t h)
            -> const float * {
        if (h + 1 < halves(g)) return half(g, pc, q, h + 1);
        if (q + 1 < gates) return half(g, pc, q + 1, 0);
        if (pc + KC < K) return half(g, pc + KC, 0, 0);
        if (g + 1 < g1) return half(g + 1, 0, 0, 0);
        return nullptr;
    };
    for (int64_t g = g0; g < g1; ++g) {
        const int64_t cols = std::min<int64_t>(NR, gate_cols - g * NR);
        for (int64_t pc = 0; pc < K; pc += KC) {
            const int64_t kc = std::min(KC, K - pc);
            const bool first = pc == 0;
            const float ab[2] = {alpha, first ? beta : 1.f};
            const bool read_c = !first || beta != 0.f;
            for (int64_t q = 0; q < gates; ++q) {
                float *cq = C + q * gate_cols + g * NR;
                for (int64_t h = 0; h * NT < cols; ++h) {
                    const float *pf = next(g, pc, q, h);
                    for (int64_t ir = 0; ir < M; ir += MR) {
                        const int r = (int)std::min<int64_t>(MR, M - ir);
                        tile_for(r)(kc, A + ir * lda + pc, lda,
                                half(g, pc, q, h), cq + ir * ldc + h * NT,
                                ldc, ab, read_c,
                                (int)std::min<int64_t>(NT, cols - h * NT),
                                ir == 0 ? pf : nullptr);
                    }
                }
            }
        }
    }
}

} // namespace lib
} // namespace vyxl
