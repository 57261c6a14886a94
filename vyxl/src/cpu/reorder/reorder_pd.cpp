// Validation and attribute handling shared by the reorder implementations.
#include "cpu/reorder/reorder_pd.hpp"

#include "common/memory_desc.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

// Decides which descriptor pairs and attributes a reorder takes, and flattens the attributes into
// the parameters the kernel reads. The work is split in time: reorder_check runs at creation on
// what is known then, and reorder_make_params runs at execution and relies on those checks, adding
// its own for values that arrive with the execution context. The descriptor class records the
// chosen implementation as an enum, from which both its name and the primitive it creates follow.
std::shared_ptr<primitive_t> make_direct_copy_reorder(const reorder_pd_t &pd);
std::shared_ptr<primitive_t> make_generic_reorder(const reorder_pd_t &pd);

namespace {

// Product of the dims selected by mask.
dim_t masked_count(const md_t &md, int mask) {
    // For dims {2, 3, 4}, mask 5 selects dimensions 0 and 2 and gives 8; mask 0 selects nothing
    // and gives 1, one value for the whole tensor.
    dim_t n = 1;
    for (int d = 0; d < md.ndims; ++d)
        if ((mask >> d) & 1) n *= md.dims[d];
    return n;
}

bool mask_fits(const md_t &md, int mask) {
    // With 2 dimensions, mask 3 fits, while 4 >> 2 = 1 does not. From 31 dimensions on, a
    // non-negative int has no bit left to be out of range, and the shift is skipped because
    // shifting by the full width of an int is undefined.
    return mask >= 0 && (md.ndims >= 31 || (mask >> md.ndims) == 0);
}

bool md_dims_known(const md_t &md) {
    for (int d = 0; d < md.ndims; ++d)
        if (is_runtime(md.dims[d])) return false;
    return true;
}

status_t check_count(const md_t &md, int mask, dim_t count, bool runtime) {
    if (!mask_fits(md, mask)) return vyxl_invalid_arguments;
    // A count is compared only when it and the dimensions are known; reorder_make_params checks a
    // run-time one against the masked dimensions later.
    if (runtime || count == 1 || !md_dims_known(md)) return vyxl_success;
    return count == masked_count(md, mask) ? vyxl_success
                                           : vyxl_invalid_arguments;
}

} // namespace

bool reorder_is_empty(const md_t &src_md, const md_t &dst_md) {
    // Both sides are searched, since a run-time dimension on one side can face a zero on the
    // other.
    for (const md_t *md : {&src_md, &dst_md})
        for (int d = 0; d < md->ndims; ++d)
            if (md->dims[d] == 0) return true;
    return false;
}

status_t reorder_check(const md_t &s, const md_t &d, const attr_t &attr) {
    if (s.ndims != d.ndims || s.ndims < 0 || s.ndims > VYXL_MAX_NDIMS)
        return vyxl_invalid_arguments;
    for (int k = 0; k < s.ndims; ++k)
        if (s.dims[k] != d.dims[k] && !is_runtime(s.dims[k])
                && !is_runtime(d.dims[k]))
            return vyxl_invalid_arguments;
    // An empty pair is accepted before types, layouts and attributes are looked at, as no value
    // will be converted.
    if (reorder_is_empty(s, d)) return vyxl_success;
    if (s.data_type == vyxl_f16 || d.data_type == vyxl_f16)
        return vyxl_unimplemented;
    if (!dt_computed(s.data_type) || !dt_computed(d.data_type))
        return vyxl_invalid_arguments;
    if (s.format_kind != vyxl_blocked || d.format_kind != vyxl_blocked)
        return vyxl_invalid_arguments;
    if (s.extra.flags != 0 || d.extra.flags != 0) return vyxl_unimplemented;

    // The chain is checked entry by entry below, after the scale counts.
    VYXL_CHECK(attr_check(attr, reorder_accepted_attrs | attr_po_any));
    // reorder_make_params reads values[0] alone, so a zero point with several values must be
    // stopped here.
    for (const auto &kv : attr.zero_points)
        if (!kv.second.is_default() && kv.second.values.size() != 1)
            return vyxl_unimplemented;
    const scales_t &os = attr.output_scales;
    if (!os.is_default())
        VYXL_CHECK(check_count(s, os.mask, os.count, os.runtime));
    // One attribute may carry both recurrent parameter sets, as the one a
    // network gives to all its recurrent primitives: the destination type
    // says which of them quantizes (u8 data, s8 weights).
    const auto &wq = attr.rnn_weights_qparams;
    if (attr.rnn_data_qparams.set || wq.set) {
        // The recurrent parameters and the output scales fill the same scale fields of the kernel
        // parameters, so only one of them may be present.
        if (!os.is_default() || s.data_type != vyxl_f32)
            return vyxl_unimplemented;
        const bool data = attr.rnn_data_qparams.set && d.data_type == vyxl_u8;
        const bool weights = wq.set && d.data_type == vyxl_s8;
        if (!data && !weights) return vyxl_unimplemented;
        if (weights) {
            // The stored scales must match their declared count before that count is compared with
            // the masked dimensions.
            if ((dim_t)wq.scales.size() != wq.count)
                return vyxl_invalid_arguments;
            VYXL_CHECK(check_count(s, wq.mask, wq.count, false));
        }
    }
    for (const auto &e : attr.post_ops.entries) {
        if (e.kind == vyxl_sum) {
            // A sum type of 0 stands for the destination's own type. The only other accepted case
            // rereads the destination byte with the other signedness, for example s8 on a u8
            // destination.
            const int sdt = e.sum.dt ? e.sum.dt : d.data_type;
            if (sdt == d.data_type) continue;
            const bool int8_pair = (sdt == vyxl_s8 || sdt == vyxl_u8)
                    && (d.data_type == vyxl_s8 || d.data_type == vyxl_u8);
            if (!int8_pair) return vyxl_unimplemented;
        } else if (e.kind == vyxl_eltwise) {
            if (!reorder_eltwise_supported(e.eltwise.alg))
                return vyxl_unimplemented;
        } else {
            return vyxl_unimplemented;
        }
    }
    return vyxl_success;
}

