// The reorder problem: generated scales and zero points, empty dims.
#include <gtest/gtest.h>

#include "drivers/reorder/reorder.hpp"

namespace {

// Builds reorder problems from attribute text and dims, then checks what the prb_t constructor
// derives from them: output scales, zero points and the operation count. Each test reads the
// fields of the constructed problem, and no reorder is run.
struct reorder_scales_case_t {
    const char *name;
    const char *oscale;
    dims_t dims;
    std::vector<float> expected;
};

// Where the mask gives several scales, the last is half the given value: per_dim_1:0.5 on 2x3x4
// gives one entry per index of dimension 1, so 0.5, 0.5, 0.25. A lone scale stays whole, as 3 does
// in the 1d row.
const reorder_scales_case_t reorder_scales_cases[] = {
        {"default", "common:1", {2, 3}, {1}},
        {"per_dim_1", "per_dim_1:0.5", {2, 3, 4}, {0.5, 0.5, 0.25}},
        {"per_dim_01", "per_dim_01:2", {2, 3}, {2, 2, 2, 2, 2, 1}},
        {"per_dim_1_on_1d", "per_dim_1:3", {8}, {3}},
        {"per_dim_0", "per_dim_0:4", {2, 3}, {4, 2}},
};

TEST(ReorderProblem, GeneratedScales) {
    for (const auto &c : reorder_scales_cases) {
        attr_t attr;
        ASSERT_EQ(attr.oscale.from_str(c.oscale), OK) << "row " << c.name;
        const reorder::reorder_conf_t rc {c.dims, "abx", "abx"};
        const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
        const reorder::prb_t p(rc, f32, f32, attr, reorder::ALG_REFERENCE,
                reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0,
                attr.oscale.scale);
        // The loop below indexes oscales() by the expected size, so a wrong count has to stop the
        // test first.
        ASSERT_EQ(p.scale_count(), (int64_t)c.expected.size())
                << "row " << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(p.oscales()[i], c.expected[i])
                    << "row " << c.name << ", element " << i;
    }
}

// A zero known at creation leaves the pointer null, while a runtime zero (the trailing *) still
// gets storage holding 0.
TEST(ReorderProblem, ZeroPointsHoldOneValue) {
    const struct {
        const char *name, *zp;
        bool src_present;
        int src_value;
    } cases[] = {
            {"none", "", false, 0},
            {"common_zero", "src:common:0", false, 0},
            {"per_dim_kept_as_one", "src:per_dim_1:3", true, 3},
            {"runtime_zero", "src:common:0*", true, 0},
    };
    for (const auto &c : cases) {
        attr_t attr;
        ASSERT_EQ(attr.zero_points.from_str(c.zp), OK) << "row " << c.name;
        const reorder::reorder_conf_t rc {{2, 3}, "abx", "abx"};
        const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
        const reorder::prb_t p(rc, f32, f32, attr, reorder::ALG_REFERENCE,
                reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0, 1.f);
        EXPECT_EQ(p.src_zp != nullptr, c.src_present) << "row " << c.name;
        if (p.src_zp) {
            EXPECT_EQ(p.src_zp[0], c.src_value) << "row " << c.name;
        }
        EXPECT_EQ(p.dst_zp, nullptr) << "row " << c.name;
    }
}

// With no dims the product of sizes is empty and counts as 1.
TEST(ReorderProblem, EmptyDims) {
    const reorder::reorder_conf_t rc {{}, "abx", "abx"};
    const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
    const reorder::prb_t p(rc, f32, f32, attr_t(), reorder::ALG_REFERENCE,
            reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0, 1.f);
    EXPECT_EQ(p.ops, 1.0);
    EXPECT_EQ(p.scale_count(), 1);
}

} // namespace
