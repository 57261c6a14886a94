// The loops of the matmul implementations over one execution's problem,
// every size and stride already resolved: single precision on the shared
// GEMM kernel, brain-float and 8-bit integers on their GEMMs, and the
// generic loops over logical offsets.
#ifndef VYXL_CPU_MATMUL_MATMUL_KERNELS_HPP
#define VYXL_CPU_MATMUL_MATMUL_KERNELS_HPP

#include "cpu/kernels/matrix_common.hpp"

namespace vyxl {
namespace lib {

struct matmul_problem_t {
    md_t src {}, wei {}, dst {};
    dim_t B = 1, M = 0, N = 0, K = 0; // B: batches of the destination
    const void *src_p = nullptr, *wei_p = nullptr;
    mat_view_t src_v, wei_v; // batch-broadcast over B
    matrix_quant_t q;
    matrix_epilogue_t ep; // holds the destination, bias and post-ops
};

// f32 x f32 -> f32, plain layouts: operands with a unit stride go to the
// GEMM in place, others are copied first.
void matmul_gemm_f32(const matmul_problem_t &p);
// u8/s8 x s8 with zero points through the exact integer GEMM.
void matmul_gemm_int8(const matmul_problem_t &p);
// bf16 x bf16, plain layouts, through the brain-float GEMM (f32
// accumulation).
void matmul_gemm_bf16(const matmul_problem_t &p);
// Any layout and type: f32 accumulation over k ascending (s32 for 8-bit
// sources, zero points subtracted first).
void matmul_generic(const matmul_problem_t &p);

} // namespace lib
} // namespace vyxl

#endif
