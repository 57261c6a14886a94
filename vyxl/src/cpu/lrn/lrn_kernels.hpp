// Local response normalization loops over any layout. With the window of
// point c being lo = c - (ls - 1) / 2 ... lo + ls - 1 clipped to the tensor
// (over channels across, over every spatial dimension within), and n the
// full window size (ls, or ls to the number of spatial dimensions):
//   base_c = k + alpha * sum(x^2) / n,  y_c = x_c * base_c^-beta,
//   dx_c = dy_c * base_c^-beta - (2 alpha beta / n) * x_c
//          * sum over the windows w holding c of dy_w * x_w * base_w^(-beta-1),
// sums in double. The workspace holds base, f32 in the data's layout.
#ifndef VYXL_CPU_LRN_LRN_KERNELS_HPP
#define VYXL_CPU_LRN_LRN_KERNELS_HPP

#include "cpu/pool/ncsp_view.hpp"

namespace vyxl {
namespace lib {

struct lrn_conf_t {
    bool across = true;
    int nsp = 0; // spatial dimensions present
    dim_t MB = 0, C = 0, D = 1, H = 1, W = 1;
    dim_t ls = 1;
    double alpha = 0, beta = 0, k = 0;
    double n = 1; // full window size
};

// Fills c from an LRN descriptor and its settled data descriptor.
void lrn_conf_init(lrn_conf_t &c, const vyxl_lrn_desc_t &d, const md_t &data);

struct lrn_fwd_args_t {
    const lrn_conf_t *conf = nullptr;
    const void *src = nullptr;
    void *dst = nullptr; // may be src: every input is read before its output is written
    const ncsp_view_t *v = nullptr; // src and dst
    int dt = 0;
    float *ws = nullptr; // training only; addressed through v
};

struct lrn_bwd_args_t {
    const lrn_conf_t *conf = nullptr;
    const void *src = nullptr;
    const ncsp_view_t *sv = nullptr;
    int src_dt = 0;
    const float *ws = nullptr;
    const ncsp_view_t *wsv = nullptr;
    const void *diff_dst = nullptr;
    void *diff_src = nullptr; // may be diff_dst
    const ncsp_view_t *dv = nullptr; // diff_dst and diff_src
    int diff_dt = 0;
};

void lrn_fwd(const lrn_fwd_args_t &a);
void lrn_bwd(const lrn_bwd_args_t &a);

} // namespace lib
} // namespace vyxl

#endif
