// F(4x4, 3x3) Winograd forward convolution with the interpolation points
// 0, +-5/8, +-3/2 and infinity: their data and output transforms have
// constants that are exact in binary, so only the filter transform (done
// in double, once per execution) rounds its constants.
//
// Channels go by groups of 16, the lanes of every transform. Per
// execution the filters become U[36][OCp / 16][IC][16], panels of 16
// output channels; then tiles of 4x4 outputs go by blocks, one thread a
// block: the block's input patches become V[36][tiles][ICp], 36 products
// M[36][tiles][OCp] = V x U run on register tiles that broadcast V and
// read U's panels as they are, and the output transform writes the tiles
// with the bias.
#include "cpu/conv/wino_conv_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <immintrin.h>
#include <vector>

#include "common/parallel.hpp"
#include "cpu/conv/gemm_conv_kernels.hpp"
#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {

namespace {

constexpr int VL = 16; // channels per group: the lanes of a transform
constexpr int NPT = 36; // transformed points of a 6x6 tile

dim_t div_up(dim_t a, dim_t b) {
    return (a + b - 1) / b;
}

// Consecutive channel offsets inside one group: lanes [l0, l0 + len) are
// at off, off + 1, ...
struct lane_run_t {
    int l0, len;
    dim_t off;
};
using group_runs_t = std::vector<lane_run_t>;

std::vector<group_runs_t> channel_groups(const std::vector<dim_t> &c, dim_t C) {
    std::vector<group_runs_t> groups((size_t)div_up(C, VL));
    for (dim_t g = 0; g < (dim_t)groups.size(); ++g) {
        group_runs_t &runs = groups[g];
        const int n = (int)std::min<dim_t>(VL, C - g * VL);
        for (int l = 0; l < n; ++l) {
            const dim_t off = c[g * VL + l];
            if (!runs.empty() && runs.back().off + runs.back().len == off)
                ++runs.back().len;
            else
                runs.push_back({ l, 1, off });
        }
    }
    return groups;
}

// What every kernel of one execution reads.
struct plan_t {
    dim_t IC, OC, ICp, OCp, IH, IW, OH, OW, PT, PL, TH, TW;
    const float *src, *wei;
    float *dst;
    const data_view_t *sv, *dv;
    const wei_view_t *wv;
    std::vector<group_runs_t> src_groups, dst_groups;
    std::vector<float> bias; // OCp values, zeros beyond OC and without bias
    float *U; // [36][OCp / VL][IC][VL]
};

// The 1-D transforms, on VL lanes at a time. Data: t = B^T d; filter:
// u = G g (in double); output: o = A^T m. Inputs and outputs never
// overlap, which the lane loops are told so that they vectorize.
inline void trans_data(const float *const d[6], float *const t[6]) {
#pragma GCC ivdep
    for (int l = 0; l < VL; ++l) {
        const float d0 = d[0][l], d1 = d[1][l], d2 = d[2][l], d3 = d[3][l],
                    d4 = d[4][l], d5 = d[5][l];
        t[0][l] = (225.f / 256.f * d0 + d4) - 169.f / 64.f * d2;
        const float a1 = d4 - 9.f / 4.f * d2,
                    b1 = 5.f / 8.f * (d3 - 9.f / 4.f * d1);
        t[1][l] = a1 + b1;
        t[2][l] = a1 - b1;
        const float a3 = d4 - 25.f / 64.f * d2,
                    b3 = 3.f / 2.f * (d3 - 25.f / 64.f * d1);
        t[3][l] = a3 + b3;
        t[4][l] = a3 - b3;
        t[5][l] = (225.f / 256.f * d1 + d5) - 169.f / 64.f * d3;
    }
}

inline void trans_filter(const double *const g[3], double *const u[6]) {
#pragma GCC ivdep
    for (int l = 0; l < VL; ++l) {
        const double g0 = g[0][l], g1 = g[1][l], g2 = g[2][l];
        u[0][l] = 256. / 225. * g0;
        const double a1 = -2048. / 2975. * g0 - 32. / 119. * g2,
                     b1 = 256. / 595. * g1;
        u[1][l] = a1 - b1;
        u[2][l] = a1 + b1;
        const double a3 = 128. / 1071. * g0 + 32. / 119. * g2,
                     b3 = 64. / 357. * g1;
        u[3][l] = a3 + b3;
        u[4][l] = a3 - b3;
        u[5][l] = g2;
    }
}

inline void trans_output(const float *const m[6], float *const o[4]) {
#pragma GCC ivdep
    for (int l = 0; l < VL; ++l) {
        const float s12 = m[1][l] + m[2][l], d12 = m[1][l] - m[2][l];
        const float s34 = m[3][l] + m[4][l], d34 = m[3][l] - m[4][l];
        o[0][l] = (s12 + s34) + m[0][l];
        o[1][l] = 5.f / 8.f * d12 + 3.f / 2.f * d34;
        o[2][l] = 25.f / 64.f * s12 + 9.f / 4.f * s34;
        o[3][l] = (125.f / 512.f * d12 + 27.f / 8.f * d34) + m[5][l];
    }
}

// Filters of the output-channel group og and input channel ic into U.
inline void filter_group(const plan_t &pl, dim_t og, dim_t ic) {
    const wei_view_t &wv = *pl.wv;
    const dim_t oc0 = og * VL, n = std::min<dim_t>(VL, pl.OC - oc0);
    alignas(64) double w[3][3][VL], t[6][3][VL], u[6][6][VL];
    for (int kh = 0; kh < 3; ++kh)
        for (int kw = 0; kw < 3; ++kw) {
            const float *base = pl.wei + wv.k_off(0, 0, kh, kw) + wv.ic[ic];
            for (int l = 0; l < VL; ++l)
                w[kh][kw][l] = l < n ? (double)base[wv.oc[oc0 + l]] : 0.;
        }
    for (int kw = 0; kw < 3; ++kw) {
        const double *g[3] = { w[0][kw], w[1][kw], w[2][kw] };
        double *o[6] = { t[0][kw], t[1][kw], t[2][kw], t[3][kw], t[4][kw],
            t[5][kw] };
        trans_filter(g, o);
    }
    for (int a = 0; a < 6; ++a) {
        const double *g[3] = { t[a][0], t[a][1], t[a][2] };
        double *o[6] = { u[a][0], u[a][1], u[a][2], u[a][3], u[a][4],
            u[a][5] };
        trans_filter(g, o);
    }
    const dim_t ld = pl.IC * pl.OCp;
    float *dst = pl.U + (og * pl.IC + ic) * VL;
    for (int a = 0; a < 6; ++a)
        for (int b = 0; b < 6; ++b)
            for (int l = 0; l < VL; ++l)
                dst[(a * 6 + b) * ld + l] = (float)u[a][b][l];
}

inline void tile_pos(
        const plan_t &pl, dim_t tile, dim_t &n, dim_t &th, dim_t &tw) {
    tw = tile % pl.TW;
    th = tile / pl.TW % pl.TH;
    n = tile / (pl.TW * pl.TH);
}

// Copies the channels of one group at one point (base) into 16 lanes,
// zeros in the lanes beyond the channels.
inline void load_group(float *lane, const float *base, const group_runs_t &runs,
        bool full) {
    if (full) {
        std::memcpy(lane, base + runs[0].off, sizeof(float) * VL);
        return;
    }
    std::memset(lane, 0, sizeof(float) * VL);
    for (const lane_run_t &run : runs)
        std::memcpy(lane + run.l0, base + run.off, sizeof(float) * run.len);
}

// Input patches of tiles [t0, t0 + nt) into V (row r for tile t0 + r).
inline void src_block(const plan_t &pl, dim_t t0, dim_t nt, float *V) {
    const dim_t ld = pl.ICp, pstride = ld * nt;
    for (dim_t r = 0; r < nt; ++r) {
        dim_t n, th, tw;
        tile_pos(pl, t0 + r, n, th, tw);
        const dim_t y0 = th * 4 - pl.PT, x0 = tw * 4 - pl.PL;
        for (dim_t g = 0; g < (dim_t)pl.src_groups.size(); ++g) {
            const group_runs_t &runs = pl.src_groups[g];
            const bool full = runs.size() == 1 && runs[0].len == VL;
            alignas(64) float d[6][6][VL], t[6][6][VL];
            if (r + 1 < nt) {
                dim_t n1, th1, tw1;
                tile_pos(pl, t0 + r + 1, n1, th1, tw1);
                const dim_t y1 = th1 * 4 - pl.PT, x1 = tw1 * 4 - pl.PL + 2;
                for (int y = 0; y < 6; ++y)
                    for (int x = 0; x < 4; ++x) {
                        const dim_t ih = y1 + y, iw = x1 + x;
                        if (ih >= 0 && ih < pl.IH && iw >= 0 && iw < pl.IW)
                            __builtin_prefetch(pl.src
                                    + pl.sv->sp_off(n1, 0, ih, iw)
                                    + runs[0].off);
                    }
            }
            for (int y = 0; y < 6; ++y)
                for (int x = 0; x < 6; ++x) {
                    const dim_t ih = y0 + y, iw = x0 + x;
                    if (ih < 0 || ih >= pl.IH || iw < 0 || iw >= pl.IW)
                        std::memset(d[y][x], 0, sizeof(float) * VL);
                    else
                        load_group(d[y][x],
                                pl.src + pl.sv->sp_off(n, 0, ih, iw), runs,
                                full);
                }
            for (int x = 0; x < 6; ++x) {
                const float *i[6] = { d[0][x], d[1][x], d[2][x], d[3][x],
                    d[4][x], d[5][x] };
                float *o[6] = { t[0][x], t[1][x], t[2][x], t[3][x], t[4][x],
                    t[5][x] };
                trans_data(i, o);
            }
            float *dst = V + r * ld + g * VL;
            for (int a = 0; a < 6; ++a) {
                const float *i[6] = { t[a][0], t[a][1], t[a][2], t[a][3],
                    t[a][4], t[a][5] };
                float *o[6];
                for (int b = 0; b < 6; ++b)
                    o[b] = dst + (a * 6 + b) * pstride;
                trans_data(i, o);
            }
        }
    }
}

// Output tiles [t0, t0 + nt) of the output-channel groups [g0, g1) from
// the products M (row r for tile t0 + r), with the bias.
inline void dst_block(const plan_t &pl, dim_t t0, dim_t nt, const float *M,
        dim_t g0, dim_t g1) {
    const dim_t ld = pl.OCp, pstride = ld * nt;
    for (dim_t g = g0; g < g1; ++g) {
        const group_runs_t &runs = pl.dst_groups[g];
        const bool full = runs.size() == 1 && runs[0].len == VL;
        const float *bias = pl.bias.data() + g * VL;
        for (dim_t r = 0; r < nt; ++r) {
            dim_t n, th, tw;
            tile_pos(pl, t0 + r, n, th, tw);
            const dim_t ni = std::min<dim_t>(4, pl.OH - th * 4),
                        nj = std::min<dim_t>(4, pl.OW - tw * 4);
            alignas(64) float t[4][6][VL], o[4][4][VL];
            if (r + 1 < nt) {
                dim_t n1, th1, tw1;
                tile_pos(pl, t0 + r + 1, n1, th1, tw1);
                for (dim_t i = 0; i < std::min<dim_t>(4, pl.OH - th1 * 4); ++i)
                    for (dim_t j = 0; j < std::min<dim_t>(4, pl.OW - tw1 * 4);
                            ++j)
                        __builtin_prefetch(pl.dst
                                        + pl.dv->sp_off(n1, 0, th1 * 4 + i,
                                                tw1 * 4 + j)
                                        + runs[0].off,
                                1);
            }
            const float *src = M + r * ld + g * VL;
            for (int b = 0; b < 6; ++b) {
                const float *i[6];
                for (int a = 0; a < 6; ++a)
                    i[a] = src + (a * 6 + b) * pstride;
                float *out[4] = { t[0][b], t[1][b], t[2][b], t[3][b] };
                trans_output(i, out);
            }
            for (int i = 0; i < 4; ++i) {
                const float *in[6] = { t[i][0], t[i][1], t[i][2], t[i][3],
                    t[i][4], t[i][5] };
                float *out[4] = { o[i][0], o[i][1], o[i][2], o[i][3] };
                trans_output(in, out);
                for (int j = 0; j < 4; ++j)
                    for (int l = 0; l < VL; ++l)
                        o[i][j][l] += bias[l];
            }
            for (dim_t i = 0; i < ni; ++i)
                for (dim_t j = 0; j < nj; ++j) {
                    float *base = pl.dst
                            + pl.dv->sp_off(n, 0, th * 4 + i, tw * 4 + j);
                    if (full) {
                        std::memcpy(base + runs[0].off, o[i][j],
                                sizeof(float) * VL);
                        continue;
                    }
                    for (const lane_run_t &run : runs)
                        std::memcpy(base + run.off, o[i][j] + run.l0,
                                sizeof(float) * run.len);
                }
        }
    }
}

// The products of one block for the output-channel groups [g0, g1): for
// each point, rows of MR tiles by NG panels of U accumulate in registers
// over the input channels; rows left over go by smaller tiles. The loops
// over registers are unrolled first, so that the accumulators stay in
// registers.
template <int MR, int NG>
__attribute__((target("avx512f"))) inline void tile_avx512(const float *A,
        dim_t lda, const float *B, dim_t K, float *C, dim_t ldc) {
    __m512 acc[MR][NG];
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g)
            acc[r][g] = _mm512_setzero_ps();
    for (dim_t k = 0; k < K; ++k) {
        __m512 b[NG];
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g)
            b[g] = _mm512_loadu_ps(B + (g * K + k) * VL);
        #pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            const __m512 a = _mm512_set1_ps(A[r * lda + k]);
            #pragma GCC unroll 16
            for (int g = 0; g < NG; ++g)
                acc[r][g] = _mm512_fmadd_ps(a, b[g], acc[r][g]);
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g)
            _mm512_storeu_ps(C + r * ldc + g * VL, acc[r][g]);
}

