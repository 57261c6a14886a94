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

enum class conv_pass_kind_t { fwd, bwd_d, bwd_w };

// Threads, tiles and work buffers of one pass, settled with the primitive
// descriptor: execution runs on at most nthr threads (fewer when called
// from a parallel region) and takes its buffers, `bytes` in all, from the
// primitive's scratchpad (conv_pass_t::scratch).
struct gemm_conv_plan_t {
    conv_pass_kind_t pass = conv_pass_kind_t::fwd;
    int nthr = 1;
    dim_t nt = 1, ncb = 1; // rows per tile, column blocks
    // Weight gradient too large for a partial gradient a thread: pk x po
    // blocks of at most kmax patch columns by omax output channels.
    bool blocked_grad = false;
    int pk = 1, po = 1;
    dim_t kmax = 0, omax = 0;
    size_t bytes = 0;
};

// The plan of a pass over the frame shape s whose input has data type
// in_dt, for the threads the library has now.
gemm_conv_plan_t gemm_conv_plan(
        conv_pass_kind_t pass, const conv_shape_t &s, int in_dt);

// The frame's input and weights of f32, or for the frame's forward pass of
// bf16 or of u8/s8 and s8, or for the backward passes without the
// brain-float GEMM of f32 and bf16 in any mix, and channels per group wide
// enough for a GEMM (depthwise-like shapes stay with the direct loops).
bool gemm_conv_applicable(
        const conv_shape_t &s, int in_dt, int wei_dt, bool frame_fwd);

// Types the backward loops of a convolution take (bias_dt 0: no bias):
// f32 for all, or without the brain-float GEMM f32 and bf16 in any mix,
// the brain-float operands converted exactly to f32 patches and the result
// stored in its own type.
bool gemm_conv_bwd_types(int in_dt, int dd_dt, int wei_dt, int bias_dt);

void gemm_conv_fwd(const conv_pass_t &p);
void gemm_conv_bwd_d(const conv_pass_t &p);
void gemm_conv_bwd_w(const conv_pass_t &p);

} // namespace lib
} // namespace vyxl

#endif
