// GEMM-based convolution in the convolution frame: tiles of output (or,
// for backward data, input) points are gathered into a dense patch matrix
// per thread and multiplied with the repacked weights by a single-thread
// GEMM (sgemm on f32 patches, or the exact s32 GEMM for 8-bit integers);
// any layout is read and written through the offset tables, by runs of
// consecutive channels where the layout has them.
#ifndef VYXL_CPU_CONV_GEMM_CONV_KERNELS_HPP
#define VYXL_CPU_CONV_GEMM_CONV_KERNELS_HPP

#include "cpu/conv/direct_conv_kernels.hpp"

namespace vyxl {
namespace lib {

// The frame's input and weights of f32, or for the frame's forward pass of
// bf16 or of u8/s8 and s8, and channels per group wide enough for a GEMM
// (depthwise-like shapes stay with the direct loops).
bool gemm_conv_applicable(
        const conv_shape_t &s, int in_dt, int wei_dt, bool frame_fwd);

void gemm_conv_fwd(const conv_pass_t &p);
void gemm_conv_bwd_d(const conv_pass_t &p);
void gemm_conv_bwd_w(const conv_pass_t &p);

} // namespace lib
} // namespace vyxl

#endif