template <int MR, int NG>
__attribute__((target("avx2,fma"))) inline void tile_avx2(const float *A,
        dim_t lda, const float *B, dim_t K, float *C, dim_t ldc) {
    __m256 lo[MR][NG], hi[MR][NG];
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g)
            lo[r][g] = hi[r][g] = _mm256_setzero_ps();
    for (dim_t k = 0; k < K; ++k) {
        __m256 b0[NG], b1[NG];
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g) {
            b0[g] = _mm256_loadu_ps(B + (g * K + k) * VL);
            b1[g] = _mm256_loadu_ps(B + (g * K + k) * VL + 8);
        }
        #pragma GCC unroll 16
        for (int r = 0; r < MR; ++r) {
            const __m256 a = _mm256_broadcast_ss(A + r * lda + k);
            #pragma GCC unroll 16
            for (int g = 0; g < NG; ++g) {
                lo[r][g] = _mm256_fmadd_ps(a, b0[g], lo[r][g]);
                hi[r][g] = _mm256_fmadd_ps(a, b1[g], hi[r][g]);
            }
        }
    }
    #pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
        #pragma GCC unroll 16
        for (int g = 0; g < NG; ++g) {
            _mm256_storeu_ps(C + r * ldc + g * VL, lo[r][g]);
            _mm256_storeu_ps(C + r * ldc + g * VL + 8, hi[r][g]);
        }
}

