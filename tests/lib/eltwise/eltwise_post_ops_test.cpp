// Element-wise formulas and post-op chains against hand-computed values.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/alg_kinds.hpp"
#include "cpu/kernels/eltwise_math.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {
namespace {

// One row of the forward table. What alpha and beta mean depends on the kind: slope for relu, cap
// for bounded_relu (alpha), low and high bound for clip, factor and shift for linear, factor and
// exponent for pow, where 3 * 2^3 gives the 24 of the "pow" row.
struct elt_case_t {
    const char *name;
    int alg;
    float src, alpha, beta;
    float expect;
};

// Expected values computed by hand from the formulas (single precision).
const elt_case_t fwd_cases[] = {
    { "relu_pos", vyxl_eltwise_relu, 3.f, 0.5f, 0.f, 3.f },
    { "relu_neg_alpha", vyxl_eltwise_relu, -4.f, 0.25f, 0.f, -1.f },
    { "relu_dst_neg", vyxl_eltwise_relu_use_dst_for_bwd, -2.f, 0.f, 0.f, -0.f },
    { "abs_neg", vyxl_eltwise_abs, -2.5f, 0.f, 0.f, 2.5f },
    { "brelu_cap", vyxl_eltwise_bounded_relu, 7.f, 6.f, 0.f, 6.f },
    { "brelu_neg", vyxl_eltwise_bounded_relu, -7.f, 6.f, 0.f, 0.f },
    { "clip_low", vyxl_eltwise_clip, -5.f, -1.f, 2.f, -1.f },
    { "clip_high", vyxl_eltwise_clip, 5.f, -1.f, 2.f, 2.f },
    { "linear", vyxl_eltwise_linear, 3.f, 2.f, -1.f, 5.f },
    { "square", vyxl_eltwise_square, -3.f, 0.f, 0.f, 9.f },
    { "sqrt", vyxl_eltwise_sqrt, 16.f, 0.f, 0.f, 4.f },
    { "pow", vyxl_eltwise_pow, 2.f, 3.f, 3.f, 24.f },
    { "logistic_cut", vyxl_eltwise_logistic, -100.f, 0.f, 0.f, 0.f },
    { "logistic_zero", vyxl_eltwise_logistic, 0.f, 0.f, 0.f, 0.5f },
    { "srelu_large", vyxl_eltwise_soft_relu, 100.f, 0.f, 0.f, 100.f },
    { "round_tie_even", vyxl_eltwise_round, 2.5f, 0.f, 0.f, 2.f },
    { "round_tie_up", vyxl_eltwise_round, 3.5f, 0.f, 0.f, 4.f },
    { "round_neg_tie", vyxl_eltwise_round, -0.5f, 0.f, 0.f, -0.f },
    { "swish_cut", vyxl_eltwise_swish, -100.f, 1.f, 0.f, -0.f },
    { "elu_pos", vyxl_eltwise_elu, 2.f, 3.f, 0.f, 2.f },
    { "exp_zero", vyxl_eltwise_exp, 0.f, 0.f, 0.f, 1.f },
    { "log_one", vyxl_eltwise_log, 1.f, 0.f, 0.f, 0.f },
    { "gelu_erf_zero", vyxl_eltwise_gelu_erf, 0.f, 0.f, 0.f, 0.f },
};

TEST(EltwiseMath, ForwardTable) {
    for (const auto &c : fwd_cases) {
        const float got = eltwise_fwd(c.alg, c.src, c.alpha, c.beta);
        // EXPECT_EQ on floats takes -0 and 0 as equal, so the sign is compared on its own. Rows
        // such as relu_dst_neg (-2 * 0) and round_neg_tie (-0.5 rounded) expect a negative zero
        // and would pass with the wrong sign otherwise.
        EXPECT_EQ(std::signbit(got), std::signbit(c.expect)) << c.name;
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

// Float products and sums depend on how they are grouped, and the comparisons here are exact, so
// the expected expressions repeat the grouping and precision of the formula. Regrouping one of
// them can change the last bit.
TEST(EltwiseMath, ForwardFormulaOrder) {
    // GELU-tanh: the inner product in float, the final product in double.
    const float s = 1.3f;
    const float t = std::tanh((0.044715f * s * s + 1.f) * (0.7978846f * s));
    // The tanh is rounded to float first and widened afterwards; the addition of 1 and the
    // products then stay in double until the cast.
    const float expect = (float)(((double)t + 1.0) * ((double)s * 0.5));
    EXPECT_EQ(eltwise_fwd(vyxl_eltwise_gelu_tanh, s, 0.f, 0.f), expect);
    // ELU below zero: expm1(s) * alpha.
    EXPECT_EQ(eltwise_fwd(vyxl_eltwise_elu, -0.5f, 2.f, 0.f),
            std::expm1(-0.5f) * 2.f);
    // Swish: (1 / (exp(-x) + 1)) * src with x = alpha * src.
    EXPECT_EQ(eltwise_fwd(vyxl_eltwise_swish, 1.5f, 2.f, 0.f),
            (1.f / (std::exp(-3.f) + 1.f)) * 1.5f);
}

TEST(EltwiseMath, UnknownKindIsNan) {
    EXPECT_TRUE(std::isnan(eltwise_fwd(0x12345, 1.f, 0.f, 0.f)));
    // Rounding has no backward formula, so it lands on the same NaN answer as an unknown kind
    // instead of a plausible gradient.
    EXPECT_TRUE(std::isnan(eltwise_bwd(vyxl_eltwise_round, 1.f, 1.f, 0, 0)));
    EXPECT_FALSE(is_eltwise_alg(vyxl_binary_add));
    EXPECT_TRUE(is_eltwise_alg(vyxl_eltwise_exp_use_dst_for_bwd));
}

// One row of the backward table: dd is the incoming gradient. For the use_dst kinds, src holds the
// forward's result instead of its argument: tanh_dst has 0.5 there and expects 4 * (1 - 0.5 * 0.5)
// = 3.
struct bwd_case_t {
    const char *name;
    int alg;
    float dd, src, alpha, beta;
    float expect;
};

// The edge rows fix which side of a bound still passes the gradient: bounded_relu passes it at src
// equal to alpha (6) and stops it at 6.5, while clip stops it at the low bound and passes it at
// the high one. The pow row is alpha * beta * src^(beta - 1) = 1 * 3 * 2^2 = 12.
const bwd_case_t bwd_cases[] = {
    { "abs_zero", vyxl_eltwise_abs, 3.f, 0.f, 0.f, 0.f, 0.f },
    { "abs_neg", vyxl_eltwise_abs, 3.f, -1.f, 0.f, 0.f, -3.f },
    { "relu_neg", vyxl_eltwise_relu, 4.f, -1.f, 0.5f, 0.f, 2.f },
    { "brelu_edge", vyxl_eltwise_bounded_relu, 2.f, 6.f, 6.f, 0.f, 2.f },
    { "brelu_over", vyxl_eltwise_bounded_relu, 2.f, 6.5f, 6.f, 0.f, 0.f },
    { "clip_low_edge", vyxl_eltwise_clip, 2.f, -1.f, -1.f, 1.f, 0.f },
    { "clip_high_edge", vyxl_eltwise_clip, 2.f, 1.f, -1.f, 1.f, 2.f },
    { "pow_beta_zero", vyxl_eltwise_pow, 2.f, 3.f, 1.f, 0.f, 0.f },
    { "pow", vyxl_eltwise_pow, 1.f, 2.f, 1.f, 3.f, 12.f },
    { "square", vyxl_eltwise_square, 3.f, 2.f, 0.f, 0.f, 12.f },
    { "linear", vyxl_eltwise_linear, 3.f, 9.f, 2.f, 0.f, 6.f },
    { "sqrt_dst", vyxl_eltwise_sqrt_use_dst_for_bwd, 8.f, 2.f, 0, 0, 2.f },
    { "logistic_dst", vyxl_eltwise_logistic_use_dst_for_bwd, 4.f, 0.5f, 0, 0,
            1.f },
    { "tanh_dst", vyxl_eltwise_tanh_use_dst_for_bwd, 4.f, 0.5f, 0, 0, 3.f },
    { "elu_dst_neg", vyxl_eltwise_elu_use_dst_for_bwd, 2.f, -0.5f, 1.f, 0,
            1.f },
    { "exp_dst", vyxl_eltwise_exp_use_dst_for_bwd, 2.f, 3.f, 0, 0, 6.f },
    { "log", vyxl_eltwise_log, 2.f, 4.f, 0, 0, 0.5f },
};

TEST(EltwiseMath, BackwardTable) {
    for (const auto &c : bwd_cases)
        EXPECT_EQ(eltwise_bwd(c.alg, c.dd, c.src, c.alpha, c.beta), c.expect)
                << c.name;
}

// Builds a dense descriptor whose tag is looked up by rank, so dims must hold one to four entries.
// The leading 0 in the table merely keeps the index equal to the rank.
md_t plain_md(std::initializer_list<dim_t> dims, int dt) {
    md_t md;
    std::memset(&md, 0, sizeof(md));
    std::vector<dim_t> d(dims);
    static const int tags[] = { 0, vyxl_a, vyxl_ab, vyxl_abc, vyxl_abcd };
    EXPECT_EQ(md_init_by_tag(md, (int)d.size(), d.data(), dt, tags[d.size()]),
            vyxl_success);
    return md;
}

// Leaves the entry's data type as post_op_t sets it; a test that needs another one, like sum_s8 in
// CheckTable, assigns it afterwards.
post_op_t sum_op(float scale) {
    post_op_t e;
    e.kind = vyxl_sum;
    e.sum.scale = scale;
    return e;
}
// scale multiplies the result of the formula, apart from alpha and beta: linear with 1, 0 and
// scale 2 doubles its input.
post_op_t elt_op(int alg, float alpha, float beta = 0.f, float scale = 1.f) {
    post_op_t e;
    e.kind = vyxl_eltwise;
    e.eltwise.alg = alg;
    e.eltwise.alpha = alpha;
    e.eltwise.beta = beta;
    e.eltwise.scale = scale;
    return e;
}
// Carries the operand's descriptor alone; the data pointer is handed to post_ops_exec_t
// separately.
post_op_t bin_op(int alg, const md_t &md) {
    post_op_t e;
    e.kind = vyxl_binary;
    e.binary.alg = alg;
    e.binary.src1_desc = md;
    return e;
}

TEST(PostOps, ChainInOrder) {
    // sum 0.5, relu 0.1, add: ((0.5 * 2 - 4) * 0.1) + 1.
    const md_t dst = plain_md({ 2, 3, 2, 2 }, vyxl_f32);
    const md_t s1 = plain_md({ 1, 1, 1, 1 }, vyxl_f32);
    post_ops_t po;
    po.entries = { sum_op(0.5f), elt_op(vyxl_eltwise_relu, 0.1f),
        bin_op(vyxl_binary_add, s1) };
    ASSERT_EQ(post_ops_check(po, dst), vyxl_success);
    const float one = 1.f;
    // The pointer list has one item per binary entry, in chain order; sum and eltwise entries take
    // none.
    post_ops_exec_t ex(po, dst, { &one });
    const dim_t pos[4] = { 1, 2, 1, 0 };
    // apply takes the computed value, the destination's old value and the logical position. Here
    // -4 + 0.5 * 2 = -3, the slope makes it -0.3, and adding 1 gives about 0.7; adding before the
    // relu would give -0.2 instead.
    EXPECT_EQ(ex.apply(-4.f, 2.f, pos), (0.5f * 2.f - 4.f) * 0.1f + 1.f);
    EXPECT_TRUE(ex.has_sum());
}

TEST(PostOps, BinaryOperandAddressedByBroadcast) {
    // Per-channel mul and per-(mb, w) max over a {2, 3, 1, 4} destination.
    const md_t dst = plain_md({ 2, 3, 1, 4 }, vyxl_f32);
    const md_t ch = plain_md({ 1, 3, 1, 1 }, vyxl_f32);
    const md_t mbw = plain_md({ 2, 1, 1, 4 }, vyxl_s8);
    post_ops_t po;
    po.entries = { bin_op(vyxl_binary_mul, ch),
        elt_op(vyxl_eltwise_linear, 1.f, 0.f, 2.f),
        bin_op(vyxl_binary_max, mbw) };
    const float ch_v[3] = { 10.f, 20.f, 30.f };
    int8_t mbw_v[8];
    // The bytes run from -40 to 37 in steps of 11. Against products of 20, 40 and 60 the max
    // mostly keeps the product, but 26 and 37 beat 20 in channel 0, so both outcomes occur.
    for (int i = 0; i < 8; ++i)
        mbw_v[i] = (int8_t)(i * 11 - 40);
    post_ops_exec_t ex(po, dst, { ch_v, mbw_v });
    for (dim_t mb = 0; mb < 2; ++mb)
        for (dim_t c = 0; c < 3; ++c)
            for (dim_t w = 0; w < 4; ++w) {
                const dim_t pos[4] = { mb, c, 0, w };
                const float v = 1.f * ch_v[c] * 2.f;
                // Dimensions of size 1 drop out of the operand's offset, leaving mb * 4 + w: mb 1,
                // w 2 reads element 6, which is 26.
                const float y = (float)mbw_v[mb * 4 + w];
                EXPECT_EQ(ex.apply(1.f, 0.f, pos), v > y ? v : y)
                        << "mb " << mb << " c " << c << " w " << w;
            }
}

// One row of the check table: a chain of the single entry op, the mask of entry kinds the caller
// allows, and the status expected.
struct check_case_t {
    const char *name;
    post_op_t op;
    uint32_t allowed;
    status_t expect;
};

TEST(PostOps, CheckTable) {
    const md_t dst = plain_md({ 2, 4, 3, 3 }, vyxl_f32);
    md_t zero;
    std::memset(&zero, 0, sizeof(zero));
    post_op_t sum_s8 = sum_op(1.f);
    // A one-byte sum type over the four-byte f32 destination, which the check must refuse.
    sum_s8.sum.dt = vyxl_s8;
    post_op_t dw;
    dw.kind = vyxl_convolution;
    const uint32_t all = attr_po_chain;
    const check_case_t cases[] = {
        { "sum_ok", sum_op(1.f), all, vyxl_success },
        { "sum_not_allowed", sum_op(1.f), attr_po_eltwise,
                vyxl_unimplemented },
        { "sum_dt_other_size", sum_s8, all, vyxl_unimplemented },
        { "eltwise_unknown_alg", elt_op(0x7, 0.f), all, vyxl_unimplemented },
        { "binary_zero_md", bin_op(vyxl_binary_add, zero), all,
                vyxl_unimplemented },
        { "binary_bad_dim",
                bin_op(vyxl_binary_add, plain_md({ 1, 2, 1, 1 }, vyxl_f32)),
                all, vyxl_unimplemented },
        { "binary_rank", bin_op(vyxl_binary_add, plain_md({ 1, 4 }, vyxl_f32)),
                all, vyxl_unimplemented },
        { "binary_per_channel",
                bin_op(vyxl_binary_mul, plain_md({ 1, 4, 1, 1 }, vyxl_f32)),
                all, vyxl_success },
        { "depthwise", dw, all, vyxl_unimplemented },
    };
    // The destination has 4 channels, so an operand may have 1 or 4 there: the 2 of binary_bad_dim
    // is refused, and so is the rank-2 operand, although its last size is 4.
    for (const auto &c : cases) {
        post_ops_t po;
        po.entries = { c.op };
        EXPECT_EQ(post_ops_check(po, dst, c.allowed), c.expect) << c.name;
    }
}

} // namespace
} // namespace lib
} // namespace vyxl
