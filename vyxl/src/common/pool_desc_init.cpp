// The pooling, LRN and resampling descriptor initialisers: windows and
// scales over the spatial dimensions.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

// Validates the arguments of an operation and records them in a caller-owned descriptor. Each
// exported function checks or fixes the propagation kind, then hands over to a static initialiser
// shared by the forward and backward forms. That initialiser rejects bad input, clears the
// descriptor and fills it. Pooling and resampling store their tensors in either the plain or the
// diff fields, while LRN stores the data tensor in both directions and adds the diff one. Some
// checks run after the clearing, so a descriptor is meaningful only when ok was returned.
static status_t pool_init(vyxl_pooling_desc_t *pd, int prop, int alg,
        const md_t *src, const md_t *dst, const dim_t *strides,
        const dim_t *kernel, const dim_t *pl, const dim_t *pr) {
    if (!pd || !src || !dst || !strides || !kernel || !pl) return bad;
    // A null pr means symmetric padding: the end of each dimension is padded as much as its start.
    if (!pr) pr = pl;
    VYXL_CHECK(check_operands({src, dst}));
    if (alg != vyxl_pooling_max && alg != vyxl_pooling_avg_include_padding
            && alg != vyxl_pooling_avg_exclude_padding)
        return bad;
    if (!tensor_ok(*src) || !tensor_ok(*dst)) return bad;
    const int nd = src->ndims;
    // The first two dimensions must match between src and dst; the remaining one to three are
    // spatial, and the per-dimension arrays are indexed from the first of those.
    if (nd < 3 || nd > 5 || dst->ndims != nd) return bad;
    if (src->dims[0] != dst->dims[0] || src->dims[1] != dst->dims[1])
        return bad;
    zero(pd);
    for (int i = 0; i < nd - 2; ++i) {
        const dim_t s = strides[i], k = kernel[i];
        dim_t expect;
        // The destination size is never inferred: the caller's dst must equal the size window_out
        // computes for this dimension.
        if (!window_out(false, src->dims[2 + i], k, 0, s, pl[i], pr[i], expect)
                || dst->dims[2 + i] != expect)
            return bad;
        pd->strides[i] = s;
        pd->kernel[i] = k;
        pd->padding[0][i] = pl[i];
        pd->padding[1][i] = pr[i];
    }
    pd->primitive_kind = vyxl_pooling;
    pd->prop_kind = prop;
    pd->alg_kind = alg;
    pd->accum_data_type = accum_dt(src->data_type);
    // For a backward kind, src and dst hold the gradient tensors, so only the diff pair is filled.
    if (is_fwd(prop)) {
        pd->src_desc = md_canonical(*src);
        pd->dst_desc = md_canonical(*dst);
    } else {
        pd->diff_src_desc = md_canonical(*src);
        pd->diff_dst_desc = md_canonical(*dst);
    }
    return ok;
}

static status_t resampling_init(vyxl_resampling_desc_t *d, int prop, int alg,
        const float *factors, const md_t *src, const md_t *dst) {
    // The output shape comes from dst or, when dst is null, from factors, so one of them may be
    // missing but not both.
    if (!d || !src || (!dst && !factors)) return bad;
    if (alg != vyxl_resampling_nearest && alg != vyxl_resampling_linear)
        return bad;
    VYXL_CHECK(check_operands({src, dst}));
    if (!tensor_ok(*src) || src->ndims < 3 || src->ndims > 5) return bad;
    const int nd = src->ndims;
    md_t out;
    if (dst) {
        if (!tensor_ok(*dst) || dst->ndims != nd) return bad;
        out = md_canonical(*dst);
    } else {
        dim_t dims[VYXL_MAX_NDIMS] = {src->dims[0], src->dims[1]};
        for (int i = 2; i < nd; ++i) {
            // A product beyond 2^62 cannot be a tensor size (nor be
            // converted to one).
            const double out_dim = (double)src->dims[i] * factors[i - 2];
            // The negated comparisons also reject NaN, which would pass a plain "<= 0" or ">=
            // limit" test. The check must precede the cast, since converting an out-of-range
            // double to an integer is undefined.
            if (!(factors[i - 2] > 0.f) || !(out_dim < 0x1p62)) return bad;
            // The cast truncates: size 7 with factor 1.5 gives 10.5, stored as 10.
            dims[i] = (dim_t)out_dim;
        }
        out = zero_md();
        // The derived output takes the source's data type and leaves its layout open through the
        // "any" tag.
        VYXL_CHECK(md_init_by_tag(
                out, nd, dims, src->data_type, vyxl_format_tag_any));
    }
    if (out.dims[0] != src->dims[0] || out.dims[1] != src->dims[1]) return bad;
    zero(d);
    for (int i = 2; i < nd; ++i) {
        // Rejects a non-empty dimension shrunk to nothing, such as size 3 with factor 0.25, where
        // 0.75 truncates to 0.
        if (out.dims[i] <= 0 && src->dims[i] > 0) return bad;
        // Without caller factors the ratio of sizes is stored, so 4 to 8 gives 2. An empty source
        // dimension gets 1 to avoid dividing by zero.
        d->factors[i - 2] = factors
                ? factors[i - 2]
                : (src->dims[i] ? (float)out.dims[i] / (float)src->dims[i]
                                : 1.f);
    }
    d->primitive_kind = vyxl_resampling;
    d->prop_kind = prop;
    d->alg_kind = alg;
    if (is_fwd(prop)) {
        d->src_desc = md_canonical(*src);
        d->dst_desc = out;
    } else {
        d->diff_src_desc = md_canonical(*src);
        d->diff_dst_desc = out;
    }
    return ok;
}

