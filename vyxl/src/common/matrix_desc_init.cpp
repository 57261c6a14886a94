// The inner-product, matmul and binary descriptor initialisers. Matmul
// accepts run-time dimensions: they are resolved at execution.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

// Shared by the three entry points below. The backward ones pass their diff descriptors in the
// same slots, so one set of shape rules serves all. The record d is written only after the last
// check, so a refused call leaves it as it was.
static status_t ip_init(vyxl_inner_product_desc_t *d, int prop,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst) {
    if (!d || !src || !wei || !dst) return bad;
    VYXL_CHECK(check_operands({src, wei, bias, dst}));
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    // Weights have the rank of the source: output channels first, then the source's own extents
    // from dimension 1 on. A source of 8x3x4x4 with weights of 10x3x4x4 needs a destination of
    // 8x10 and, if present, a bias of 10.
    if (nd < 2 || nd > 5 || wei->ndims != nd || dst->ndims != 2) return bad;
    for (int i = 1; i < nd; ++i)
        if (wei->dims[i] != src->dims[i]) return bad;
    const dim_t OC = wei->dims[0];
    if (dst->dims[0] != src->dims[0] || dst->dims[1] != OC) return bad;
    // Backward by data admits no bias at all; for the other kinds it is one value per output
    // channel.
    const bool with_bias = !absent(bias);
    if (with_bias
            && (prop == vyxl_backward_data || !tensor_ok(*bias)
                    || bias->ndims != 1 || bias->dims[0] != OC))
        return bad;

    zero(d);
    d->primitive_kind = vyxl_inner_product;
    d->prop_kind = prop;
    d->accum_data_type = accum_dt(src->data_type);
    set_dir_mds(d, prop, src, wei, bias, dst);
    return ok;
}

extern "C" {

VYXL_API vyxl_status_t vyxl_inner_product_forward_desc_init(
        vyxl_inner_product_desc_t *d, vyxl_prop_kind_t prop, const md_t *src,
        const md_t *wei, const md_t *bias, const md_t *dst) {
    // ip_init stores prop without testing it, so a kind that is not forward has to be refused
    // here.
    if (!is_fwd(prop)) return bad;
    return ip_init(d, prop, src, wei, bias, dst);
}

VYXL_API vyxl_status_t vyxl_inner_product_backward_data_desc_init(
        vyxl_inner_product_desc_t *d, const md_t *diff_src, const md_t *wei,
        const md_t *diff_dst) {
    return ip_init(d, vyxl_backward_data, diff_src, wei, nullptr, diff_dst);
}

VYXL_API vyxl_status_t vyxl_inner_product_backward_weights_desc_init(
        vyxl_inner_product_desc_t *d, const md_t *src, const md_t *diff_wei,
        const md_t *diff_bias, const md_t *diff_dst) {
    return ip_init(d, vyxl_backward_weights, src, diff_wei, diff_bias, diff_dst);
}

VYXL_API vyxl_status_t vyxl_binary_desc_init(vyxl_binary_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *src0, const md_t *src1,
        const md_t *dst) {
    if (!d || !src0 || !src1 || !dst) return bad;
    if (!is_binary_alg(alg)) return bad;
    VYXL_CHECK(check_operands({src0, src1, dst}));
    if (!tensor_ok(*src0) || !tensor_ok(*src1) || !tensor_ok(*dst)) return bad;
    // Broadcasting goes one way: the destination has exactly the shape of src0, and src1 may have
    // 1 in place of an extent. With src0 of 2x3x4, a src1 of 1x3x1 is accepted; with src0 of 1x3,
    // a src1 of 2x3 is refused.
    if (src1->ndims != src0->ndims || !same_dims(*dst, *src0)) return bad;
    for (int i = 0; i < src0->ndims; ++i)
        if (src1->dims[i] != src0->dims[i] && src1->dims[i] != 1) return bad;
    zero(d);
    d->primitive_kind = vyxl_binary;
    d->prop_kind = vyxl_forward;
    d->alg_kind = alg;
    d->src_desc[0] = md_canonical(*src0);
    d->src_desc[1] = md_canonical(*src1);
    d->dst_desc = md_canonical(*dst);
    return ok;
}

VYXL_API vyxl_status_t vyxl_matmul_desc_init(vyxl_matmul_desc_t *d,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst) {
    if (!d || !src || !wei || !dst) return bad;
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    if ((nd != 2 && nd != 3) || wei->ndims != nd || dst->ndims != nd)
        return bad;
    // A run-time extent agrees with anything at this stage, so only two known extents that differ
    // are refused.
    auto fits = [](dim_t a, dim_t b) {
        return is_runtime(a) || is_runtime(b) || a == b;
    };
    // m and k index the last two dimensions, the rows and columns of each matrix. For nd = 3 they
    // are 1 and 2: a source of 5x2x3 and weights of 1x3x4 give a destination of 5x2x4.
    const int m = nd - 2, k = nd - 1;
    if (!fits(src->dims[m], dst->dims[m]) || !fits(src->dims[k], wei->dims[m])
            || !fits(wei->dims[k], dst->dims[k]))
        return bad;
    // Either operand may broadcast its batch of 1 over the destination's.
    if (nd == 3
            && (!(fits(src->dims[0], dst->dims[0]) || src->dims[0] == 1)
                    || !(fits(wei->dims[0], dst->dims[0]) || wei->dims[0] == 1)))
        return bad;
    // The bias has the rank of the destination, and each of its extents may be 1: 1x1x4 goes with
    // a destination of 5x2x4.
    if (!absent(bias)) {
        if (!tensor_ok(*bias) || bias->ndims != nd) return bad;
        for (int i = 0; i < nd; ++i)
            if (!fits(bias->dims[i], dst->dims[i]) && bias->dims[i] != 1)
                return bad;
    }
    zero(d);
    d->primitive_kind = vyxl_matmul;
    d->prop_kind = vyxl_forward;
    d->src_desc = md_canonical(*src);
    d->weights_desc = md_canonical(*wei);
    d->bias_desc = or_zero(bias);
    d->dst_desc = md_canonical(*dst);
    d->accum_data_type = accum_dt(src->data_type);
    return ok;
}

} // extern "C"
