// Patch gathering, weight repacking and the per-thread GEMM tiles of the
// GEMM-based convolution.
#include "cpu/conv/gemm_conv_kernels.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>
#include <vector>

#include <immintrin.h>

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/cvt_avx2.hpp"
#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_lowp.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

namespace {

// Consecutive 64-byte-aligned pieces of a pass's scratchpad. The plan
// counts them over a null base; execution takes them, in the same order,
// from the primitive's scratchpad.
class carve_t {
public:
    explicit carve_t(void *base) : base_(static_cast<char *>(base)) {}
    template <typename T> T *take(size_t n) {
        T *p = base_ ? reinterpret_cast<T *>(base_ + used_) : nullptr;
        used_ += (n * sizeof(T) + 63) / 64 * 64;
        return p;
    }
    size_t used() const { return used_; }

private:
    char *base_;
    size_t used_ = 0;
};

// One work buffer per thread, `per` elements each.
template <typename T = float> class thread_bufs_t {
public:
    thread_bufs_t(carve_t &cv, int nthr, size_t per)
        : data_(cv.take<T>((size_t)nthr * per))
        , per_(per) {}
    T *get(int ithr) const { return data_ + (size_t)ithr * per_; }

private:
    T *data_;
    size_t per_;
};

// Runs of channels whose offsets are consecutive, so that a patch row is
// filled by block copies: channel c0 + i of the run is at off + i.
struct chan_run_t {
    dim_t c0, len, off;
};

std::vector<chan_run_t> chan_runs(
        const std::vector<dim_t> &tab, dim_t first, dim_t n) {
    std::vector<chan_run_t> runs;
    for (dim_t i = 0; i < n; ++i) {
        const dim_t o = tab[first + i];
        if (!runs.empty() && runs.back().off + runs.back().len == o
                && runs.back().c0 + runs.back().len == i)
            ++runs.back().len;
        else
            runs.push_back({ i, 1, o });
    }
    return runs;
}

// Brain-float elements, read as their bits.
struct bf16_t {
    uint16_t bits;
};

template <typename TD, typename TS> inline TD cvt(TS v) {
    return (TD)v;
}
template <> inline float cvt<float, bf16_t>(bf16_t v) {
    const uint32_t u = (uint32_t)v.bits << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Copies the channel runs of one point, converting brain-float to f32.
template <typename TD, typename TS>
inline void copy_runs(
        TD *dst, const TS *src, const std::vector<chan_run_t> &runs) {
    for (const chan_run_t &r : runs) {
        // The runs of blocked layouts, by fixed-size (inlined) copies.
        if (std::is_same<TD, TS>::value && r.len == 16) {
            std::memcpy(dst + r.c0, src + r.off, sizeof(TD) * 16);
            continue;
        }
        if (std::is_same<TD, TS>::value && r.len == 8) {
            std::memcpy(dst + r.c0, src + r.off, sizeof(TD) * 8);
            continue;
        }
        if (std::is_same<TD, TS>::value && r.len > 1) {
            std::memcpy(dst + r.c0, src + r.off, sizeof(TD) * r.len);
            continue;
        }
        if constexpr (std::is_same<TD, float>::value
                && std::is_same<TS, bf16_t>::value) {
            bf16_to_f32(reinterpret_cast<const uint16_t *>(src + r.off), r.len,
                    dst + r.c0);
            continue;
        }
        for (dim_t i = 0; i < r.len; ++i)
            dst[r.c0 + i] = cvt<TD>(src[r.off + i]);
    }
}

// Rows per tile: the patch tile (k columns) stays within about 1 MiB and
// the result tile (n columns) within 256 KiB, so that the result is stored
// from the core's own cache; between 8 and 2048 rows, and enough tiles for
// every thread.
dim_t tile_rows(dim_t rows, dim_t k, dim_t n, dim_t items_per_row, int nthr) {
    dim_t nt = (dim_t)((1 << 20) / (sizeof(float) * std::max<dim_t>(1, k)));
    nt = std::min<dim_t>(2048, std::max<dim_t>(32, nt));
    if (n > 0)
        nt = std::min(nt,
                std::max<dim_t>(8, (dim_t)((256 << 10) / (sizeof(float) * n))));
    const dim_t fair = (rows * items_per_row + nthr - 1) / nthr;
    nt = std::min(nt, std::max<dim_t>(8, fair));
    return std::max<dim_t>(1, std::min(nt, rows));
}

// Position of flat point r over the spatial sizes sp (depth, height,
// width) and the minibatch.
inline void point(
        dim_t r, const dim_t *sp, dim_t &mb, dim_t &x, dim_t &y, dim_t &z) {
    z = r % sp[2];
    r /= sp[2];
    y = r % sp[1];
    r /= sp[1];
    x = r % sp[0];
    mb = r / sp[0];
}

// Fills patch rows [r0, r0 + nr): row r holds, tap by tap, the ICG input
// channels of one group (its channel runs) that output point r sees, zeros
// in the padding.
template <typename TS = float, typename T>
void gather_fwd(const conv_pass_t &p, dim_t r0, dim_t nr, T *A,
        const std::vector<chan_run_t> &runs) {
    const conv_shape_t &s = *p.s;
    const data_view_t &iv = *p.in_v;
    const TS *in = static_cast<const TS *>(p.in);
    const dim_t kg = s.ksize() * s.ICG;
    for (dim_t r = 0; r < nr; ++r) {
        dim_t mb, od, oh, ow;
        point(r0 + r, s.O, mb, od, oh, ow);
        T *row = A + r * kg;
        for (dim_t kd = 0; kd < s.K[0]; ++kd) {
            const dim_t id = od * s.S[0] - s.P[0] + kd * s.D[0];
            for (dim_t kh = 0; kh < s.K[1]; ++kh) {
                const dim_t ih = oh * s.S[1] - s.P[1] + kh * s.D[1];
                for (dim_t kw = 0; kw < s.K[2]; ++kw, row += s.ICG) {
                    const dim_t iw = ow * s.S[2] - s.P[2] + kw * s.D[2];
                    if (id < 0 || id >= s.I[0] || ih < 0 || ih >= s.I[1]
                            || iw < 0 || iw >= s.I[2]) {
                        std::memset(row, 0, sizeof(T) * s.ICG);
                        continue;
                    }
                    copy_runs(row, in + iv.sp_off(mb, id, ih, iw), runs);
                }
            }
        }
    }
}

// Copies the channels [lo, hi) of one point, given by its channel runs, to
// dst (which receives channel lo first), converting brain-float to f32.
template <typename TS>
inline void copy_runs_range(float *dst, const TS *src,
        const std::vector<chan_run_t> &runs, dim_t lo, dim_t hi) {
    for (const chan_run_t &r : runs) {
        const dim_t a = std::max(lo, r.c0), b = std::min(hi, r.c0 + r.len);
        if (a >= b) continue;
        if constexpr (std::is_same<TS, float>::value)
            std::memcpy(dst + (a - lo), src + r.off + (a - r.c0),
                    sizeof(float) * (b - a));
        else
            bf16_to_f32(reinterpret_cast<const uint16_t *>(
                                src + r.off + (a - r.c0)),
                    b - a, dst + (a - lo));
    }
}

// Columns [k0, k1) of the patch rows [r0, r0 + nr) of a group whose input
// channel runs are `runs`, as gather_fwd lays them out (tap-major, input
// channel minor).
template <typename TS>
void gather_cols(const conv_pass_t &p, dim_t r0, dim_t nr, dim_t k0, dim_t k1,
        float *A, const std::vector<chan_run_t> &runs) {
    const conv_shape_t &s = *p.s;
    const data_view_t &iv = *p.in_v;
    const TS *in = static_cast<const TS *>(p.in);
    const dim_t w = k1 - k0;
    for (dim_t r = 0; r < nr; ++r) {
        dim_t mb, od, oh, ow;
        point(r0 + r, s.O, mb, od, oh, ow);
        float *row = A + r * w;
        for (dim_t col = k0; col < k1;) {
            const dim_t k = col / s.ICG, ic0 = col % s.ICG;
            const dim_t n = std::min(s.ICG - ic0, k1 - col);
            const dim_t kd = k / (s.K[1] * s.K[2]), kh = k / s.K[2] % s.K[1],
                        kw = k % s.K[2];
            const dim_t id = od * s.S[0] - s.P[0] + kd * s.D[0];
            const dim_t ih = oh * s.S[1] - s.P[1] + kh * s.D[1];
            const dim_t iw = ow * s.S[2] - s.P[2] + kw * s.D[2];
            float *dst = row + (col - k0);
            if (id < 0 || id >= s.I[0] || ih < 0 || ih >= s.I[1] || iw < 0
                    || iw >= s.I[2])
                std::memset(dst, 0, sizeof(float) * n);
            else
                copy_runs_range(dst, in + iv.sp_off(mb, id, ih, iw), runs, ic0,
                        ic0 + n);
            col += n;
        }
    }
}

// Offset of tap k (flat over depth, height, width) of group g in the
// weights.
inline dim_t wei_k_off(
        const conv_shape_t &s, const wei_view_t &wv, dim_t g, dim_t k) {
    return wv.k_off(g, k / (s.K[1] * s.K[2]), k / s.K[2] % s.K[1], k % s.K[2]);
}

// Repacked weights of the forward pass: per group [tap, ic] x [oc]. Like
// the other repackings and the gradient store, it goes by blocks of 16
// channels of the packed rows through all taps, so that a plain layout
// (taps innermost) is read by short runs, not a cache line an element.
template <typename TS, typename T>
void pack_wei_fwd(const conv_pass_t &p, T *b) {
    const conv_shape_t &s = *p.s;
    const wei_view_t &wv = *p.wei_v;
    const TS *w = static_cast<const TS *>(p.wei);
    const dim_t ks = s.ksize(), kg = ks * s.ICG;
    const dim_t nob = (s.OCG + 15) / 16;
    parallel_for(s.G * s.ICG * nob, [&](dim_t t) {
        const dim_t ob = t % nob, ic = t / nob % s.ICG, g = t / nob / s.ICG;
        const dim_t oc0 = ob * 16, oc1 = std::min(s.OCG, oc0 + 16);
        for (dim_t k = 0; k < ks; ++k) {
            const TS *src = w + wei_k_off(s, wv, g, k) + wv.ic[ic];
            T *dst = b + (g * kg + k * s.ICG + ic) * s.OCG;
            for (dim_t oc = oc0; oc < oc1; ++oc)
                dst[oc] = cvt<T>(src[wv.oc[oc]]);
        }
    }, 4);
}

// How tiles reach the output. Into an f32 output whose epilogue is at most
// a bias: the runs of consecutive channel offsets per group and the bias as
// f32, so that a row is stored by vector loops (fast). At AVX2, into an f32,
// bf16, s8 or u8 output whose epilogue is a bias, scales, a chain of sums
// and ReLUs and a destination zero point: the same runs with the epilogue
// per channel as f32, applied by vectors of 8 channels in conv_finish's
// order (vec). Otherwise every element goes through conv_finish.
struct store_plan_t {
    bool fast = false, vec = false;
    std::vector<std::vector<chan_run_t>> runs; // per group
    std::vector<float> bias; // per channel; empty without bias
    std::vector<float> scales, zp; // per channel; empty without
    std::vector<post_ops_exec_t::simple_op_t> chain;
    int sum_dt = 0; // 0: no sum in the chain

    store_plan_t(const conv_pass_t &p, dim_t groups, dim_t cpg) {
        const epilogue_t &ep = *p.ep;
        const dim_t nc = groups * cpg;
        fast = p.out_dt == vyxl_f32 && !ep.scales && !ep.dst_zp
                && (!ep.po || ep.po->empty());
        auto vec_dt = [](int dt) {
            return dt == vyxl_f32 || dt == vyxl_bf16 || dt == vyxl_s8
                    || dt == vyxl_u8;
        };
        if (!fast && vec_dt(p.out_dt) && mayiuse(cpu_isa_t::avx2)) {
            vec = !ep.po || ep.po->empty() || ep.po->simple_chain(chain);
            for (const auto &op : chain)
                if (op.sum) sum_dt = ep.po->sum_dt();
            if (sum_dt && !vec_dt(sum_dt)) vec = false;
        }
        if (!fast && !vec) return;
        runs.resize((size_t)groups);
        size_t nruns = 0;
        for (dim_t g = 0; g < groups; ++g) {
            runs[g] = chan_runs(p.out_v->c, g * cpg, cpg);
            nruns += runs[g].size();
        }
        // Runs shorter than half a vector on average (channels apart in
        // memory) stay with conv_finish.
        if (vec && (dim_t)nruns * 4 > nc) {
            vec = false;
            return;
        }
        if (ep.bias) {
            bias.resize((size_t)nc);
            for (dim_t c = 0; c < nc; ++c)
                bias[c] = load_as_f32(ep.bias_dt, ep.bias, ep.bias_off[c]);
        }
        if (ep.scales) {
            scales.resize((size_t)nc);
            for (dim_t c = 0; c < nc; ++c)
                scales[c] = ep.scales[ep.n_scales == 1 ? 0 : c];
        }
        if (ep.dst_zp) {
            zp.resize((size_t)nc);
            for (dim_t c = 0; c < nc; ++c)
                zp[c] = (float)ep.dst_zp[ep.n_dst_zp == 1 ? 0 : c];
        }
    }
};

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace finish_avx2 {

inline __m256 load_acc(const float *c) {
    return _mm256_loadu_ps(c);
}
inline __m256 load_acc(const int32_t *c) {
    return _mm256_cvtepi32_ps(_mm256_loadu_si256((const __m256i *)c));
}

// Eight elements of type dt at o as f32 (exact).
inline __m256 load_f32(int dt, const void *o) {
    switch (dt) {
    case vyxl_f32: return _mm256_loadu_ps((const float *)o);
    case vyxl_bf16:
        return _mm256_castsi256_ps(_mm256_slli_epi32(
                _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *)o)),
                16));
    case vyxl_s8:
        return _mm256_cvtepi32_ps(
                _mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i *)o)));
    default:
        return _mm256_cvtepi32_ps(
                _mm256_cvtepu8_epi32(_mm_loadl_epi64((const __m128i *)o)));
    }
}

