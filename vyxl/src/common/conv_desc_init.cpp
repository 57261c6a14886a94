// The convolution and deconvolution descriptor initialisers.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

// One routine for both convolution and deconvolution in all three
// directions. `src` and `dst` are the data operands in the forward sense
// (diff_src and diff_dst for backward data); `wei` the (diff) weights.
static status_t conv_init(vyxl_convolution_desc_t *cd, int kind, int prop,
        int alg, const md_t *src, const md_t *wei, const md_t *bias,
        const md_t *dst, const dim_t *strides, const dim_t *dilates,
        const dim_t *pl, const dim_t *pr) {
    // bias, dilates and pr may be null: they stand for no bias, no dilation and right padding
    // equal to the left. Everything else is dereferenced below and must be present.
    if (!cd || !src || !wei || !dst || !strides || !pl) return bad;
    if (!pr) pr = pl;
    VYXL_CHECK(check_operands({src, wei, bias, dst}));

    // The accepted algorithms depend on the kind, so a convolution algorithm passed for a
    // deconvolution is refused and vice versa. The auto choice exists for convolution alone.
    bool alg_ok = kind == vyxl_convolution
            ? (alg == vyxl_convolution_direct || alg == vyxl_convolution_winograd
                    || alg == vyxl_convolution_auto)
            : (alg == vyxl_deconvolution_direct
                    || alg == vyxl_deconvolution_winograd);
    if (!alg_ok) return bad;
    if (!tensor_ok(*src) || !tensor_ok(*wei) || !tensor_ok(*dst)) return bad;

    // Three to five dimensions mean batch, channels and one to three spatial axes.
    const int nd = src->ndims;
    if (nd < 3 || nd > 5 || dst->ndims != nd) return bad;
    // Groups are recognised relative to the data rank, since the weights' rank alone is ambiguous:
    // 4-dimensional weights are grouped for 3-dimensional data but plain for 4-dimensional data.
    // From here on w0 is the index of the output-channel dimension, which the leading group
    // dimension shifts by one.
    const bool groups = wei->ndims == nd + 1;
    if (!groups && wei->ndims != nd) return bad;
    const int w0 = groups ? 1 : 0;
    const dim_t G = groups ? wei->dims[0] : 1;
    const dim_t MB = src->dims[0], IC = src->dims[1], OC = dst->dims[1];
    if (dst->dims[0] != MB) return bad;
    // G must be tested first, because a zero group count would otherwise be a divisor in the two
    // remainders.
    if (G <= 0 || IC % G != 0 || OC % G != 0) return bad;
    // Weights hold per-group channel counts, output before input, and deconvolution keeps the same
    // order. With G = 2, IC = 4 and OC = 6 the weights must start with 2, 3, 2, as 3 * 2 = 6 and 2
    // * 2 = 4.
    if (wei->dims[w0] * G != OC || wei->dims[w0 + 1] * G != IC) return bad;

    const bool with_bias = !absent(bias);
    if (with_bias) {
        // Backward data has no use for a bias; the entry points below pass null for it, so this
        // holds the rule for conv_init itself.
        if (prop == vyxl_backward_data) return bad;
        // One bias value per output channel across all groups, so the length is OC and not OC / G.
        if (!tensor_ok(*bias) || bias->ndims != 1 || bias->dims[0] != OC)
            return bad;
    }

    // Up to this point a refused call leaves cd untouched. The clearing has to precede the loop,
    // which already writes into cd; a size mismatch found there returns with cd cleared or partly
    // filled, so its content counts only when the status is ok.
    zero(cd);
    const int sp = nd - 2;
    // Spatial axis i is dimension 2 + i of the data and w0 + 2 + i of the weights. Grouped weights
    // for 5-dimensional data thus have their three kernel sizes at dimensions 3, 4 and 5.
    for (int i = 0; i < sp; ++i) {
        const dim_t in = src->dims[2 + i], out = dst->dims[2 + i];
        const dim_t k = wei->dims[w0 + 2 + i];
        // A dilation of 0 is the ordinary dense kernel, which is what the undilated entry points
        // get by passing null.
        const dim_t s = strides[i], d = dilates ? dilates[i] : 0;
        dim_t expect;
        // The destination size is not adjusted but must match the computed one exactly. As in and
        // out are in the forward sense, the same test serves the backward directions. expect is
        // read only after window_out has succeeded, so the order of the two conditions matters.
        if (!window_out(kind == vyxl_deconvolution, in, k, d, s, pl[i], pr[i],
                    expect)
                || out != expect)
            return bad;
        cd->strides[i] = s;
        cd->dilates[i] = d;
        cd->padding[0][i] = pl[i];
        cd->padding[1][i] = pr[i];
    }

    cd->primitive_kind = kind;
    cd->prop_kind = prop;
    cd->alg_kind = alg;
    // The accumulation type follows the source operand alone, which for backward data is diff_src.
    cd->accum_data_type = accum_dt(src->data_type);
    // The operands are still in their forward roles here; prop is what tells set_dir_mds which
    // direction they belong to.
    set_dir_mds(cd, prop, src, wei, bias, dst);
    return ok;
}

