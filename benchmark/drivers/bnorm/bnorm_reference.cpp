// The batch-normalization reference on plain f32 memories, one channel per
// task, with the statistics the fills made exact (or the given ones).
#include <algorithm>
#include <cmath>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

// doit passes one memory as both src and dst. That works because element i is read before it is
// written and is not read again afterwards; a change that looks at neighbouring elements would
// break it.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        vyx_mem_t &ws, vyx_mem_t &dst, vyx_mem_t &src_hat) {
    const int64_t MB = p->mb, C = p->ic, SP = p->sp();
    const float *s = (const float *)src, *m = (const float *)mean,
                *v = (const float *)var, *g = (const float *)ss;
    float *d = (float *)dst, *sh = (float *)src_hat;
    uint8_t *w = (uint8_t *)ws;
    const bool relu = p->fuse_relu();
    // The mask and the normalized source are kept for compute_ref_bwd, which reads them as ws and
    // src_hat.
    const bool keep_ws = relu && !(p->dir & DIR_FLAG_INF);
    const bool keep_hat = p->dir & DIR_FLAG_BWD;
    const std::vector<float> no_binary;
    vyxl::impl::parallel_nd(C, [&](int64_t c) {
        const float mu = m[c];
        const float rcp = 1.f / std::sqrt(v[c] + p->eps);
        const float gamma = p->scale_shift() ? g[c] : 1.f;
        const float beta = p->scale_shift() ? g[C + c] : 0.f;
        for (int64_t n = 0; n < MB; ++n)
            for (int64_t sp = 0; sp < SP; ++sp) {
                const int64_t i = (n * C + c) * SP + sp;
                const float x_hat = (s[i] - mu) * rcp;
                float y = gamma * x_hat + beta;
                if (relu && y < 0) y = 0.f;
                // Taken after the clamp and before the post-ops: y = -1.5 has become 0 and is
                // marked 0, while 0.25 is marked 1.
                if (keep_ws) w[i] = y != 0 ? 1 : 0;
                maybe_post_ops(p->attr, y, 0.f, no_binary);
                d[i] = y;
                if (keep_hat) sh[i] = x_hat;
            }
    });
}

float bwd_eps() {
    // That is 2^-22, or four times the 2^-24 relative rounding error of one f32 operation.
    return 4 * 0x1p-24f;
}

// Grows with the logarithm of the number of terms: 1024 terms give 2 * (1 + 10) = 22. The max
// keeps a sum without terms away from log2(0) and gives it 2.
float sum_growth(int64_t n) {
    return 2.f * (1.f + std::log2((float)std::max<int64_t>(n, 1)));
}

// Works in two passes per channel, because each source gradient needs the complete sums over its
// channel. doit passes one memory as diff_dst and diff_src, so the first pass must finish before
// ds is written. The two magnitude outputs are optional.
void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src_hat,
        const vyx_mem_t &var, const vyx_mem_t &diff_dst, const vyx_mem_t &ss,
        const vyx_mem_t &ws, vyx_mem_t &diff_src, vyx_mem_t &d_ss,
        vyx_mem_t *d_src_mag, vyx_mem_t *d_ss_mag) {
    const int64_t MB = p->mb, C = p->ic, SP = p->sp();
    const float L = (float)p->group_size();
    const float *sh = (const float *)src_hat, *v = (const float *)var,
                *dd_in = (const float *)diff_dst, *g = (const float *)ss;
    const uint8_t *w = (const uint8_t *)ws;
    float *ds = (float *)diff_src, *dss = (float *)d_ss;
    float *ds_mag = d_src_mag ? (float *)*d_src_mag : nullptr;
    float *dss_mag = d_ss_mag ? (float *)*d_ss_mag : nullptr;
    const bool relu = p->fuse_relu();
    const bool want_dss = p->scale_shift() && (p->dir & DIR_FLAG_WEIGHTS);
    vyxl::impl::parallel_nd(C, [&](int64_t c) {
        const float rcp = 1.f / std::sqrt(v[c] + p->eps);
        const float gamma = p->scale_shift() ? g[c] : 1.f;
        // Lets no gradient through where the forward ReLU gave 0. The mask is read only with a
        // fused ReLU, since compute_ref_fwd does not fill it otherwise.
        auto dd_at = [&](int64_t i) {
            return relu && w[i] == 0 ? 0.f : dd_in[i];
        };
        float d_gamma = 0.f, d_beta = 0.f, abs_terms = 0.f, abs_dd = 0.f;
        int64_t terms = 0;
        for (int64_t n = 0; n < MB; ++n)
            for (int64_t sp = 0; sp < SP; ++sp) {
                const int64_t i = (n * C + c) * SP + sp;
                const float dd = dd_at(i);
                d_gamma += sh[i] * dd;
                d_beta += dd;
                abs_terms += std::fabs(sh[i] * dd);
                abs_dd += std::fabs(dd);
                // Only non-zero products count, so a sparse gradient gets a tighter bound than the
                // group size would give.
                terms += dd != 0.f;
            }
        if (want_dss) {
            dss[c] = d_gamma;
            dss[C + c] = d_beta;
        }
        // The sums' bounds over bwd_eps(), as magnitudes.
        const float growth = sum_growth(terms) * 0x1p-24f / bwd_eps();
        // The error of d_gamma spreads into each source gradient of the channel, so it is added to
        // the sum's own size here.
        const float dg_mag = std::fabs(d_gamma) + growth * abs_terms;
        if (dss_mag) {
            dss_mag[c] = growth * abs_terms;
            dss_mag[C + c] = growth * abs_dd;
        }
        const float scale = std::fabs(rcp * gamma);
        for (int64_t n = 0; n < MB; ++n)
            for (int64_t sp = 0; sp < SP; ++sp) {
                const int64_t i = (n * C + c) * SP + sp;
                float dd = dd_at(i);
                if (ds_mag) {
                    float m = std::fabs(dd);
                    // Given statistics are constants and do not depend on the source, so the
                    // correction through mean and variance drops out, here and in the value below.
                    if (!p->global_stats())
                        m += (std::fabs(sh[i]) * dg_mag + std::fabs(d_beta))
                                / L;
                    ds_mag[i] = scale * m;
                }
                // With L = 4, dd = 1, a normalized source of 0.5, d_gamma = 2 and d_beta = 1, the
                // correction is (0.5 * 2 + 1) / 4 = 0.5 and dd becomes 0.5.
                if (!p->global_stats())
                    dd = dd - (sh[i] * d_gamma + d_beta) / L;
                ds[i] = (rcp * dd) * gamma;
            }
    });
}

} // namespace bnorm