// Stores eight f32 values into type dt at o as store_from_f32 does: bf16
// rounded to nearest even with NaN kept quiet, 8-bit integers clamped and
// rounded in the current mode with NaN giving 0.
inline void store_f32(int dt, void *o, __m256 v) {
    if (dt == vyxl_f32) {
        _mm256_storeu_ps((float *)o, v);
        return;
    }
    if (dt == vyxl_bf16) {
        const __m256i h = cvt256::bf16_bits(v);
        _mm_storeu_si128((__m128i *)o,
                _mm_packus_epi32(_mm256_castsi256_si128(h),
                        _mm256_extracti128_si256(h, 1)));
        return;
    }
    const bool u8 = dt == vyxl_u8;
    const __m256 ord = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
    const __m256 c = _mm256_min_ps(
            _mm256_max_ps(v, _mm256_set1_ps(u8 ? 0.f : -128.f)),
            _mm256_set1_ps(u8 ? 255.f : 127.f));
    const __m256i i = _mm256_and_si256(
            _mm256_cvtps_epi32(c), _mm256_castps_si256(ord));
    const __m128i w = _mm_packs_epi32(
            _mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64((__m128i *)o,
            u8 ? _mm_packus_epi16(w, w) : _mm_packs_epi16(w, w));
}

// conv_finish on eight accumulators c of channels whose epilogue values
// are at bias, sc and zp (null: none), the old values for a sum at old.
template <typename TC>
inline __m256 finish8(const store_plan_t &pl, const TC *c, const float *bias,
        const float *sc, const float *zp, const void *old) {
    __m256 d = load_acc(c);
    if (bias) d = _mm256_add_ps(d, _mm256_loadu_ps(bias));
    if (sc) d = _mm256_mul_ps(d, _mm256_loadu_ps(sc));
    if (!pl.chain.empty()) {
        const __m256 s
                = pl.sum_dt ? load_f32(pl.sum_dt, old) : _mm256_setzero_ps();
        for (const auto &op : pl.chain) {
            const __m256 a = _mm256_set1_ps(op.a);
            if (op.sum) {
                d = _mm256_add_ps(_mm256_mul_ps(a, s), d);
                continue;
            }
            const __m256 pos
                    = _mm256_cmp_ps(d, _mm256_setzero_ps(), _CMP_GT_OQ);
            d = _mm256_mul_ps(_mm256_blendv_ps(_mm256_mul_ps(a, d), d, pos),
                    _mm256_set1_ps(op.scale));
        }
    }
    if (zp) d = _mm256_add_ps(d, _mm256_loadu_ps(zp));
    return d;
}

// n elements of consecutive channels from channel ch: accumulators c to
// out (of p.out_dt) from element off. A tail of fewer than 8 goes through
// local copies padded with zeros.
template <typename TC>
void finish_run(const store_plan_t &pl, int out_dt, const TC *c, void *out,
        dim_t off, dim_t n, dim_t ch) {
    const size_t es = dt_size(out_dt);
    char *o = static_cast<char *>(out) + off * es;
    const float *bias = pl.bias.empty() ? nullptr : pl.bias.data() + ch;
    const float *sc = pl.scales.empty() ? nullptr : pl.scales.data() + ch;
    const float *zp = pl.zp.empty() ? nullptr : pl.zp.data() + ch;
    dim_t i = 0;
    for (; i + 8 <= n; i += 8)
        store_f32(out_dt, o + i * es,
                finish8(pl, c + i, bias ? bias + i : nullptr,
                        sc ? sc + i : nullptr, zp ? zp + i : nullptr,
                        o + i * es));
    if (i == n) return;
    const dim_t m = n - i;
    TC tc[8] = {};
    float tb[8] = {}, ts[8] = {}, tz[8] = {};
    alignas(32) char to[32] = {};
    std::memcpy(tc, c + i, sizeof(TC) * m);
    if (bias) std::memcpy(tb, bias + i, sizeof(float) * m);
    if (sc) std::memcpy(ts, sc + i, sizeof(float) * m);
    if (zp) std::memcpy(tz, zp + i, sizeof(float) * m);
    std::memcpy(to, o + i * es, es * m);
    store_f32(out_dt, to,
            finish8(pl, tc, bias ? tb : nullptr, sc ? ts : nullptr,
                    zp ? tz : nullptr, to));
    std::memcpy(o + i * es, to, es * m);
}

template void finish_run<float>(const store_plan_t &, int, const float *,
        void *, dim_t, dim_t, dim_t);
template void finish_run<int32_t>(const store_plan_t &, int, const int32_t *,
        void *, dim_t, dim_t, dim_t);

} // namespace finish_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Writes the channels [lo, hi) of tile C (nr rows of the cols channels of
// group g, cols apart) through the epilogue into p.out at the points r0..
// over the spatial sizes sp.
template <typename TC>
void scatter(const conv_pass_t &p, const store_plan_t &plan, const TC *C,
        dim_t r0, dim_t nr, dim_t cols, dim_t lo, dim_t hi, dim_t g,
        const dim_t *sp) {
    const data_view_t &ov = *p.out_v;
    float *out = static_cast<float *>(p.out);
    const dim_t c0 = g * cols;
    for (dim_t r = 0; r < nr; ++r) {
        dim_t mb, x, y, z;
        point(r0 + r, sp, mb, x, y, z);
        const dim_t base = ov.sp_off(mb, x, y, z);
        const TC *c = C + r * cols;
        if (!plan.fast && !plan.vec) {
            for (dim_t j = lo; j < hi; ++j)
                conv_finish(p, (float)c[j], mb, c0 + j, x, y, z,
                        base + ov.c[c0 + j]);
            continue;
        }
        for (const chan_run_t &run : plan.runs[g]) {
            const dim_t a = std::max(lo, run.c0),
                        b = std::min(hi, run.c0 + run.len);
            if (a >= b) continue;
            if (plan.vec) {
                finish_avx2::finish_run(plan, p.out_dt, c + a, p.out,
                        base + run.off + (a - run.c0), b - a, c0 + a);
                continue;
            }
            float *o = out + base + run.off + (a - run.c0);
            const TC *cc = c + a;
            if (plan.bias.empty()) {
                for (dim_t i = 0; i < b - a; ++i)
                    o[i] = (float)cc[i];
            } else {
                const float *bias = plan.bias.data() + c0 + a;
                for (dim_t i = 0; i < b - a; ++i)
                    o[i] = (float)cc[i] + bias[i];
            }
        }
    }
}

