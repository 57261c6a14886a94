// Attribute lowering: output scales, per-argument scales, zero points,
// the post-op chain and the scratchpad mode, in the library's terms.
#include "core/harness_attr_lowering.hpp"

#include "core/common.hpp"
#include "core/vocabulary.hpp"

namespace {

// Shared by the checks in create_vyxl_attr, which pass it with the text of the failing expression,
// so both must keep matching the code they name.
const char *create_sig
        = "vyxl_primitive_attr_t create_vyxl_attr(const attr_t &, const "
          "attr_args_t &)";

// Key of the second source of the post-op at this chain position. prepare_binary_post_op_mds
// stores under it and create_vyxl_attr looks up with it, so both must pass the position in the
// whole chain, not the count of binary entries.
int binary_po_arg(int index) {
    return VYXL_ARG_ATTR_MULTIPLE_POST_OP(index) | VYXL_ARG_SRC_1;
}

} // namespace

// Records the scales for create_vyxl_attr to read later. Only the pointer is kept, so the array
// behind vals must stay alive until the attribute has been created. The first call wins: a second
// one changes nothing and still returns OK.
int attr_args_t::prepare_output_scales(
        const attr_t &attr, const void *vals, int64_t count, int mask) {
    if (entries.count(VYXL_ARG_ATTR_OUTPUT_SCALES)) return OK;
    entry_t e;
    e.vals = vals;
    e.count = count;
    e.mask = mask;
    // The lowering reads this copy of the flag, not attr.oscale, when it picks between the
    // run-time placeholder and the stored values.
    e.runtime = attr.oscale.runtime;
    entries[VYXL_ARG_ATTR_OUTPUT_SCALES] = e;
    return OK;
}

// Must run before create_vyxl_attr when the chain has binary entries, because the operand shapes
// come from the problem's dims, which the attribute itself doesn't hold. dims must have at least
// ndims values.
int attr_args_t::prepare_binary_post_op_mds(
        const attr_t &attr, int ndims, const vyxl_dim_t *dims) {
    const auto &po = attr.post_ops;
    for (int i = 0; i < po.len(); ++i) {
        const auto &e = po.entry[i];
        if (!e.is_binary_kind()) continue;
        const int mask = attr_t::get_default_mask(e.binary.policy);
        // Dimensions whose mask bit is set keep their size and the others become 1, so they
        // broadcast. With dims 8x16x5x5 and mask 2, only bit 1 is set and the operand is 1x16x1x1.
        vyxl_dims_t binary_dims = {0};
        for (int k = 0; k < ndims && k < VYXL_MAX_NDIMS; ++k)
            binary_dims[k] = (mask & (1 << k)) ? dims[k] : 1;

        vyxl_memory_desc_t src1_desc {};
        const vyxl_status_t status = vyxl_memory_desc_init_by_tag(&src1_desc,
                ndims, binary_dims, e.binary.src1_dt, get_abx_tag(ndims));
        if (status != vyxl_success)
            return library_check(
                    "int attr_args_t::prepare_binary_post_op_mds(const attr_t "
                    "&, int, const vyxl_dim_t *)",
                    708,
                    "vyxl_memory_desc_init_by_tag(&src1_desc, ndims, "
                    "binary_dims, dt, get_abx_tag(ndims))",
                    status);
        // insert leaves an existing descriptor in place, so preparing the same object again for
        // other dims does not replace the earlier shapes.
        mds.insert({binary_po_arg(i), src1_desc});
    }
    return OK;
}

// The default entry's mask of -1 makes create_vyxl_attr fall back on the policy mask, but its vals
// is null and its runtime flag false.
attr_args_t::entry_t attr_args_t::get(int arg) const {
    const auto it = entries.find(arg);
    return it == entries.end() ? entry_t() : it->second;
}

// Looking up with find rather than operator[] keeps the method const and adds no empty descriptor
// to the map.
vyxl_memory_desc_t attr_args_t::get_md(int arg) const {
    const auto it = mds.find(arg);
    return it == mds.end() ? vyxl_memory_desc_t {} : it->second;
}

