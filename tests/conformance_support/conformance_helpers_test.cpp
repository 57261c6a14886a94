// Tests of the shared conformance helpers on CPU memories: the offset of a
// logical element, the expected-failure protocol, the reorder and padding
// checks, and the cross-engine reorder fixture run between CPU engines.
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "test_reorder_common.hpp"
#include "vyxl_test_common.hpp"

namespace {

using vyxl::impl::memory_desc_wrapper;

// Failures recorded by `f`, kept away from the running test.
std::vector<std::string> failures_of(const std::function<void()> &f) {
    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::
                        INTERCEPT_ONLY_CURRENT_THREAD,
                &results);
        // The inner block ends right after this call, so the previous reporter is back before the
        // results are read. Only failures raised on this thread are diverted; one raised on
        // another thread would still count against the running test.
        f();
    }
    std::vector<std::string> v;
    for (int i = 0; i < results.size(); ++i)
        v.push_back(results.GetTestPartResult(i).message());
    return v;
}

TEST(ToString, EngineKinds) {
    EXPECT_EQ(to_string(vyxl_cpu), "cpu");
    EXPECT_EQ(to_string(vyxl_gpu), "gpu");
    // Casts 0 and 3 lie just outside the two known kinds: the runner tests count the CPU as 1 and
    // the GPU as 2.
    EXPECT_EQ(to_string(static_cast<vyxl_engine_kind_t>(0)), "unknown");
    EXPECT_EQ(to_string(static_cast<vyxl_engine_kind_t>(3)), "unknown");
}

// Hand-built layouts, independent of the library's tag table.
vyxl_memory_desc_t plain_2d(int64_t d0, int64_t d1) {
    // Value initialisation matters: offset0, the padded offsets and the inner block count all stay
    // zero unless a row sets them.
    vyxl_memory_desc_t md {};
    md.ndims = 2;
    md.dims[0] = md.padded_dims[0] = d0;
    md.dims[1] = md.padded_dims[1] = d1;
    md.format_kind = vyxl_blocked;
    // Row-major strides. With 4 x 6, logical index 13 is position (2, 1), at 2*6 + 1 = 13.
    md.blocking.strides[0] = d1;
    md.blocking.strides[1] = 1;
    return md;
}

// aBcd16b over {2, 3, 4, 5}: channels padded to 16 and blocked innermost.
vyxl_memory_desc_t blocked_aBcd16b() {
    vyxl_memory_desc_t md {};
    md.ndims = 4;
    const int64_t dims[4] = {2, 3, 4, 5}, padded[4] = {2, 16, 4, 5};
    // Strides count floats, with the channel stride taken per block of 16. The innermost block
    // gives w a stride of 16, h gets 5*16 = 80, and c gets 4*80 = 320. The 16 padded channels form
    // a single block, so n also steps by 320.
    const int64_t strides[4] = {320, 320, 80, 16};
    for (int d = 0; d < 4; ++d) {
        md.dims[d] = dims[d];
        md.padded_dims[d] = padded[d];
        md.blocking.strides[d] = strides[d];
    }
    md.format_kind = vyxl_blocked;
    md.blocking.inner_nblks = 1;
    md.blocking.inner_blks[0] = 16;
    md.blocking.inner_idxs[0] = 1;
    return md;
}

