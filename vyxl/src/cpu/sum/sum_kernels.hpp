// The weighted-sum loops behind the sum primitive.
#ifndef VYXL_CPU_SUM_KERNELS_HPP
#define VYXL_CPU_SUM_KERNELS_HPP

#include <vector>

#include "common/utils.hpp"

namespace vyxl {
namespace lib {

// dst = sum over i of scales[i] * src_i, element by element (same dims),
// accumulated in f32 in source order. Parallel.
void sum_run(const md_t &dst_md, void *dst, const std::vector<md_t> &src_mds,
        const std::vector<const void *> &srcs,
        const std::vector<float> &scales);

} // namespace lib
} // namespace vyxl

#endif
