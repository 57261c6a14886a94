// Blocked direct convolution: f32 forward, backward data (unit strides) and
// weight gradient on channel-blocked data (8 or 16 channels a block) without
// a patch matrix. Register tiles of output points by output-channel vectors
// (blocked_conv_kernels.hpp) sum straight from the tensors, or from a
// zero-padded copy of the few input rows a tile reads; threads take runs of
// output rows (or of width parts of them, where rows are too few for the
// threads) of one output-channel tile, running over the images inside the
// tile where its weights outweigh an image's input, so that a tile's
// weights stay in the core's caches while its rows go by.
#ifndef VYXL_CPU_CONV_BLOCKED_CONV_HPP
#define VYXL_CPU_CONV_BLOCKED_CONV_HPP

#include <memory>
#include <mutex>

#include "cpu/conv/direct_conv_kernels.hpp"

namespace vyxl {
namespace lib {

// Addressing of a dense channel-blocked activation tensor, in elements:
// base, strides of the minibatch, of a channel block and of the spatial
// dimensions (depth, height, width; 0 where absent), and the block.
struct bconv_tensor_t {
    dim_t base = 0, sn = 0, scb = 0, sd = 0, sh = 0, sw = 0;
    int blk = 0;
};

// What a blocked convolution settled at creation, in the direction's own
// roles: src the (diff) source, dst the (diff) destination.
struct bconv_conf_t {
    bool avx512 = false; // 512-bit kernels, else 256-bit
    bconv_tensor_t src, dst;
    // The (diff) weights are in the forward kernel layout (the one
    // blocked_conv_any_wei_tag gives).
    bool wei_native = false;
};

// The layout for "any" weights of a blocked convolution with settled
// source and destination: where both have blocks of the same size and a
// tag exists, output-channel blocks, input-channel blocks, taps, then per
// input channel the output channels of the block; plain otherwise.
int blocked_conv_any_wei_tag(
        const md_t &src, const md_t &wei, const md_t &dst, bool groups);

// Fills conf for a request with settled descriptors (in the direction's
// roles, see conv_pd_t), or false when the blocked loops do not serve it:
// f32, channel-blocked source and destination whose channels per group are
// whole blocks, width strides of 1 or 2 forward, unit strides backward by
// data, and a processor with AVX2 at least; not backward by data with
// large weights and few points (there the GEMM loops are as fast).
bool blocked_conv_init(bconv_conf_t &conf, const conv_shape_t &s, int prop,
        const md_t &src, const md_t &wei, const md_t &dst);

// Work memory of one primitive (repacked weights, partial gradients, row
// copies), kept from one execution to the next so that repeated runs reuse
// pages instead of mapping fresh ones. One execution at a time holds it; a
// concurrent one gets memory of its own.
class bconv_workspace_t {
public:
    // At least `bytes` of 64-byte aligned memory for one execution.
    class lease_t {
    public:
        lease_t(bconv_workspace_t &ws, size_t bytes);
        ~lease_t();
        lease_t(const lease_t &) = delete;
        lease_t &operator=(const lease_t &) = delete;
        char *data() const { return p_; }

    private:
        bconv_workspace_t *held_ = nullptr;
        std::unique_ptr<char[]> own_;
        char *p_ = nullptr;
    };

    // The plan of the last execution (the work split, tiles and buffers
    // for its thread count), kept for the next ones, which reuse it where
    // they have the same thread count.
    struct plan_t;
    std::shared_ptr<const plan_t> plan();
    void keep_plan(std::shared_ptr<const plan_t> p);

private:
    std::mutex m_;
    std::unique_ptr<char[]> buf_;
    size_t size_ = 0;
    std::mutex plan_m_;
    std::shared_ptr<const plan_t> plan_;
};

void blocked_conv_fwd(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws);
void blocked_conv_bwd_d(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws);
void blocked_conv_bwd_w(
        const conv_pass_t &p, const bconv_conf_t &conf, bconv_workspace_t &ws);

} // namespace lib
} // namespace vyxl

#endif
