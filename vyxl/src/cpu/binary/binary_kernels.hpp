// Element loops of the binary primitive: dst = op(s0 * src0, s1 * src1)
// followed by the post-op chain, src1 broadcast along its dimensions of
// size 1. Every element is read before its own destination element is
// written, so src0 may be the destination.
#ifndef VYXL_CPU_BINARY_BINARY_KERNELS_HPP
#define VYXL_CPU_BINARY_BINARY_KERNELS_HPP

#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

struct binary_problem_t {
    int alg = 0;
    md_t src0_md {}, src1_md {}, dst_md {};
    const void *src0 = nullptr, *src1 = nullptr;
    void *dst = nullptr;
    float scale0 = 1.f, scale1 = 1.f;
    const post_ops_exec_t *po = nullptr;
};

// The three tensors share one dense layout (src1 may be a single value):
// the loop runs over the buffers in order.
void binary_dense(const binary_problem_t &p);
// Any layouts, through the logical offsets of every tensor.
void binary_generic(const binary_problem_t &p);

} // namespace lib
} // namespace vyxl

#endif
