// Application of an attribute's post-op chain to one output value: sum with
// the destination's old value, element-wise formulas, and binary operations
// whose second operands are addressed through their broadcast masks.
// Shared by every primitive that accepts post-ops.
#ifndef VYXL_CPU_KERNELS_POST_OPS_HPP
#define VYXL_CPU_KERNELS_POST_OPS_HPP

#include <vector>

#include "common/attr.hpp"
#include "common/memory_desc.hpp"

namespace vyxl {
namespace lib {

class exec_ctx_t;

// Physical offsets of a descriptor split per dimension: the offset rule is
// a sum of one term per dimension, so off(pos) = base + sum_d tab[d][pos_d].
// A dimension marked broadcast reads index 0 for every position up to
// range_dims[d] (the tensor it is broadcast against).
struct offset_table_t {
    int ndims = 0;
    dim_t base = 0;
    std::vector<dim_t> tab[VYXL_MAX_NDIMS];

    offset_table_t() = default;
    explicit offset_table_t(const md_t &md, unsigned broadcast_mask = 0,
            const dim_t *range_dims = nullptr);
    dim_t off(const dim_t *pos) const {
        dim_t o = base;
        for (int d = 0; d < ndims; ++d)
            o += tab[d][pos[d]];
        return o;
    }
};

// 0 when every entry of the chain is a sum, element-wise or binary entry
// of a kind in `allowed` (attr_po_* bits) and well formed for a destination
// of dst_md (binary operands of the destination's rank with each size 1 or
// equal, sum types of the destination's size, eltwise kinds known); 3
// otherwise. Which kinds an implementation takes is its attribute mask's
// business; `allowed` narrows the kinds for a part of a chain.
status_t post_ops_check(const post_ops_t &po, const md_t &dst_md,
        uint32_t allowed = attr_po_chain);

// Second-source buffers of the chain's binary entries, in chain order,
// taken from the execution arguments (null when not given).
std::vector<const void *> post_ops_binary_srcs(
        const post_ops_t &po, const exec_ctx_t &ctx);
// 0 when every binary entry of the chain has its operand.
status_t post_ops_check_binary_srcs(
        const std::vector<const void *> &srcs, const post_ops_t &po);

// A chain bound to one execution: apply() is thread-safe.
class post_ops_exec_t {
public:
    post_ops_exec_t(const post_ops_t &po, const md_t &dst_md,
            std::vector<const void *> binary_srcs);

    bool empty() const { return entries_.empty(); }
    bool has_sum() const { return has_sum_; }
    // Data type in which the destination's old value is read for the sum.
    int sum_dt() const { return sum_dt_; }

    // The chain applied in order to val; sum_val is the destination's old
    // value, dst_pos the logical position of the value in the destination.
    float apply(float val, float sum_val, const dim_t *dst_pos) const;

    // An entry of a chain of sums and ReLUs: a sum (val = a * sum_val +
    // val) or a ReLU (val = (val > 0 ? val : a * val) * scale).
    struct simple_op_t {
        bool sum;
        float a, scale;
    };
    // True when every entry is a sum or a ReLU, which then go to ops in
    // chain order; they give what apply() gives.
    bool simple_chain(std::vector<simple_op_t> &ops) const;

private:
    struct entry_t {
        const post_op_t *op;
        const void *src1 = nullptr;
        int src1_dt = 0;
        offset_table_t src1_off;
    };
    std::vector<entry_t> entries_;
    bool has_sum_ = false;
    int sum_dt_ = 0;
};

} // namespace lib
} // namespace vyxl

#endif
