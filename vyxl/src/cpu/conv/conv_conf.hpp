// The shape of a convolution or deconvolution in the convolution frame, the
// per-dimension addressing of its tensors, the layouts chosen for "any" and
// the per-execution epilogue (bias, scales, zero points, post-ops).
//
// A deconvolution is handled as the transposed convolution: the frame's
// input is the deconvolution's destination, its output the deconvolution's
// source, and the weights' output- and input-channel axes are exchanged.
// Deconvolution forward then runs the frame's backward-data loops, backward
// data the frame's forward loops, and the weight gradient the frame's.
#ifndef VYXL_CPU_CONV_CONF_HPP
#define VYXL_CPU_CONV_CONF_HPP

#include <algorithm>
#include <vector>

#include "common/primitive_desc.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

// Shape in the convolution frame; spatial arrays are [depth, height,
// width] with absent dimensions of size 1, stride 1, padding 0.
struct conv_shape_t {
    int ndims = 0; // of the data tensors: 3, 4 or 5
    bool with_groups = false;
    dim_t G = 1, MB = 0, IC = 0, OC = 0, ICG = 0, OCG = 0;
    dim_t I[3]{ 1, 1, 1 }, O[3]{ 1, 1, 1 }, K[3]{ 1, 1, 1 };
    dim_t S[3]{ 1, 1, 1 }, D[3]{ 1, 1, 1 }, P[3]{ 0, 0, 0 };
    dim_t ksize() const { return K[0] * K[1] * K[2]; }
    dim_t isp() const { return I[0] * I[1] * I[2]; }
    dim_t osp() const { return O[0] * O[1] * O[2]; }
};

// Output range [o_s, o_e) whose tap k lands inside an input of size I:
// o*S + k*D - P in [0, I), with exact integer ceiling divisions.
inline void conv_out_range(dim_t I, dim_t O, dim_t k, dim_t S, dim_t D,
        dim_t P, dim_t &o_s, dim_t &o_e) {
    auto ceil_div = [](dim_t a, dim_t b) {
        return a >= 0 ? (a + b - 1) / b : -((-a) / b);
    };
    const dim_t t = P - k * D;
    o_s = std::max<dim_t>(0, ceil_div(t, S));
    o_e = std::min<dim_t>(O, ceil_div(I + t, S));
}

// Fills the frame shape of a convolution (deconv = false) or of the
// transposed convolution of a deconvolution.
void conv_shape_init(
        conv_shape_t &s, const vyxl_convolution_desc_t &cd, bool deconv);

// Addressing of an activation tensor (mb, channel, depth, height, width).
struct data_view_t {
    std::vector<dim_t> mb, c, d, h, w;
    dim_t base = 0;
    int ndims = 0;
    data_view_t() = default;
    explicit data_view_t(const md_t &md);
    dim_t sp_off(dim_t n, dim_t id, dim_t ih, dim_t iw) const {
        return base + mb[n] + d[id] + h[ih] + w[iw];
    }
    // Logical position in the tensor's own dimension order.
    void pos(dim_t *p, dim_t n, dim_t ch, dim_t id, dim_t ih, dim_t iw) const {
        p[0] = n;
        p[1] = ch;
        if (ndims == 5) {
            p[2] = id, p[3] = ih, p[4] = iw;
        } else if (ndims == 4) {
            p[2] = ih, p[3] = iw;
        } else {
            p[2] = iw;
        }
    }
};

// Addressing of the weights in the frame (g, oc, ic, kd, kh, kw); for a
// deconvolution the frame's oc and ic are the descriptor's ic and oc.
struct wei_view_t {
    std::vector<dim_t> g, oc, ic, kd, kh, kw;
    dim_t base = 0;
    wei_view_t() = default;
    wei_view_t(const md_t &md, int data_ndims, bool transposed);
    dim_t k_off(dim_t gi, dim_t x, dim_t y, dim_t z) const {
        return base + g[gi] + kd[x] + kh[y] + kw[z];
    }
};

// Layout chosen for an "any" data tensor with `cpg` channels per group, in
// a convolution whose source has `src_dt`: channels-last for 8-bit integer
// convolutions, else blocked by 16 or 8 when the channels allow.
int conv_data_tag(int ndims, int src_dt, dim_t cpg);

// Scales and zero points resolved for one execution, per channel of the
// output tensor (count 1 broadcasts).
struct quant_t {
    std::vector<float> scales;           // empty: none
    std::vector<int32_t> src_zp, dst_zp; // empty: none
};

// Static values of the attribute, or the run-time memories of the
// execution; 2 when a run-time value is missing.
status_t quant_resolve(quant_t &q, const attr_t &attr, const exec_ctx_t &ctx);

// What the output loops apply after the accumulation.
struct epilogue_t {
    const void *bias = nullptr;
    int bias_dt = 0;
    std::vector<dim_t> bias_off;
    const float *scales = nullptr;
    dim_t n_scales = 0;
    const int32_t *dst_zp = nullptr;
    dim_t n_dst_zp = 0;
    const post_ops_exec_t *po = nullptr;
};

// Sets the bias part of an epilogue from a bias descriptor and buffer.
void epilogue_set_bias(epilogue_t &ep, const md_t &bias_md, const void *bias);

} // namespace lib
} // namespace vyxl

#endif