// Column blocks of a GEMM of n columns over row_items rows (rows times
// groups): with few rows a thread, the columns are split too, so that a
// tile keeps about 128 rows and the weights each tile's GEMM packs shrink
// with its columns.
dim_t col_blocks(dim_t row_items, dim_t n, int nthr) {
    const dim_t fair = (row_items + nthr - 1) / nthr;
    if (fair >= 128 || n < 128) return 1;
    return std::min<dim_t>(n / 64, (128 + fair - 1) / std::max<dim_t>(1, fair));
}

// Row tiles (nt rows) and column blocks (ncb) of the forward GEMM over
// `rows` points, G groups, k patch columns and n output channels. A tile's
// patch and result stay within about 384 KiB, so that the patch is still in
// the core's second-level cache when the GEMM packs it, with at least 128
// rows, so that the weights each GEMM packs serve enough rows; the patches
// of all threads stay within 30 MiB, which the allocator still reuses from
// run to run instead of mapping it afresh. A single group's tiles are a
// multiple of the threads; with fewer tiles than threads the columns are
// split, else the tiles shrink.
void fwd_tiling(dim_t rows, dim_t G, dim_t k, dim_t n, int nthr, dim_t &nt,
        dim_t &ncb) {
    const dim_t kn = std::max<dim_t>(1, k + n);
    dim_t nt0 = (dim_t)((384 << 10) / (sizeof(float) * kn));
    nt0 = std::min<dim_t>(2048, std::max<dim_t>(128, nt0));
    nt0 = std::min(nt0,
            std::max<dim_t>(8,
                    (dim_t)((30 << 20) / nthr
                            / (sizeof(float) * std::max<dim_t>(1, k)))));
    dim_t tiles = std::max<dim_t>(1, (rows + nt0 - 1) / nt0);
    ncb = 1;
    if (tiles * G >= nthr) {
        if (G == 1) tiles = (tiles + nthr - 1) / nthr * nthr;
    } else {
        if (n >= 128)
            ncb = std::max<dim_t>(
                    1, std::min<dim_t>(n / 64, nthr / (tiles * G)));
        if (ncb == 1)
            tiles = std::min((rows + 7) / 8, (nthr + G - 1) / G);
    }
    tiles = std::max<dim_t>(1, tiles);
    nt = std::max<dim_t>(1, (rows + tiles - 1) / tiles);
}

