// The concat problem's destination dims and sizes, and the concat
// reference.
#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "drivers/concat/concat.hpp"

namespace {

using strings_t = std::vector<std::string>;

TEST(ConcatProblem, DestinationDimsAndSizes) {
    const struct {
        const char *name;
        std::vector<dims_t> sdims;
        int axis;
        dims_t ddims;
        // Here outer is the product of the dims before the axis, inner the product of those after
        // it, and total the axis extent summed over the sources: three_3d gives 4, 2 and 3 + 1 + 6
        // = 10. An axis at either end leaves an empty product, which is 1.
        int64_t outer, inner, total;
    } cases[] = {
            {"two_2d", {{2, 3}, {2, 5}}, 1, {2, 8}, 2, 1, 8},
            {"three_3d", {{4, 3, 2}, {4, 1, 2}, {4, 6, 2}}, 1, {4, 10, 2}, 4,
                    2, 10},
            {"axis_0", {{2, 3}, {4, 3}}, 0, {6, 3}, 1, 3, 6},
    };
    for (const auto &c : cases) {
        // The tag list needs one entry per source, so its length follows sdims.
        const concat::prb_t p(c.sdims, vyxl_f32, vyxl_f32,
                strings_t(c.sdims.size(), "abx"), "undef", c.axis, attr_t());
        EXPECT_EQ(p.ddims, c.ddims) << "row " << c.name;
        int64_t outer, inner, total;
        concat::get_sizes(&p, outer, inner, total);
        EXPECT_EQ(outer, c.outer) << "row " << c.name;
        EXPECT_EQ(inner, c.inner) << "row " << c.name;
        EXPECT_EQ(total, c.total) << "row " << c.name;
    }
}

TEST(ConcatReference, PlacesSourcesAlongTheAxis) {
    const concat::prb_t p({{2, 3}, {2, 5}}, vyxl_f32, vyxl_f32,
            {"abx", "abx"}, "undef", 1, attr_t());
    std::vector<vyx_mem_t> src;
    const vyxl_dim_t d0[] = {2, 3}, d1[] = {2, 5}, dd[] = {2, 8};
    src.emplace_back(2, d0, vyxl_f32, vyxl_ab, get_test_engine());
    src.emplace_back(2, d1, vyxl_f32, vyxl_ab, get_test_engine());
    vyx_mem_t dst(2, dd, vyxl_f32, vyxl_ab, get_test_engine());
    // Sources are filled from disjoint ranges, 100 to 105 and 200 to 209, so a misplaced element
    // shows which source and offset it came from.
    for (int k = 0; k < 6; ++k)
        src[0].set_elem(k, 100.f + k);
    for (int k = 0; k < 10; ++k)
        src[1].set_elem(k, 200.f + k);
    concat::compute_ref(&p, src, dst);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 8; ++c) {
            // Columns 0 to 2 come from the first source and 3 to 7 from the second, each with its
            // own row stride: row 1, column 4 expects 200 + 5 + 1 = 206.
            const float expected
                    = c < 3 ? 100.f + r * 3 + c : 200.f + r * 5 + (c - 3);
            EXPECT_EQ(dst.get_elem(r * 8 + c), expected)
                    << "row " << r << ", column " << c;
        }
}

} // namespace