template <int MR, int NG>
inline void tile_baseline(const float *A, dim_t lda, const float *B, dim_t K,
        float *C, dim_t ldc) {
    float acc[MR][NG * VL] = {};
    for (dim_t k = 0; k < K; ++k)
        for (int r = 0; r < MR; ++r) {
            const float a = A[r * lda + k];
            for (int g = 0; g < NG; ++g)
                for (int l = 0; l < VL; ++l)
                    acc[r][g * VL + l] += a * B[(g * K + k) * VL + l];
        }
    for (int r = 0; r < MR; ++r)
        std::memcpy(C + r * ldc, acc[r], sizeof(float) * NG * VL);
}

// Rows [0, n) of one panel set, MR at a time, the rest by halved tiles.
#define VYXL_WINO_ROWS(isa, target) \
    template <int MR, int NG> \
    target inline void rows_##isa(const float *A, dim_t lda, const float *B, \
            dim_t K, float *C, dim_t ldc, dim_t n) { \
        for (; n >= MR; n -= MR, A += MR * lda, C += MR * ldc) \
            tile_##isa<MR, NG>(A, lda, B, K, C, ldc); \
        if constexpr (MR > 1) \
            if (n > 0) rows_##isa<MR / 2, NG>(A, lda, B, K, C, ldc, n); \
    } \
    template <int MR, int NG> \
    target void gemm_##isa(const plan_t &pl, const float *V, float *M, \
            dim_t nt, dim_t g0, dim_t g1) { \
        const dim_t K = pl.IC; \
        for (int ab = 0; ab < NPT; ++ab) { \
            const float *A = V + ab * nt * pl.ICp; \
            const float *U = pl.U + ab * K * pl.OCp; \
            float *C = M + ab * nt * pl.OCp; \
            dim_t g = g0; \
            for (; g + NG <= g1; g += NG) \
                rows_##isa<MR, NG>(A, pl.ICp, U + g * K * VL, K, C + g * VL, \
                        pl.OCp, nt); \
            if constexpr (NG > 1) \
                for (; g < g1; ++g) \
                    rows_##isa<MR, 1>(A, pl.ICp, U + g * K * VL, K, \
                            C + g * VL, pl.OCp, nt); \
        } \
    }

