// Post-op chains: validation at descriptor creation, binding of the binary
// operands at execution, and the per-value application in chain order.
#include "cpu/kernels/post_ops.hpp"

#include <algorithm>

#include "common/alg_kinds.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/kernels/eltwise_math.hpp"

namespace vyxl {
namespace lib {

// Takes a post-op chain from validation to use: post_ops_check judges it against the destination,
// post_ops_binary_srcs and post_ops_check_binary_srcs collect and verify the operands, and
// post_ops_exec_t binds them so that apply can run once per value. Operands are matched to binary
// entries by counting those entries in chain order, so the loops must count alike. A bound chain
// points into the caller's post_ops_t, which must outlive it unchanged.
offset_table_t::offset_table_t(
        const md_t &md, unsigned broadcast_mask, const dim_t *range_dims)
    : ndims(md.ndims), base(md_base(md)) {
    for (int d = 0; d < ndims; ++d) {
        const dim_t range = range_dims ? range_dims[d] : md.dims[d];
        // A broadcast dimension gets a zero offset for each position: size 1 against 5 gives five
        // zeros, so position 4 still reads index 0. At least one entry is kept for position 0.
        tab[d] = broadcast_mask & (1u << d)
                ? std::vector<dim_t>((size_t)std::max<dim_t>(1, range), 0)
                : md_dim_offsets(md, d, range);
    }
}

status_t post_ops_check(
        const post_ops_t &po, const md_t &dst_md, uint32_t allowed) {
    for (const post_op_t &e : po.entries) {
        switch (e.kind) {
        case vyxl_sum:
            if (!(allowed & attr_po_sum)) return vyxl_unimplemented;
            // Type 0 means the destination's own type. Another type must have the same element
            // size because the old value is reread in place, as with s8 bytes read as u8.
            if (e.sum.dt != 0 && dt_size(e.sum.dt) != dt_size(dst_md.data_type))
                return vyxl_unimplemented;
            break;
        case vyxl_eltwise:
            if (!(allowed & attr_po_eltwise)
                    || !is_eltwise_alg(e.eltwise.alg))
                return vyxl_unimplemented;
            break;
        case vyxl_binary: {
            const md_t &s1 = e.binary.src1_desc;
            if (!(allowed & attr_po_binary) || !is_binary_alg(e.binary.alg)
                    || md_is_zero(s1) || md_is_any(s1) || md_has_runtime(s1)
                    || s1.ndims != dst_md.ndims || s1.data_type == vyxl_f16
                    || dt_size(s1.data_type) == 0)
                return vyxl_unimplemented;
            for (int d = 0; d < s1.ndims; ++d)
                if (s1.dims[d] != 1 && s1.dims[d] != dst_md.dims[d])
                    return vyxl_unimplemented;
            break;
        }
        default:
            return vyxl_unimplemented;
        }
    }
    return vyxl_success;
}

std::vector<const void *> post_ops_binary_srcs(
        const post_ops_t &po, const exec_ctx_t &ctx) {
    std::vector<const void *> srcs;
    // The argument number uses the entry's index in the whole chain, while srcs is packed: in the
    // chain sum, binary, the operand is looked up with i = 1 but stored at srcs[0].
    for (int i = 0; i < po.len(); ++i)
        if (po.entries[i].kind == vyxl_binary)
            srcs.push_back(ctx.data(binary_post_op_arg(i)));
    return srcs;
}

status_t post_ops_check_binary_srcs(
        const std::vector<const void *> &srcs, const post_ops_t &po) {
    size_t k = 0;
    for (const post_op_t &e : po.entries) {
        if (e.kind != vyxl_binary) continue;
        // A list shorter than the number of binary entries counts as a missing operand.
        if (k >= srcs.size() || srcs[k] == nullptr)
            return vyxl_invalid_arguments;
        ++k;
    }
    return vyxl_success;
}

post_ops_exec_t::post_ops_exec_t(const post_ops_t &po, const md_t &dst_md,
        std::vector<const void *> binary_srcs) {
    sum_dt_ = dst_md.data_type;
    size_t k = 0;
    entries_.reserve(po.entries.size());
    for (const post_op_t &e : po.entries) {
        entry_t en;
        en.op = &e;
        // The first sum alone decides the type of the old value; apply hands that one sum_val to
        // each sum in the chain.
        if (e.kind == vyxl_sum && !has_sum_) {
            has_sum_ = true;
            if (e.sum.dt != 0) sum_dt_ = e.sum.dt;
        }
        if (e.kind == vyxl_binary) {
            const md_t &s1 = e.binary.src1_desc;
            // Bit d marks a size-1 dimension: operand dims {1, 8} give mask 1, so the position in
            // dimension 0 no longer matters.
            unsigned bcast = 0;
            for (int d = 0; d < s1.ndims; ++d)
                if (s1.dims[d] == 1) bcast |= 1u << d;
            // A missing operand is bound as null and would be read only in apply, so
            // post_ops_check_binary_srcs has to succeed first.
            en.src1 = k < binary_srcs.size() ? binary_srcs[k] : nullptr;
            en.src1_dt = s1.data_type;
            en.src1_off = offset_table_t(s1, bcast, dst_md.dims);
            ++k;
        }
        entries_.push_back(std::move(en));
    }
}

float post_ops_exec_t::apply(
        float val, float sum_val, const dim_t *dst_pos) const {
    for (const entry_t &en : entries_) {
        const post_op_t &e = *en.op;
        switch (e.kind) {
        case vyxl_sum:
            val = e.sum.scale * sum_val + val;
            break;
        case vyxl_eltwise: {
            const float r = eltwise_fwd(
                    e.eltwise.alg, val, e.eltwise.alpha, e.eltwise.beta);
            val = r * e.eltwise.scale;
            break;
        }
        case vyxl_binary: {
            const float y =
                    load_as_f32(en.src1_dt, en.src1, en.src1_off.off(dst_pos));
            switch (e.binary.alg) {
            case vyxl_binary_add:
                val = val + y;
                break;
            case vyxl_binary_mul:
                val = val * y;
                break;
            case vyxl_binary_max:
                // On a NaN in either operand the comparison is false and y is taken; the min case
                // behaves the same way.
                val = val > y ? val : y;
                break;
            case vyxl_binary_min:
                val = val < y ? val : y;
                break;
            default:
                break;
            }
            break;
        }
        default:
            break;
        }
    }
    return val;
}

// An empty chain returns true with no ops. On false, ops may already hold the entries before the
// unsupported one, so callers must ignore it.
bool post_ops_exec_t::simple_chain(std::vector<simple_op_t> &ops) const {
    ops.clear();
    for (const entry_t &en : entries_) {
        const post_op_t &e = *en.op;
        if (e.kind == vyxl_sum)
            ops.push_back({ true, e.sum.scale, 1.f });
        else if (e.kind == vyxl_eltwise && e.eltwise.alg == vyxl_eltwise_relu)
            ops.push_back({ false, e.eltwise.alpha, e.eltwise.scale });
        else
            return false;
    }
    return true;
}

} // namespace lib
} // namespace vyxl
