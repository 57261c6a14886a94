// Element-wise formulas in single precision with the float math functions,
// in the operand order that makes them reproducible bit for bit; GELU-tanh
// finishes in double. The library is built without contraction, so no
// fused multiply-add changes a rounding here.
#include "cpu/kernels/eltwise_math.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "vyxl_types.h"

namespace vyxl {
namespace lib {

namespace {

// Below -T the logistic underflows; the formulas cut it to exactly 0.
const float exp_cut = 88.72283f;

// Builds the quiet NaN from fixed bits, so an unknown kind gives the same pattern on every call.
float nan_value() {
    const uint32_t bits = 0x7FC00000u;
    float f;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

float logistic(float s) {
    // The cut comes before the exponential would overflow. NaN fails the comparison too, so
    // logistic(NaN) is 0, and the backward formulas built on it inherit that.
    return s > -exp_cut ? 1.f / (std::exp(-s) + 1.f) : 0.f;
}

} // namespace

// Relies on the use_dst kinds being numbered contiguously, from relu to exp; one numbered outside
// that range would be taken for a kind that reads the source.
bool eltwise_alg_uses_dst(int alg) {
    return alg >= vyxl_eltwise_relu_use_dst_for_bwd
            && alg <= vyxl_eltwise_exp_use_dst_for_bwd;
}

// The order of comparisons and operands is part of the result: it decides what NaN, signed zeros
// and ties give. The cases that eltwise_avx512.cpp also implements must change together with apply
// there.
float eltwise_fwd(int alg, float s, float alpha, float beta) {
    switch (alg) {
    case vyxl_eltwise_abs:
        return s > 0.f ? s : -s;
    case vyxl_eltwise_bounded_relu: {
        const float r = s > 0.f ? s : 0.f;
        return alpha < r ? alpha : r;
    }
    case vyxl_eltwise_clip: {
        const float m = s > alpha ? s : alpha;
        return beta < m ? beta : m;
    }
    case vyxl_eltwise_elu:
    case vyxl_eltwise_elu_use_dst_for_bwd:
        // expm1 keeps the small results that exp(s) - 1 would lose: at s = -1e-8, exp(s) rounds to
        // 1 in float and the difference would be 0.
        return s > 0.f ? s : std::expm1(s) * alpha;
    case vyxl_eltwise_exp:
    case vyxl_eltwise_exp_use_dst_for_bwd:
        return std::exp(s);
    case vyxl_eltwise_gelu_erf:
        return (std::erf(s * 0.70710677f) + 1.f) * (s * 0.5f);
    case vyxl_eltwise_gelu_tanh: {
        const float t = std::tanh((0.044715f * s * s + 1.f) * (0.7978846f * s));
        // Widening t keeps the sum and product in double, so the only rounding to float after tanh
        // is the final one.
        return (float)(((double)t + 1.0) * ((double)s * 0.5));
    }
    case vyxl_eltwise_linear:
        return alpha * s + beta;
    case vyxl_eltwise_log:
        return std::log(s);
    case vyxl_eltwise_logistic:
    case vyxl_eltwise_logistic_use_dst_for_bwd:
        return logistic(s);
    case vyxl_eltwise_pow:
        return std::pow(s, beta) * alpha;
    case vyxl_eltwise_relu:
    case vyxl_eltwise_relu_use_dst_for_bwd:
        return s > 0.f ? s : alpha * s;
    case vyxl_eltwise_round:
        return std::nearbyint(s);
    case vyxl_eltwise_sqrt:
    case vyxl_eltwise_sqrt_use_dst_for_bwd:
        return std::sqrt(s);
    case vyxl_eltwise_square:
        return s * s;
    case vyxl_eltwise_soft_relu:
        // Past the cut exp(s) would overflow to infinity, while ln(1 + e^s) already equals s in
        // float. NaN also takes this side and is returned unchanged.
        return s < exp_cut ? std::log1p(std::exp(s)) : s;
    case vyxl_eltwise_swish: {
        const float x = alpha * s;
        // Multiplying by zero instead of returning 0 keeps the sign of s and lets NaN through:
        // with alpha 1, s = -100 gives -0.
        return x > -exp_cut ? (1.f / (std::exp(-x) + 1.f)) * s : 0.f * s;
    }
    case vyxl_eltwise_tanh:
    case vyxl_eltwise_tanh_use_dst_for_bwd:
        return std::tanh(s);
    default:
        return nan_value();
    }
}

// For the use_dst kinds s is the forward result, so their cases rewrite the derivative in terms of
// it.
float eltwise_bwd(int alg, float dd, float s, float alpha, float beta) {
    switch (alg) {
    case vyxl_eltwise_abs:
        return s > 0.f ? dd : s < 0.f ? -dd : 0.f;
    case vyxl_eltwise_bounded_relu:
        // The upper bound is inclusive and the lower exclusive: s equal to alpha passes dd on, s =
        // 0 gives 0. Clip treats its two bounds the same way.
        return (s > 0.f && s <= alpha) ? dd : 0.f;
    case vyxl_eltwise_clip:
        return (alpha < s && s <= beta) ? dd : 0.f;
    case vyxl_eltwise_elu:
        return s > 0.f ? dd : std::exp(s) * alpha * dd;
    case vyxl_eltwise_elu_use_dst_for_bwd:
        // The result is alpha * (e^s - 1), so adding alpha restores alpha * e^s without an
        // exponential. The sign test stands for the source's sign only while alpha is not
        // negative.
        return s > 0.f ? dd : (alpha + s) * dd;
    case vyxl_eltwise_exp:
        return std::exp(s) * dd;
    case vyxl_eltwise_exp_use_dst_for_bwd:
        return dd * s;
    case vyxl_eltwise_gelu_erf: {
        const float u = s * 0.70710677f;
        return (std::erf(u) + 1.f + std::exp(-u * u) * (1.1283792f * u))
                * (dd * 0.5f);
    }
    case vyxl_eltwise_gelu_tanh: {
        const float g = std::tanh((0.044715f * s * s + 1.f) * (s * 0.7978846f));
        // The derivative (1 + g) / 2 + s (1 - g^2) v' / 2, with v' the slope of the tanh argument,
        // is factored as (1 + p)(1 + g) / 2. The constant 0.134145 is 3 * 0.044715, from
        // differentiating the cube.
        const float p =
                (1.f - g) * s * ((0.134145f * s * s + 1.f) * 0.7978846f);
        return (float)(((double)p + 1.0)
                * (((double)g + 1.0) * ((double)dd * 0.5)));
    }
    case vyxl_eltwise_linear:
        return dd * alpha;
    case vyxl_eltwise_log:
        return (1.f / s) * dd;
    case vyxl_eltwise_logistic: {
        const float g = logistic(s);
        return (1.f - g) * (dd * g);
    }
    case vyxl_eltwise_logistic_use_dst_for_bwd:
        return (1.f - s) * (dd * s);
    case vyxl_eltwise_pow:
        // A zero beta is handled apart because at s = 0 the power would be infinite and its
        // product with alpha * beta = 0 would be NaN.
        return beta != 0.f ? std::pow(s, beta - 1.f) * (alpha * beta) * dd
                           : 0.f;
    case vyxl_eltwise_relu:
    case vyxl_eltwise_relu_use_dst_for_bwd:
        return s > 0.f ? dd : dd * alpha;
    case vyxl_eltwise_sqrt:
        return dd / (std::sqrt(s) * 2.f);
    case vyxl_eltwise_sqrt_use_dst_for_bwd:
        // The result is already the square root, so doubling it gives the divisor: a source of 4
        // has the result 2 and the gradient dd / 4.
        return dd / (s + s);
    case vyxl_eltwise_square:
        return (dd + dd) * s;
    case vyxl_eltwise_soft_relu:
        return logistic(s) * dd;
    case vyxl_eltwise_swish: {
        const float x = s * alpha;
        const float g = logistic(x);
        // With x = alpha * s the derivative is g + x g (1 - g); at s = 0 it is dd / 2.
        return ((1.f - g) * (x * g) + g) * dd;
    }
    case vyxl_eltwise_tanh: {
        const float t = std::tanh(s);
        // The factored form of 1 - t^2 avoids rounding t * t before a subtraction that cancels
        // when t is near 1 or -1.
        return (t + 1.f) * ((1.f - t) * dd);
    }
    case vyxl_eltwise_tanh_use_dst_for_bwd:
        return (s + 1.f) * ((1.f - s) * dd);
    default:
        return nan_value();
    }
}

} // namespace lib
} // namespace vyxl
