// The layer-normalization reference on plain f32 memories, row by row with
// fixed evaluation and summation orders, from the given row statistics.
#include <cmath>

#include "core/harness_parallel.hpp"
#include "drivers/lnorm/lnorm.hpp"

namespace lnorm {

// Computes the expected results of layer normalization in plain row-major f32, one row of C
// elements at a time. The forward pass scales each centred element by gamma / sigma and adds beta;
// the backward pass sums the weight gradients per column, then derives the data gradient per row.
// Mean and variance are read as given, not computed. Output may share memory with the input of the
// same shape, because a value is read before its place is written.
void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        vyx_mem_t &dst) {
    const int64_t C = p->c;
    const bool use_ss = p->scale_shift();
    const float *x = (const float *)src, *m = (const float *)mean,
                *v = (const float *)var, *g = (const float *)ss;
    vyxl::impl::parallel_nd(p->n, [&](int64_t i) {
        const float mu = m[i];
        const float sigma = std::sqrt(v[i] + p->eps);
        for (int64_t j = 0; j < C; ++j) {
            const float gamma = use_ss ? g[j] : 1.f;
            const float beta = use_ss ? g[C + j] : 0.f;
            const float y = (gamma / sigma) * (x[i * C + j] - mu) + beta;
            dst.set_elem(i * C + j, y);
        }
    });
}

void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &d_dst,
        const vyx_mem_t &ss, vyx_mem_t &d_src, vyx_mem_t &d_ss) {
    const int64_t N = p->n, C = p->c;
    const bool use_ss = p->scale_shift();
    const float *x = (const float *)src, *m = (const float *)mean,
                *v = (const float *)var, *dy = (const float *)d_dst,
                *g = (const float *)ss;
    float *dx = (float *)d_src, *dss = (float *)d_ss;
    // With eps = 1/16 a zero variance gives rho = 4 instead of a division by zero.
    auto rho_of = [&](int64_t i) { return 1.f / std::sqrt(v[i] + p->eps); };

    // Must run before the data gradient: when d_src and d_dst are one memory, the loop below
    // overwrites dy.
    if (use_ss && (p->dir & DIR_FLAG_WEIGHTS)) {
        // Parallel over columns, so a sum belongs to one task and adds its rows in a fixed order.
        vyxl::impl::parallel_nd(C, [&](int64_t j) {
            float d_gamma = 0.f, d_beta = 0.f;
            for (int64_t i = 0; i < N; ++i) {
                const float dyij = dy[i * C + j];
                d_gamma += ((x[i * C + j] - m[i]) * dyij) * rho_of(i);
                d_beta += dyij;
            }
            dss[j] = d_gamma;
            dss[C + j] = d_beta;
        });
    }

    vyxl::impl::parallel_nd(N, [&](int64_t i) {
        const float mu = m[i];
        const float rho = rho_of(i);
        const float *dyi = dy + i * C, *xi = x + i * C;
        float *dxi = dx + i * C;
        auto gdy = [&](int64_t j) { return use_ss ? g[j] * dyi[j] : dyi[j]; };
        // Given statistics are constants, so no gradient flows through mean and variance.
        if (p->global_stats()) {
            for (int64_t j = 0; j < C; ++j)
                dxi[j] = gdy(j) * rho;
            return;
        }
        // Both sums need the whole row of dy, so they finish before dxi is written. For x = {1,
        // 3}, mu = 2, rho = 0.5, dy = {4, 0}: A = -4, B = 4, t = -2, and dx = {0.75, -0.75}.
        float A = 0.f, B = 0.f;
        for (int64_t j = 0; j < C; ++j) {
            const float dyg = use_ss ? dyi[j] * g[j] : dyi[j];
            A += (xi[j] - mu) * dyg;
            B += dyg;
        }
        const float t = rho * A;
        for (int64_t j = 0; j < C; ++j)
            dxi[j] = (gdy(j) - (((xi[j] - mu) * t) * rho + B) / (float)C)
                    * rho;
    });
}

} // namespace lnorm
