// Lowering of harness attributes into library attributes, read back
// through the library's getters.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/harness_attr_lowering.hpp"

namespace {

// Parses option texts into a harness attribute, lowers it with create_vyxl_attr and reads the
// library's attribute back through its getters. Values that the option text cannot hold, such as
// per-channel scales and binary operand descriptors, are first prepared in an attr_args_t and
// passed along. This helper uses EXPECT because ASSERT is allowed only in functions that return
// void, so a bad text is reported and the test goes on.
attr_t parse_attr(const char *oscale, const char *scales, const char *zp,
        const char *po) {
    attr_t a;
    EXPECT_EQ(a.oscale.from_str(oscale), 0) << oscale;
    EXPECT_EQ(a.scales.from_str(scales), 0) << scales;
    EXPECT_EQ(a.zero_points.from_str(zp), 0) << zp;
    EXPECT_EQ(a.post_ops.from_str(po), 0) << po;
    return a;
}

// Owns the library attribute and releases it at the end of the scope. Scales, zero points and
// post-ops obtained from the getters belong to the attribute, so they must not be used after this
// object is gone.
struct lowered_t {
    explicit lowered_t(vyxl_primitive_attr_t a) : attr(a) {}
    ~lowered_t() { vyxl_primitive_attr_destroy(attr); }
    vyxl_primitive_attr_t attr;
};

// Gives the bit pattern of a float, needed where the value may be a NaN, which compares unequal
// even to itself.
uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

TEST(AttrLowering, OutputScalesWinOverArgumentScales) {
    const attr_t a = parse_attr("per_oc:2", "src:common:4", "", "''");
    const float vals[] = {2.f, 3.f, 4.f};
    attr_args_t args;
    // The null values and the count of 7 are not used: the call returns success and the count read
    // back below is still 3.
    ASSERT_EQ(args.prepare_output_scales(a, vals, 3), 0);
    // A second preparation keeps the first entry.
    ASSERT_EQ(args.prepare_output_scales(a, nullptr, 7), 0);
    lowered_t l(create_vyxl_attr(a, args));

    vyxl_dim_t count = 0;
    int mask = -1;
    const float *scales = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_output_scales(
                      l.attr, &count, &mask, &scales),
            vyxl_success);
    EXPECT_EQ(count, 3);
    // The per_oc policy selects dimension 1, so the mask is 1 << 1 = 2.
    EXPECT_EQ(mask, 2);
    // The lowered scales are the prepared values, not the 2 written in the option.
    EXPECT_EQ(scales[2], 4.f);

    ASSERT_EQ(vyxl_primitive_attr_get_scales(
                      l.attr, VYXL_ARG_SRC, &count, &mask, &scales),
            vyxl_success);
    // The argument scale of 4 is dropped when output scales are set, and the getter reports the
    // default 1.
    EXPECT_EQ(scales[0], 1.f) << "argument scale lowered beside output scales";
}

TEST(AttrLowering, ArgumentScaleAlone) {
    const attr_t a = parse_attr("", "src:common:4", "", "''");
    // A common argument scale carries its value in the attribute, so nothing has to be prepared.
    lowered_t l(create_vyxl_attr(a, attr_args_t()));
    vyxl_dim_t count = 0;
    int mask = -1;
    const float *scales = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_scales(
                      l.attr, VYXL_ARG_SRC, &count, &mask, &scales),
            vyxl_success);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(mask, 0);
    EXPECT_EQ(scales[0], 4.f);
}

TEST(AttrLowering, RuntimeValues) {
    // The dst zero point is 0 but marked as runtime, which is enough to keep it.
    const attr_t a = parse_attr("per_oc:2*", "", "dst:common:0*_src:common:0", "''");
    const float vals[] = {1.f, 1.f};
    attr_args_t args;
    ASSERT_EQ(args.prepare_output_scales(a, vals, 2), 0);
    EXPECT_TRUE(args.get(VYXL_ARG_ATTR_OUTPUT_SCALES).runtime);
    lowered_t l(create_vyxl_attr(a, args));

    vyxl_dim_t count = 0;
    int mask = -1;
    const float *scales = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_output_scales(
                      l.attr, &count, &mask, &scales),
            vyxl_success);
    // Two scales were prepared, but their values are supplied at execution, so the attribute holds
    // a single placeholder. The mask still tells how they will be applied.
    EXPECT_EQ(count, 1) << "a runtime scale lowers with count 1";
    EXPECT_EQ(mask, 2);
    EXPECT_EQ(bits(scales[0]), 0x7FC000D0u);

    const int32_t *zp = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_zero_points(
                      l.attr, VYXL_ARG_DST, &count, &mask, &zp),
            vyxl_success);
    // The placeholder takes the place of the 0 from the option text.
    EXPECT_EQ(zp[0], INT32_MIN);
}

