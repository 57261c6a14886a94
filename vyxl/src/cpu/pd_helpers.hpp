// Helpers of the CPU primitive descriptors.
//
// How an implementation plugs in:
//  1. A pd class derived from pd_t, constructed from (od, attr, engine,
//     what tells the implementation apart), with `status_t init(const pd_t
//     *hint)` that settles the descriptors ("any" resolved), checks what
//     the implementation computes and registers the arguments.
//  2. An accept mask: the attribute features (attr_feature_t) the
//     implementation takes for the request, checked in init with
//     attr_check(attr_, mask); after it, init checks only what is specific
//     to the implementation (counts and masks of per-channel values, ...).
//  3. A create function `return make_pd<my_pd_t>(pd, kind, od, attr,
//     engine, hint, ...)`, declared in cpu_impls.hpp and entered in its
//     kind's list in cpu_impl_list.cpp, faster implementations first.
// The smallest helpers (is_fwd, is_int8, one_of) come with
// common/utils.hpp, shared with the operation-descriptor checks.
#ifndef VYXL_CPU_PD_HELPERS_HPP
#define VYXL_CPU_PD_HELPERS_HPP

#include <memory>
#include <new>
#include <utility>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// A descriptor an implementation can address: no extra flags, every size
// known, a type the implementations compute (no f16).
inline bool md_usable(const md_t &md) {
    return md.extra.flags == 0 && !md_has_runtime(md)
            && md.data_type != vyxl_f16;
}

// The data types that the data-movement, binary and element-wise
// implementations compute.
inline bool dt_computed(int dt) {
    return one_of(dt, {vyxl_f32, vyxl_bf16, vyxl_s32, vyxl_s8, vyxl_u8});
}

// An operand of a sum or concat: 3 for f16 or extra flags, 2 for a type
// or a format kind that is no memory's.
inline status_t data_md_check(const md_t &md) {
    if (md.data_type == vyxl_f16) return vyxl_unimplemented;
    if (!dt_computed(md.data_type) || md.format_kind != vyxl_blocked)
        return vyxl_invalid_arguments;
    return md.extra.flags != 0 ? vyxl_unimplemented : vyxl_success;
}

// A required buffer that was not given for a tensor with elements.
inline bool missing_data(const void *p, const md_t &md) {
    return p == nullptr && md_nelems(md) > 0;
}

// Settles an "any" descriptor to the layout that the hint (a pd of the same
// kind, the forward one for a backward request) gives its argument
// hint_arg, when the hint has that argument with the same dims; true when
// it did.
inline bool settle_from_hint(md_t &md, const pd_t *hint, int kind,
        int hint_arg) {
    if (hint == nullptr || hint->kind() != kind || !md_is_any(md))
        return false;
    const md_t &h = *hint->arg_md(hint_arg);
    bool same = !md_is_zero(h) && h.ndims == md.ndims;
    for (int d = 0; same && d < md.ndims; ++d)
        same = h.dims[d] == md.dims[d];
    if (same) md = md_with_dt(h, md.data_type);
    return same;
}

// The operands of a primitive with data and weights (convolution, inner
// product) in the roles of one direction: src the (diff) source, wei the
// (diff) weights, bias the (diff) bias, dst the (diff) destination, with
// the argument ids and usages of that direction.
struct dir_args_t {
    int src, wei, bias, dst;
    arg_usage_t src_use, wei_use, bias_use, dst_use;
};

inline dir_args_t dir_args(int prop) {
    using u = arg_usage_t;
    if (prop == vyxl_backward_data)
        return {VYXL_ARG_DIFF_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_BIAS,
                VYXL_ARG_DIFF_DST, u::output, u::input, u::unused, u::input};
    if (prop == vyxl_backward_weights)
        return {VYXL_ARG_SRC, VYXL_ARG_DIFF_WEIGHTS, VYXL_ARG_DIFF_BIAS,
                VYXL_ARG_DIFF_DST, u::input, u::output, u::output, u::input};
    return {VYXL_ARG_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_BIAS, VYXL_ARG_DST,
            u::input, u::input, u::input, u::output};
}

// The descriptors of an operation descriptor with the members of the
// convolution and inner-product records, in the roles of direction prop
// (bias stays zero backward by data).
template <typename desc_t>
void dir_mds(const desc_t &d, int prop, md_t &src, md_t &wei, md_t &bias,
        md_t &dst) {
    bias = zero_md();
    if (prop == vyxl_backward_data) {
        src = d.diff_src_desc;
        wei = d.weights_desc;
        dst = d.diff_dst_desc;
    } else if (prop == vyxl_backward_weights) {
        src = d.src_desc;
        wei = d.diff_weights_desc;
        bias = d.diff_bias_desc;
        dst = d.diff_dst_desc;
    } else {
        src = d.src_desc;
        wei = d.weights_desc;
        bias = d.bias_desc;
        dst = d.dst_desc;
    }
}

// The create function of an implementation: 2 for a null pd, 3 for a
// request of another kind, else a new pd_type(od, attr, engine, args...)
// whose init(hint) decides; 1 when memory runs out.
template <typename pd_type, typename... args_t>
status_t make_pd(pd_t **pd, int kind, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint, args_t &&...args) {
    if (pd == nullptr) return vyxl_invalid_arguments;
    if (od.kind() != kind) return vyxl_unimplemented;
    try {
        std::unique_ptr<pd_type> p(
                new pd_type(od, attr, engine, std::forward<args_t>(args)...));
        VYXL_CHECK(p->init(hint));
        *pd = p.release();
    } catch (const std::bad_alloc &) {
        return vyxl_out_of_memory;
    }
    return vyxl_success;
}

// The primitive of a pd: a new prim_type(pd); 1 when memory runs out.
template <typename prim_type, typename pd_type>
status_t make_primitive(std::shared_ptr<primitive_t> &p, const pd_type &pd) {
    try {
        p = std::make_shared<prim_type>(pd);
    } catch (const std::bad_alloc &) {
        return vyxl_out_of_memory;
    }
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl

#endif
