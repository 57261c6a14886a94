// Reference math spot values: element-wise kinds forward and backward, the
// post-op chain applied to one value, and rounding to a data type.
#include <cfenv>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness_math.hpp"
#include "core/utils.hpp"

namespace {

using po_t = attr_t::post_ops_t;

// One spot value, shared by the forward and backward tables. In the backward table src is the
// point of the derivative, or the forward result for the kinds ending in _DST.
struct eltwise_case_t {
    const char *name;
    po_t::kind_t kind;
    float src, alpha, beta;
    float want; // NaN: the result must be NaN
    float tol;
};

// NaN compares unequal even to itself, so it needs its own branch. A tolerance of 0 asks for an
// exact match, where 0 and -0 still count as equal.
void expect_value(const char *name, float got, float want, float tol) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << name << ": got " << got;
    } else if (tol == 0) {
        EXPECT_EQ(got, want) << name;
    } else {
        EXPECT_NEAR(got, want, tol) << name;
    }
}

const float nan = std::numeric_limits<float>::quiet_NaN();

TEST(ReferenceMath, EltwiseForward) {
    // For soft_relu at 100, e^100 overflows a float, so the exact 100 rules out a plain log(1 +
    // e^x). The pow row is alpha * src^beta = 3 * 2^3 = 24, and linear is 2 * 3 + 1 = 7. Kinds
    // that are not element-wise must give NaN.
    const eltwise_case_t table[] = {
            {"logistic far left", po_t::LOGISTIC, -100.f, 0, 0, 0.f, 0},
            {"logistic 0", po_t::LOGISTIC, 0.f, 0, 0, 0.5f, 0},
            {"soft_relu far right", po_t::SRELU, 100.f, 0, 0, 100.f, 0},
            {"soft_relu 0", po_t::SRELU, 0.f, 0, 0, std::log(2.f), 1e-7f},
            {"round half to even down", po_t::ROUND, 2.5f, 0, 0, 2.f, 0},
            {"round half to even up", po_t::ROUND, 3.5f, 0, 0, 4.f, 0},
            {"round negative half", po_t::ROUND, -2.5f, 0, 0, -2.f, 0},
            {"gelu_erf 1", po_t::GELU_ERF, 1.f, 0, 0, 0.8413447f, 1e-6f},
            {"gelu_tanh 1", po_t::GELU_TANH, 1.f, 0, 0, 0.8411920f, 1e-6f},
            {"gelu_tanh -3", po_t::GELU_TANH, -3.f, 0, 0, -0.0036374f, 1e-6f},
            {"clip above", po_t::CLIP, 5.f, -1.f, 1.f, 1.f, 0},
            {"clip below", po_t::CLIP, -5.f, -1.f, 1.f, -1.f, 0},
            {"clip inside", po_t::CLIP, 0.25f, -1.f, 1.f, 0.25f, 0},
            {"bounded_relu cap", po_t::BRELU, 7.f, 6.f, 0, 6.f, 0},
            {"bounded_relu negative", po_t::BRELU, -7.f, 6.f, 0, 0.f, 0},
            {"relu leaky", po_t::RELU, -2.f, 0.1f, 0, -0.2f, 1e-7f},
            {"elu negative", po_t::ELU, -1.f, 2.f, 0, 2.f * std::expm1(-1.f),
                    0},
            {"linear", po_t::LINEAR, 3.f, 2.f, 1.f, 7.f, 0},
            {"pow", po_t::POW, 2.f, 3.f, 3.f, 24.f, 0},
            {"square", po_t::SQUARE, -3.f, 0, 0, 9.f, 0},
            {"swish far left", po_t::SWISH, -100.f, 1.f, 0, -0.f, 0},
            {"swish 1", po_t::SWISH, 1.f, 1.f, 0, 0.7310586f, 1e-6f},
            {"abs", po_t::ABS, -4.f, 0, 0, 4.f, 0},
            {"tanh_dst", po_t::TANH_DST, 0.5f, 0, 0, std::tanh(0.5f), 0},
            {"not element-wise", po_t::ADD, 1.f, 0, 0, nan, 0},
            {"sum is not element-wise", po_t::SUM, 1.f, 0, 0, nan, 0},
    };
    for (const auto &c : table)
        expect_value(c.name,
                compute_eltwise_fwd(c.kind, c.src, 1.f, c.alpha, c.beta),
                c.want, c.tol);

    // The third argument scales the result: 3 * relu(2) = 6. The table keeps it at 1.
    EXPECT_EQ(compute_eltwise_fwd(po_t::RELU, 2.f, 3.f, 0, 0), 6.f);
    // The logistic far left is a subnormal, not flushed to zero.
    const float l = compute_eltwise_fwd(po_t::LOGISTIC, -88.f, 1.f, 0, 0);
    // e^-88 is about 6e-39, below the smallest normal float of about 1.18e-38, so flushing
    // subnormals to zero would fail this check.
    EXPECT_GT(l, 0.f);
    EXPECT_LT(l, std::numeric_limits<float>::min());
}

