// What a batch-normalization execution needs to know of its request: the
// shape folded to (N, C, SP), the layout class, the flags, the buffers of
// one execution and the scratchpad they share.
#ifndef VYXL_CPU_BNORM_CONF_HPP
#define VYXL_CPU_BNORM_CONF_HPP

#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

// Layouts with a loop of their own, and the generic offset-driven one.
enum class bn_layout_t {
    plain, // (n, c, spatial), spatial fastest
    channels_last, // (n, spatial, c), channels fastest
    blocked, // (n, c / blk, spatial, c % blk), blk 4, 8 or 16
    generic,
};

struct bnorm_conf_t {
    bn_layout_t layout = bn_layout_t::generic;
    bool fwd = true, training = true; // training: forward_training
    bool global = false, use_ss = false, relu = false;
    bool diff_ss = false; // backward computes the scale-shift gradient
    bool ws = false; // a ReLU workspace is written (forward) or read
    bool bf16 = false; // data (and gradients) in bf16, else f32
    float eps = 0.f;
    dim_t N = 0, C = 0, SP = 1; // SP: product of the spatial sizes
    dim_t Cp = 0; // channels padded to the block
    dim_t blk = 1;
    dim_t rb = 1, nrb = 0; // channels-last: rows per block, blocks
    md_t data {}, diff {}; // data and gradient descriptors

    dim_t L() const { return N * SP; }
    // Scratchpad of the layouts with loops of their own: per-channel
    // parameters (six arrays of Cp floats), then the partial sums of the
    // statistics. The generic loops need none.
    dim_t n_partials() const;
    size_t scratchpad_bytes() const;
};

// The buffers of one execution (null when the primitive does not take
// them). mean and var are outputs when the statistics are computed.
struct bnorm_io_t {
    const void *src = nullptr;
    void *dst = nullptr;
    float *mean = nullptr, *var = nullptr;
    const float *ss = nullptr; // gamma[C] then beta[C]
    uint8_t *ws = nullptr;
    const void *ddst = nullptr;
    void *dsrc = nullptr;
    float *dss = nullptr;
    float *scratch = nullptr;
    const post_ops_exec_t *po = nullptr; // element-wise entries only
};

// Per-channel arrays in the scratchpad, each of Cp floats; the padded
// lanes hold zeros so that blocked loops may run over whole blocks.
struct bn_params_t {
    float *mean, *var, *rcp, *gamma, *beta_or_dg, *db;
    float *partials;
    bn_params_t(const bnorm_conf_t &c, float *scratch);
};

void bnorm_fwd_dense(const bnorm_conf_t &c, const bnorm_io_t &io);
void bnorm_bwd_dense(const bnorm_conf_t &c, const bnorm_io_t &io);
void bnorm_fwd_generic(const bnorm_conf_t &c, const bnorm_io_t &io);
void bnorm_bwd_generic(const bnorm_conf_t &c, const bnorm_io_t &io);

} // namespace lib
} // namespace vyxl

#endif