VYXL_WINO_ROWS(baseline, )
VYXL_WINO_ROWS(avx2, __attribute__((target("avx2,fma"))))
VYXL_WINO_ROWS(avx512, __attribute__((target("avx512f"))))
#undef VYXL_WINO_ROWS

// The kernels of one instruction set: each wrapper has every call in its
// body inlined and compiled for its target.
struct kernels_t {
    void (*filters)(const plan_t &, dim_t, dim_t);
    void (*src)(const plan_t &, dim_t, dim_t, float *);
    void (*gemm)(const plan_t &, const float *, float *, dim_t, dim_t, dim_t);
    void (*dst)(const plan_t &, dim_t, dim_t, const float *, dim_t, dim_t);
};

#define VYXL_WINO_KERNELS(isa, target) \
    target __attribute__((flatten)) void filters_##isa( \
            const plan_t &pl, dim_t og, dim_t ic) { \
        filter_group(pl, og, ic); \
    } \
    target __attribute__((flatten)) void src_##isa( \
            const plan_t &pl, dim_t t0, dim_t nt, float *V) { \
        src_block(pl, t0, nt, V); \
    } \
    target __attribute__((flatten)) void dst_##isa(const plan_t &pl, \
            dim_t t0, dim_t nt, const float *M, dim_t g0, dim_t g1) { \
        dst_block(pl, t0, nt, M, g0, g1); \
    }

