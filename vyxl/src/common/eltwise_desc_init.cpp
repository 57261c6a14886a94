// The element-wise, softmax, logsoftmax and shuffle descriptor
// initialisers: one data tensor (and its gradient) of any shape.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

extern "C" {

// Serves both shuffle directions, with the gradient arriving in the data slot for backward. The
// caller must have validated prop already. The explicit bad returns come before the first write to
// d.
static vyxl_status_t shuffle_init(vyxl_shuffle_desc_t *d, int prop,
        const md_t *data, int axis, vyxl_dim_t group) {
    if (!d || !data) return bad;
    VYXL_CHECK(check_operands({data}));
    // Order matters here: the axis range is proved before dims[axis] is read, and group <= 0 is
    // rejected before the remainder is taken. With dims[axis] 12, group 4 passes, while group 5
    // leaves 2 and fails.
    if (!tensor_ok(*data) || axis < 0 || axis >= data->ndims || group <= 0
            || data->dims[axis] % group != 0)
        return bad;
    zero(d);
    d->primitive_kind = vyxl_shuffle;
    d->prop_kind = prop;
    d->data_desc = md_canonical(*data);
    d->axis = axis;
    d->group_size = group;
    return ok;
}

VYXL_API vyxl_status_t vyxl_shuffle_forward_desc_init(vyxl_shuffle_desc_t *d,
        vyxl_prop_kind_t prop, const md_t *data, int axis, vyxl_dim_t group) {
    if (!is_fwd(prop)) return bad;
    return shuffle_init(d, prop, data, axis, group);
}

VYXL_API vyxl_status_t vyxl_shuffle_backward_desc_init(vyxl_shuffle_desc_t *d,
        const md_t *diff_data, int axis, vyxl_dim_t group) {
    // A backward shuffle has no separate gradient field, so the gradient's shape and layout end up
    // in data_desc.
    return shuffle_init(d, vyxl_backward_data, diff_data, axis, group);
}

VYXL_API vyxl_status_t vyxl_eltwise_forward_desc_init(vyxl_eltwise_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_alg_kind_t alg, const md_t *data,
        float alpha, float beta) {
    if (!d || !data || !is_fwd(prop) || !is_eltwise_alg(alg)) return bad;
    VYXL_CHECK(check_operands({data}));
    if (!tensor_ok(*data)) return bad;
    zero(d);
    d->primitive_kind = vyxl_eltwise;
    d->prop_kind = prop;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

VYXL_API vyxl_status_t vyxl_eltwise_backward_desc_init(vyxl_eltwise_desc_t *d,
        vyxl_alg_kind_t alg, const md_t *diff_data, const md_t *data,
        float alpha, float beta) {
    if (!d || !data || !diff_data || !is_eltwise_alg(alg)) return bad;
    VYXL_CHECK(check_operands({diff_data, data}));
    // The gradient must match the data dimension for dimension; no broadcasting is accepted.
    if (!tensor_ok(*data) || !tensor_ok(*diff_data)
            || !same_dims(*data, *diff_data))
        return bad;
    zero(d);
    d->primitive_kind = vyxl_eltwise;
    d->prop_kind = vyxl_backward_data;
    d->alg_kind = alg;
    d->data_desc = md_canonical(*data);
    d->diff_data_desc = md_canonical(*diff_data);
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

// Shared by softmax and logsoftmax, told apart by kind. A null diff_data means a forward
// descriptor, and diff_desc is then not assigned. The logsoftmax entries pass their own descriptor
// type, so it must convert to vyxl_softmax_desc_t *.
static vyxl_status_t softmax_init(vyxl_softmax_desc_t *d, int kind, int prop,
        const md_t *diff_data, const md_t *data, int axis) {
    if (!d || !data) return bad;
    // Forward calls put a null in this list, so check_operands has to accept null entries.
    VYXL_CHECK(check_operands({diff_data, data}));
    if (!tensor_ok(*data) || axis < 0 || axis >= data->ndims) return bad;
    if (diff_data
            && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;
    zero(d);
    d->primitive_kind = kind;
    d->prop_kind = prop;
    d->data_desc = md_canonical(*data);
    if (diff_data) d->diff_desc = md_canonical(*diff_data);
    d->softmax_axis = axis;
    return ok;
}

VYXL_API vyxl_status_t vyxl_softmax_forward_desc_init(vyxl_softmax_desc_t *d,
        vyxl_prop_kind_t prop, const md_t *data, int axis) {
    if (!is_fwd(prop)) return bad;
    return softmax_init(d, vyxl_softmax, prop, nullptr, data, axis);
}

VYXL_API vyxl_status_t vyxl_softmax_backward_desc_init(vyxl_softmax_desc_t *d,
        const md_t *diff_data, const md_t *data, int axis) {
    // Must be tested here: softmax_init takes a null gradient as a forward call and would build a
    // backward descriptor without one.
    if (!diff_data) return bad;
    return softmax_init(
            d, vyxl_softmax, vyxl_backward_data, diff_data, data, axis);
}

VYXL_API vyxl_status_t vyxl_logsoftmax_forward_desc_init(
        vyxl_logsoftmax_desc_t *d, vyxl_prop_kind_t prop, const md_t *data,
        int axis) {
    if (!is_fwd(prop)) return bad;
    return softmax_init(d, vyxl_logsoftmax, prop, nullptr, data, axis);
}

VYXL_API vyxl_status_t vyxl_logsoftmax_backward_desc_init(
        vyxl_logsoftmax_desc_t *d, const md_t *diff_data, const md_t *data,
        int axis) {
    // Same guard as in the softmax backward entry, since a null would otherwise pass through
    // softmax_init.
    if (!diff_data) return bad;
    return softmax_init(
            d, vyxl_logsoftmax, vyxl_backward_data, diff_data, data, axis);
}

} // extern "C"