// Columns [lo, hi) of block j of nb over n columns, cut at multiples of 16.
void col_range(dim_t n, dim_t nb, dim_t j, dim_t &lo, dim_t &hi) {
    const dim_t units = (n + 15) / 16;
    lo = std::min(n, 16 * (units * j / nb));
    hi = std::min(n, 16 * (units * (j + 1) / nb));
}

// The work buffers of each pass, in scratchpad order. Built over a null
// base they only count bytes (the plan); over the scratchpad they are the
// pass's buffers.

// Forward: the repacked weights, then per thread a patch tile and a result
// tile (patches and weights of 8-bit sources stay 8-bit, results s32).
struct fwd_bufs_t {
    void *wei;
    thread_bufs_t<char> a, c;
    fwd_bufs_t(carve_t &cv, const conv_shape_t &s, const gemm_conv_plan_t &pl,
            size_t elt)
        : wei(cv.take<char>((size_t)(s.G * s.ksize() * s.ICG * s.OCG) * elt))
        , a(cv, pl.nthr, (size_t)(pl.nt * s.ksize() * s.ICG) * elt)
        , c(cv, pl.nthr, (size_t)(pl.nt * s.OCG) * sizeof(float)) {}
};

// Backward data: the repacked weights, then per thread the tiles (and, for
// few input channels, the private input plane).
struct bwd_d_bufs_t {
    float *wei;
    thread_bufs_t<> bufs;
    bwd_d_bufs_t(
            carve_t &cv, const conv_shape_t &s, const gemm_conv_plan_t &pl)
        : wei(cv.take<float>((size_t)(s.G * s.ksize() * s.OCG * s.ICG)))
        , bufs(cv, pl.nthr,
                  (size_t)(s.ICG < 8 ? pl.nt * (s.OCG + s.ksize() * s.ICG)
                                          + s.isp() * s.ICG
                                     : pl.nt * (s.ksize() * s.OCG + s.ICG))) {}
};

// Weight gradient: the gradient (blocked: one; else a partial gradient a
// thread), then per thread the tiles.
struct bwd_w_bufs_t {
    thread_bufs_t<> acc, bufs;
    bwd_w_bufs_t(
            carve_t &cv, const conv_shape_t &s, const gemm_conv_plan_t &pl)
        : acc(cv, pl.blocked_grad ? 1 : pl.nthr,
                (size_t)(s.G * s.ksize() * s.ICG * s.OCG))
        , bufs(cv, pl.nthr,
                  (size_t)(pl.nt
                          * (pl.blocked_grad ? pl.kmax + pl.omax
                                             : s.ksize() * s.ICG + s.OCG))) {}
};

