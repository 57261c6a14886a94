// Helpers shared by the run units of the matrix and data-movement drivers.
#include "matrix_run_utils.hpp"

#include "harness_exec.hpp"

namespace matrix_run {

vyx_mem_t make_fp(const dims_t &dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

dims_t mem_dims(const vyx_mem_t &mem) {
    return dims_t(mem.dims(), mem.dims() + mem.ndims());
}

// Replaces whatever mem_fp held with a new f32 memory of the same dims in the plain abx layout,
// then reorders into it. The returned value is what harness_check makes of that reorder.
int to_fp(const vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    mem_fp = make_fp(mem_dims(mem_dt));
    return harness_check("int matrix_run::to_fp(const vyx_mem_t &, vyx_mem_t &)",
            __LINE__, "mem_fp.reorder(mem_dt)", mem_fp.reorder(mem_dt));
}

std::vector<float> binary_po_vals(const fill_compare::binary_po_t &po,
        const dims_t &dst_dims, int64_t off) {
    std::vector<float> vals;
    if (po.mem_fp.empty()) return vals;
    // Broadcast lookup: with dst_dims {2, 3} and off 4, pos is {1, 1}. A memory of dims {1, 3}
    // takes index 0 in its size-1 dimension and 1 in the other, so o ends as 0 * 3 + 1 = 1.
    const dims_t pos = off2dims_idx(dst_dims, off);
    for (const auto &m : po.mem_fp) {
        const int nd = m.ndims();
        int64_t o = 0;
        for (int d = 0; d < nd; ++d) {
            const int64_t size = m.dims()[d];
            const int64_t p = d < (int)pos.size() && size > 1 ? pos[d] : 0;
            o = o * size + p;
        }
        vals.push_back(((const float *)m)[o]);
    }
    return vals;
}

bool has_binary_po(const attr_t &attr) {
    return attr.post_ops.binary_index() != -1;
}

// Pairs the two lists by index, so mem_dt needs at least as many entries as args.
void set_binary_po_args(args_t &args, const fill_compare::binary_po_t &po) {
    for (size_t i = 0; i < po.args.size(); ++i)
        args.set(po.args[i], po.mem_dt[i]);
}

} // namespace matrix_run
