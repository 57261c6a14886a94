// Attribute and post-op setters and getters: setters store copies and
// refuse only malformed calls; getters point into the attribute or chain.
#include <gtest/gtest.h>

#include <vector>

#include "vyxl.h"
#include "vyxl_internal.hpp"

namespace {

// Exercises the attribute and post-op C interface on one attribute and one chain, both made anew
// for each test. The first test drives value setters from a table and reads accepted values back
// through the getters. The second builds a chain, checks its entries by index, then hands the
// chain to the attribute and follows the copies through a clone. A fatal failure in SetUp still
// leads to TearDown, where a handle that was not created is null, which both destroy calls accept.
struct attr_fixture : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
        ASSERT_EQ(vyxl_post_ops_create(&ops), vyxl_success);
    }
    void TearDown() override {
        vyxl_post_ops_destroy(ops);
        vyxl_primitive_attr_destroy(attr);
    }
    vyxl_primitive_attr_t attr = nullptr;
    vyxl_post_ops_t ops = nullptr;
};

TEST_F(attr_fixture, ScalesAndZeroPoints) {
    // The run-time placeholders go through the same setters as ordinary values and must come back
    // unchanged.
    const float rt = VYXL_RUNTIME_F32_VAL;
    const float vals[3] = {0.5f, 2.f, 4.f};
    const float one_of_many[1] = {3.f};
    // For a row that expects a refusal, got_count and first are never read, so their zeros mean
    // nothing. In the row with count 16 and mask 0 the array holds a single float, so a setter
    // that trusted count would read past its end; the stored count must be 1.
    struct row_t {
        const char *name;
        int arg; // 0: output scales
        vyxl_dim_t count;
        int mask;
        const float *values;
        vyxl_status_t expect;
        vyxl_dim_t got_count;
        float first;
    } rows[] = {
            {"output scales per channel", 0, 3, 2, vals, vyxl_success, 3, 0.5f},
            {"output scales mask 0 reads one value", 0, 16, 0, one_of_many,
                    vyxl_success, 1, 3.f},
            {"run-time output scales", 0, 1, 0, &rt, vyxl_success, 1, rt},
            {"count 1 with a non-zero mask", 1, 1, 2, vals, vyxl_success, 1, 0.5f},
            {"src_1 scales", 2, 1, 0, vals, vyxl_success, 1, 0.5f},
            {"weights scales", 33, 3, 1, vals, vyxl_success, 3, 0.5f},
            {"scales of an unknown argument", 41, 1, 0, vals,
                    vyxl_invalid_arguments, 0, 0},
            {"zero count", 0, 0, 0, vals, vyxl_invalid_arguments, 0, 0},
            {"negative mask", 17, 1, -1, vals, vyxl_invalid_arguments, 0, 0},
            {"null values", 17, 1, 0, nullptr, vyxl_invalid_arguments, 0, 0},
    };
    // The rows share one attribute, so a later row for the same argument replaces what an earlier
    // one stored. The output scales go from three values with mask 2 to one value with mask 0,
    // which shows that count and mask are replaced along with the values.
    for (const auto &r : rows) {
        vyxl_status_t st = r.arg == 0
                ? vyxl_primitive_attr_set_output_scales(attr, r.count, r.mask, r.values)
                : vyxl_primitive_attr_set_scales(attr, r.arg, r.count, r.mask, r.values);
        ASSERT_EQ(st, r.expect) << r.name;
        if (st != vyxl_success) continue;
        vyxl_dim_t count = 0;
        // The getters' statuses are not checked below. The starting values 0, -1 and null match no
        // accepted row, so a getter that wrote nothing would fail the comparisons.
        int mask = -1;
        const float *got = nullptr;
        if (r.arg == 0)
            vyxl_primitive_attr_get_output_scales(attr, &count, &mask, &got);
        else
            vyxl_primitive_attr_get_scales(attr, r.arg, &count, &mask, &got);
        EXPECT_EQ(count, r.got_count) << r.name;
        EXPECT_EQ(mask, r.mask) << r.name;
        ASSERT_NE(got, nullptr) << r.name;
        // Comparing bytes instead of floats lets the run-time placeholder match itself even if its
        // bit pattern is a NaN, which is unequal to itself under ==.
        EXPECT_EQ(std::memcmp(got, &r.first, sizeof(float)), 0) << r.name;
        EXPECT_NE(got, r.values) << r.name << ": the setter must copy";
    }

    const int32_t zps[2] = {7, 9};
    const int32_t rt_zp = VYXL_RUNTIME_S32_VAL;
    // Count 1 means only the 7 of zps is taken. Source and destination accept zero points, while
    // bias is refused even with well-formed values.
    EXPECT_EQ(vyxl_primitive_attr_set_zero_points(attr, VYXL_ARG_SRC, 1, 0, zps),
            vyxl_success);
    EXPECT_EQ(vyxl_primitive_attr_set_zero_points(attr, VYXL_ARG_DST, 1, 0, &rt_zp),
            vyxl_success);
    EXPECT_EQ(vyxl_primitive_attr_set_zero_points(attr, VYXL_ARG_BIAS, 1, 0, zps),
            vyxl_invalid_arguments);
    vyxl_dim_t count;
    int mask;
    const int32_t *got;
    ASSERT_EQ(vyxl_primitive_attr_get_zero_points(attr, VYXL_ARG_SRC, &count, &mask, &got),
            vyxl_success);
    EXPECT_EQ(got[0], 7);
    ASSERT_EQ(vyxl_primitive_attr_get_zero_points(attr, VYXL_ARG_DST, &count, &mask, &got),
            vyxl_success);
    EXPECT_EQ(got[0], VYXL_RUNTIME_S32_VAL);
    // Nothing was set for the weights, yet the getter must succeed and return a readable pointer,
    // since got[0] is read next.
    ASSERT_EQ(vyxl_primitive_attr_get_zero_points(attr, VYXL_ARG_WEIGHTS, &count, &mask, &got),
            vyxl_success);
    EXPECT_EQ(got[0], 0) << "unset zero points read as 0";

    EXPECT_EQ(vyxl_primitive_attr_set_scratchpad_mode(attr, (vyxl_scratchpad_mode_t)2),
            vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_primitive_attr_set_rnn_data_qparams(attr, 63.f, 64.f), vyxl_success);
    // Count 8 with null scales is malformed, just as null values were in the table above.
    EXPECT_EQ(vyxl_primitive_attr_set_rnn_weights_qparams(attr, 8, 24, nullptr),
            vyxl_invalid_arguments);
    const float gates[4] = {1.f, 2.f, 3.f, 4.f};
    EXPECT_EQ(vyxl::impl::set_rnn_test_mode(attr, gates, 4, 0.5f), vyxl_success);
    EXPECT_EQ(vyxl::impl::set_rnn_test_mode(nullptr, gates, 4, 0.5f),
            vyxl_invalid_arguments);
}

