// The instruction-set limit: set until first read, refused after. Only the
// first read in a process fixes it, so ctest runs every case in a process
// of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "vyxl.h"
#include "vyxl_internal.hpp"

namespace {

using vyxl::impl::cpu::x64::get_max_cpu_isa_mask;

// The public column is what callers pass and get back, the level column is the bit mask kept
// inside the library. They are equal up to 0x7 and differ from 0xf on: public 0x27 is mask 0x4f.
struct level_t {
    uint32_t public_value;
    uint32_t level;
    bool (*usable_on_cpu)();
};

// All four features must be present together; the three highest rows start from this and add their
// own.
bool core() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq")
            && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
bool mic() {
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512cd")
            && __builtin_cpu_supports("avx512er") && __builtin_cpu_supports("avx512pf");
}

// What the compiler's own processor query says, highest public value
// first. The matrix-extension level is taken as absent.
const level_t levels[] = {
        {0xe7, 0x1cf,
                [] {
                    return core() && __builtin_cpu_supports("avx512vnni")
                            && __builtin_cpu_supports("avx512bf16");
                }},
        {0x67, 0xcf, [] { return core() && __builtin_cpu_supports("avx512vnni"); }},
        {0x27, 0x4f, [] { return core(); }},
        {0x1f, 0x3f,
                [] {
                    return mic() && __builtin_cpu_supports("avx5124fmaps")
                            && __builtin_cpu_supports("avx5124vnniw");
                }},
        {0xf, 0x1f, [] { return mic(); }},
        {0x7, 0x7, [] { return (bool)__builtin_cpu_supports("avx2"); }},
        {0x3, 0x3, [] { return (bool)__builtin_cpu_supports("avx"); }},
        {0x1, 0x1, [] { return (bool)__builtin_cpu_supports("sse4.1"); }},
};

// Returns the first row whose mask bits all lie in the limit and whose features the processor has,
// so the order of the table decides. With mask 0x3f the 0x4f row fails, since 0x3f & 0x4f is 0x0f;
// the 0x3f row is tried next, then 0x1f and 0x7.
uint32_t expected_effective(uint32_t mask) {
    for (const auto &l : levels)
        if ((mask & l.level) == l.level && l.usable_on_cpu()) return l.public_value;
    // No row fits, for example when the mask lacks bit 0, which every level contains.
    return 0;
}

} // namespace

TEST(isa_limit, default_mask_is_all_ones_and_reading_fixes_it) {
    EXPECT_EQ(get_max_cpu_isa_mask(false), 0xffffffffu);
    EXPECT_EQ(get_max_cpu_isa_mask(true), 0xffffffffu);
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx2), vyxl_invalid_arguments);
    EXPECT_EQ(static_cast<uint32_t>(vyxl_get_effective_cpu_isa()),
            expected_effective(0xffffffffu));
}

TEST(isa_limit, set_once_then_refused_even_with_the_same_value) {
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_sse41), vyxl_success);
    // This read closes the limit. Two sets in a row succeed in the next test because nothing reads
    // between them, while the two sets below are refused.
    EXPECT_EQ(get_max_cpu_isa_mask(false), 0x1u);
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_sse41), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx2), vyxl_invalid_arguments);
    EXPECT_EQ(get_max_cpu_isa_mask(true), 0x1u) << "the refused sets changed the mask";
    // Compared with a constant, so the case presumes a processor with SSE4.1.
    EXPECT_EQ(vyxl_get_effective_cpu_isa(), vyxl_cpu_isa_sse41);
}

TEST(isa_limit, last_set_before_the_first_read_wins) {
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx2), vyxl_success);
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx), vyxl_success);
    EXPECT_EQ(get_max_cpu_isa_mask(false), 0x3u);
    EXPECT_EQ(static_cast<uint32_t>(vyxl_get_effective_cpu_isa()), expected_effective(0x3));
}

TEST(isa_limit, unknown_values_are_refused_without_reading) {
    // A value must match a public level exactly: 0x5 skips bit 1, and 0x4f is the internal mask of
    // public 0x27, not a public value itself.
    for (unsigned v : {0x2u, 0x5u, 0x4fu, 0xffffu})
        EXPECT_EQ(vyxl_set_max_cpu_isa(static_cast<vyxl_cpu_isa_t>(v)),
                vyxl_invalid_arguments)
                << "value 0x" << std::hex << v;
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_avx2), vyxl_success)
            << "a refused value must not fix the limit";
    EXPECT_EQ(get_max_cpu_isa_mask(false), 0x7u);
}

TEST(isa_limit, effective_isa_query_is_a_read) {
    // The answer depends on the machine, so the first one is kept and compared again after the
    // refused set.
    const vyxl_cpu_isa_t first = vyxl_get_effective_cpu_isa();
    EXPECT_EQ(vyxl_set_max_cpu_isa(vyxl_cpu_isa_sse41), vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_get_effective_cpu_isa(), first);
}

namespace {

struct limit_row_t {
    uint32_t public_value;
    uint32_t mask;
};

class isa_limit_table : public ::testing::TestWithParam<limit_row_t> {};

} // namespace

TEST_P(isa_limit_table, mask_and_effective_value) {
    const limit_row_t r = GetParam();
    // Must precede both reads. A failed set ends the case, since the mask would then say nothing
    // about the row.
    ASSERT_EQ(vyxl_set_max_cpu_isa(static_cast<vyxl_cpu_isa_t>(r.public_value)),
            vyxl_success);
    EXPECT_EQ(get_max_cpu_isa_mask(false), r.mask);
    EXPECT_EQ(get_max_cpu_isa_mask(true), r.mask);
    // The masks 0xfcf and 0xfffff1ff both contain 0x1cf, so those two rows expect the same result
    // as 0x1cf itself.
    EXPECT_EQ(static_cast<uint32_t>(vyxl_get_effective_cpu_isa()),
            expected_effective(r.mask));
}

// The order is that of the ctest entries 0..9.
INSTANTIATE_TEST_SUITE_P(Limits, isa_limit_table,
        ::testing::Values(limit_row_t {0x1, 0x1}, limit_row_t {0x3, 0x3},
                limit_row_t {0x7, 0x7}, limit_row_t {0xf, 0x1f},
                limit_row_t {0x1f, 0x3f}, limit_row_t {0x27, 0x4f},
                limit_row_t {0x67, 0xcf}, limit_row_t {0xe7, 0x1cf},
                limit_row_t {0x3e7, 0xfcf}, limit_row_t {0x0, 0xfffff1ff}));