TEST(OffL, Layouts) {
    // Each row asks for the offset of one logical index. With `padded` set, the index is counted
    // over padded_dims instead of dims.
    struct row_t {
        const char *name;
        vyxl_memory_desc_t md;
        int64_t index;
        bool padded;
        int64_t expected;
    };
    // A 2 x 3 window at (1, 2) inside a 4 x 6 parent; padded_dims and strides keep describing the
    // parent. Logical 4 is (1, 1) of the window, hence (1+1)*6 + (1+2) = 15. Counted over the
    // padded dims, index 7 is (1, 1) of the parent and stays 7, because the offsets are left out.
    vyxl_memory_desc_t sub = plain_2d(4, 6);
    sub.dims[0] = 2;
    sub.dims[1] = 3;
    sub.padded_offsets[0] = 1;
    sub.padded_offsets[1] = 2;
    vyxl_memory_desc_t shifted = plain_2d(4, 6);
    shifted.offset0 = 7;
    // With ndims 0 there is no position to compute, so the result is the base offset alone, 11.
    vyxl_memory_desc_t scalar {};
    scalar.offset0 = 11;
    scalar.format_kind = vyxl_blocked;

    // Logical (n, c, h, w) of aBcd16b sits at
    // n*320 + (c/16)*320 + h*80 + w*16 + c%16.
    const row_t rows[] = {
            {"plain_first", plain_2d(4, 6), 0, false, 0},
            {"plain_row_major", plain_2d(4, 6), 13, false, 13},
            {"base_offset", shifted, 13, false, 20},
            {"blocked_c1", blocked_aBcd16b(), 20, false, 1},
            {"blocked_n1_c2_h3_w4", blocked_aBcd16b(), 60 + 2 * 20 + 3 * 5 + 4,
                    false, 320 + 3 * 80 + 4 * 16 + 2},
            {"blocked_padded_c15", blocked_aBcd16b(), 15 * 20, true, 15},
            {"submemory_shifts", sub, 4, false, (1 + 1) * 6 + (1 + 2)},
            {"submemory_padded_ignores_offsets", sub, 7, true, 7},
            {"zero_dims", scalar, 0, false, 11},
    };
    // Worked row: 60 + 2*20 + 3*5 + 4 = 119 is (1, 2, 3, 4) and lands at 320 + 240 + 64 + 2 = 626.
    // Index 300 in the padded row is channel 15, which exists only when counting over the 16
    // padded channels, since the real dims hold just 120 elements.
    for (const auto &r : rows) {
        const memory_desc_wrapper mdw(r.md);
        EXPECT_EQ(mdw.off_l(r.index, r.padded), r.expected)
                << "row " << r.name;
    }
}

// What the operation under test does. throw_ok_status throws a vyxl::error carrying the row's
// op_status; throw_other throws an exception that is not a library error.
enum class outcome_t { succeed, throw_ok_status, throw_other };

struct expect_row_t {
    const char *name;
    outcome_t op;
    vyxl_status_t op_status;
    bool expect_to_fail;
    vyxl_status_t expected_status;
    bool ignore_unimplemented;
    // 0: returns false, 1: returns true, 2: rethrows the library error,
    // 3: throws std::exception, 4: the foreign exception passes through.
    int result;
    // Compared with the whole captured standard output, so an empty string requires that nothing
    // was printed.
    const char *output;
};

TEST(CatchExpectedFailures, Protocol) {
    const expect_row_t rows[] = {
            {"success_not_expected", outcome_t::succeed, vyxl_success, false,
                    vyxl_success, false, 0, ""},
            {"success_but_expected_failure", outcome_t::succeed, vyxl_success,
                    true, vyxl_invalid_arguments, false, 3,
                    "expect failure with status(invalid_arguments), but "
                    "operation succeed. Throwing an exception...\n"},
            {"expected_status", outcome_t::throw_ok_status,
                    vyxl_invalid_arguments, true, vyxl_invalid_arguments, false,
                    1, ""},
            {"unimpl_ignored_over_expected", outcome_t::throw_ok_status,
                    vyxl_unimplemented, true, vyxl_invalid_arguments, true, 1,
                    "[  UNIMPL  ] Implementation not found\n"},
            {"unimpl_mismatch", outcome_t::throw_ok_status, vyxl_unimplemented,
                    true, vyxl_invalid_arguments, false, 2,
                    "expect failure status mismatch: "
                    "expect(invalid_arguments) get(unimplemented). "
                    "Re-throwing...\n"},
            {"unimpl_not_expected", outcome_t::throw_ok_status,
                    vyxl_unimplemented, false, vyxl_success, false, 2, ""},
            {"foreign_exception", outcome_t::throw_other, vyxl_success, true,
                    vyxl_invalid_arguments, true, 4, ""},
    };
    for (const auto &r : rows) {
        auto op = [&]() {
            if (r.op == outcome_t::throw_ok_status)
                throw vyxl::error(r.op_status, "row message");
            if (r.op == outcome_t::throw_other)
                throw std::runtime_error("foreign");
        };
        // Stays -1 unless the call returns or one of the handlers runs, and no row expects -1.
        int got = -1;
        ::testing::internal::CaptureStdout();
        try {
            got = catch_expected_failures(op, r.expect_to_fail,
                          r.expected_status, r.ignore_unimplemented)
                    ? 1
                    : 0;
        } catch (const vyxl::error &e) {
            // Handlers are tried in order, so the most specific types come first.
            // std::runtime_error derives from std::exception and would be recorded as 3 instead of
            // 4 if the general handler preceded it.
            got = 2;
            EXPECT_EQ(e.status, r.op_status) << "row " << r.name;
            EXPECT_STREQ(e.what(), "row message") << "row " << r.name;
        } catch (const std::runtime_error &) {
            got = 4;
        } catch (const std::exception &) {
            got = 3;
        }
        // The handlers above let control reach this line whether the call returned or threw one of
        // these types. The capture has to end in each round, because the framework allows only one
        // at a time.
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, r.result) << "row " << r.name;
        EXPECT_EQ(out, r.output) << "row " << r.name;
    }
}

