// The resampling reference. Per spatial dimension with input size I and
// output size O, output position o reads
//   nearest: i = min(I - 1, floor((o + 0.5) * I / O));
//   linear: x = clamp((o + 0.5) * I / O - 0.5, 0, I - 1), i0 = floor(x),
//   i1 = min(i0 + 1, I - 1), w = x - i0: weight 1 - w at i0, w at i1;
// a point's weight is the product over the 1 to 3 dimensions. Backward
// accumulates dy * weight into the same taps, in double.
#include <algorithm>
#include <cmath>
#include <vector>

#include "core/harness_parallel.hpp"
#include "drivers/resampling/resampling.hpp"

namespace resampling {

namespace {

// taps_of tabulates, for one dimension, the two input positions and weights of each output
// position. plan_t holds these tables for depth, height and width, and for_taps combines them into
// weighted input offsets. The forward pass gathers through those offsets into one output point,
// while the backward pass scatters one output gradient over them. This decides how the work may be
// split among threads. eps_of takes the sizes from the same plan to derive the comparison bound.
struct taps_t {
    std::vector<int64_t> i0, i1;
    std::vector<double> w0, w1;
};

// Example with I = 2 and O = 4: pos is 0.25, 0.75, 1.25, 1.75. Nearest reads inputs 0, 0, 1, 1.
// Linear gets x = 0, 0.25, 0.75, 1 after clamping, so output 1 takes 0.75 of input 0 and 0.25 of
// input 1.
taps_t taps_of(alg_t alg, int64_t I, int64_t O) {
    taps_t t;
    for (int64_t o = 0; o < O; ++o) {
        const double pos = (o + 0.5) * (double)I / (double)O;
        if (alg == nearest) {
            const int64_t i = std::min<int64_t>(I - 1, (int64_t)std::floor(pos));
            // Nearest fills both taps with the same position and gives the second weight 0, so
            // for_taps needs no case for the algorithm.
            t.i0.push_back(i);
            t.i1.push_back(i);
            t.w0.push_back(1);
            t.w1.push_back(0);
            continue;
        }
        const double x = std::min<double>(std::max(pos - 0.5, 0.0), I - 1);
        const int64_t i0 = (int64_t)std::floor(x);
        // The weight and its complement are formed in f32; their products and the sums over taps
        // are then in double.
        const float w = (float)(x - i0);
        t.i0.push_back(i0);
        // At x = I - 1 the right neighbour would lie past the end; it is pulled back to the last
        // input, where its weight is 0.
        t.i1.push_back(std::min(i0 + 1, I - 1));
        t.w0.push_back(1.f - w);
        t.w1.push_back(w);
    }
    return t;
}

// The sizes and taps of the three spatial dimensions (absent ones of size 1).
struct plan_t {
    int64_t I[3], O[3];
    taps_t t[3];
    explicit plan_t(const prb_t *p) {
        const int64_t in[3] = {p->id, p->ih, p->iw};
        const int64_t out[3] = {p->od, p->oh, p->ow};
        for (int k = 0; k < 3; ++k) {
            // With ndims 4 this holds for k = 1 and 2, so depth gets size 1. Its first tap is then
            // position 0 with weight 1, which leaves offsets and weights of the other dimensions
            // unchanged.
            const bool present = 5 - p->ndims <= k;
            I[k] = present ? in[k] : 1;
            O[k] = present ? out[k] : 1;
            t[k] = taps_of(p->alg, I[k], O[k]);
        }
    }
    // Calls f(input offset within a plane, weight) for every tap of the
    // output point (od, oh, ow); those of weight 0 too with zeros.
    template <typename F>
    void for_taps(int64_t od, int64_t oh, int64_t ow, const F &f,
            bool zeros = false) const {
        const int64_t *i[3][2] = {{&t[0].i0[od], &t[0].i1[od]},
                {&t[1].i0[oh], &t[1].i1[oh]}, {&t[2].i0[ow], &t[2].i1[ow]}};
        const double w[3][2] = {{t[0].w0[od], t[0].w1[od]},
                {t[1].w0[oh], t[1].w1[oh]}, {t[2].w0[ow], t[2].w1[ow]}};
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
                for (int c = 0; c < 2; ++c) {
                    const double wt = w[0][a] * w[1][b] * w[2][c];
                    // Skipping weight 0 also keeps an infinite or NaN input from spoiling a point
                    // it adds nothing to, as 0 times infinity is NaN.
                    if (wt == 0 && !zeros) continue;
                    // Row-major offset within one channel's volume; the callers add the start of
                    // the minibatch and channel.
                    f((*i[0][a] * I[1] + *i[1][b]) * I[2] + *i[2][c], wt);
                }
    }
};

} // namespace

void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src_m, vyx_mem_t &dst_m,
        vyx_mem_t *mag_m) {
    const plan_t pl(p);
    const float *src = (const float *)src_m;
    float *dst = (float *)dst_m;
    float *mag = mag_m ? (float *)*mag_m : nullptr;
    const int64_t isp = pl.I[0] * pl.I[1] * pl.I[2];
    const int64_t osp = pl.O[0] * pl.O[1] * pl.O[2];
    // Each call writes one output row of its own, so the threads share only read access to src.
    vyxl::impl::parallel_nd(p->mb, p->ic, pl.O[0], pl.O[1],
            [&](int64_t n, int64_t c, int64_t od, int64_t oh) {
                const float *s = src + (n * p->ic + c) * isp;
                const int64_t row = (n * p->ic + c) * osp
                        + (od * pl.O[1] + oh) * pl.O[2];
                for (int64_t ow = 0; ow < pl.O[2]; ++ow) {
                    double v = 0;
                    pl.for_taps(od, oh, ow,
                            [&](int64_t off, double w) { v += w * s[off]; });
                    // The sum is kept in double and narrowed once, here.
                    dst[row + ow] = (float)v;
                    if (!mag) continue;
                    double m = 0;
                    pl.for_taps(
                            od, oh, ow,
                            [&](int64_t off, double) {
                                m += std::fabs(s[off]);
                            },
                            true);
                    mag[row + ow] = (float)m;
                }
            });
}