// Applies the parts in turn: scales, zero points, post-ops, scratchpad mode. Default parts are
// skipped, except the scratchpad mode, which is set each time. A non-default output scale needs
// prepare_output_scales first, and binary post-ops need prepare_binary_post_op_mds, since both are
// read from attr_args.
vyxl_primitive_attr_t create_vyxl_attr(
        const attr_t &attr, const attr_args_t &attr_args) {
    vyxl_primitive_attr_t vyxl_attr = nullptr;
    library_check_fatal(create_sig, 720, "vyxl_primitive_attr_create(&vyxl_attr)",
            vyxl_primitive_attr_create(&vyxl_attr));

    if (!attr.oscale.is_def()) {
        const auto e = attr_args.get(VYXL_ARG_ATTR_OUTPUT_SCALES);
        const attr_t::policy_t policy = attr.oscale.policy;
        // Run-time scales pass a single placeholder whatever the policy, and the common policy has
        // one value. Otherwise the count is the one given to prepare_output_scales, such as 64 for
        // 64 channels.
        const int64_t count
                = (e.runtime || policy == attr_t::COMMON) ? 1 : e.count;
        // A mask given by the caller takes precedence over the one derived from the policy.
        const int mask
                = e.mask != -1 ? e.mask : attr_t::get_default_mask(policy);
        const float *scales = e.runtime
                ? &VYXL_RUNTIME_F32_VAL_REP.f
                : static_cast<const float *>(e.vals);
        library_check_fatal(create_sig, 731,
                "vyxl_primitive_attr_set_output_scales( vyxl_attr, count, "
                "mask, scales)",
                vyxl_primitive_attr_set_output_scales(
                        vyxl_attr, count, mask, scales));
    } else if (!attr.scales.is_def()) {
        // Per-argument scales are never combined with output scales.
        for (const auto &a : supported_args) {
            const int arg_name = a.first;
            const auto it = attr.scales.scales.find(arg_name);
            // An argument that was named but left at its defaults is treated like one that was not
            // named.
            if (it == attr.scales.scales.end() || it->second.is_def()) continue;
            const attr_t::scale_t &s = it->second;
            library_check_fatal(create_sig, 745,
                    "vyxl_primitive_attr_set_scales( vyxl_attr, arg_name, "
                    "count, mask, scales)",
                    vyxl_primitive_attr_set_scales(vyxl_attr, arg_name, 1,
                            attr_t::get_default_mask(s.policy), &s.scale));
        }
    }

    if (!attr.zero_points.is_def()) {
        for (const auto &a : supported_args) {
            const int arg_name = a.first;
            const auto it = attr.zero_points.points.find(arg_name);
            if (it == attr.zero_points.points.end() || it->second.is_def())
                continue;
            const auto &zp = it->second;
            // For a run-time zero point the library's placeholder is passed and the parsed value
            // is not; the real value comes at execution as a memory argument.
            const int32_t *values = zp.runtime
                    ? &VYXL_RUNTIME_S32_VAL_REP
                    : reinterpret_cast<const int32_t *>(&zp.value);
            library_check_fatal(create_sig, 763,
                    "vyxl_primitive_attr_set_zero_points( vyxl_attr, "
                    "arg_name, count, mask, values)",
                    vyxl_primitive_attr_set_zero_points(vyxl_attr, arg_name, 1,
                            attr_t::get_default_mask(zp.policy), values));
        }
    }

    const auto &po = attr.post_ops;
    if (!po.is_def()) {
        vyxl_post_ops_t ops = nullptr;
        library_check_fatal(create_sig, 769, "vyxl_post_ops_create(&ops)",
                vyxl_post_ops_create(&ops));
        // Entries are appended in chain order, which keeps a binary entry's position here equal to
        // the index its descriptor was stored under.
        for (int i = 0; i < po.len(); ++i) {
            const auto &e = po.entry[i];
            if (e.is_sum_kind()) {
                library_check_fatal(create_sig, 776,
                        "vyxl_post_ops_append_sum_v2( ops, e.sum.scale, "
                        "e.sum.dt)",
                        vyxl_post_ops_append_sum_v2(ops, e.sum.scale, e.sum.dt));
            } else if (e.is_eltwise_kind()) {
                library_check_fatal(create_sig, 779,
                        "vyxl_post_ops_append_eltwise(ops, e.eltwise.scale, "
                        "e.eltwise.alg, e.eltwise.alpha, e.eltwise.beta)",
                        vyxl_post_ops_append_eltwise(ops, e.eltwise.scale,
                                e.eltwise.alg, e.eltwise.alpha,
                                e.eltwise.beta));
            } else if (e.is_binary_kind()) {
                const vyxl_memory_desc_t src1_md
                        = attr_args.get_md(binary_po_arg(i));
                library_check_fatal(create_sig, 785,
                        "vyxl_post_ops_append_binary( ops, e.binary.alg, "
                        "&src1_md)",
                        vyxl_post_ops_append_binary(
                                ops, e.binary.alg, &src1_md));
            }
        }
        library_check_fatal(create_sig, 790,
                "vyxl_primitive_attr_set_post_ops(vyxl_attr, ops)",
                vyxl_primitive_attr_set_post_ops(vyxl_attr, ops));
        // The chain is read back from the attribute, not from ops, so the length check covers what
        // was actually attached. An entry that no branch appended would make the lengths differ
        // and end the run.
        const_vyxl_post_ops_t c_ops = nullptr;
        library_check_fatal(create_sig, 793,
                "vyxl_primitive_attr_get_post_ops(vyxl_attr, &c_ops)",
                vyxl_primitive_attr_get_post_ops(vyxl_attr, &c_ops));
        harness_check_fatal(create_sig, 794,
                "vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1",
                vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1);
        library_check_fatal(create_sig, 796, "vyxl_post_ops_destroy(ops)",
                vyxl_post_ops_destroy(ops));
    }

    library_check_fatal(create_sig, 800,
            "vyxl_primitive_attr_set_scratchpad_mode( vyxl_attr, "
            "attr.scratchpad_mode)",
            vyxl_primitive_attr_set_scratchpad_mode(
                    vyxl_attr, attr.scratchpad_mode));
    return vyxl_attr;
}
