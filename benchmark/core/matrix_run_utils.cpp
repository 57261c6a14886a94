// Helpers shared by the run units of the matrix and data-movement drivers.
#include "core/matrix_run_utils.hpp"

#include <cstdio>
#include <unistd.h>

#include "core/harness_exec.hpp"
#include "core/utils.hpp"

namespace matrix_run {

vyx_mem_t make_fp(const dims_t &dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

dims_t mem_dims(const vyx_mem_t &mem) {
    return dims_t(mem.dims(), mem.dims() + mem.ndims());
}

// The move assignment replaces whatever mem_fp held, so callers may pass an empty object and get
// one shaped after mem_dt.
int to_fp(const vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    mem_fp = make_fp(mem_dims(mem_dt));
    return harness_check("int matrix_run::to_fp(const vyx_mem_t &, vyx_mem_t &)",
            __LINE__, "mem_fp.reorder(mem_dt)", mem_fp.reorder(mem_dt));
}

// Values come back in the order of po.mem_fp. For dst dims 2x3x4 and position (1,1,1), a 1x3x1
// operand gives o = 0, then 0*3+1 = 1, then 1*1+0 = 1, so its element 1 is read.
std::vector<float> binary_po_vals(const fill_compare::binary_po_t &po,
        const dims_t &dst_dims, int64_t off) {
    std::vector<float> vals;
    if (po.mem_fp.empty()) return vals;
    const dims_t pos = off2dims_idx(dst_dims, off);
    for (const auto &m : po.mem_fp) {
        const int nd = m.ndims();
        int64_t o = 0;
        for (int d = 0; d < nd; ++d) {
            const int64_t size = m.dims()[d];
            // A size-1 dim, or one beyond the output's rank, stays at index 0, which is what
            // broadcasts the operand.
            const int64_t p = d < (int)pos.size() && size > 1 ? pos[d] : 0;
            o = o * size + p;
        }
        // Reads the mapped buffer directly, so the operand must be mapped, f32 and in plain
        // row-major layout.
        vals.push_back(((const float *)m)[o]);
    }
    return vals;
}

bool has_binary_po(const attr_t &attr) {
    return attr.post_ops.binary_index() != -1;
}

void set_binary_po_args(args_t &args, const fill_compare::binary_po_t &po) {
    // po.args and po.mem_dt run in parallel: entry i of one belongs to entry i of the other.
    for (size_t i = 0; i < po.args.size(); ++i)
        args.set(po.args[i], po.mem_dt[i]);
}

namespace {

double physical_memory() {
    return (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
}

// Bytes of the library memory of md and of its two plain f32 copies.
double footprint(const vyxl_memory_desc_t &md) {
    // A descriptor without dimensions adds nothing. A dense s8 tensor of 1000 elements counts 1000
    // + 2*4*1000 = 9000 bytes; the sum is kept in double so that huge shapes cannot wrap.
    if (md.ndims <= 0) return 0;
    double n = 1;
    for (int d = 0; d < md.ndims; ++d)
        n *= (double)md.dims[d];
    return (double)vyxl_memory_desc_get_size(&md) + 2.0 * sizeof(float) * n;
}

} // namespace

bool fits_in_memory(const_vyxl_primitive_desc_t pd, res_t *res,
        const std::vector<vyxl_memory_desc_t> &real_mds) {
    bool fits = vyx_mem_t::check_mem_size(pd) == OK;
    if (fits && mem_check) {
        double total = 0;
        if (!real_mds.empty()) {
            for (const auto &md : real_mds)
                total += footprint(md);
        } else {
            std::vector<int> data_args = {VYXL_ARG_SRC, VYXL_ARG_SRC_1,
                    VYXL_ARG_DIFF_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_DIFF_WEIGHTS,
                    VYXL_ARG_BIAS, VYXL_ARG_DIFF_BIAS, VYXL_ARG_DST,
                    VYXL_ARG_DIFF_DST};
            const int n_inputs = vyxl_primitive_desc_query_s32(
                    pd, vyxl_query_num_of_inputs_s32, 0);
            for (int i = 0; i < n_inputs; ++i)
                data_args.push_back(VYXL_ARG_MULTIPLE_SRC + i);
            for (const int arg : data_args)
                total += footprint(fill_compare::query_md(pd, arg));
        }
        const vyxl_memory_desc_t sp
                = fill_compare::query_md(pd, VYXL_ARG_SCRATCHPAD);
        // The scratchpad is counted once, as it has no f32 copies.
        if (sp.ndims > 0) total += (double)vyxl_memory_desc_get_size(&sp);
        // A quarter of the physical memory stays out of the budget: with 16 GB the limit is 12 GB.
        const double limit = 0.75 * physical_memory();
        fits = total <= limit;
        if (!fits && verbose >= 2) {
            const double gb = 1.0 / (1024.0 * 1024.0 * 1024.0);
            printf("vyxmark: not enough RAM for a problem and its reference "
                   "copies.\nRequested: %g GB, vyxmark limit: %g GB\n",
                    total * gb, limit * gb);
            flush_all_streams();
        }
    }
    if (fits) return true;
    res->state = SKIPPED;
    res->reason = SKIP_NOT_ENOUGH_RAM;
    return false;
}

void *zmalloc_in_ram(int64_t count, size_t elem_size, size_t align) {
    // The product is taken in double first, because the size_t product below could wrap to a small
    // size and pass. A negative count is refused before its cast.
    const double bytes = (double)count * (double)elem_size;
    if (count < 0 || bytes > physical_memory()) return nullptr;
    return zmalloc((size_t)count * elem_size, align);
}

} // namespace matrix_run
