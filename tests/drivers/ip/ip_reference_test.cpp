// The inner-product reference on small constant tensors: bias, output
// scale and sum post-op forward, the bias gradient backward.
#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "drivers/ip/ip.hpp"

namespace {

// Fills through flat element indices, so one constant covers the whole tensor and each expected
// result is a plain count of terms times a constant.
vyx_mem_t plain(const std::vector<int64_t> &dims, float value) {
    vyx_mem_t m((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
    for (int64_t i = 0; i < m.nelems(); ++i)
        m.set_elem(i, value);
    return m;
}

struct fwd_case_t {
    const char *name;
    dir_t dir;
    const char *oscale;
    const char *post_ops;
    float old_dst;
    float expected;
};

// With all-ones source and weights, 4 input channels sum to 4. The bias makes it 4.5, and the
// scale multiplies that sum including the bias: (4 + 0.5) * 2 = 9. The sum post-op then adds the
// old destination unscaled: 9 + 1 = 10.
const fwd_case_t fwd_cases[] = {
        {"plain", FWD_D, "", "''", 0.f, 4.f},
        {"bias", FWD_B, "", "''", 0.f, 4.5f},
        {"bias_scale", FWD_B, "common:2", "''", 0.f, 9.f},
        {"bias_scale_sum", FWD_B, "common:2", "'sum'", 1.f, 10.f},
        {"inference_ignores_bias", FWD_I, "", "''", 0.f, 4.f},
};

TEST(IpReference, Forward) {
    ip::desc_t d;
    ASSERT_EQ(ip::str2desc(&d, "mb2ic4oc3"), OK);
    for (const auto &c : fwd_cases) {
        // Built anew for each row, so a scale or post-op of one row can't reach the next.
        attr_t attr;
        ASSERT_EQ(attr.oscale.from_str(c.oscale), OK) << "row " << c.name;
        ASSERT_EQ(attr.post_ops.from_str(c.post_ops), OK) << "row " << c.name;
        const ip::prb_t p(d, 0, c.dir, ip::conf_f32(), "any", "any", "any",
                attr);
        // The bias tensor holds 0.5 in every row, also where the direction has no bias, so a
        // result of 4 shows that it was left out and not merely zero.
        vyx_mem_t src = plain({2, 4}, 1.f), wei = plain({3, 4}, 1.f),
                  bia = plain({3}, 0.5f), dst = plain({2, 3}, c.old_dst);
        ip::compute_ref_fwd(get_test_engine(), &p, src, wei, bia, dst);
        for (int64_t i = 0; i < 6; ++i)
            EXPECT_EQ(dst.get_elem(i), c.expected)
                    << "row " << c.name << ", element " << i;
    }
}

// Each weight gradient sums source times destination gradient over the minibatch: 5 * 2 * 1 = 10.
// The bias gradient sums the destination gradient alone: 5 * 1 = 5.
TEST(IpReference, BackwardWeightsBiasGradient) {
    ip::desc_t d;
    ASSERT_EQ(ip::str2desc(&d, "mb5ic4oc3"), OK);
    for (const dir_t dir : {BWD_W, BWD_WB}) {
        const ip::prb_t p(d, 0, dir, ip::conf_f32(), "any", "any", "any",
                attr_t());
        vyx_mem_t src = plain({5, 4}, 2.f), diff_wei = plain({3, 4}, 0.f),
                  diff_bia = plain({3}, -1.f), diff_dst = plain({5, 3}, 1.f);
        ip::compute_ref_bwd_w(&p, src, diff_wei, diff_bia, diff_dst);
        for (int64_t i = 0; i < 12; ++i)
            EXPECT_EQ(diff_wei.get_elem(i), 10.f) << "element " << i;
        // The tensor starts at -1, a value the sum can't give here, so finding it again under
        // BWD_W proves the bias gradient wasn't written.
        const float bias_expected = dir == BWD_WB ? 5.f : -1.f;
        for (int64_t i = 0; i < 3; ++i)
            EXPECT_EQ(diff_bia.get_elem(i), bias_expected)
                    << (dir == BWD_WB ? "BWD_WB" : "BWD_W") << ", element "
                    << i;
    }
}

TEST(IpReference, BackwardDataIsTheWeightsRowScaled) {
    ip::desc_t d;
    ASSERT_EQ(ip::str2desc(&d, "mb1ic4oc1"), OK);
    const ip::prb_t p(d, 0, BWD_D, ip::conf_f32(), "any", "any", "any",
            attr_t());
    vyx_mem_t diff_src = plain({1, 4}, 0.f), wei = plain({1, 4}, 0.f),
              diff_dst = plain({1, 1}, 3.f);
    // Distinct weights 1 to 4 make a swapped or repeated input channel visible. With one output
    // channel, each source gradient is the single product 3 * (i + 1).
    for (int64_t i = 0; i < 4; ++i)
        wei.set_elem(i, (float)(i + 1));
    ip::compute_ref_bwd_d(&p, diff_src, wei, diff_dst);
    for (int64_t i = 0; i < 4; ++i)
        EXPECT_EQ(diff_src.get_elem(i), 3.f * (i + 1)) << "element " << i;
}

} // namespace