// CPU memories filled through the offset view.
class cpu_memory_t : public ::testing::Test {
protected:
    vyxl::engine eng {vyxl::engine::kind::cpu, 0};

    vyxl::memory make(const vyxl::memory::desc &md,
            const std::function<float(int64_t)> &value) {
        // The memory is filled by logical index, so two memories made from the same function hold
        // equal elements even when their layouts differ.
        vyxl::memory m(md, eng, VYXL_MEMORY_ALLOCATE);
        float *p = m.map_data<float>();
        const memory_desc_wrapper mdw(md.data);
        // Clears the whole buffer first, including padding that the element loop never writes. For
        // the blocked layout that is 2*16*4*5 = 640 floats, of which 120 are elements.
        std::fill(p, p + md.get_size() / sizeof(float), 0.f);
        // Product of the real dims, not the padded ones: 2*3*4*5 = 120 for both layouts of the
        // fixture.
        int64_t n = 1;
        for (int d = 0; d < md.data.ndims; ++d)
            n *= md.data.dims[d];
        for (int64_t i = 0; i < n; ++i)
            p[mdw.off_l(i, false)] = value(i);
        m.unmap_data(p);
        return m;
    }

    // Gives each element a distinct value, so an element in the wrong place shows as a mismatch.
    // The indices used here are small enough for float to hold exactly.
    static float identity(int64_t i) { return static_cast<float>(i); }

    // Must stay declared before the two descriptors, whose initialisers read it; members are
    // initialised in declaration order.
    const vyxl::memory::dims dims {2, 3, 4, 5};
    const vyxl::memory::desc plain {dims, vyxl::memory::data_type::f32,
            vyxl::memory::format_tag::abcd};
    const vyxl::memory::desc blocked {dims, vyxl::memory::data_type::f32,
            static_cast<vyxl::memory::format_tag>(vyxl_aBcd16b)};
};

TEST_F(cpu_memory_t, CheckReorder) {
    // No reorder is executed here. Both sides are written by make, so only the comparison itself
    // is tested.
    auto src = make(plain, identity);
    auto same = make(blocked, identity);
    EXPECT_TRUE(failures_of([&] {
        vyxl::check_reorder<float, float>(plain, blocked, src, same);
    }).empty());

    auto neg_zero = make(plain, [](int64_t i) { return i == 0 ? -0.f : float(i); });
    EXPECT_TRUE(failures_of([&] {
        vyxl::check_reorder<float, float>(plain, blocked, neg_zero, same);
    }).empty()) << "-0 must equal +0";

    // Two wrong elements, at 37 and 50, yet a single failure is expected, and it must name the
    // lower position.
    auto off = make(blocked,
            [](int64_t i) { return i == 37 || i == 50 ? -1.f : float(i); });
    auto f = failures_of([&] {
        vyxl::check_reorder<float, float>(plain, blocked, src, off);
    });
    // An assertion rather than an expectation, because the next line reads f[0].
    ASSERT_EQ(f.size(), 1u) << "the walk must end at the first mismatch";
    EXPECT_NE(f[0].find("mismatch at position 37"), std::string::npos) << f[0];

    // Both sides hold NaN at logical index 3, so the expected failure comes from the comparison
    // and not from differing data.
    auto nan = make(plain, [](int64_t i) { return i == 3 ? NAN : float(i); });
    auto nan_dst = make(blocked, [](int64_t i) { return i == 3 ? NAN : float(i); });
    EXPECT_EQ(failures_of([&] {
        vyxl::check_reorder<float, float>(plain, blocked, nan, nan_dst);
    }).size(), 1u) << "a NaN equals nothing";

    // A zero dimension leaves no elements to compare, so the check must pass without reporting
    // anything.
    const vyxl::memory::desc empty_md {{2, 0, 4}, vyxl::memory::data_type::f32,
            vyxl::memory::format_tag::abc};
    vyxl::memory e1(empty_md, eng, VYXL_MEMORY_ALLOCATE);
    vyxl::memory e2(empty_md, eng, VYXL_MEMORY_ALLOCATE);
    EXPECT_TRUE(failures_of([&] {
        vyxl::check_reorder<float, float>(empty_md, empty_md, e1, e2);
    }).empty());
}