// Patches and weights stay 8-bit for 8-bit sources and brain-float for the
// brain-float GEMM; otherwise they are f32.
size_t in_elt_size(int in_dt) {
    if (in_dt == vyxl_u8 || in_dt == vyxl_s8) return 1;
    if (in_dt == vyxl_bf16 && gemm_bf16_native()) return sizeof(uint16_t);
    return sizeof(float);
}

} // namespace

gemm_conv_plan_t gemm_conv_plan(
        conv_pass_kind_t pass, const conv_shape_t &s, int in_dt) {
    gemm_conv_plan_t pl;
    pl.pass = pass;
    pl.nthr = max_threads();
    carve_t cv(nullptr);
    switch (pass) {
    case conv_pass_kind_t::fwd: {
        const dim_t kg = s.ksize() * s.ICG;
        fwd_tiling(s.MB * s.osp(), s.G, kg, s.OCG, pl.nthr, pl.nt, pl.ncb);
        fwd_bufs_t(cv, s, pl, in_elt_size(in_dt));
        break;
    }
    case conv_pass_kind_t::bwd_d: {
        const dim_t kg = s.ksize() * s.OCG;
        const dim_t rows = s.MB * s.isp();
        if (s.ICG < 8) {
            // Scatter onto input planes: tiles of output points.
            pl.nt = std::min<dim_t>(s.osp(),
                    std::max<dim_t>(32,
                            (dim_t)((1 << 20)
                                    / (sizeof(float) * s.ksize() * s.ICG))));
        } else {
            pl.ncb = col_blocks(rows * s.G, s.ICG, pl.nthr);
            pl.nt = tile_rows(rows, kg, s.ICG / pl.ncb, s.G * pl.ncb, pl.nthr);
        }
        bwd_d_bufs_t(cv, s, pl);
        break;
    }
    case conv_pass_kind_t::bwd_w: {
        const dim_t kg = s.ksize() * s.ICG;
        const dim_t rows = s.MB * s.osp();
        const dim_t wsize = s.G * kg * s.OCG;
        pl.nthr = (int)std::max<dim_t>(
                1, std::min<dim_t>(pl.nthr, (rows + 31) / 32));
        pl.blocked_grad
                = (size_t)wsize * pl.nthr * sizeof(float) > ((size_t)12 << 20);
        if (pl.blocked_grad) {
            // The gradient is cut into three blocks a thread, a range of
            // patch columns (taps and input channels) by a range of output
            // channels, on the most square grid.
            const int nparts = 3 * pl.nthr;
            int pk = nparts, po = 1;
            for (int d = 1; d <= nparts; ++d) {
                if (nparts % d != 0) continue;
                const dim_t cur = std::min(kg / pk, s.OCG / po);
                if (std::min(kg / d, s.OCG / (nparts / d)) > cur)
                    pk = d, po = nparts / d;
            }
            pl.pk = pk, pl.po = po;
            pl.kmax = (kg + pk - 1) / pk;
            pl.omax = (s.OCG + po - 1) / po;
            pl.nt = tile_rows(rows, pl.kmax + pl.omax, 0, 1, 1);
        } else {
            pl.nt = tile_rows(rows, kg + s.OCG, 0, s.G, pl.nthr);
        }
        bwd_w_bufs_t(cv, s, pl);
        break;
    }
    }
    pl.bytes = cv.used();
    return pl;
}

bool gemm_conv_bwd_types(int in_dt, int dd_dt, int wei_dt, int bias_dt) {
    auto fp = [](int dt) { return dt == vyxl_f32 || dt == vyxl_bf16; };
    if (in_dt == vyxl_f32 && dd_dt == vyxl_f32 && wei_dt == vyxl_f32)
        return bias_dt == 0 || bias_dt == vyxl_f32;
    return !gemm_bf16_native() && fp(in_dt) && fp(dd_dt) && fp(wei_dt)
            && (bias_dt == 0 || fp(bias_dt));
}

bool gemm_conv_applicable(
        const conv_shape_t &s, int in_dt, int wei_dt, bool frame_fwd) {
    auto fp = [](int dt) { return dt == vyxl_f32 || dt == vyxl_bf16; };
    const bool f32 = (in_dt == vyxl_f32 && wei_dt == vyxl_f32)
            || (!frame_fwd && !gemm_bf16_native() && fp(in_dt) && fp(wei_dt));
    const bool fwd_only = frame_fwd
            && ((in_dt == vyxl_bf16 && wei_dt == vyxl_bf16)
                    || ((in_dt == vyxl_u8 || in_dt == vyxl_s8)
                            && wei_dt == vyxl_s8));
    return (f32 || fwd_only) && (s.G == 1 || s.ICG * s.OCG >= 16);
}

namespace {

// Forward tiles over source elements TS: f32 and brain-float (converted to
// f32 patches) through sgemm, or brain-float patches through the
// brain-float GEMM (bf16_gemm), 8-bit integers through the exact s32 GEMM.
template <typename TS, bool bf16_gemm = false>
void fwd_tiles(const conv_pass_t &p) {
    constexpr bool fp =
            std::is_same<TS, float>::value || std::is_same<TS, bf16_t>::value;
    using T = typename std::conditional<bf16_gemm, bf16_t,
            typename std::conditional<fp, float, TS>::type>::type;
    using acc_t = typename std::conditional<fp, float, int32_t>::type;
    const conv_shape_t &s = *p.s;
    const dim_t kg = s.ksize() * s.ICG;
    const dim_t rows = s.MB * s.osp();
    using wei_t = typename std::conditional<bf16_gemm, bf16_t,
            typename std::conditional<fp, float, int8_t>::type>::type;
    using wei_src_t = typename std::conditional<fp, TS, int8_t>::type;
    const gemm_conv_plan_t &pl = *p.gemm_plan;
    carve_t cv(p.scratch);
    const fwd_bufs_t bufs(cv, s, pl, sizeof(T));
    wei_t *b = static_cast<wei_t *>(bufs.wei);
    pack_wei_fwd<wei_src_t, wei_t>(p, b);
    const dim_t nt = pl.nt, ncb = pl.ncb;
    const dim_t ntiles = (rows + nt - 1) / nt;
    std::vector<std::vector<chan_run_t>> runs((size_t)s.G);
    for (dim_t g = 0; g < s.G; ++g)
        runs[g] = chan_runs(p.in_v->c, g * s.ICG, s.ICG);
    const store_plan_t plan(p, s.G, s.OCG);
    // Tiles are taken on demand, so a slow thread delays no one.
    std::atomic<int64_t> next(0);
    std::atomic<bool> failed(false);
    parallel(pl.nthr, [&](int ithr, int) {
        T *A = reinterpret_cast<T *>(bufs.a.get(ithr));
        acc_t *C = reinterpret_cast<acc_t *>(bufs.c.get(ithr));
        // The column blocks of a row tile are consecutive items: a thread
        // that takes several in a row gathers the patch rows once.
        dim_t have = -1;
        for (int64_t it = next++; it < ntiles * s.G * ncb; it = next++) {
            const dim_t rg = it / ncb, tile = rg / s.G, g = rg % s.G;
            const dim_t r0 = tile * nt, nr = std::min(nt, rows - r0);
            dim_t lo, hi;
            col_range(s.OCG, ncb, it % ncb, lo, hi);
            if (rg != have) gather_fwd<TS>(p, r0, nr, A, runs[g]);
            have = rg;
            const wei_t *B = b + g * kg * s.OCG + lo;
            if constexpr (bf16_gemm) {
                if (!gemm_bf16bf16f32(false, false, nr, hi - lo, kg,
                            (const uint16_t *)A, kg, (const uint16_t *)B,
                            s.OCG, 0.f, C + lo, s.OCG))
                    failed = true;
            } else if constexpr (fp) {
                sgemm(false, false, nr, hi - lo, kg, 1.f, A, kg, B, s.OCG, 0.f,
                        C + lo, s.OCG);
            } else {
                const int32_t co = 0;
                if (!gemm_s8x8s32(std::is_same<T, int8_t>::value, false, false,
                            'F', nr, hi - lo, kg, 1.f, A, kg, 0, B, s.OCG, 0,
                            0.f, C + lo, s.OCG, &co))
                    failed = true;
            }
            if (failed) break;
            scatter(p, plan, C, r0, nr, s.OCG, lo, hi, g, s.O);
        }
    });
    // A GEMM that could not allocate its buffers left its tile unwritten.
    if (failed) throw std::bad_alloc();
}

} // namespace