TEST(AttrLowering, PostOpsInChainOrder) {
    const attr_t a = parse_attr("", "", "", "'relu:0.5;sum:2'");
    lowered_t l(create_vyxl_attr(a, attr_args_t()));
    const_vyxl_post_ops_t ops = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_post_ops(l.attr, &ops), vyxl_success);
    ASSERT_EQ(vyxl_post_ops_len(ops), 2);
    EXPECT_EQ(vyxl_post_ops_get_kind(ops, 0), vyxl_eltwise);
    EXPECT_EQ(vyxl_post_ops_get_kind(ops, 1), vyxl_sum);
    float scale = 0, alpha = 0, beta = 0;
    vyxl_alg_kind_t alg = vyxl_alg_kind_undef;
    ASSERT_EQ(vyxl_post_ops_get_params_eltwise(
                      ops, 0, &scale, &alg, &alpha, &beta),
            vyxl_success);
    EXPECT_EQ(alg, vyxl_eltwise_relu);
    EXPECT_EQ(alpha, 0.5f);
    ASSERT_EQ(vyxl_post_ops_get_params_sum(ops, 1, &scale), vyxl_success);
    EXPECT_EQ(scale, 2.f);
}

TEST(AttrLowering, EmptyChainStillSetsScratchpadMode) {
    attr_t a;
    a.scratchpad_mode = vyxl_scratchpad_mode_user;
    lowered_t l(create_vyxl_attr(a, attr_args_t()));
    // Starts at a mode other than the expected one, so the check depends on the getter writing it.
    vyxl_scratchpad_mode_t mode = vyxl_scratchpad_mode_library;
    ASSERT_EQ(vyxl_primitive_attr_get_scratchpad_mode(l.attr, &mode),
            vyxl_success);
    EXPECT_EQ(mode, vyxl_scratchpad_mode_user);
    const_vyxl_post_ops_t ops = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_post_ops(l.attr, &ops), vyxl_success);
    EXPECT_EQ(vyxl_post_ops_len(ops), 0);
}

TEST(AttrLowering, BinaryOperandDescriptors) {
    const attr_t a = parse_attr("", "", "", "'sum;relu;add:f32:per_oc;mul:s8'");
    const vyxl_dim_t dims[] = {2, 16, 5, 7};
    attr_args_t args;
    ASSERT_EQ(args.prepare_binary_post_op_mds(a, 4, dims), 0);
    ASSERT_EQ(args.mds.size(), 2u);

    // The key's factor is the chain position plus one: add is at position 2 and uses 3, mul is at
    // position 3 and uses 4. The sum and relu entries need no descriptor but still count as
    // positions.
    const auto per_oc = args.get_md(16384 * 3 + 2);
    EXPECT_EQ(per_oc.ndims, 4);
    // A per_oc operand keeps only the channel dimension, here 16, and has 1 in the others so that
    // it broadcasts over them.
    const vyxl_dim_t want[] = {1, 16, 1, 1};
    for (int d = 0; d < 4; ++d)
        EXPECT_EQ(per_oc.dims[d], want[d]) << "dim " << d;
    EXPECT_EQ(per_oc.data_type, vyxl_f32);

    const auto common = args.get_md(16384 * 4 + 2);
    for (int d = 0; d < 4; ++d)
        EXPECT_EQ(common.dims[d], 1) << "dim " << d;
    EXPECT_EQ(common.data_type, vyxl_s8);

    lowered_t l(create_vyxl_attr(a, args));
    const_vyxl_post_ops_t ops = nullptr;
    ASSERT_EQ(vyxl_primitive_attr_get_post_ops(l.attr, &ops), vyxl_success);
    ASSERT_EQ(vyxl_post_ops_len(ops), 4);
    const vyxl_memory_desc_t *src1 = nullptr;
    vyxl_alg_kind_t alg = vyxl_alg_kind_undef;
    ASSERT_EQ(vyxl_post_ops_get_params_binary(ops, 2, &alg, &src1),
            vyxl_success);
    EXPECT_EQ(alg, vyxl_binary_add);
    // The descriptor prepared above arrives in the library's post-op, with its 16 channels.
    EXPECT_EQ(src1->dims[1], 16);
}

// The depthwise entry parses but adds nothing to the library's chain. The lengths then differ, 1
// against 2, and the length check named in the expected message exits with code 1.
TEST(AttrLowering, DepthwiseEntryEndsTheProgram) {
    const attr_t a = parse_attr("", "", "", "'relu;dw_k3s1p1'");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(create_vyxl_attr(a, attr_args_t()), testing::ExitedWithCode(1),
            "vyxl_post_ops_len\\(c_ops\\) == po.len\\(\\)");
}

} // namespace