extern "C" {

VYXL_API vyxl_status_t vyxl_pooling_forward_desc_init(vyxl_pooling_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *src,
        const md_t *dst, const vyxl_dims_t strides, const vyxl_dims_t kernel,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    if (!is_fwd(prop)) return bad;
    return pool_init(d, prop, alg, src, dst, strides, kernel, pl, pr);
}

VYXL_API vyxl_status_t vyxl_pooling_backward_desc_init(vyxl_pooling_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_src, const md_t *diff_dst,
        const vyxl_dims_t strides, const vyxl_dims_t kernel,
        const vyxl_dims_t pl, const vyxl_dims_t pr) {
    return pool_init(d, vyxl_backward_data, alg, diff_src, diff_dst, strides,
            kernel, pl, pr);
}

// A null diff_data marks the forward form; when present, it must have the same dimensions as data.
static vyxl_status_t lrn_init(vyxl_lrn_desc_t *d, int prop, int alg,
        const md_t *diff_data, const md_t *data, vyxl_dim_t local_size,
        float alpha, float beta, float k) {
    if (!d || !data) return bad;
    if (alg != vyxl_lrn_across_channels && alg != vyxl_lrn_within_channel)
        return bad;
    VYXL_CHECK(check_operands({diff_data, data}));
    if (!tensor_ok(*data) || data->ndims < 2 || local_size <= 0) return bad;
    if (diff_data
            && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;
    zero(d);
    d->primitive_kind = vyxl_lrn;
    d->prop_kind = prop;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    if (diff_data) d->diff_data_desc = md_canonical(*diff_data);
    d->local_size = local_size;
    d->lrn_alpha = alpha;
    d->lrn_beta = beta;
    d->lrn_k = k;
    return ok;
}

VYXL_API vyxl_status_t vyxl_lrn_forward_desc_init(vyxl_lrn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *data,
        vyxl_dim_t local_size, float alpha, float beta, float k) {
    if (!is_fwd(prop)) return bad;
    return lrn_init(d, prop, alg, nullptr, data, local_size, alpha, beta, k);
}

VYXL_API vyxl_status_t vyxl_lrn_backward_desc_init(vyxl_lrn_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_data, const md_t *data,
        vyxl_dim_t local_size, float alpha, float beta, float k) {
    // Needed here because lrn_init accepts a null diff_data and would return ok with no gradient
    // tensor recorded.
    if (!diff_data) return bad;
    return lrn_init(d, vyxl_backward_data, alg, diff_data, data, local_size,
            alpha, beta, k);
}

VYXL_API vyxl_status_t vyxl_resampling_forward_desc_init(
        vyxl_resampling_desc_t *d, vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        const float *factors, const md_t *src, const md_t *dst) {
    if (!is_fwd(prop)) return bad;
    return resampling_init(d, prop, alg, factors, src, dst);
}

// diff_dst may be null if factors are given; its shape is then derived from diff_src, as in the
// forward form.
VYXL_API vyxl_status_t vyxl_resampling_backward_desc_init(
        vyxl_resampling_desc_t *d, vyxl_alg_kind_t alg, const float *factors,
        const md_t *diff_src, const md_t *diff_dst) {
    return resampling_init(
            d, vyxl_backward_data, alg, factors, diff_src, diff_dst);
}

} // extern "C"
