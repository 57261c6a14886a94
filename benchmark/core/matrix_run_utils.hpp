// Helpers shared by the run units of the matrix and data-movement drivers:
// plain f32 memories, library outputs read back as f32, and the binary
// post-op operands of one output element.
#ifndef MATRIX_RUN_UTILS_HPP
#define MATRIX_RUN_UTILS_HPP

#include <cstdint>
#include <vector>

#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"

namespace matrix_run {

// A plain f32 memory of dims ("abx") on the test engine.
vyx_mem_t make_fp(const dims_t &dims);

// The dims of a memory.
dims_t mem_dims(const vyx_mem_t &mem);

// A plain f32 copy of a library memory (layout and type converted by a
// reorder). Returns FAIL after the harness line when the reorder fails.
int to_fp(const vyx_mem_t &mem_dt, vyx_mem_t &mem_fp);

// Operand values of the binary post-ops for the output element at linear
// index off of dst_dims: each operand broadcast along its size-1 dims.
std::vector<float> binary_po_vals(const fill_compare::binary_po_t &po,
        const dims_t &dst_dims, int64_t off);

// True when the post-op chain has a binary entry.
bool has_binary_po(const attr_t &attr);

// Sets the execution arguments of every binary post-op operand.
void set_binary_po_args(args_t &args, const fill_compare::binary_po_t &po);

// The memory check of a run unit: vyx_mem_t::check_mem_size on pd, then the
// same limit on the library memory of every data argument plus the two plain
// f32 copies that the reference and the comparison keep, and the
// scratchpad. A descriptor with sizes given only at execution reports no
// size, so a problem with run-time dims passes real_mds, its descriptors at
// the real sizes, which are counted instead of pd's. Over the limit: SKIPPED
// with SKIP_NOT_ENOUGH_RAM and false. Only check_mem_size's own test runs
// under --mem-check=false (which skips it too).
bool fits_in_memory(const_vyxl_primitive_desc_t pd, res_t *res,
        const std::vector<vyxl_memory_desc_t> &real_mds = {});

// zmalloc of count elements of elem_size bytes, or null when they exceed the
// machine's physical memory (or size_t): an over-committed buffer of that
// size would be touched in full by its filling before any memory check could
// refuse the problem.
void *zmalloc_in_ram(int64_t count, size_t elem_size, size_t align);

} // namespace matrix_run

#endif
