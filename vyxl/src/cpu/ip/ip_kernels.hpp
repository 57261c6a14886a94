// The loops of the inner product. Every tensor is read as a matrix: the
// data tensor (source or its gradient) and the weights as rows of their
// flattened non-leading dimensions, the destination (or its gradient) as
// MB x OC. Operands whose layout a GEMM can read in place are used in
// place; the others are copied to plain matrices first, in the primitive's
// scratchpad (ip_scratchpad_size gives its bytes).
#ifndef VYXL_CPU_IP_IP_KERNELS_HPP
#define VYXL_CPU_IP_IP_KERNELS_HPP

#include "cpu/kernels/matrix_common.hpp"

namespace vyxl {
namespace lib {

struct ip_problem_t {
    dim_t MB = 0, OC = 0, K = 0;
    md_t data_md {}, wei_md {}, dst_md {}, bias_md {};
    void *data = nullptr, *wei = nullptr, *dst = nullptr, *bias = nullptr;
    matrix_epilogue_t ep; // forward only
    void *scratch = nullptr; // the plain copies
};

// Bytes of the plain copies that the loops of direction prop make for the
// descriptors of p (its sizes and descriptors set); sum_post_op: the
// forward epilogue reads the old destination.
size_t ip_scratchpad_size(const ip_problem_t &p, int prop, bool sum_post_op);

// True when the data tensor and the weights can be read in place by the
// GEMM: the same order of their flattened elements, rows of unit stride.
bool ip_data_wei_direct(const md_t &data_md, const md_t &wei_md);

// dst = epilogue(data . wei^T)
void ip_fwd(const ip_problem_t &p);
// diff_data = diff_dst . wei
void ip_bwd_d(const ip_problem_t &p);
// diff_wei = diff_dst^T . data; diff_bias = column sums of diff_dst.
void ip_bwd_w(const ip_problem_t &p);

} // namespace lib
} // namespace vyxl

#endif
