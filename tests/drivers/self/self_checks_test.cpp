// The self-check table as a unit test: every row must pass.
#include <gtest/gtest.h>

#include "core/utils.hpp"
#include "drivers/self/self_checks.hpp"
#include "test_support.hpp"

#include <xmmintrin.h>

namespace {

// The parameter is an index into the self-check table, so each row becomes a test of its own and
// one failing row does not hide the others.
class self_check_row : public ::testing::TestWithParam<size_t> {};

TEST_P(self_check_row, passes) {
    init_fp_mode();
    reset_run_globals();
    const auto &c = self::self_checks()[GetParam()];
    self::check_result_t r;
    c.run(r);
    // A row that made no comparison has no errors either, so it must be caught by its count.
    EXPECT_GT(r.total, 0) << c.name << " compared nothing";
    EXPECT_EQ(r.errors, 0) << c.name << ": " << r.first_error;
}

INSTANTIATE_TEST_SUITE_P(table, self_check_row,
        ::testing::Range<size_t>(0, self::self_checks().size()),
        [](const ::testing::TestParamInfo<size_t> &info) {
            // The row's name becomes part of the test name, so names in the table must be unique
            // and use only letters, digits and underscores.
            return std::string(self::self_checks()[info.param].name);
        });

TEST(self_check, a_broken_row_is_reported) {
    self::check_result_t r;
    r.expect(true, "fine");
    r.expect(false, "first");
    r.expect(false, "second");
    EXPECT_EQ(r.total, 3);
    EXPECT_EQ(r.errors, 2);
    EXPECT_EQ(r.first_error, "first");
}

TEST(fp_mode, nearest_even_and_subnormals_kept) {
    init_fp_mode();
    // volatile keeps the compiler from folding the product, so it is computed under the current
    // MXCSR: 1e-40 * 0.5 is 5e-41, still subnormal.
    volatile float tiny = 1e-40f; // subnormal
    volatile float half = 0.5f;
    EXPECT_GT(tiny * half, 0.f) << "subnormal flushed to zero";
    EXPECT_EQ(mxcsr_cvt(0.5f), 0);
    EXPECT_EQ(mxcsr_cvt(1.5f), 2);
    EXPECT_EQ(mxcsr_cvt(-1.5f), -2);
}

TEST(fp_mode, mxcsr_cvt_follows_the_current_rounding_mode) {
    init_fp_mode();
    const unsigned int csr = _mm_getcsr();
    const struct {
        const char *name;
        unsigned int mode;
        int up, down;
    } rows[] = {{"nearest", _MM_ROUND_NEAREST, 2, -2},
            {"up", _MM_ROUND_UP, 3, -2}, {"down", _MM_ROUND_DOWN, 2, -3},
            {"toward zero", _MM_ROUND_TOWARD_ZERO, 2, -2}};
    for (const auto &row : rows) {
        // Replaces just the rounding bits and keeps the rest of the register.
        _mm_setcsr((csr & ~_MM_ROUND_MASK) | row.mode);
        EXPECT_EQ(mxcsr_cvt(2.25f), row.up) << "mode " << row.name;
        EXPECT_EQ(mxcsr_cvt(-2.25f), row.down) << "mode " << row.name;
        // 3e9 does not fit in an int, so the conversion must saturate in every mode.
        EXPECT_EQ(mxcsr_cvt(3e9f), 2147483647) << "mode " << row.name;
    }
    // The rounding mode belongs to the thread and would carry over into later tests.
    _mm_setcsr(csr);
    init_fp_mode();
    EXPECT_EQ(_mm_getcsr() & _MM_ROUND_MASK, (unsigned)_MM_ROUND_NEAREST);
}

} // namespace