void compute_ref_bwd(const prb_t *p, const vyx_mem_t &diff_dst_m,
        vyx_mem_t &diff_src_m, vyx_mem_t *mag_m) {
    const plan_t pl(p);
    const float *dd = (const float *)diff_dst_m;
    float *ds = (float *)diff_src_m;
    float *mag = mag_m ? (float *)*mag_m : nullptr;
    const int64_t isp = pl.I[0] * pl.I[1] * pl.I[2];
    const int64_t osp = pl.O[0] * pl.O[1] * pl.O[2];
    // Several outputs can add to the same input point, so the split stops at whole channels and
    // each call accumulates in its own buffers.
    vyxl::impl::parallel_nd(p->mb, p->ic, [&](int64_t n, int64_t c) {
        std::vector<double> acc(isp, 0.0), abs_acc(mag ? isp : 0, 0.0);
        const float *g = dd + (n * p->ic + c) * osp;
        for (int64_t od = 0; od < pl.O[0]; ++od)
            for (int64_t oh = 0; oh < pl.O[1]; ++oh)
                for (int64_t ow = 0; ow < pl.O[2]; ++ow) {
                    const double v = g[(od * pl.O[1] + oh) * pl.O[2] + ow];
                    pl.for_taps(od, oh, ow,
                            [&](int64_t off, double w) { acc[off] += v * w; });
                    if (mag)
                        pl.for_taps(
                                od, oh, ow,
                                [&](int64_t off, double) {
                                    abs_acc[off] += std::fabs(v);
                                },
                                true);
                }
        const int64_t first = (n * p->ic + c) * isp;
        // Every input point is written, so one that no output reads gets 0 and not what the memory
        // held before.
        for (int64_t k = 0; k < isp; ++k) {
            ds[first + k] = (float)acc[k];
            if (mag) mag[first + k] = (float)abs_acc[k];
        }
    });
}

// Example, forward with I = 8, O = 16 in one dimension: n = 2, sum = 2 * (1 + 1) = 4, and the
// bound is (2 * 8 + 4 * 1 + 4) = 24 units of 2^-24. Backward, n is 2 * 2 + 2 = 6.
float eps_of(const prb_t *p) {
    if (p->alg == nearest) return 0.f;
    const plan_t pl(p);
    const bool bwd = p->dir & DIR_FLAG_BWD;
    int64_t sizes = 0, n = 1, dims = 0;
    for (int k = 0; k < 3; ++k) {
        if (5 - p->ndims > k) continue;
        ++dims;
        sizes += pl.I[k];
        // Keeps the rounded-up division below from dividing by 0.
        const int64_t I = std::max<int64_t>(pl.I[k], 1);
        n *= bwd ? 2 * ((pl.O[k] + I - 1) / I) + 2 : 2;
    }
    const float sum = 2.f * (1.f + std::log2((float)n));
    return ((float)(2 * sizes + 4 * dims) + sum) * 0x1p-24f;
}

} // namespace resampling