void gemm_conv_fwd(const conv_pass_t &p) {
    switch (p.in_dt) {
    case vyxl_f32:
        fwd_tiles<float>(p);
        break;
    case vyxl_bf16:
        if (gemm_bf16_native())
            fwd_tiles<bf16_t, true>(p);
        else
            fwd_tiles<bf16_t>(p);
        break;
    case vyxl_u8:
        fwd_tiles<uint8_t>(p);
        break;
    case vyxl_s8:
        fwd_tiles<int8_t>(p);
        break;
    default:
        break;
    }
}

namespace {

// Backward data for few input channels per group: the product of the
// destination gradient with the weights, [output point] x [tap, ic], is
// scattered onto the input points it reaches, one image and group at a
// time into a private plane that then goes through the epilogue. Gathering
// per input point would copy mostly-zero taps instead. Destination
// gradient elements TI and weights TW: f32, or brain-float converted.
template <typename TI, typename TW>
void bwd_d_scatter(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    const wei_view_t &wv = *p.wei_v;
    const data_view_t &iv = *p.in_v;
    const dim_t ks = s.ksize(), kg = ks * s.ICG;
    const dim_t orows = s.osp(), isp = s.isp();
    const TW *w = static_cast<const TW *>(p.wei);
    const TI *in = static_cast<const TI *>(p.in);
    const gemm_conv_plan_t &pl = *p.gemm_plan;
    carve_t cv(p.scratch);
    const bwd_d_bufs_t bufs(cv, s, pl);
    // Per group [oc] x [tap, ic].
    float *const b = bufs.wei;
    parallel_for(s.G * ks * s.OCG, [&](dim_t t) {
        const dim_t oc = t % s.OCG, g = t / s.OCG / ks, k = t / s.OCG % ks;
        const dim_t kd = k / (s.K[1] * s.K[2]), kh = k / s.K[2] % s.K[1],
                    kw = k % s.K[2];
        const TW *src = w + wv.k_off(g, kd, kh, kw) + wv.oc[oc];
        float *dst = b + (g * s.OCG + oc) * kg + k * s.ICG;
        for (dim_t ic = 0; ic < s.ICG; ++ic)
            dst[ic] = cvt<float>(src[wv.ic[ic]]);
    }, 16);
    std::vector<std::vector<chan_run_t>> runs((size_t)s.G);
    for (dim_t g = 0; g < s.G; ++g)
        runs[g] = chan_runs(iv.c, g * s.OCG, s.OCG);
    const dim_t nt = pl.nt;
    std::atomic<int64_t> next(0);
    parallel(pl.nthr, [&](int ithr, int) {
        float *B = bufs.bufs.get(ithr), *C = B + nt * s.OCG,
              *plane = C + nt * kg;
        for (int64_t it = next++; it < s.MB * s.G; it = next++) {
            const dim_t mb = it / s.G, g = it % s.G;
            std::fill(plane, plane + isp * s.ICG, 0.f);
            for (dim_t r0 = 0; r0 < orows; r0 += nt) {
                const dim_t nr = std::min(nt, orows - r0);
                for (dim_t r = 0; r < nr; ++r) {
                    dim_t n_, od, oh, ow;
                    point(r0 + r, s.O, n_, od, oh, ow);
                    copy_runs(B + r * s.OCG, in + iv.sp_off(mb, od, oh, ow),
                            runs[g]);
                }
                sgemm(false, false, nr, kg, s.OCG, 1.f, B, s.OCG,
                        b + g * s.OCG * kg, kg, 0.f, C, kg);
                for (dim_t r = 0; r < nr; ++r) {
                    dim_t n_, od, oh, ow;
                    point(r0 + r, s.O, n_, od, oh, ow);
                    const float *c = C + r * kg;
                    for (dim_t kd = 0; kd < s.K[0]; ++kd) {
                        const dim_t id = od * s.S[0] - s.P[0] + kd * s.D[0];
                        for (dim_t kh = 0; kh < s.K[1]; ++kh) {
                            const dim_t ih = oh * s.S[1] - s.P[1] + kh * s.D[1];
                            for (dim_t kw = 0; kw < s.K[2]; ++kw, c += s.ICG) {
                                const dim_t iw =
                                        ow * s.S[2] - s.P[2] + kw * s.D[2];
                                if (id < 0 || id >= s.I[0] || ih < 0
                                        || ih >= s.I[1] || iw < 0
                                        || iw >= s.I[2])
                                    continue;
                                float *dst = plane
                                        + ((id * s.I[1] + ih) * s.I[2] + iw)
                                                * s.ICG;
                                for (dim_t ic = 0; ic < s.ICG; ++ic)
                                    dst[ic] += c[ic];
                            }
                        }
                    }
                }
            }
            for (dim_t i = 0; i < isp; ++i) {
                dim_t n_, x, y, z;
                point(i, s.I, n_, x, y, z);
                const dim_t base = p.out_v->sp_off(mb, x, y, z);
                for (dim_t ic = 0; ic < s.ICG; ++ic) {
                    const dim_t c = g * s.ICG + ic;
                    conv_finish(p, plane[(size_t)(i * s.ICG + ic)], mb, c, x, y,
                            z, base + p.out_v->c[c]);
                }
            }
        }
    });
}

} // namespace

