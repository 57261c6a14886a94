// Byte-copy kernels of the data-movement primitives: a parallel copy of
// one buffer, and the copy of tensors laid out as runs of contiguous bytes
// into slices of a larger tensor of the same layout.
#ifndef VYXL_CPU_KERNELS_COPY_KERNELS_HPP
#define VYXL_CPU_KERNELS_COPY_KERNELS_HPP

#include <vector>

#include "common/utils.hpp"

namespace vyxl {
namespace lib {

// Copies `bytes` bytes from src to dst over all threads.
void parallel_copy(void *dst, const void *src, int64_t bytes);

// Source `src` as `outer` runs of `run` bytes, run o read at
// src_off + o * run and written at dst_off + o * dst_stride.
struct run_copy_t {
    int src = -1;
    dim_t src_off = 0, dst_off = 0, outer = 0, run = 0, dst_stride = 0;
};

// The run copy of tensor s into the slice of d that starts at axis_off
// along axis, when both layouts allow one: same type and inner blocks, no
// padding, the slice starting on a block boundary, and every dimension
// dense in both.
bool plan_run_copy(const md_t &s, const md_t &d, int axis, dim_t axis_off,
        run_copy_t &rc);

// Copies the runs of every planned source (all with the same `outer`) in
// one parallel pass; srcs[r.src] is the buffer of run copy r.
void copy_runs(const std::vector<run_copy_t> &runs,
        const std::vector<const char *> &srcs, char *dst);

} // namespace lib
} // namespace vyxl

#endif
