// The copy-and-convert loops behind reorder and concat: one value pipeline
// (source zero point, scale, shift, post-ops, destination zero point,
// rounding) applied over any pair of layouts.
#ifndef VYXL_CPU_KERNELS_REORDER_KERNELS_HPP
#define VYXL_CPU_KERNELS_REORDER_KERNELS_HPP

#include <vector>

#include "common/utils.hpp"

namespace vyxl {
namespace lib {

struct reorder_post_op_t {
    bool is_sum = false;
    float scale = 1.f;
    int sum_dt = 0; // type the destination is read as (sum only)
    int alg = 0; // eltwise only
    float alpha = 0.f, beta = 0.f;
};

// What one execution applies to each value x:
//   v = (x - zp_src) * scale[i] (+ shift), post-ops in order, + zp_dst,
// then conversion to the destination type. Without attributes the value is
// copied bit for bit (same type) or converted.
struct reorder_params_t {
    int src_dt = 0, dst_dt = 0;
    bool has_attr = false;
    bool has_zp_src = false, has_zp_dst = false, has_shift = false;
    float zp_src = 0.f, zp_dst = 0.f, shift = 0.f;
    // Scales indexed by the row-major position over the masked dimensions;
    // a single value broadcasts.
    const float *scales = nullptr;
    dim_t scale_count = 1;
    int scale_mask = 0;
    std::vector<reorder_post_op_t> post_ops;
    // Set by reorder_run: the copy works past the caches (large), and its
    // destination is written around them (stream); stream_team: so is it
    // too where the AVX2 loops gain from that only when four threads or
    // more share the memory bandwidth (floats into bytes, whose loops wait
    // on their reads, and transposes into rows far apart).
    bool large = false, stream = false, stream_team = false;
};

// Element-wise algorithms a data-movement post-op can apply.
bool reorder_eltwise_supported(int alg);

// Copies every logical element of src to dst (same dims). Only the
// addressed destination elements are written. Parallel.
void reorder_run(const md_t &src_md, const void *src, const md_t &dst_md,
        void *dst, const reorder_params_t &p);

} // namespace lib
} // namespace vyxl

#endif