TEST(ReferenceMath, EltwiseBackward) {
    // The rows at the ends fix which side owns the kink: clip has slope 0 at alpha and 1 at beta,
    // and bounded_relu slope 0 at 0 and 1 at alpha. The _DST kinds derive from the result d:
    // logistic gives d * (1 - d) = 0.25, sqrt gives 1 / (2 * d) = 0.25 for d = 2, and elu gives d
    // + alpha = 0.5. Round has no derivative here and gives NaN.
    const eltwise_case_t table[] = {
            {"abs at 0", po_t::ABS, 0.f, 0, 0, 0.f, 0},
            {"abs negative", po_t::ABS, -1.f, 0, 0, -1.f, 0},
            {"round", po_t::ROUND, 1.f, 0, 0, nan, 0},
            {"pow beta 0", po_t::POW, 2.f, 3.f, 0.f, 0.f, 0},
            {"pow", po_t::POW, 2.f, 3.f, 2.f, 12.f, 0},
            {"clip at alpha", po_t::CLIP, -1.f, -1.f, 1.f, 0.f, 0},
            {"clip at beta", po_t::CLIP, 1.f, -1.f, 1.f, 1.f, 0},
            {"bounded_relu at alpha", po_t::BRELU, 6.f, 6.f, 0, 1.f, 0},
            {"bounded_relu at 0", po_t::BRELU, 0.f, 6.f, 0, 0.f, 0},
            {"relu negative", po_t::RELU, -1.f, 0.25f, 0, 0.25f, 0},
            {"logistic 0", po_t::LOGISTIC, 0.f, 0, 0, 0.25f, 0},
            {"logistic_dst", po_t::LOGISTIC_DST, 0.5f, 0, 0, 0.25f, 0},
            {"tanh 0", po_t::TANH, 0.f, 0, 0, 1.f, 0},
            {"sqrt_dst", po_t::SQRT_DST, 2.f, 0, 0, 0.25f, 0},
            {"square", po_t::SQUARE, 3.f, 0, 0, 6.f, 0},
            {"elu_dst negative", po_t::ELU_DST, -0.5f, 1.f, 0, 0.5f, 0},
            {"gelu_erf 0", po_t::GELU_ERF, 0.f, 0, 0, 0.5f, 0},
            {"gelu_tanh 0", po_t::GELU_TANH, 0.f, 0, 0, 0.5f, 0},
            {"gelu_tanh 1", po_t::GELU_TANH, 1.f, 0, 0, 1.0829640f, 1e-5f},
            {"not element-wise", po_t::MUL, 1.f, 0, 0, nan, 0},
    };
    // The backward function takes the incoming gradient, here 1, before the source, while the
    // forward one takes the source first.
    for (const auto &c : table)
        expect_value(c.name,
                compute_eltwise_bwd(c.kind, 1.f, c.src, c.alpha, c.beta),
                c.want, c.tol);
}

TEST(ReferenceMath, Binary) {
    EXPECT_EQ(compute_binary(po_t::ADD, 2.f, 3.f), 5.f);
    EXPECT_EQ(compute_binary(po_t::MUL, 2.f, 3.f), 6.f);
    EXPECT_EQ(compute_binary(po_t::MAX, 2.f, 3.f), 3.f);
    EXPECT_EQ(compute_binary(po_t::MIN, 2.f, 3.f), 2.f);
    // A kind that is not binary gives 0 here, unlike the element-wise functions, which answer NaN.
    EXPECT_EQ(compute_binary(po_t::RELU, 2.f, 3.f), 0.f);
}

TEST(ReferenceMath, PostOpChain) {
    attr_t a;
    ASSERT_EQ(a.post_ops.from_str("'sum:0.5;relu:0.1;add:f32'"), 0);
    float v = -4.f;
    // The sum adds 0.5 * 2 to -4 and gives -3, the leaky relu makes it -0.3, and the add takes the
    // operand 1 to reach 0.7.
    maybe_post_ops(a, v, 2.f, {1.f});
    EXPECT_NEAR(v, 0.7f, 1e-6f);

    // Binary operands are taken in chain order.
    attr_t b;
    ASSERT_EQ(b.post_ops.from_str("'mul:f32;max:f32;min:f32'"), 0);
    float w = 3.f;
    // 3 * 2 = 6, then max with 10 gives 10, then min with 7 gives 7. Another operand order would
    // give another result.
    maybe_post_ops(b, w, 0.f, {2.f, 10.f, 7.f});
    EXPECT_EQ(w, 7.f);

    // No operand left: the value becomes NaN instead of reading past the
    // list.
    float x = 1.f;
    // The mul uses up the only operand, so the max finds none, and the NaN must survive the min
    // that follows.
    maybe_post_ops(b, x, 0.f, {2.f});
    EXPECT_TRUE(std::isnan(x));
    float y = 1.f;
    maybe_post_ops(b, y, 0.f, {});
    EXPECT_TRUE(std::isnan(y));

    // Depthwise and marker entries change nothing.
    attr_t c;
    ASSERT_EQ(c.post_ops.from_str("'dw_k3s1p1;eltwise_undef'"), 0);
    float z = 1.5f;
    // The previous destination value 9 must not leak in, since the chain holds no sum.
    maybe_post_ops(c, z, 9.f, {});
    EXPECT_EQ(z, 1.5f);
}