namespace {

// Output point of input index i through tap k along one dimension, or -1.
inline dim_t bwd_tap(dim_t i, dim_t k, dim_t S, dim_t D, dim_t P, dim_t O) {
    const dim_t o = i + P - k * D;
    if (o < 0 || o % S != 0 || o / S >= O) return -1;
    return o / S;
}

// Fills backward-data patch rows [r0, r0 + nr): row r holds, tap by tap,
// the OCG destination-gradient channels of one group (its channel runs) at
// the output point that input point r reaches through the tap, zeros where
// it reaches none.
template <typename TI>
void gather_bwd_d(const conv_pass_t &p, dim_t r0, dim_t nr, float *A,
        const std::vector<chan_run_t> &runs) {
    const conv_shape_t &s = *p.s;
    const data_view_t &iv = *p.in_v;
    const TI *in = static_cast<const TI *>(p.in);
    const dim_t kg = s.ksize() * s.OCG;
    for (dim_t r = 0; r < nr; ++r) {
        dim_t mb, id, ih, iw;
        point(r0 + r, s.I, mb, id, ih, iw);
        float *row = A + r * kg;
        for (dim_t kd = 0; kd < s.K[0]; ++kd) {
            const dim_t od = bwd_tap(id, kd, s.S[0], s.D[0], s.P[0], s.O[0]);
            for (dim_t kh = 0; kh < s.K[1]; ++kh) {
                const dim_t oh =
                        bwd_tap(ih, kh, s.S[1], s.D[1], s.P[1], s.O[1]);
                for (dim_t kw = 0; kw < s.K[2]; ++kw, row += s.OCG) {
                    const dim_t ow =
                            bwd_tap(iw, kw, s.S[2], s.D[2], s.P[2], s.O[2]);
                    if (od < 0 || oh < 0 || ow < 0) {
                        std::memset(row, 0, sizeof(float) * s.OCG);
                        continue;
                    }
                    copy_runs(row, in + iv.sp_off(mb, od, oh, ow), runs);
                }
            }
        }
    }
}

} // namespace

namespace {

// Backward data over destination gradient elements TI and weights TW.
template <typename TI, typename TW>
void bwd_d_tiles(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    if (s.ICG < 8) {
        bwd_d_scatter<TI, TW>(p);
        return;
    }
    const wei_view_t &wv = *p.wei_v;
    const data_view_t &iv = *p.in_v;
    const dim_t ks = s.ksize(), kg = ks * s.OCG;
    const dim_t rows = s.MB * s.isp();
    const TW *w = static_cast<const TW *>(p.wei);
    const gemm_conv_plan_t &pl = *p.gemm_plan;
    carve_t cv(p.scratch);
    const bwd_d_bufs_t bufs(cv, s, pl);
    // Per group [tap, oc] x [ic].
    float *const b = bufs.wei;
    const dim_t nib = (s.ICG + 15) / 16;
    parallel_for(s.G * s.OCG * nib, [&](dim_t t) {
        const dim_t ib = t % nib, oc = t / nib % s.OCG, g = t / nib / s.OCG;
        const dim_t ic0 = ib * 16, ic1 = std::min(s.ICG, ic0 + 16);
        for (dim_t k = 0; k < ks; ++k) {
            const TW *src = w + wei_k_off(s, wv, g, k) + wv.oc[oc];
            float *dst = b + (g * kg + k * s.OCG + oc) * s.ICG;
            for (dim_t ic = ic0; ic < ic1; ++ic)
                dst[ic] = cvt<float>(src[wv.ic[ic]]);
        }
    }, 4);
    const dim_t ncb = pl.ncb, nt = pl.nt;
    const dim_t ntiles = (rows + nt - 1) / nt;
    std::vector<std::vector<chan_run_t>> runs((size_t)s.G);
    for (dim_t g = 0; g < s.G; ++g)
        runs[g] = chan_runs(iv.c, g * s.OCG, s.OCG);
    const store_plan_t plan(p, s.G, s.ICG);
    std::atomic<int64_t> next(0);
    parallel(pl.nthr, [&](int ithr, int) {
        float *A = bufs.bufs.get(ithr), *C = A + nt * kg;
        dim_t have = -1;
        for (int64_t it = next++; it < ntiles * s.G * ncb; it = next++) {
            const dim_t rg = it / ncb, tile = rg / s.G, g = rg % s.G;
            const dim_t r0 = tile * nt, nr = std::min(nt, rows - r0);
            dim_t lo, hi;
            col_range(s.ICG, ncb, it % ncb, lo, hi);
            if (rg != have) gather_bwd_d<TI>(p, r0, nr, A, runs[g]);
            have = rg;
            sgemm(false, false, nr, hi - lo, kg, 1.f, A, kg,
                    b + g * kg * s.ICG + lo, s.ICG, 0.f, C + lo, s.ICG);
            scatter(p, plan, C, r0, nr, s.ICG, lo, hi, g, s.I);
        }
    });
}

// Calls f(TI, TW) with the element types of the frame input and the
// weights: f32 or brain float, each.
template <typename F>
void by_fp_types(const conv_pass_t &p, F f) {
    auto by_wei = [&](auto ti) {
        if (p.wei_dt == vyxl_bf16)
            f(ti, bf16_t {});
        else
            f(ti, float {});
    };
    if (p.in_dt == vyxl_bf16)
        by_wei(bf16_t {});
    else
        by_wei(float {});
}

} // namespace

void gemm_conv_bwd_d(const conv_pass_t &p) {
    by_fp_types(p, [&](auto ti, auto tw) {
        bwd_d_tiles<decltype(ti), decltype(tw)>(p);
    });
}

