// Reference math: single precision with the float forms of the library
// functions, double only where the reference asks for it.
#include "core/harness_math.hpp"

#include <cmath>
#include <cstring>

#include "core/common.hpp"
#include "core/harness_memory.hpp"
#include "core/utils.hpp"
#include "vyxl_internal.hpp"

namespace {

using po_t = attr_t::post_ops_t;

// Copies the bits unchanged, so each constant below is exactly the float its pattern spells;
// memcpy does this without breaking the aliasing rules.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Beyond this the logistic function is 0 in single precision.
const float T = from_bits(0x42B17217);
const float sqrt1_2 = from_bits(0x3F3504F3); // 0.70710677
const float sqrt2_pi = from_bits(0x3F4C422A); // 0.7978846
const float gelu_c = from_bits(0x3D372713); // 0.044715
const float two_sqrt_pi = from_bits(0x3F906EBB); // 1.1283792
// Three times gelu_c, the factor that appears when src + gelu_c * src^3 is differentiated for the
// GELU_TANH backward case.
const float gelu_c3 = from_bits(0x3E095D4E); // 0.134145
const float nan_val = from_bits(0x7FC00000);

// Computes 1 / (1 + e^-s). At or below -T it returns 0 without calling exp; a NaN also fails the
// test and gives 0.
float logistic(float s) {
    return s > -T ? 1.f / (std::exp(-s) + 1.f) : 0.f;
}

} // namespace

// Scales d in place. A default attribute returns before scales is read; the COMMON policy reads
// only scales[0], and other policies need an entry at index oc.
void maybe_oscale(const attr_t &attr, float &d, const float *scales,
        int64_t oc) {
    if (attr.oscale.is_def()) return;
    d *= scales[attr.oscale.policy == attr_t::COMMON ? 0 : oc];
}

// Shifts d in place: with a zero point of 3, d = 10 becomes 7, or 13 when opposite_zero_point is
// set. A default entry for arg leaves d alone and zero_points unread.
void maybe_zero_point(const attr_t &attr, float &d, const int32_t *zero_points,
        int64_t c, int arg, bool opposite_zero_point) {
    const auto e = attr.zero_points.get(arg);
    if (e.is_def()) return;
    const float z = (float)zero_points[e.policy == attr_t::COMMON ? 0 : c];
    d = opposite_zero_point ? d + z : d - z;
}

// Each entry works on the result of the one before, so order matters: from val = 2, a sum with
// scale 0.5 and sum_val 4 gives 4, and a following MUL with operand 3 gives 12.
void maybe_post_ops(const attr_t &attr, float &val, float sum_val,
        const std::vector<float> &v_binary_vals) {
    // Moves only on binary entries, so v_binary_vals holds one operand per binary entry in chain
    // order, not one per post-op.
    size_t k = 0;
    for (const auto &e : attr.post_ops.entry) {
        if (e.is_sum_kind()) {
            val = e.sum.scale * sum_val + val;
        } else if (e.is_eltwise_kind()) {
            val = compute_eltwise_fwd(e.kind, val, e.eltwise.scale,
                    e.eltwise.alpha, e.eltwise.beta);
        } else if (e.is_binary_kind()) {
            // A missing operand fails the comparison visibly.
            if (k >= v_binary_vals.size()) {
                val = nan_val;
                // k is not advanced, so a later binary entry finds no operand either.
                continue;
            }
            const float y = v_binary_vals[k++];
            switch (e.kind) {
                case po_t::MAX: val = val > y ? val : y; break;
                case po_t::MIN: val = val < y ? val : y; break;
                case po_t::MUL: val = val * y; break;
                // ADD is handled here, there being no case of its own.
                default: val = val + y; break;
            }
        }
    }
}

float compute_binary(attr_t::post_ops_t::kind_t kind, float x, float y) {
    switch (kind) {
        case po_t::ADD: return x + y;
        case po_t::MAX: return x > y ? x : y;
        case po_t::MIN: return x < y ? x : y;
        case po_t::MUL: return x * y;
        // A kind without a case gives 0 here, whereas the element-wise functions give NaN.
        default: return 0.f;
    }
}

// Every supported kind leaves its result in v, and scale is applied once at the end. A _DST kind
// shares the formula of its plain kind; the two differ only in the backward function.
float compute_eltwise_fwd(attr_t::post_ops_t::kind_t kind, float src,
        float scale, float alpha, float beta) {
    float v;
    switch (kind) {
        case po_t::ABS: v = src > 0 ? src : -src; break;
        case po_t::BRELU: {
            const float r = src > 0 ? src : 0.f;
            // Clamps to the range 0 to alpha: alpha = 6 turns 8 into 6 and -1 into 0.
            v = alpha < r ? alpha : r;
        } break;
        case po_t::CLIP: {
            const float m = src > alpha ? src : alpha;
            v = beta < m ? beta : m;
        } break;
        case po_t::ELU:
        // expm1 keeps the digits that exp(src) - 1 would lose for src near 0.
        case po_t::ELU_DST: v = src > 0 ? src : std::expm1(src) * alpha; break;
        case po_t::EXP:
        case po_t::EXP_DST: v = std::exp(src); break;
        case po_t::GELU_ERF:
            v = (std::erf(src * sqrt1_2) + 1.f) * (src * 0.5f);
            break;
        case po_t::GELU_TANH: {
            const float t = std::tanh(
                    (gelu_c * src * src + 1.f) * (sqrt2_pi * src));
            v = (float)(((double)t + 1.0) * ((double)src * 0.5));
        } break;
        case po_t::LINEAR: v = alpha * src + beta; break;
        case po_t::LOG: v = std::log(src); break;
        case po_t::LOGISTIC:
        case po_t::LOGISTIC_DST: v = logistic(src); break;
        case po_t::POW: v = std::pow(src, beta) * alpha; break;
        case po_t::RELU:
        case po_t::RELU_DST: v = src > 0 ? src : alpha * src; break;
        // Follows the current rounding mode; in the default one, halves go to the even neighbour,
        // so 2.5 gives 2.
        case po_t::ROUND: v = std::nearbyint(src); break;
        case po_t::SQRT:
        case po_t::SQRT_DST: v = std::sqrt(src); break;
        case po_t::SQUARE: v = src * src; break;
        // For large src the exponential would overflow to infinity, while log(1 + e^src) already
        // equals src in single precision, so src is returned directly.
        case po_t::SRELU: v = src < T ? std::log1p(std::exp(src)) : src; break;
        case po_t::SWISH: {
            const float x = alpha * src;
            v = x > -T ? (1.f / (std::exp(-x) + 1.f)) * src : 0.f * src;
        } break;
        case po_t::TANH:
        case po_t::TANH_DST: v = std::tanh(src); break;
        default: return nan_val;
    }
    return v * scale;
}