VYXL_WINO_KERNELS(baseline, )
VYXL_WINO_KERNELS(avx2, __attribute__((target("avx2,fma"))))
VYXL_WINO_KERNELS(avx512, __attribute__((target("avx512f"))))
#undef VYXL_WINO_KERNELS

kernels_t kernels(wino_isa_t isa) {
    switch (isa) {
    case wino_isa_t::avx512:
        return { filters_avx512, src_avx512, gemm_avx512<12, 2>, dst_avx512 };
    case wino_isa_t::avx2:
        return { filters_avx2, src_avx2, gemm_avx2<6, 1>, dst_avx2 };
    default:
        return { filters_baseline, src_baseline, gemm_baseline<4, 1>,
            dst_baseline };
    }
}

// Tiles per block and output-channel chunks per block. A block's V and M
// stay within about 512 KiB of the core's second-level cache, by whole
// register tiles of 12 rows; with fewer blocks than threads the blocks
// shrink to 12 tiles, then the output channels are split into chunks of
// whole groups.
void tiling(const plan_t &pl, dim_t ntiles, int nthr, dim_t &nb, dim_t &nch) {
    const dim_t per_tile = NPT * (pl.ICp + pl.OCp) * (dim_t)sizeof(float);
    nb = std::max<dim_t>(12, std::min<dim_t>(48, (512 << 10) / per_tile / 12 * 12));
    if (div_up(ntiles, nb) < nthr)
        nb = std::max<dim_t>(std::min<dim_t>(nb, 12), div_up(ntiles, nthr));
    nb = std::max<dim_t>(1, std::min(nb, ntiles));
    const dim_t nblk = div_up(ntiles, nb), ngroups = pl.OCp / VL;
    nch = 1;
    if (nblk < nthr)
        nch = std::max<dim_t>(1,
                std::min<dim_t>(div_up(ngroups, 4), div_up(nthr, nblk)));
}

// The transformed filters U, then per thread a block's V and M.
struct wino_bufs_t {
    float *U, *VM;
    size_t vsize, msize;
    wino_bufs_t(char *base, const conv_shape_t &s, const wino_conv_plan_t &wp) {
        const dim_t ICp = div_up(s.IC, VL) * VL, OCp = div_up(s.OC, VL) * VL;
        const size_t u = ((size_t)(NPT * s.IC * OCp) * sizeof(float) + 63)
                / 64 * 64;
        vsize = (size_t)(NPT * wp.nb * ICp);
        msize = (size_t)(NPT * wp.nb * OCp);
        U = reinterpret_cast<float *>(base);
        VM = reinterpret_cast<float *>(base + u);
        bytes = u + (vsize + msize) * wp.nthr * sizeof(float);
    }
    size_t bytes;
};