// Guards the entry points whose propagation kind comes from the caller. conv_init does not check
// prop for validity, so without this test a backward kind could slip through a forward call. The
// backward entry points pass a fixed kind and call conv_init directly.
static status_t conv_fwd(vyxl_convolution_desc_t *cd, int kind, int prop,
        int alg, const md_t *src, const md_t *wei, const md_t *bias,
        const md_t *dst, const dim_t *strides, const dim_t *dilates,
        const dim_t *pl, const dim_t *pr) {
    if (!is_fwd(prop)) return bad;
    return conv_init(
            cd, kind, prop, alg, src, wei, bias, dst, strides, dilates, pl, pr);
}

extern "C" {

VYXL_API vyxl_status_t vyxl_convolution_forward_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_fwd(cd, vyxl_convolution, prop, alg, src, wei, bias, dst,
            strides, nullptr, pl, pr);
}

// A null dilates is accepted and gives the same descriptor as the undilated call.
VYXL_API vyxl_status_t vyxl_dilated_convolution_forward_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const md_t *src, const md_t *wei, const md_t *bias, const md_t *dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_fwd(cd, vyxl_convolution, prop, alg, src, wei, bias, dst,
            strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_convolution_backward_data_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *diff_src,
        const md_t *wei, const md_t *diff_dst, const vyxl_dims_t strides,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // diff_src takes the source place and diff_dst the destination place, so the shape rules are
    // those of the matching forward convolution.
    return conv_init(cd, vyxl_convolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_data_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *diff_src,
        const md_t *wei, const md_t *diff_dst, const vyxl_dims_t strides,
        const vyxl_dims_t dilates, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_convolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_convolution_backward_weights_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The gradients of weights and bias go through the same shape checks as the weights and bias
    // themselves; a null diff_bias means that no bias gradient is described.
    return conv_init(cd, vyxl_convolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_convolution_backward_weights_desc_init(
        vyxl_convolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_convolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_forward_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_prop_kind_t prop,
        vyxl_alg_kind_t alg, const md_t *src, const md_t *wei,
        const md_t *bias, const md_t *dst, const vyxl_dims_t strides,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // The kind argument is what separates this from convolution: it selects the algorithm list and
    // the direction of the size computation in window_out, and is stored in the descriptor.
    return conv_fwd(cd, vyxl_deconvolution, prop, alg, src, wei, bias, dst,
            strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_forward_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_prop_kind_t prop,
        vyxl_alg_kind_t alg, const md_t *src, const md_t *wei,
        const md_t *bias, const md_t *dst, const vyxl_dims_t strides,
        const vyxl_dims_t dilates, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_fwd(cd, vyxl_deconvolution, prop, alg, src, wei, bias, dst,
            strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_backward_data_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg,
        const md_t *diff_src, const md_t *wei, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // diff_src has the shape of the deconvolution's own input, so IC is read from it and OC from
    // diff_dst; the roles are not swapped to those of a convolution.
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_data_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg,
        const md_t *diff_src, const md_t *wei, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_data, alg, diff_src,
            wei, nullptr, diff_dst, strides, dilates, pl, pr);
}

VYXL_API vyxl_status_t vyxl_deconvolution_backward_weights_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t pl, const vyxl_dims_t pr) {
    // src and diff_dst keep the forward deconvolution roles, so diff_wei again has the output
    // channels before the input channels.
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, nullptr, pl, pr);
}

VYXL_API vyxl_status_t vyxl_dilated_deconvolution_backward_weights_desc_init(
        vyxl_deconvolution_desc_t *cd, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *diff_wei, const md_t *diff_bias, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t dilates,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return conv_init(cd, vyxl_deconvolution, vyxl_backward_weights, alg, src,
            diff_wei, diff_bias, diff_dst, strides, dilates, pl, pr);
}

} // extern "C"