TEST_F(cpu_memory_t, CheckZeroTail) {
    // The padding is already zero, because make clears the buffer before writing the elements.
    auto clean = make(blocked, identity);
    EXPECT_TRUE(failures_of([&] { check_zero_tail<float>(0, clean); }).empty());

    // Padding position (n 1, c 7, h 2, w 3) of aBcd16b.
    const int64_t pad_off = 320 + 2 * 80 + 3 * 16 + 7;
    // The same position counted over the padded dims 2 x 16 x 4 x 5: (23*4 + 2)*5 + 3 = 473, while
    // the physical offset above is 535. Channel 7 is padding because only channels 0 to 2 are
    // real.
    const int64_t pad_logical = ((1 * 16 + 7) * 4 + 2) * 5 + 3;
    auto set_pad = [&](vyxl::memory &m, float v) {
        float *p = m.map_data<float>();
        p[pad_off] = v;
        m.unmap_data(p);
    };

    auto dirty = make(blocked, identity);
    set_pad(dirty, 1.f);
    auto f = failures_of([&] { check_zero_tail<float>(0, dirty); });
    ASSERT_EQ(f.size(), 1u);
    // The expected text has no space between the first number and "off", so it reads " blk_off =
    // 535off = 473". The search depends on that exact spelling.
    EXPECT_NE(f[0].find(" blk_off = " + std::to_string(pad_off) + "off = "
                      + std::to_string(pad_logical)),
            std::string::npos)
            << f[0];

    // Negative zero in the padding counts as zero.
    auto neg = make(blocked, identity);
    set_pad(neg, -0.f);
    EXPECT_TRUE(failures_of([&] { check_zero_tail<float>(0, neg); }).empty());

    // The order matters: `dirty` still holds the 1 that failed above. Passing 1 clears the
    // padding, and the calls that follow check the result of that clearing.
    EXPECT_TRUE(failures_of([&] { check_zero_tail<float>(1, dirty); }).empty());
    EXPECT_TRUE(failures_of([&] { check_zero_tail<float>(0, dirty); }).empty())
            << "set_zero must clear the padding";
    EXPECT_TRUE(failures_of([&] {
        vyxl::check_reorder<float, float>(blocked, blocked, clean, dirty);
    }).empty()) << "set_zero must leave the elements alone";

    // The plain layout has no padding, so there is nothing to report although its elements are
    // nonzero.
    auto flat = make(plain, identity);
    EXPECT_TRUE(failures_of([&] { check_zero_tail<float>(0, flat); }).empty());
}

TEST_F(cpu_memory_t, MakeStreamOnCpu) {
    vyxl::stream s = make_stream(eng, vyxl::stream::flags::default_flags);
    EXPECT_TRUE(static_cast<bool>(s));
    // Nothing was submitted, so this also covers waiting on an idle stream.
    s.wait();
}

// The cross-engine fixture, run between two CPU engines and within one.
using f32_f32 = std::pair<float, float>;
using reorder_cpu_test = vyxl::reorder_simple_test<f32_f32>;
using cfg_f32 = vyxl::test_simple_params<f32_f32>;

TEST_P(reorder_cpu_test, CPU_CPU) {
    vyxl::engine e1(vyxl::engine::kind::cpu, 0);
    vyxl::engine e2(vyxl::engine::kind::cpu, 0);
    // First one engine object on both sides, then two separate objects for the same device, so the
    // fixture is exercised with equal and with distinct engine handles.
    Test(e1, e1);
    Test(e1, e2);
}

// Each row gives two format tags, the dims, whether failure is expected, and the expected status.
// The {2, 3, 4, 5} row into aBcd16b needs padding, from 3 channels to 16, whereas 32 and 48 are
// multiples of the block size. The last row has an undefined tag and must fail with
// invalid_arguments.
INSTANTIATE_TEST_SUITE_P(Data, reorder_cpu_test,
        ::testing::Values(
                cfg_f32 {vyxl_abcd, vyxl_acdb, {32, 48, 5, 4}, false,
                        vyxl_success},
                cfg_f32 {vyxl_abcd, vyxl_ABcd16a16b, {32, 32, 1, 1}, false,
                        vyxl_success},
                cfg_f32 {vyxl_aBcd16b, vyxl_ABcd16a16b, {32, 48, 6, 9}, false,
                        vyxl_success},
                cfg_f32 {vyxl_abcd, vyxl_aBcd16b, {2, 3, 4, 5}, false,
                        vyxl_success},
                cfg_f32 {vyxl_abcd, vyxl_format_tag_undef, {2, 3, 4, 5}, true,
                        vyxl_invalid_arguments}));

} // namespace