namespace {

// Writes the accumulated gradient acc (per group [tap, ic] x [oc], summed
// over `parts` copies wsize apart) into the weights-gradient layout.
void store_wei_grad(
        const conv_pass_t &p, const float *acc, int parts, dim_t wsize) {
    const conv_shape_t &s = *p.s;
    const wei_view_t &wv = *p.wei_v;
    const dim_t ks = s.ksize(), kg = ks * s.ICG;
    const dim_t nob = (s.OCG + 15) / 16;
    parallel_for(s.G * s.ICG * nob, [&](dim_t t) {
        const dim_t ob = t % nob, ic = t / nob % s.ICG, g = t / nob / s.ICG;
        const dim_t oc0 = ob * 16, oc1 = std::min(s.OCG, oc0 + 16);
        for (dim_t k = 0; k < ks; ++k) {
            const dim_t base = wei_k_off(s, wv, g, k) + wv.ic[ic];
            const float *a = acc + (g * kg + k * s.ICG + ic) * s.OCG;
            for (dim_t oc = oc0; oc < oc1; ++oc) {
                float v = 0.f;
                for (int th = 0; th < parts; ++th)
                    v += a[(size_t)(th * wsize + oc)];
                const dim_t off = base + wv.oc[oc];
                if (p.out_dt == vyxl_f32)
                    static_cast<float *>(p.out)[off] = v;
                else
                    store_from_f32(p.out_dt, p.out, off, v);
            }
        }
    }, 4);
}

} // namespace

namespace {

// The weight gradient over frame input elements TI and destination
// gradient elements TD (f32, or brain-float converted to f32 patches).
template <typename TI, typename TD>
void bwd_w_tiles(const conv_pass_t &p) {
    const conv_shape_t &s = *p.s;
    const data_view_t &dv = *p.out_v;
    const dim_t ks = s.ksize(), kg = ks * s.ICG;
    const dim_t rows = s.MB * s.osp();
    const dim_t wsize = s.G * kg * s.OCG;
    const TD *dd = static_cast<const TD *>(p.wei);
    std::vector<std::vector<chan_run_t>> in_runs((size_t)s.G),
            dd_runs((size_t)s.G);
    for (dim_t g = 0; g < s.G; ++g) {
        in_runs[g] = chan_runs(p.in_v->c, g * s.ICG, s.ICG);
        dd_runs[g] = chan_runs(dv.c, g * s.OCG, s.OCG);
    }
    auto gather_dd = [&](dim_t g, dim_t r0, dim_t nr, float *B) {
        for (dim_t r = 0; r < nr; ++r) {
            dim_t mb, od, oh, ow;
            point(r0 + r, s.O, mb, od, oh, ow);
            copy_runs(
                    B + r * s.OCG, dd + dv.sp_off(mb, od, oh, ow), dd_runs[g]);
        }
    };
    const gemm_conv_plan_t &pl = *p.gemm_plan;
    carve_t cv(p.scratch);
    const bwd_w_bufs_t bufs(cv, s, pl);
    const int nthr = pl.nthr;

    if (pl.blocked_grad) {
        // Large gradients: the gradient is cut into blocks, a range of patch
        // columns (taps and input channels) by a range of output channels;
        // a thread takes a block on demand and sweeps all rows for it, so
        // no partial gradients are kept or reduced. There are three blocks
        // a thread (the plan's grid), so that a thread the machine delays
        // holds up little.
        const int nparts = pl.pk * pl.po, pk = pl.pk, po = pl.po;
        // The first row tile of a block overwrites it.
        float *const acc = bufs.acc.get(0);
        if (rows == 0) std::fill(acc, acc + wsize, 0.f);
        const dim_t kmax = pl.kmax, nt = pl.nt;
        std::atomic<int> next_part(0);
        parallel(nthr, [&](int ithr, int) {
            float *A = bufs.bufs.get(ithr), *B = A + nt * kmax;
            for (int part = next_part++; part < nparts; part = next_part++) {
                int64_t k0, k1, o0, o1;
                balance211(kg, pk, part / po, k0, k1);
                balance211(s.OCG, po, part % po, o0, o1);
                const dim_t kw_ = k1 - k0, ow_ = o1 - o0;
                for (dim_t g = 0; kw_ > 0 && ow_ > 0 && g < s.G; ++g)
                    for (dim_t r0 = 0; r0 < rows; r0 += nt) {
                        const dim_t nr = std::min(nt, rows - r0);
                        gather_cols<TI>(p, r0, nr, k0, k1, A, in_runs[g]);
                        for (dim_t r = 0; r < nr; ++r) {
                            dim_t mb, od, oh, ow;
                            point(r0 + r, s.O, mb, od, oh, ow);
                            copy_runs_range(B + r * ow_,
                                    dd + dv.sp_off(mb, od, oh, ow), dd_runs[g],
                                    o0, o1);
                        }
                        sgemm(true, false, kw_, ow_, nr, 1.f, A, kw_, B, ow_,
                                r0 == 0 ? 0.f : 1.f,
                                acc + (g * kg + k0) * s.OCG + o0, s.OCG);
                    }
            }
        });
        store_wei_grad(p, acc, 1, wsize);
        return;
    }

    // Small gradients: per-thread partial gradients over row tiles.
    const dim_t nt = pl.nt;
    const dim_t ntiles = (rows + nt - 1) / nt;
    // Each thread's first tile overwrites its partial gradient, a thread
    // without tiles clears it; only the partials of the team are summed.
    std::atomic<int64_t> next(0);
    int team = 1;
    parallel(nthr, [&](int ithr, int nt_) {
        if (ithr == 0) team = nt_;
        float *A = bufs.bufs.get(ithr), *B = A + nt * kg;
        float *mine = bufs.acc.get(ithr);
        float beta = 0.f;
        for (int64_t tile = next++; tile < ntiles; tile = next++) {
            const dim_t r0 = tile * nt, nr = std::min(nt, rows - r0);
            for (dim_t g = 0; g < s.G; ++g) {
                gather_fwd<TI>(p, r0, nr, A, in_runs[g]);
                gather_dd(g, r0, nr, B);
                sgemm(true, false, kg, s.OCG, nr, 1.f, A, kg, B, s.OCG, beta,
                        mine + g * kg * s.OCG, s.OCG);
            }
            beta = 1.f;
        }
        if (beta == 0.f) std::fill(mine, mine + wsize, 0.f);
    });
    store_wei_grad(p, bufs.acc.get(0), team, wsize);
}

} // namespace

void gemm_conv_bwd_w(const conv_pass_t &p) {
    by_fp_types(p, [&](auto ti, auto td) {
        bwd_w_tiles<decltype(ti), decltype(td)>(p);
    });
}

} // namespace lib
} // namespace vyxl