status_t reorder_make_params(const attr_t &attr, const md_t &s, const md_t &d,
        const exec_ctx_t *ctx, std::vector<float> &scales,
        reorder_params_t &p) {
    // Clears whatever the caller's struct held. Without attributes the function stops after the
    // two types, and scales is left as it was.
    p = reorder_params_t();
    p.src_dt = s.data_type;
    p.dst_dt = d.data_type;
    p.has_attr = !attr.has_default_values();
    if (!p.has_attr) return vyxl_success;

    const scales_t &os = attr.output_scales;
    const auto &wq = attr.rnn_weights_qparams;
    // When both recurrent sets are present, a u8 destination takes the data set. Since
    // reorder_check lets the weights set through only for s8, the next branch can test wq.set
    // alone.
    if (attr.rnn_data_qparams.set && d.data_type == vyxl_u8) {
        scales.assign(1, attr.rnn_data_qparams.scale);
        p.has_shift = true;
        p.shift = attr.rnn_data_qparams.shift;
    } else if (wq.set) {
        scales = wq.scales;
        p.scale_mask = wq.mask;
    } else if (os.runtime) {
        const float *v = ctx ? ctx->data_as<const float>(VYXL_ARG_ATTR_OUTPUT_SCALES)
                             : nullptr;
        const md_t *vmd = ctx ? ctx->memory_md(VYXL_ARG_ATTR_OUTPUT_SCALES)
                              : nullptr;
        if (!v || !vmd || vmd->data_type != vyxl_f32)
            return vyxl_invalid_arguments;
        const dim_t n = md_nelems(*vmd);
        // For source dims {2, 3, 4} and mask 2, the memory must hold 1 or 3 values. This needs the
        // resolved source descriptor.
        if (n != 1 && n != masked_count(s, os.mask))
            return vyxl_invalid_arguments;
        scales.assign(v, v + n);
        p.scale_mask = os.mask;
    } else {
        scales = os.values;
        p.scale_mask = os.mask;
    }
    // Attributes may hold only zero points or post-ops; the kernel then still gets one scale, 1.
    if (scales.empty()) scales.assign(1, 1.f);
    // Taken after the last change to the vector, as an assignment can move its storage and leave
    // the pointer dangling.
    p.scales = scales.data();
    p.scale_count = (dim_t)scales.size();

    for (int arg : {VYXL_ARG_SRC, VYXL_ARG_DST}) {
        auto it = attr.zero_points.find(arg);
        if (it == attr.zero_points.end() || it->second.is_default()) continue;
        int32_t zp = it->second.values[0];
        if (it->second.runtime) {
            const int mem_arg = VYXL_ARG_ATTR_ZERO_POINTS | arg;
            const int32_t *v = ctx ? ctx->data_as<const int32_t>(mem_arg)
                                   : nullptr;
            const md_t *vmd = ctx ? ctx->memory_md(mem_arg) : nullptr;
            if (!v || !vmd || vmd->data_type != vyxl_s32
                    || md_nelems(*vmd) < 1)
                return vyxl_invalid_arguments;
            zp = v[0];
        }
        // Tested after the run-time value is read, so a zero given at execution also leaves its
        // has_zp flag clear.
        if (zp == 0) continue;
        if (arg == VYXL_ARG_SRC) {
            p.has_zp_src = true;
            p.zp_src = (float)zp;
        } else {
            p.has_zp_dst = true;
            p.zp_dst = (float)zp;
        }
    }

    for (const auto &e : attr.post_ops.entries) {
        reorder_post_op_t o;
        if (e.kind == vyxl_sum) {
            o.is_sum = true;
            o.scale = e.sum.scale;
            o.sum_dt = e.sum.dt ? e.sum.dt : d.data_type;
        } else {
            o.scale = e.eltwise.scale;
            o.alg = e.eltwise.alg;
            o.alpha = e.eltwise.alpha;
            o.beta = e.eltwise.beta;
        }
        // Entries are appended in chain order, which matters because a sum before an element-wise
        // step differs from one after it.
        p.post_ops.push_back(o);
    }
    return vyxl_success;
}

reorder_pd_t::reorder_pd_t(impl_t impl, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine)
    : pd_t(vyxl_reorder, nullptr, &attr, engine)
    , impl_(impl)
    , src_md_(src_md)
    , dst_md_(dst_md) {
    add_arg(VYXL_ARG_FROM, src_md, arg_usage_t::input);
    add_arg(VYXL_ARG_TO, dst_md, arg_usage_t::output);
}

const char *reorder_pd_t::name() const {
    return impl_ == impl_t::direct_copy ? "direct_copy_reorder"
                                        : "generic_reorder";
}

status_t reorder_pd_t::create_primitive(
        std::shared_ptr<primitive_t> &p) const {
    p = impl_ == impl_t::direct_copy ? make_direct_copy_reorder(*this)
                                     : make_generic_reorder(*this);
    return p ? vyxl_success : vyxl_out_of_memory;
}

} // namespace lib
} // namespace vyxl