TEST_F(attr_fixture, PostOpChain) {
    vyxl_memory_desc_t zero_md {};
    vyxl_memory_desc_t src1;
    vyxl_dims_t d = {1, 8, 1, 1};
    vyxl_memory_desc_init_by_tag(&src1, 4, d, vyxl_f32, vyxl_nchw);
    const float dw_scale = 0.25f;
    struct row_t {
        const char *name;
        // The append calls run while the table is being built. A braced list is evaluated from
        // left to right, so the row order fixes each entry's position in the chain.
        vyxl_status_t got, expect;
    } rows[] = {
            {"sum", vyxl_post_ops_append_sum(ops, 2.f), vyxl_success},
            {"sum in s8", vyxl_post_ops_append_sum_v2(ops, 1.f, vyxl_s8), vyxl_success},
            {"relu", vyxl_post_ops_append_eltwise(ops, 1.f, vyxl_eltwise_relu, 0.f, 0.f),
                    vyxl_success},
            {"eltwise with a pooling algorithm",
                    vyxl_post_ops_append_eltwise(ops, 1.f, vyxl_pooling_max, 0.f, 0.f),
                    vyxl_invalid_arguments},
            {"binary add", vyxl_post_ops_append_binary(ops, vyxl_binary_add, &src1),
                    vyxl_success},
            {"binary over the zero descriptor (refused later)",
                    vyxl_post_ops_append_binary(ops, vyxl_binary_mul, &zero_md),
                    vyxl_success},
            {"binary with an eltwise algorithm",
                    vyxl_post_ops_append_binary(ops, vyxl_eltwise_relu, &src1),
                    vyxl_invalid_arguments},
            {"depthwise without scales",
                    vyxl_post_ops_append_dw_k3s1p1(ops, vyxl_s8, vyxl_data_type_undef,
                            vyxl_u8, 0, 0, nullptr),
                    vyxl_success},
            {"depthwise, count 32 mask 0: one value read",
                    vyxl_post_ops_append_dw_k3s2p1(ops, vyxl_s8, vyxl_f32, vyxl_u8,
                            32, 0, &dw_scale),
                    vyxl_success},
    };
    for (const auto &r : rows)
        EXPECT_EQ(r.got, r.expect) << r.name;
    // Nine appends less the two refused ones leave seven entries, so a refused append must add
    // nothing. The check is fatal because the index-based checks below rely on this numbering.
    ASSERT_EQ(vyxl_post_ops_len(ops), 7);
    // Both depthwise entries report the convolution kind; only their own getters tell the strides
    // apart.
    const vyxl_primitive_kind_t kinds[7] = {vyxl_sum, vyxl_sum, vyxl_eltwise,
            vyxl_binary, vyxl_binary, vyxl_convolution, vyxl_convolution};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(vyxl_post_ops_get_kind(ops, i), kinds[i]) << "entry " << i;
    // Index 7 is one past the last entry and yields the undefined kind.
    EXPECT_EQ(vyxl_post_ops_get_kind(ops, 7), vyxl_undefined_primitive);

    float scale;
    vyxl_data_type_t dt;
    EXPECT_EQ(vyxl_post_ops_get_params_sum_v2(ops, 1, &scale, &dt), vyxl_success);
    EXPECT_EQ(dt, vyxl_s8);
    // Entry 2 is the relu, because the refused eltwise row took no index.
    EXPECT_EQ(vyxl_post_ops_get_params_sum(ops, 2, &scale), vyxl_invalid_arguments)
            << "entry 2 is not a sum";
    const vyxl_memory_desc_t *got_md = nullptr;
    vyxl_alg_kind_t alg;
    EXPECT_EQ(vyxl_post_ops_get_params_binary(ops, 4, &alg, &got_md), vyxl_success);
    EXPECT_TRUE(vyxl_memory_desc_equal(got_md, &zero_md));
    vyxl_data_type_t w, b, o;
    vyxl_dim_t count;
    int mask;
    const float *scales;
    EXPECT_EQ(vyxl_post_ops_get_params_dw_k3s1p1(ops, 5, &w, &b, &o, &count, &mask, &scales),
            vyxl_success);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(vyxl_post_ops_get_params_dw_k3s1p1(ops, 6, &w, &b, &o, &count, &mask, &scales),
            vyxl_invalid_arguments)
            << "entry 6 has stride 2";
    EXPECT_EQ(vyxl_post_ops_get_params_dw_k3s2p1(ops, 6, &w, &b, &o, &count, &mask, &scales),
            vyxl_success);
    // The caller passed count 32 with mask 0, and the chain stored one value. The check is fatal
    // because scales[0] is read next.
    ASSERT_EQ(count, 1);
    EXPECT_EQ(scales[0], 0.25f);

    // The attribute keeps a copy of the chain and hands out its own.
    ASSERT_EQ(vyxl_primitive_attr_set_post_ops(attr, ops), vyxl_success);
    // This makes the caller's chain eight entries long, while the attribute's must stay at seven.
    vyxl_post_ops_append_sum(ops, 1.f);
    const_vyxl_post_ops_t owned = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_post_ops(attr, &owned), vyxl_success);
    EXPECT_NE(owned, ops);
    EXPECT_EQ(vyxl_post_ops_len(owned), 7);

    vyxl_primitive_attr_t copy = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_clone(&copy, attr), vyxl_success);
    // The original goes first, so the clone has to own its chain. This also leaves `owned`
    // dangling until the next getter call refreshes it, and storing the clone in attr hands its
    // release to TearDown.
    vyxl_primitive_attr_destroy(attr);
    attr = copy;
    ASSERT_EQ(vyxl_primitive_attr_get_post_ops(attr, &owned), vyxl_success);
    EXPECT_EQ(vyxl_post_ops_get_kind(owned, 6), vyxl_convolution);
    EXPECT_EQ(vyxl_post_ops_destroy(nullptr), vyxl_success);
    EXPECT_EQ(vyxl_primitive_attr_destroy(nullptr), vyxl_success);
}

} // namespace
