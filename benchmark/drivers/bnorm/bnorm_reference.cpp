// The batch-normalization reference on plain f32 memories, one channel per
// task, with the statistics the fills made exact (or the given ones).
#include <cmath>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        vyx_mem_t &ws, vyx_mem_t &dst, vyx_mem_t &src_hat) {
    const int64_t MB = p->mb, C = p->ic, SP = p->sp();
    const float *s = (const float *)src, *m = (const float *)mean,
                *v = (const float *)var, *g = (const float *)ss;
    float *d = (float *)dst, *sh = (float *)src_hat;
    uint8_t *w = (uint8_t *)ws;
    const bool relu = p->fuse_relu();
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
                if (keep_ws) w[i] = y != 0 ? 1 : 0;
                maybe_post_ops(p->attr, y, 0.f, no_binary);
                d[i] = y;
                if (keep_hat) sh[i] = x_hat;
            }
    });
}

void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src_hat,
        const vyx_mem_t &var, const vyx_mem_t &diff_dst, const vyx_mem_t &ss,
        const vyx_mem_t &ws, vyx_mem_t &diff_src, vyx_mem_t &d_ss) {
    const int64_t MB = p->mb, C = p->ic, SP = p->sp();
    const float L = (float)p->group_size();
    const float *sh = (const float *)src_hat, *v = (const float *)var,
                *dd_in = (const float *)diff_dst, *g = (const float *)ss;
    const uint8_t *w = (const uint8_t *)ws;
    float *ds = (float *)diff_src, *dss = (float *)d_ss;
    const bool relu = p->fuse_relu();
    const bool want_dss = p->scale_shift() && (p->dir & DIR_FLAG_WEIGHTS);
    vyxl::impl::parallel_nd(C, [&](int64_t c) {
        const float rcp = 1.f / std::sqrt(v[c] + p->eps);
        const float gamma = p->scale_shift() ? g[c] : 1.f;
        auto dd_at = [&](int64_t i) {
            return relu && w[i] == 0 ? 0.f : dd_in[i];
        };
        float d_gamma = 0.f, d_beta = 0.f;
        for (int64_t n = 0; n < MB; ++n)
            for (int64_t sp = 0; sp < SP; ++sp) {
                const int64_t i = (n * C + c) * SP + sp;
                const float dd = dd_at(i);
                d_gamma += sh[i] * dd;
                d_beta += dd;
            }
        if (want_dss) {
            dss[c] = d_gamma;
            dss[C + c] = d_beta;
        }
        for (int64_t n = 0; n < MB; ++n)
            for (int64_t sp = 0; sp < SP; ++sp) {
                const int64_t i = (n * C + c) * SP + sp;
                float dd = dd_at(i);
                if (!p->global_stats())
                    dd = dd - (sh[i] * d_gamma + d_beta) / L;
                ds[i] = (rcp * dd) * gamma;
            }
    });
}

} // namespace bnorm
