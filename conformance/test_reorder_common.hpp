// The reorder check shared by the reorder programs and the cross-engine
// reorder fixture: a reorder between two engines must keep every element
// and leave the destination's padding at zero.
#ifndef CONFORMANCE_TEST_REORDER_COMMON_HPP
#define CONFORMANCE_TEST_REORDER_COMMON_HPP

#include <cstdint>
#include <utility>

#include "vyxl_test_common.hpp"

namespace vyxl {

// Asserts that every logical element of `dst` equals that of `src`.
template <typename data_i_t, typename data_o_t>
inline void check_reorder(const memory::desc &md_i, const memory::desc &md_o,
        memory &src, memory &dst) {
    // Both memories stay mapped until the function returns, so any work on them must have finished
    // before the call.
    mapped_ptr_t<data_i_t> src_data(src);
    mapped_ptr_t<data_o_t> dst_data(dst);
    const impl::memory_desc_wrapper mdw_i(md_i.data);
    const impl::memory_desc_wrapper mdw_o(md_o.data);

    // The count comes from the source descriptor alone, so both descriptors must have the same
    // dimensions. A zero dimension makes it 0 and nothing is compared.
    int64_t n = 1;
    for (int d = 0; d < md_i.data.ndims; ++d)
        n *= md_i.data.dims[d];
    for (int64_t i = 0; i < n; ++i) {
        // The same logical index is turned into a separate physical offset on each side. For
        // dimensions {2, 3}, index 4 is position (1, 1): offset 1 * 3 + 1 = 4 in layout ab, but 1
        // + 1 * 2 = 3 in ba.
        const data_i_t s = src_data[mdw_i.off_l(i, false)];
        const data_o_t d = dst_data[mdw_o.off_l(i, false)];
        ASSERT_EQ(s, d) << "mismatch at position " << i;
    }
}

// The library data type of an element type.
template <typename T>
struct data_traits {};
// The primary template is empty, so an element type without a specialization fails to compile.
template <>
struct data_traits<float> {
    static constexpr memory::data_type data_type = memory::data_type::f32;
};

// The pair type sets no field; it gives each pair of element types its own parameter type. The
// expected status matters only when expect_to_fail is set.
template <typename reorder_types>
struct test_simple_params {
    vyxl_format_tag_t fmt_in;
    vyxl_format_tag_t fmt_out;
    memory::dims dims;
    bool expect_to_fail;
    vyxl_status_t expected_status;
};

template <typename reorder_types>
class reorder_simple_test
    : public ::testing::TestWithParam<test_simple_params<reorder_types>> {
protected:
    using data_i_t = typename reorder_types::first_type;
    using data_o_t = typename reorder_types::second_type;

    // Library errors reach the expected-failure check as exceptions, so a refusal at any step of
    // RunTest can satisfy it.
    void Test(engine &eng_i, engine &eng_o) {
        const test_simple_params<reorder_types> p
                = ::testing::TestWithParam<
                        test_simple_params<reorder_types>>::GetParam();
        catch_expected_failures([&]() { RunTest(eng_i, eng_o); },
                p.expect_to_fail, p.expected_status, false);
    }

    void RunTest(engine &eng_i, engine &eng_o) {
        const test_simple_params<reorder_types> p
                = ::testing::TestWithParam<
                        test_simple_params<reorder_types>>::GetParam();
        int64_t n = 1;
        for (auto d : p.dims)
            n *= d;

        const memory::desc md_in(p.dims, data_traits<data_i_t>::data_type,
                static_cast<memory::format_tag>(p.fmt_in));
        const memory::desc md_out(p.dims, data_traits<data_o_t>::data_type,
                static_cast<memory::format_tag>(p.fmt_out));
        memory src(md_in, eng_i, VYXL_MEMORY_ALLOCATE);
        memory dst(md_out, eng_o, VYXL_MEMORY_ALLOCATE);

        {
            // The guard must go out of scope before the reorder runs. Each element holds its own
            // logical index, so a misplaced one shows up in the comparison.
            mapped_ptr_t<data_i_t> src_data(src);
            const impl::memory_desc_wrapper mdw_in(md_in.data);
            for (int64_t i = 0; i < n; ++i)
                src_data[mdw_in.off_l(i, false)] = static_cast<data_i_t>(i);
        }

        primitive_attr attr;
        const reorder::primitive_desc pd(
                eng_i, md_in, eng_o, md_out, attr, false);
        // Rebuilt from the raw handle; the queries, the primitive and the stream's engine below
        // all use this second wrapper.
        const reorder::primitive_desc r_pd(pd.get());
        // GTEST_ASSERT_TRUE reports the condition as written, with the
        // argument names unexpanded.
        GTEST_ASSERT_TRUE(r_pd.query_md(query::exec_arg_md, VYXL_ARG_SRC)
                == r_pd.src_desc());
        GTEST_ASSERT_TRUE(r_pd.query_md(query::exec_arg_md, VYXL_ARG_DST)
                == r_pd.dst_desc());

        reorder r(r_pd);
        // The two engines may differ, so the descriptor is asked which one the stream must belong
        // to.
        stream s = make_stream(engine::query(r_pd, query::engine),
                stream::flags::default_flags);
        r.execute(s, src, dst);
        // Execution may be asynchronous, so the wait must come before the checks map the memories.
        s.wait();

        check_reorder<data_i_t, data_o_t>(md_in, md_out, src, dst);
        // A first argument of 0 selects checking instead of writing zeros.
        check_zero_tail<data_o_t>(0, dst);
    }

};

} // namespace vyxl

#endif
