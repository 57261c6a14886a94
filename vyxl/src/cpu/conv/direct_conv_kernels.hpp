// Direct convolution loops over logically indexed tensors of any layout,
// in the convolution frame (see conv_conf.hpp). Floating-point data
// accumulates in f32, 8-bit integer data in s32.
#ifndef VYXL_CPU_CONV_DIRECT_CONV_KERNELS_HPP
#define VYXL_CPU_CONV_DIRECT_CONV_KERNELS_HPP

#include "cpu/conv/conv_conf.hpp"

namespace vyxl {
namespace lib {

struct gemm_conv_plan_t;
struct wino_conv_plan_t;

// Operands of one frame pass. `in` is read, `out` written; for the forward
// pass in/out are the frame's source/destination, for backward data its
// destination/source. The weight gradient reads in (frame source) and
// out_ro (frame destination gradient) and writes wei.
struct conv_pass_t {
    const conv_shape_t *s = nullptr;
    int in_dt = 0, wei_dt = 0, out_dt = 0;
    const void *in = nullptr;
    const void *wei = nullptr;
    void *out = nullptr;
    const data_view_t *in_v = nullptr, *out_v = nullptr;
    const wei_view_t *wei_v = nullptr;
    // Source zero points, per input channel (count 1 broadcasts).
    const int32_t *src_zp = nullptr;
    dim_t n_src_zp = 0;
    const epilogue_t *ep = nullptr;
    // The GEMM or Winograd loops' plan and their work buffers.
    const gemm_conv_plan_t *gemm_plan = nullptr;
    const wino_conv_plan_t *wino_plan = nullptr;
    void *scratch = nullptr;
};

// Bias, output scale, post-ops and destination zero point applied to the
// accumulated value d of output element (n, c, x, y, z) at offset off of
// p.out, then the store into p.out's data type.
void conv_finish(const conv_pass_t &p, float d, dim_t n, dim_t c, dim_t x,
        dim_t y, dim_t z, dim_t off);

// The loops compute frame input and weights (p.in_dt, p.wei_dt) of f32
// and bf16 in any mix, and of u8/s8 with s8 weights forward and backward
// data; for the weight gradient p.wei_dt is the type of the frame
// destination gradient.
void direct_conv_fwd(const conv_pass_t &p);
void direct_conv_bwd_d(const conv_pass_t &p);
// Weight gradient: p.in is the frame source, p.wei the frame destination
// gradient (read), p.out the weights gradient laid out by p.wei_v.
void direct_conv_bwd_w(const conv_pass_t &p);

// Gradient of the bias: per channel, the sum over minibatch and space of
// the tensor viewed by v (f64 sum, rounded once).
void conv_bias_grad(const data_view_t &v, int dt, const void *data, dim_t MB,
        dim_t C, const dim_t *sp, const md_t &bias_md, void *bias);

} // namespace lib
} // namespace vyxl

#endif
