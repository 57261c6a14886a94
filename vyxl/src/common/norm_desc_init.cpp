// The batch- and layer-normalization descriptor initialisers: the data,
// statistics and scale-and-shift descriptors of both kinds.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

// Shared checks and fill for both normalization kinds; the four entry points below pass their
// kind, then store epsilon, whose field name differs between the two records. A null diff_data
// selects the forward rules, a non-null one the backward rules. d is written only after every
// check has passed, so a failed call leaves it as it was.
template <typename D>
static status_t norm_init(D *d, int kind, int prop, const md_t *diff_data,
        const md_t *data, const md_t *stat, unsigned flags) {
    if (!d || !data) return bad;
    const bool fwd = diff_data == nullptr;
    if (fwd ? !is_fwd(prop)
            : (prop != vyxl_backward && prop != vyxl_backward_data))
        return bad;
    // Null operands are skipped, so forward calls and batch normalization can pass nullptr for
    // diff_data and stat.
    VYXL_CHECK(check_operands({data, diff_data, stat}));
    if (flags & ~unsigned(vyxl_use_global_stats | vyxl_use_scaleshift
                    | vyxl_fuse_norm_relu))
        return bad;
    // Batch normalization needs a channel dimension. A one-dimensional
    // layer normalization is well formed (its statistics have no
    // dimension); the implementations decline it.
    const bool lnorm = kind == vyxl_layer_normalization;
    if (!tensor_ok(*data) || data->ndims < (lnorm ? 1 : 2)) return bad;
    if (diff_data && (!tensor_ok(*diff_data) || !same_dims(*diff_data, *data)))
        return bad;

    const int nd = data->ndims;
    // Data {5, 4, 16} gives C = 16 for layer normalization (last dimension) and C = 4 for batch
    // normalization (second dimension).
    const dim_t C = lnorm ? data->dims[nd - 1] : data->dims[1];
    md_t stat_md;
    if (lnorm) {
        if (absent(stat)) {
            // The default statistics drop the last dimension: data {5, 4, 16} gives f32 statistics
            // {5, 4}.
            stat_md = plain_md(nd - 1, data->dims, vyxl_f32);
        } else {
            // Statistics from the caller keep their own layout and data type, but their dims must
            // equal the leading dims of data.
            if (!tensor_ok(*stat) || stat->ndims != nd - 1) return bad;
            for (int i = 0; i < nd - 1; ++i)
                if (stat->dims[i] != data->dims[i]) return bad;
            stat_md = md_canonical(*stat);
        }
    } else {
        stat_md = plain_md(1, &C, vyxl_f32);
    }
    const dim_t ss_dims[2] = {2, C};

    // Clearing first leaves the gradient descriptors that this call does not set all-zero, which
    // means absent.
    zero(d);
    d->primitive_kind = kind;
    d->prop_kind = prop;
    d->data_desc = md_canonical(*data);
    d->data_scaleshift_desc = plain_md(2, ss_dims, vyxl_f32);
    d->stat_desc = stat_md;
    if (!fwd) {
        d->diff_data_desc = md_canonical(*diff_data);
        // With vyxl_backward_data the scale-and-shift gradient stays absent.
        if (prop == vyxl_backward)
            d->diff_data_scaleshift_desc = d->data_scaleshift_desc;
    }
    d->flags = flags;
    return ok;
}

extern "C" {

VYXL_API vyxl_status_t vyxl_batch_normalization_forward_desc_init(
        vyxl_batch_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *data, float eps, unsigned flags) {
    VYXL_CHECK(norm_init(d, vyxl_batch_normalization, prop, nullptr, data,
            nullptr, flags));
    // Must follow norm_init, which clears the whole record.
    d->batch_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_batch_normalization_backward_desc_init(
        vyxl_batch_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *diff_data, const md_t *data, float eps, unsigned flags) {
    // norm_init takes a null diff_data as a forward request, so without this test a forward prop
    // would be accepted here.
    if (!diff_data) return bad;
    VYXL_CHECK(norm_init(d, vyxl_batch_normalization, prop, diff_data, data,
            nullptr, flags));
    d->batch_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_layer_normalization_forward_desc_init(
        vyxl_layer_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *data, const md_t *stat, float eps, unsigned flags) {
    VYXL_CHECK(norm_init(d, vyxl_layer_normalization, prop, nullptr, data,
            stat, flags));
    d->layer_norm_epsilon = eps;
    return ok;
}

VYXL_API vyxl_status_t vyxl_layer_normalization_backward_desc_init(
        vyxl_layer_normalization_desc_t *d, vyxl_prop_kind_t prop,
        const md_t *diff_data, const md_t *data, const md_t *stat, float eps,
        unsigned flags) {
    if (!diff_data) return bad;
    VYXL_CHECK(norm_init(d, vyxl_layer_normalization, prop, diff_data, data,
            stat, flags));
    d->layer_norm_epsilon = eps;
    return ok;
}

} // extern "C"
