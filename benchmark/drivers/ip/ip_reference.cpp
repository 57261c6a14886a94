// The f32 reference of the inner product: one GEMM per direction, then the
// bias, output scale and post-ops forward and the bias gradient backward.
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "drivers/ip/ip.hpp"

namespace ip {

// Computes in plain f32 the results that the run compares the library's output with. Tensors are
// treated as row-major matrices with channels and spatial sizes flattened into K columns: source
// MB x K, weights OC x K, destination MB x OC. Each direction is one matrix product over these, so
// the memories must be dense and in plain order. The forward product goes to a temporary, because
// dst still holds the old values that a sum post-op reads.
void compute_ref_fwd(const engine_t &engine, const prb_t *prb,
        vyx_mem_t &src_m, vyx_mem_t &wei_m, vyx_mem_t &bia_m,
        vyx_mem_t &dst_m) {
    vyx_mem_t dst_tmp(dst_m.md_, vyxl_f32, vyxl_ab, engine);
    const int64_t MB = prb->mb, OC = prb->oc;
    const int64_t K = prb->ic * prb->id * prb->ih * prb->iw;

    gemm("C", "N", "T", MB, OC, K, 1.f, (const float *)src_m, K,
            (const float *)wei_m, K, 0.f, (float *)dst_tmp, OC);

    const float *tmp = (const float *)dst_tmp;
    const float *bia = (const float *)bia_m;
    float *dst = (float *)dst_m;
    // Fetched before the parallel loop, since the first call generates the array without a lock.
    const float *scales = prb->oscales();
    vyxl::impl::parallel_nd(MB, OC, [&](int64_t mb, int64_t oc) {
        const int64_t o = mb * OC + oc;
        float d = tmp[o];
        if (prb->dir & DIR_FLAG_BIAS) d += bia[oc];
        maybe_oscale(prb->attr, d, scales, oc);
        maybe_post_ops(prb->attr, d, dst[o], {});
        dst[o] = d;
    });
    dst_tmp.cleanup();
}

void compute_ref_bwd_d(const prb_t *prb, vyx_mem_t &diff_src_m,
        vyx_mem_t &wei_m, vyx_mem_t &diff_dst_m) {
    const int64_t MB = prb->mb, OC = prb->oc;
    const int64_t K = prb->ic * prb->id * prb->ih * prb->iw;
    // MB x OC times OC x K gives the MB x K source gradient.
    gemm("C", "N", "N", MB, K, OC, 1.f, (const float *)diff_dst_m, OC,
            (const float *)wei_m, K, 0.f, (float *)diff_src_m, K);
}

void compute_ref_bwd_w(const prb_t *prb, vyx_mem_t &src_m,
        vyx_mem_t &diff_wei_m, vyx_mem_t &diff_bia_m, vyx_mem_t &diff_dst_m) {
    const int64_t MB = prb->mb, OC = prb->oc;
    const int64_t K = prb->ic * prb->id * prb->ih * prb->iw;
    // The transposed destination gradient, OC x MB, times the MB x K source sums over the batch
    // into OC x K.
    gemm("C", "T", "N", OC, K, MB, 1.f, (const float *)diff_dst_m, OC,
            (const float *)src_m, K, 0.f, (float *)diff_wei_m, K);

    if (!(prb->dir & DIR_FLAG_BIAS)) return;
    const float *diff_dst = (const float *)diff_dst_m;
    float *diff_bia = (float *)diff_bia_m;
    vyxl::impl::parallel_nd(OC, [&](int64_t oc) {
        // One thread sums a whole channel in batch order, so the result does not depend on the
        // thread count.
        float sum = 0;
        for (int64_t mb = 0; mb < MB; ++mb)
            sum += diff_dst[mb * OC + oc];
        diff_bia[oc] = sum;
    });
}

} // namespace ip