// Returns d_dst times the derivative at src. For the _DST kinds src holds the forward result, not
// the forward input. There is no scale here, and a kind without a case, such as ROUND, gives NaN.
float compute_eltwise_bwd(attr_t::post_ops_t::kind_t kind, float d_dst,
        float src, float alpha, float beta) {
    switch (kind) {
        case po_t::ABS: return src > 0 ? d_dst : src < 0 ? -d_dst : 0.f;
        // The range is open below and closed above: src = 0 blocks the gradient, src = alpha
        // passes it. CLIP treats its two bounds the same way.
        case po_t::BRELU: return src > 0 && src <= alpha ? d_dst : 0.f;
        case po_t::CLIP: return alpha < src && src <= beta ? d_dst : 0.f;
        case po_t::ELU:
            return src > 0 ? d_dst : std::exp(src) * alpha * d_dst;
        // With dst = alpha * (e^s - 1), the derivative alpha * e^s equals alpha + dst. Testing the
        // sign of dst in place of s relies on alpha not being negative.
        case po_t::ELU_DST: return src > 0 ? d_dst : (alpha + src) * d_dst;
        case po_t::EXP: return std::exp(src) * d_dst;
        case po_t::EXP_DST: return d_dst * src;
        case po_t::GELU_ERF: {
            const float u = src * sqrt1_2;
            return (std::erf(u) + 1.f + std::exp(-u * u) * (two_sqrt_pi * u))
                    * (d_dst * 0.5f);
        }
        case po_t::GELU_TANH: {
            const float g = std::tanh(
                    (gelu_c * src * src + 1.f) * (src * sqrt2_pi));
            const float p = (1.f - g) * src
                    * ((gelu_c3 * src * src + 1.f) * sqrt2_pi);
            // The derivative factored as (1 + g) / 2 * (1 + p), where p is src * (1 - g) times the
            // derivative of the tanh argument.
            return (float)(((double)p + 1.0)
                    * (((double)g + 1.0) * ((double)d_dst * 0.5)));
        }
        case po_t::LINEAR: return d_dst * alpha;
        case po_t::LOG: return (1.f / src) * d_dst;
        case po_t::LOGISTIC: {
            const float g = logistic(src);
            return (1.f - g) * (d_dst * g);
        }
        case po_t::LOGISTIC_DST: return (1.f - src) * (d_dst * src);
        case po_t::POW:
            // With beta = 0 the function is constant; the guard keeps src = 0 from producing
            // infinity times 0, which is NaN.
            return beta != 0
                    ? std::pow(src, beta - 1.f) * (alpha * beta) * d_dst
                    : 0.f;
        case po_t::RELU:
        case po_t::RELU_DST: return src > 0 ? d_dst : d_dst * alpha;
        case po_t::SQRT: return d_dst / (std::sqrt(src) * 2.f);
        case po_t::SQRT_DST: return d_dst / (src + src);
        case po_t::SQUARE: return (d_dst + d_dst) * src;
        case po_t::SRELU: return logistic(src) * d_dst;
        case po_t::SWISH: {
            const float x = src * alpha;
            const float g = logistic(x);
            // By the product rule, the derivative of src * g(alpha * src) is g + x * g * (1 - g).
            return ((1.f - g) * (x * g) + g) * d_dst;
        }
        case po_t::TANH: {
            const float t = std::tanh(src);
            return (t + 1.f) * ((1.f - t) * d_dst);
        }
        case po_t::TANH_DST: return (src + 1.f) * ((1.f - src) * d_dst);
        default: return nan_val;
    }
}

// Floating types go through their own conversion and return at once; integer types only pick
// bounds here and share the clamp below. For u8, 300 becomes 255 and -3 becomes 0.
float round_to_nearest_representable(vyxl_data_type_t dt, float value) {
    float lo = 0, hi = 0;
    switch (dt) {
        case vyxl_f16: return f16_bits_to_f32(f32_to_f16_bits(value));
        case vyxl_bf16: return (float)vyxl::impl::bfloat16_t(value);
        case vyxl_f32: return value;
        case vyxl_s32:
            lo = -2147483648.f;
            hi = 2147483648.f;
            break;
        case vyxl_s8:
            lo = -128.f;
            hi = 127.f;
            break;
        case vyxl_u8:
            lo = 0.f;
            hi = 255.f;
            break;
        default:
            harness_check_fatal(
                    "float round_to_nearest_representable(vyxl_data_type_t, "
                    "float)",
                    31, "1", 1);
            return value;
    }
    if (value > hi)
        value = hi;
    else if (lo > value)
        value = lo;
    return (float)mxcsr_cvt(value);
}
