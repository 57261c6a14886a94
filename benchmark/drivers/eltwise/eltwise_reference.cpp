// The element-wise reference on the harness's element-wise math, and the
// fill domains that keep every kind's formula defined.
#include "core/fill_compare.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/eltwise/eltwise.hpp"

namespace eltwise {

// Computes expected results element by element on flat f32 arrays and supplies the input values
// for them. The forward pass applies the kind and then the post-op chain, the backward pass scales
// a gradient by the derivative, and the two fill functions give a value that depends only on the
// problem and the index.
void compute_ref_fwd(const prb_t *prb, const vyx_mem_t &src_m,
        const fill_compare::binary_po_t &po, vyx_mem_t &dst_m) {
    const float *src = (const float *)src_m;
    float *dst = (float *)dst_m;
    vyxl::impl::parallel_nd(dst_m.nelems(), [&](int64_t i) {
        float v = compute_eltwise_fwd(
                prb->alg, src[i], 1.f, prb->alpha, prb->beta);
        // dst[i] still holds the old destination here, which a sum entry needs, so the store has
        // to come after this call.
        maybe_post_ops(prb->attr, v, dst[i],
                run_road::binary_po_vals(po, prb->dims, i));
        dst[i] = v;
    });
}

void compute_ref_bwd(const prb_t *prb, const vyx_mem_t &x_m,
        const vyx_mem_t &diff_dst_m, vyx_mem_t &diff_src_m) {
    const float *x = (const float *)x_m;
    const float *dd = (const float *)diff_dst_m;
    float *ds = (float *)diff_src_m;
    vyxl::impl::parallel_nd(diff_src_m.nelems(), [&](int64_t i) {
        ds[i] = compute_eltwise_bwd(
                prb->alg, dd[i], x[i], prb->alpha, prb->beta);
    });
}

float src_fill_value(const prb_t *prb, int64_t idx) {
    using po = attr_t::post_ops_t;
    using fill_compare::grid_value;
    const bool positive = prb->alg == po::LOG || prb->alg == po::SQRT
            || prb->alg == po::SQRT_DST || prb->alg == po::POW;
    // Integer data holds integers within its range.
    if (prb->dt == vyxl_s8 || prb->dt == vyxl_u8 || prb->dt == vyxl_s32) {
        // Kinds that need positive input use the unsigned range for signed types too: s8 with LOG
        // draws from 1 to 15, s8 with ABS from -8 to 8.
        const bool unsigned_dt = prb->dt == vyxl_u8 || positive;
        return grid_value(SRC, idx, unsigned_dt ? 1.f : -8.f,
                unsigned_dt ? 15.f : 8.f, 1.f);
    }
    // The lower bound of 0.25 keeps zero out of logarithms and of negative powers.
    if (positive) return grid_value(SRC, idx, 0.25f, 8.f, 0.125f);
    // Quarters hold the exact halves that rounding ties on.
    if (prb->alg == po::ROUND) return grid_value(SRC, idx, -8.f, 8.f, 0.25f);
    return grid_value(SRC, idx, -8.f, 8.f, 0.125f);
}

float diff_dst_fill_value(int64_t idx) {
    return fill_compare::grid_value(DST, idx, -4.f, 4.f, 0.125f);
}

} // namespace eltwise
