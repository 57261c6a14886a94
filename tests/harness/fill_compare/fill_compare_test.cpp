// The shared fill and compare engine: deterministic integer fills in range
// at the asked density, and the verdicts of the comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/vocabulary.hpp"

namespace {

// Returns an f32 memory in the tag get_abx_tag gives for that rank. The tests index its buffer as
// one flat float array, so two memories of the same shape can be compared element by element.
vyx_mem_t plain_f32(std::vector<int64_t> dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

TEST(FillCompare, FillsAreIntegersInRangeAndRepeatable) {
    // The shape gives 512 elements for the nine integers from -3 to 5, about 57 of each if drawn
    // evenly, so missing either end would be no accident. The default-built none stands where a
    // library memory could go, leaving only the f32 side to check.
    vyx_mem_t a = plain_f32({4, 8, 16}), b = plain_f32({4, 8, 16}), none;
    ASSERT_EQ(fill_compare::fill_int(none, a, SRC, -3, 5, 1.f), OK);
    ASSERT_EQ(fill_compare::fill_int(none, b, SRC, -3, 5, 1.f), OK);
    const float *pa = (const float *)a, *pb = (const float *)b;
    bool saw_min = false, saw_max = false;
    for (int64_t i = 0; i < a.nelems(); ++i) {
        ASSERT_EQ(pa[i], pb[i]) << "element " << i << " not repeatable";
        ASSERT_EQ(pa[i], std::round(pa[i])) << "element " << i;
        ASSERT_GE(pa[i], -3.f) << "element " << i;
        ASSERT_LE(pa[i], 5.f) << "element " << i;
        saw_min |= pa[i] == -3.f;
        saw_max |= pa[i] == 5.f;
    }
    EXPECT_TRUE(saw_min && saw_max) << "range ends never drawn";

    // Another kind draws other values.
    ASSERT_EQ(fill_compare::fill_int(none, b, WEI, -3, 5, 1.f), OK);
    int64_t same = 0;
    for (int64_t i = 0; i < a.nelems(); ++i)
        same += pa[i] == pb[i];
    // Two unrelated even draws from nine values would agree on about 57 of 512 elements. The limit
    // of 256 leaves wide room for chance but still catches a fill that ignores the kind.
    EXPECT_LT(same, a.nelems() / 2);
}

TEST(FillCompare, DensityThinsTheFill) {
    EXPECT_EQ(fill_compare::fill_density(16), 1.f);
    EXPECT_FLOAT_EQ(fill_compare::fill_density(320), 0.1f);
    vyx_mem_t a = plain_f32({100000}), none;
    // The range 1 to 4 leaves out zero, so a zero element can only come from the density and not
    // from the draw itself.
    ASSERT_EQ(fill_compare::fill_int(none, a, SRC, 1, 4, 0.1f), OK);
    const float *p = (const float *)a;
    int64_t nonzero = 0;
    for (int64_t i = 0; i < a.nelems(); ++i)
        nonzero += p[i] != 0.f;
    // At density 0.1, about 10000 of the 100000 elements should be nonzero. For independent draws
    // the standard deviation is near 95, so the margin of 2000 tolerates a changed generator but
    // not a wrong density.
    EXPECT_GT(nonzero, 8000);
    EXPECT_LT(nonzero, 12000);
}

TEST(FillCompare, FillReachesTheLibraryMemory) {
    vyx_mem_t fp = plain_f32({2, 8, 3, 3});
    const vyxl_dim_t dims[] = {2, 8, 3, 3};
    // The s8 memory uses another axis order than fp, so a fill that copied the buffer flat would
    // put values in the wrong places. The range -8 to 8 fits s8, so the conversion loses nothing.
    vyx_mem_t dt(4, dims, vyxl_s8, vyxl_acdb, get_test_engine());
    ASSERT_EQ(fill_compare::fill_int(dt, fp, SRC, -8, 8, 1.f), OK);
    // Converts back to f32 in abcd order, which lets the loop compare both buffers by the same
    // flat index.
    vyx_mem_t back(dt, vyxl_f32, vyxl_abcd, get_test_engine());
    const float *a = (const float *)fp, *b = (const float *)back;
    for (int64_t i = 0; i < fp.nelems(); ++i)
        ASSERT_EQ(a[i], b[i]) << "element " << i;
}

// One comparison and its expected outcome. dt is the type the values are judged in, although both
// memories hold f32; eps is the threshold.
struct compare_row_t {
    const char *name;
    std::vector<float> exp, got;
    vyxl_data_type_t dt;
    float eps;
    res_state_t state;
    int64_t errors;
};

TEST(FillCompare, Verdicts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // In relative_within the difference 0.5 over 1000 is 5e-4, under 1e-3. In absolute_small the
    // reference is 0, so 1e-7 is held against eps directly. With u8 the references 300, -5 and 7.4
    // become 255, 0 and 7 before an exact match. Three equal values agree but prove little, hence
    // MISTRUSTED, while a single element cannot vary and passes.
    const compare_row_t rows[] = {
            {"equal", {1, 2, 3}, {1, 2, 3}, vyxl_f32, 0, PASSED, 0},
            {"one_off", {1, 2, 3}, {1, 2, 4}, vyxl_f32, 1e-6f, FAILED, 1},
            {"relative_within", {1000, 2}, {1000.5f, 2}, vyxl_f32, 1e-3f,
                    PASSED, 0},
            {"absolute_small", {0, 1}, {1e-7f, 1}, vyxl_f32, 1e-6f, PASSED, 0},
            {"nan_both", {nan, 1}, {nan, 1}, vyxl_f32, 0, PASSED, 0},
            {"nan_one", {nan, 1}, {0, 1}, vyxl_f32, 0, FAILED, 1},
            {"same_infinity", {inf, 1}, {inf, 1}, vyxl_f32, 0, PASSED, 0},
            {"opposite_infinity", {inf, 1}, {-inf, 1}, vyxl_f32, 0, FAILED, 1},
            {"saturated_u8", {300, -5, 7.4f}, {255, 0, 7}, vyxl_u8, 0, PASSED,
                    0},
            {"degenerate", {4, 4, 4}, {4, 4, 4}, vyxl_f32, 0, MISTRUSTED, 0},
            {"single_element", {4}, {4}, vyxl_f32, 0, PASSED, 0},
    };
    for (const auto &r : rows) {
        const int64_t n = (int64_t)r.exp.size();
        vyx_mem_t e = plain_f32({n}), g = plain_f32({n});
        for (int64_t i = 0; i < n; ++i) {
            ((float *)e)[i] = r.exp[i];
            ((float *)g)[i] = r.got[i];
        }
        // Each row needs a fresh result, because a res_t carries its state and total from one
        // compare call to the next.
        res_t res;
        // The computed memory comes first and the reference second. Swapping them would break rows
        // such as saturated_u8, where only the reference lies outside the type's range.
        const int status = fill_compare::compare(g, e, r.dt, r.eps, "DST", &res, true);
        // MISTRUSTED still returns OK; only FAILED turns into a FAIL status.
        EXPECT_EQ(status, r.state == FAILED ? FAIL : OK) << r.name;
        EXPECT_EQ(res.state, r.state) << r.name;
        EXPECT_EQ(res.errors, r.errors) << r.name;
        EXPECT_EQ(res.total, n) << r.name;
    }
}

TEST(FillCompare, NotFinalKeepsStateAndEmptyPasses) {
    vyx_mem_t e = plain_f32({2}), g = plain_f32({2}), empty;
    ((float *)e)[0] = ((float *)g)[0] = 1;
    ((float *)e)[1] = ((float *)g)[1] = 2;
    res_t res;
    // The false argument marks this comparison as not the last for the result, so even a full
    // match leaves the state at NOT_TESTED.
    EXPECT_EQ(fill_compare::compare(g, e, vyxl_f32, 0, "WEI", &res, false), OK);
    EXPECT_EQ(res.state, NOT_TESTED);
    // The final call compares nothing, yet it settles the state as PASSED. The total stays at the
    // two elements counted by the first call.
    EXPECT_EQ(fill_compare::compare(empty, empty, vyxl_f32, 0, "BIA", &res, true), OK);
    EXPECT_EQ(res.state, PASSED);
    EXPECT_EQ(res.total, 2);
}

// With magnitudes, a difference counts relative to max(|exp|, magnitude):
// noise on a cancelled sum passes against the terms it is noise of, and a
// wrong value still fails.
TEST(FillCompare, RelativeToMagnitudes) {
    // With eps 2e-5, noise 1e-4 fails against 0 but is 1e-6 of magnitude 100, while 1e-2 is still
    // 1e-4 of it and fails. In exp_above_magnitude the difference 0.01 is 1e-5 of 1000 and passes,
    // though it would fail against magnitude 1. For magnitude 1e-6 a ratio would give 0.1, so that
    // row passes only on the absolute difference.
    struct row_t {
        const char *name;
        float exp, got, mag;
        int64_t errors_plain, errors_mag;
    } rows[] = {
            {"noise_on_cancelled_sum", 0, 1e-4f, 100, 1, 0},
            {"noise_on_small_result", 2e-5f, 1.5e-5f, 50, 1, 0},
            {"wrong_value", 0, 1e-2f, 100, 1, 1},
            {"exp_above_magnitude", 1000, 1000.01f, 1, 0, 0},
            {"tiny_magnitude_absolute", 0, 1e-7f, 1e-6f, 0, 0},
    };
    for (const auto &r : rows) {
        vyx_mem_t e = plain_f32({1}), g = plain_f32({1}), m = plain_f32({1});
        ((float *)e)[0] = r.exp;
        ((float *)g)[0] = r.got;
        ((float *)m)[0] = r.mag;
        // Separate results keep the error counts of the two calls apart.
        res_t plain, with_mag;
        fill_compare::compare(g, e, vyxl_f32, 2e-5f, "DST", &plain, true);
        fill_compare::compare(g, e, vyxl_f32, 2e-5f, "DST", &with_mag, true, &m);
        EXPECT_EQ(plain.errors, r.errors_plain) << r.name << ": without magnitudes";
        EXPECT_EQ(with_mag.errors, r.errors_mag) << r.name << ": with magnitudes";
    }
}

// With magnitudes the bound holds before the rounding to the output type: a
// value within it of the reference's may round to the neighbour of the
// reference's rounded value; a neighbour farther than the bound fails.
TEST(FillCompare, MagnitudesBoundTheValueBeforeRounding) {
    // Near 1, bf16 values lie 2^-7 apart, so 1 + 2^-8 is a midpoint that rounds to the even
    // neighbour 1. With the bound 1e-6 * 4 = 4e-6, a value just above it may round to 1 + 2^-7. A
    // reference 2^-12 past the midpoint, about 2.4e-4, is too far to cross back. Likewise 2.5 may
    // give 3 in s8 but 2.4 may not, and 127.5 saturates to 127 either way.
    const struct {
        const char *name;
        vyxl_data_type_t dt;
        float exp, got;
        int64_t errors_plain, errors_mag;
    } rows[] = {
            {"bf16_midpoint_other_side", vyxl_bf16, 1.f + 0x1p-8f, 1.f + 0x1p-7f,
                    1, 0},
            {"bf16_past_midpoint", vyxl_bf16, 1.f + 0x1p-8f + 0x1p-12f, 1.f, 1,
                    1},
            {"bf16_two_away", vyxl_bf16, 1.f + 0x1p-8f, 1.f + 0x1p-6f, 1, 1},
            {"s8_tie_other_side", vyxl_s8, 2.5f, 3.f, 1, 0},
            {"s8_off_the_tie", vyxl_s8, 2.4f, 3.f, 1, 1},
            {"s8_saturated", vyxl_s8, 127.5f, 127.f, 0, 0},
    };
    for (const auto &r : rows) {
        vyx_mem_t e = plain_f32({1}), g = plain_f32({1}), m = plain_f32({1});
        ((float *)e)[0] = r.exp;
        ((float *)g)[0] = r.got;
        ((float *)m)[0] = 4.f;
        res_t plain, with_mag;
        fill_compare::compare(g, e, r.dt, 1e-6f, "DST", &plain, true);
        fill_compare::compare(g, e, r.dt, 1e-6f, "DST", &with_mag, true, &m);
        EXPECT_EQ(plain.errors, r.errors_plain) << r.name << ": without magnitudes";
        EXPECT_EQ(with_mag.errors, r.errors_mag) << r.name << ": with magnitudes";
    }
}

TEST(FillCompare, PostOpThresholds) {
    attr_t attr;
    // Without post-ops the caller's threshold comes back unchanged.
    EXPECT_EQ(fill_compare::post_ops_eps(attr, vyxl_f32, 1e-6f), 1e-6f);
    ASSERT_EQ(attr.post_ops.from_str("'relu;linear:2:1'"), OK);
    EXPECT_EQ(fill_compare::post_ops_eps(attr, vyxl_u8, 0), 0.f);
    ASSERT_EQ(attr.post_ops.from_str("'sum;tanh'"), OK);
    // A chain with tanh raises the f32 threshold tenfold. For s8 it turns an exact match into a
    // tolerance of one integer step, since a tiny error before rounding can move the result to the
    // next integer.
    EXPECT_EQ(fill_compare::post_ops_eps(attr, vyxl_f32, 1e-6f), 1e-5f);
    EXPECT_EQ(fill_compare::post_ops_eps(attr, vyxl_s8, 0), 1.f);
}

TEST(FillCompare, InvalidProblemAndSkips) {
    driver_name = "conv";
    res_t res;
    // Capture begins right before the call and ends when the text is fetched, so the match covers
    // everything the call wrote, including the newline.
    testing::internal::CaptureStderr();
    EXPECT_EQ(fill_compare::invalid_problem(&res, "groups"), FAIL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: conv: invalid problem: groups\n");
    EXPECT_EQ(res.state, FAILED);

    res_t skipped;
    fill_compare::skip_case(&skipped, "weights zero points");
    EXPECT_EQ(skipped.state, SKIPPED);
    EXPECT_EQ(skipped.reason, SKIP_CASE_NOT_SUPPORTED);
}

} // namespace
