// Winograd convolution in the convolution frame: F(4x4, 3x3) for f32
// forward passes of one group, 2-D, 3x3, stride 1, no dilation. Input tiles
// and filters are transformed, the 36 element-wise products become GEMMs
// over channels, and the products are transformed back with the bias. The
// kernels are built for several instruction sets and chosen at run time.
#ifndef VYXL_CPU_CONV_WINO_CONV_KERNELS_HPP
#define VYXL_CPU_CONV_WINO_CONV_KERNELS_HPP

#include "cpu/conv/direct_conv_kernels.hpp"

namespace vyxl {
namespace lib {

// Instruction sets the transform kernels are built for.
enum class wino_isa_t { baseline, avx2, avx512 };

// Whether the processor, within the library's limit, runs isa.
bool wino_isa_usable(wino_isa_t isa);
// The widest usable instruction set.
wino_isa_t wino_isa_best();

// Shapes the f32 kernels compute: one group, 2-D, 3x3, stride 1, no
// dilation, start paddings of 0 or 1, outputs within the padded input.
bool wino_conv_f32_applicable(const conv_shape_t &s);

// Threads, blocks and work buffers of the f32 kernels, settled with the
// primitive descriptor: execution runs on at most nthr threads and takes
// the transformed filters and the per-thread transforms, `bytes` in all,
// from the primitive's scratchpad (conv_pass_t::scratch).
struct wino_conv_plan_t {
    int nthr = 1;
    dim_t nb = 1, nch = 1; // tiles per block, output-channel chunks
    size_t bytes = 0;
};
wino_conv_plan_t wino_conv_plan(const conv_shape_t &s);

// Forward pass of a Winograd convolution. f32 data of an applicable shape
// with at most a bias in the epilogue runs the F(4x4, 3x3) kernels built
// for isa with p.wino_plan; anything else (the 8-bit integer form) is
// computed exactly by the GEMM loops with p.gemm_plan.
void wino_conv_fwd(const conv_pass_t &p, wino_isa_t isa);

} // namespace lib
} // namespace vyxl

#endif