void wino_f32_fwd(const conv_pass_t &p, wino_isa_t isa) {
    const conv_shape_t &s = *p.s;
    const epilogue_t &ep = *p.ep;
    plan_t pl;
    pl.IC = s.IC, pl.OC = s.OC;
    pl.ICp = div_up(s.IC, VL) * VL, pl.OCp = div_up(s.OC, VL) * VL;
    pl.IH = s.I[1], pl.IW = s.I[2], pl.OH = s.O[1], pl.OW = s.O[2];
    pl.PT = s.P[1], pl.PL = s.P[2];
    pl.TH = div_up(pl.OH, 4), pl.TW = div_up(pl.OW, 4);
    pl.src = static_cast<const float *>(p.in);
    pl.wei = static_cast<const float *>(p.wei);
    pl.dst = static_cast<float *>(p.out);
    pl.sv = p.in_v, pl.dv = p.out_v, pl.wv = p.wei_v;
    pl.src_groups = channel_groups(p.in_v->c, s.IC);
    pl.dst_groups = channel_groups(p.out_v->c, s.OC);
    pl.bias.assign((size_t)pl.OCp, 0.f);
    if (ep.bias)
        for (dim_t c = 0; c < s.OC; ++c)
            pl.bias[c] = load_as_f32(ep.bias_dt, ep.bias, ep.bias_off[c]);
    const kernels_t k = kernels(isa);

    const dim_t ogroups = pl.OCp / VL;
    const wino_conv_plan_t &wp = *p.wino_plan;
    const wino_bufs_t bufs(static_cast<char *>(p.scratch), s, wp);
    pl.U = bufs.U;
    parallel_for(ogroups * s.IC,
            [&](dim_t i) { k.filters(pl, i / s.IC, i % s.IC); }, 8);

    const dim_t ntiles = s.MB * pl.TH * pl.TW;
    const dim_t nb = wp.nb, nch = wp.nch;
    const dim_t nblk = div_up(ntiles, nb);
    const size_t vsize = bufs.vsize, msize = bufs.msize;
    std::atomic<int64_t> next(0);
    parallel(wp.nthr, [&](int ithr, int) {
        float *V = bufs.VM + (vsize + msize) * ithr, *M = V + vsize;
        dim_t have = -1;
        for (int64_t it = next++; it < nblk * nch; it = next++) {
            const dim_t blk = it / nch, ch = it % nch;
            const dim_t t0 = blk * nb, nt = std::min(nb, ntiles - t0);
            const dim_t g0 = ogroups * ch / nch, g1 = ogroups * (ch + 1) / nch;
            if (g0 == g1) continue;
            if (blk != have) k.src(pl, t0, nt, V);
            have = blk;
            k.gemm(pl, V, M, nt, g0, g1);
            k.dst(pl, t0, nt, M, g0, g1);
        }
    });
}

} // namespace

wino_conv_plan_t wino_conv_plan(const conv_shape_t &s) {
    wino_conv_plan_t wp;
    wp.nthr = max_threads();
    plan_t pl;
    pl.ICp = div_up(s.IC, VL) * VL, pl.OCp = div_up(s.OC, VL) * VL;
    const dim_t ntiles = s.MB * div_up(s.O[1], 4) * div_up(s.O[2], 4);
    tiling(pl, ntiles, wp.nthr, wp.nb, wp.nch);
    wp.bytes = wino_bufs_t(nullptr, s, wp).bytes;
    return wp;
}

bool wino_isa_usable(wino_isa_t isa) {
    switch (isa) {
    case wino_isa_t::avx512: return mayiuse(cpu_isa_t::avx512_common);
    case wino_isa_t::avx2: return mayiuse(cpu_isa_t::avx2);
    default: return true;
    }
}

wino_isa_t wino_isa_best() {
    for (wino_isa_t isa : { wino_isa_t::avx512, wino_isa_t::avx2 })
        if (wino_isa_usable(isa)) return isa;
    return wino_isa_t::baseline;
}

bool wino_conv_f32_applicable(const conv_shape_t &s) {
    return s.ndims == 4 && s.G == 1 && s.K[1] == 3 && s.K[2] == 3
            && s.S[1] == 1 && s.S[2] == 1 && s.D[1] == 1 && s.D[2] == 1
            && s.P[1] >= 0 && s.P[2] >= 0;
}

void wino_conv_fwd(const conv_pass_t &p, wino_isa_t isa) {
    const epilogue_t &ep = *p.ep;
    const bool bias_only
            = !ep.scales && !ep.dst_zp && (!ep.po || ep.po->empty());
    if (p.in_dt == vyxl_f32 && p.wei_dt == vyxl_f32 && p.out_dt == vyxl_f32
            && bias_only && wino_conv_f32_applicable(*p.s)) {
        wino_f32_fwd(p, isa);
        return;
    }
    gemm_conv_fwd(p);
}

} // namespace lib
} // namespace vyxl