TEST(ReferenceMath, ScalesAndZeroPoints) {
    const float scales[] = {2.f, 3.f, 5.f};
    attr_t def;
    float d = 1.f;
    // Default attributes leave the value alone, even though scales are passed in.
    maybe_oscale(def, d, scales, 2);
    EXPECT_EQ(d, 1.f);

    attr_t per_oc;
    ASSERT_EQ(per_oc.oscale.from_str("per_oc"), 0);
    // The per_oc policy picks the scale by the index, so index 2 gives 5.
    maybe_oscale(per_oc, d, scales, 2);
    EXPECT_EQ(d, 5.f);

    attr_t common;
    ASSERT_EQ(common.oscale.from_str("common:2"), 0);
    // The value is scaled in place, so it must go back to 1 after the previous step left it at 5.
    d = 1.f;
    // The common policy ignores the index: the result is 2, not the 5 that index 2 would select.
    maybe_oscale(common, d, scales, 2);
    EXPECT_EQ(d, 2.f);

    const int32_t zps[] = {4, 6};
    attr_t zp;
    ASSERT_EQ(zp.zero_points.from_str("src:common:4_dst:per_dim_1:1"), 0);
    float s = 10.f;
    // The source zero point is subtracted: 10 - 4 = 6. The value carries over into the next two
    // calls.
    maybe_zero_point(zp, s, zps, 1, VYXL_ARG_SRC);
    EXPECT_EQ(s, 6.f);
    // The last argument reverses the direction, so the zero point is added. The per_dim_1 policy
    // reads entry 1 of the list, giving 6 + 6 = 12.
    maybe_zero_point(zp, s, zps, 1, VYXL_ARG_DST, true);
    EXPECT_EQ(s, 12.f);
    // The weights have no zero point in this attribute, so the value stays as it is.
    maybe_zero_point(zp, s, zps, 1, VYXL_ARG_WEIGHTS);
    EXPECT_EQ(s, 12.f);
}

TEST(ReferenceMath, RoundToNearestRepresentable) {
    // The half-way rows below depend on the floating-point rounding mode, so it is set up before
    // them.
    init_fp_mode();
    // The int32 maximum has no exact float and becomes 2^31, hence the expected 2147483648. For
    // f16, 65520 lies half-way between the largest finite value 65504 and 65536, and goes to
    // infinity. The bf16 input is half-way between 1 + 2^-7 and 1 + 2^-6 and takes the even one,
    // the latter.
    struct row_t {
        const char *name;
        vyxl_data_type_t dt;
        float in, want;
    } table[] = {
            {"u8 saturates", vyxl_u8, 300.7f, 255.f},
            {"u8 below", vyxl_u8, -3.f, 0.f},
            {"u8 half to even", vyxl_u8, 2.5f, 2.f},
            {"s8 saturates", vyxl_s8, -200.f, -128.f},
            {"s8 rounds", vyxl_s8, 3.5f, 4.f},
            {"s32 saturates at the int32 maximum", vyxl_s32, 3e9f,
                    2147483648.f},
            {"s32 at 2^31", vyxl_s32, 2147483648.f, 2147483648.f},
            {"s32 below", vyxl_s32, -3e9f, -2147483648.f},
            {"s32 nan", vyxl_s32, nan, 0.f},
            {"f16 to infinity", vyxl_f16, 65520.f,
                    std::numeric_limits<float>::infinity()},
            {"f16 rounds", vyxl_f16, 1.f + std::ldexp(1.f, -11), 1.f},
            {"bf16 rounds", vyxl_bf16, 1.f + 3 * std::ldexp(1.f, -8),
                    1.f + std::ldexp(1.f, -6)},
            {"f32 unchanged", vyxl_f32, 0.1f, 0.1f},
    };
    for (const auto &r : table)
        EXPECT_EQ(round_to_nearest_representable(r.dt, r.in), r.want)
                << r.name;

    // The integer rounding follows the current rounding mode.
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    // The same 3.5 gave 4 in the table under the earlier mode. The result is stored first, so the
    // mode is back to nearest before the check runs.
    const float down = round_to_nearest_representable(vyxl_s8, 3.5f);
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(down, 3.f);

    // An undefined type ends the process, so the call runs in a child process. The threadsafe
    // style starts that child by running the test binary anew instead of continuing from a bare
    // fork. The exit code must be 1 and stderr must contain the function's name.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(round_to_nearest_representable(vyxl_data_type_undef, 1.f),
            testing::ExitedWithCode(1), "round_to_nearest_representable");
}

} // namespace
