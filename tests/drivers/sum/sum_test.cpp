// The sum problem's scale-list printer and the sum reference.
#include <sstream>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "drivers/sum/sum.hpp"

namespace {

TEST(SumProblem, ScaleListPrinter) {
    const struct {
        std::vector<float> scales;
        const char *printed;
    } cases[] = {{{0.5f}, "0.5"}, {{2, 2, 2}, "2"}, {{0.5f, 2}, "0.5:2"}};
    for (const auto &c : cases) {
        std::stringstream ss;
        sum::operator<<(ss, c.scales);
        EXPECT_EQ(ss.str(), c.printed);
    }
}

TEST(SumReference, ScaledSumInOrder) {
    const sum::prb_t p({2, 2}, {vyxl_f32, vyxl_f32}, vyxl_f32, {"abx", "abx"},
            "undef", {0.5f, 2.f}, attr_t());
    std::vector<vyx_mem_t> src;
    const vyxl_dim_t dims[] = {2, 2};
    for (int i = 0; i < 2; ++i)
        src.emplace_back(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    vyx_mem_t dst(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    for (int k = 0; k < 4; ++k) {
        src[0].set_elem(k, (float)k);
        src[1].set_elem(k, 10.f + k);
    }
    sum::compute_ref(&p, src, dst);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(dst.get_elem(k), 0.5f * k + 2.f * (10.f + k))
                << "element " << k;
}

} // namespace
