// The softmax reference: per slice along the axis, m = max;
//   SOFTMAX y = e / sum(e), LOGSOFTMAX y = (x - m) - log(sum(e)),
// with e = exp(x - m); backward SOFTMAX dx = (dy - sum(dy * y)) * y and
// LOGSOFTMAX dx = dy - exp(y) * sum(dy). Sums in double, then rounded.
// The backward's difference cancels where its two terms nearly meet, so
// its error is a rounding of the terms, not of dx: mag, where given, gets
// each element's larger term for the comparison to scale by.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/harness_parallel.hpp"
#include "drivers/softmax/softmax.hpp"

namespace softmax {

namespace {

// The plain tensor as [outer][C][inner] along the axis.
struct shape_t {
    int64_t outer = 1, C = 1, inner = 1;
    explicit shape_t(const prb_t *prb) {
        for (int d = 0; d < prb->ndims; ++d) {
            const int64_t n = prb->dims[d];
            if (d < prb->axis) outer *= n;
            else if (d == prb->axis) C = n;
            else inner *= n;
        }
    }
    int64_t at(int64_t o, int64_t c, int64_t i) const {
        return (o * C + c) * inner + i;
    }
};

} // namespace

void compute_ref_fwd(const prb_t *prb, const vyx_mem_t &src_m, vyx_mem_t &dst_m) {
    const shape_t sh(prb);
    const float *x = (const float *)src_m;
    float *y = (float *)dst_m;
    const bool log = prb->alg == LOGSOFTMAX;
    vyxl::impl::parallel_nd(sh.outer, sh.inner, [&](int64_t o, int64_t i) {
        float m = -std::numeric_limits<float>::infinity();
        for (int64_t c = 0; c < sh.C; ++c)
            m = x[sh.at(o, c, i)] > m ? x[sh.at(o, c, i)] : m;
        double sum = 0;
        for (int64_t c = 0; c < sh.C; ++c)
            sum += expf(x[sh.at(o, c, i)] - m);
        const float s = (float)sum, ls = logf(s);
        for (int64_t c = 0; c < sh.C; ++c) {
            const float v = x[sh.at(o, c, i)] - m;
            y[sh.at(o, c, i)] = log ? v - ls : expf(v) / s;
        }
    });
}

void compute_ref_bwd(const prb_t *prb, const vyx_mem_t &dst_m,
        const vyx_mem_t &diff_dst_m, vyx_mem_t &diff_src_m, vyx_mem_t *mag_m) {
    const shape_t sh(prb);
    const float *y = (const float *)dst_m;
    const float *dy = (const float *)diff_dst_m;
    float *dx = (float *)diff_src_m;
    float *mag = mag_m ? (float *)*mag_m : nullptr;
    const bool log = prb->alg == LOGSOFTMAX;
    vyxl::impl::parallel_nd(sh.outer, sh.inner, [&](int64_t o, int64_t i) {
        double sum = 0;
        for (int64_t c = 0; c < sh.C; ++c) {
            const int64_t k = sh.at(o, c, i);
            sum += log ? (double)dy[k] : (double)dy[k] * (double)y[k];
        }
        const float s = (float)sum;
        for (int64_t c = 0; c < sh.C; ++c) {
            const int64_t k = sh.at(o, c, i);
            const float t = log ? expf(y[k]) * s : s;
            dx[k] = log ? dy[k] - t : (dy[k] - t) * y[k];
            const float m = std::max(std::fabs(dy[k]), std::fabs(t));
            if (mag) mag[k] = log ? m : m * std::fabs(y[k]);
        }
    });
}

} // namespace softmax
