// Scalar forward and backward formulas of every element-wise algorithm.
// The eltwise primitives, the post-op chains and the recurrent cells all
// call these, so one value gets one result wherever it is computed.
#ifndef VYXL_CPU_KERNELS_ELTWISE_MATH_HPP
#define VYXL_CPU_KERNELS_ELTWISE_MATH_HPP

namespace vyxl {
namespace lib {

// True for the *_use_dst_for_bwd kinds, whose backward reads the result.
bool eltwise_alg_uses_dst(int alg);

// Forward value of src (no post-op scale); NaN for a non-eltwise kind.
float eltwise_fwd(int alg, float src, float alpha, float beta);
// Backward value: the derivative at src times d_dst. For the *_DST kinds
// src holds the forward result. NaN for ROUND and non-eltwise kinds.
float eltwise_bwd(int alg, float d_dst, float src, float alpha, float beta);

} // namespace lib
} // namespace vyxl

#endif
