// The loops of softmax and logsoftmax over one axis. The dense loops see
// a plain dense tensor as [outer][C][inner] in memory and run on whole
// rows (inner 1) or on inner columns side by side; the generic loop walks
// any layout through per-dimension offset tables. Every sum is in double.
// The dense logsoftmax forward adds float-precision exponentials and falls
// back to correctly rounded ones (from double precision) where its sum, near
// 1 when the largest term dominates, could round to another float; the
// generic loop takes the C library's; the dense logsoftmax backward takes
// float-precision ones where the result does not cancel, else correctly
// rounded ones.
#ifndef VYXL_CPU_SOFTMAX_SOFTMAX_KERNELS_HPP
#define VYXL_CPU_SOFTMAX_SOFTMAX_KERNELS_HPP

#include "common/utils.hpp"

namespace vyxl {
namespace lib {

struct softmax_conf_t {
    bool log = false; // logsoftmax
    bool fwd = true;
    int axis = 0;
    md_t data {}; // the source (forward) or the destination (backward)
    md_t diff {}; // the gradients (backward)
    // Dense shape, when both descriptors are plain, dense and alike.
    bool dense = false;
    dim_t outer = 0, C = 0, inner = 0;
};

// Settles the dense shape of conf (dense stays false when there is none).
void softmax_dense_shape(softmax_conf_t &conf);

// Forward: dst from src, both in conf.data's layout (in place allowed).
void softmax_fwd(const softmax_conf_t &conf, const void *src, void *dst);
// Backward: diff_src from dst (conf.data) and diff_dst (conf.diff); diff_src
// may be diff_dst.
void softmax_bwd(const softmax_conf_t &conf, const void *dst,
        const void *diff_dst, void *diff_src);

} // namespace lib
} // namespace vyxl

#endif
