// Creation and queries of reorder, sum and concat primitive descriptors
// through the library's own implementations.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vyxl.h"

namespace {

// Creates reorder, sum and concat descriptors on one CPU engine and checks what they report. One
// test queries a single reorder in depth, one runs a table of accepted and refused requests, and
// one checks the layout the library picks when no destination is given. The fixture supplies the
// engine and a default attribute, and md() builds the memory descriptors.
const vyxl_dim_t RT = VYXL_RUNTIME_DIM_VAL;

// The tag travels as an int and is cast at the call. The check inside is non-fatal because a fatal
// gtest assertion cannot be used in a function that returns a value.
vyxl_memory_desc_t md(std::vector<vyxl_dim_t> dims, int tag,
        vyxl_data_type_t dt = vyxl_f32) {
    vyxl_memory_desc_t m;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&m, (int)dims.size(), dims.data(), dt,
                      (vyxl_format_tag_t)tag),
            vyxl_success);
    return m;
}

// Both handles start as null, so TearDown has defined values to pass on if SetUp stops early.
struct data_movement : ::testing::Test {
    void SetUp() override {
        ASSERT_EQ(vyxl_engine_create(&engine, vyxl_cpu, 0), vyxl_success);
        ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
    }
    void TearDown() override {
        vyxl_primitive_attr_destroy(attr);
        vyxl_engine_destroy(engine);
    }
    vyxl_engine_t engine = nullptr;
    vyxl_primitive_attr_t attr = nullptr;
};

TEST_F(data_movement, ReorderQueries) {
    // The shapes are equal and only the layouts differ, so the descriptor stands for a pure change
    // of layout.
    auto src = md({2, 16, 3, 3}, vyxl_nchw), dst = md({2, 16, 3, 3}, vyxl_nhwc);
    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &src, engine, &dst, engine, attr),
            vyxl_success);
    int kind = 0, prop = 0;
    EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_primitive_kind, 0, &kind),
            vyxl_success);
    EXPECT_EQ(kind, vyxl_reorder);
    // A reorder has no propagation kind, and the query says so with unimplemented, leaving no
    // value to check. The operation descriptor query further down answers the same way.
    EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_prop_kind, 0, &prop),
            vyxl_unimplemented);
    // These compare addresses, not contents: asking by execution argument and asking by position
    // must return the same stored descriptor.
    EXPECT_EQ(vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, VYXL_ARG_SRC),
            vyxl_primitive_desc_query_md(pd, vyxl_query_src_md, 0));
    EXPECT_EQ(vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, VYXL_ARG_DST),
            vyxl_primitive_desc_query_md(pd, vyxl_query_dst_md, 0));
    EXPECT_TRUE(vyxl_memory_desc_equal(
            vyxl_primitive_desc_query_md(pd, vyxl_query_dst_md, 0), &dst));
    // The result is dereferenced directly, so an absent scratchpad must come back as a descriptor
    // with zero dimensions, not as null.
    EXPECT_EQ(vyxl_primitive_desc_query_md(pd, vyxl_query_scratchpad_md, 0)->ndims, 0);
    EXPECT_EQ(vyxl_primitive_desc_query_s32(pd, vyxl_query_num_of_inputs_s32, 0), 1);
    EXPECT_EQ(vyxl_primitive_desc_query_s32(pd, vyxl_query_num_of_outputs_s32, 0), 1);
    const void *op = nullptr;
    EXPECT_EQ(vyxl_primitive_desc_query(pd, vyxl_query_some_d, 0, &op),
            vyxl_unimplemented);
    vyxl_primitive_desc_destroy(pd);
}

TEST_F(data_movement, CreationStatuses) {
    auto d = md({2, 16, 3, 3}, vyxl_nchw), d8 = md({2, 16, 3, 3}, vyxl_aBcd8b);
    auto rt = md({RT, 16, 8, 8}, vyxl_nchw), rt_nhwc = md({RT, 16, 8, 8}, vyxl_nhwc);
    // Joined on channels, d and narrow give 16 + 8 = 24, which is what wide holds. Joining d with
    // itself gives 32, so the same destination is then refused. On axis 0 the channel counts 16
    // and 8 would have to match, so that request is refused as well.
    auto narrow = md({2, 8, 3, 3}, vyxl_nchw), wide = md({2, 24, 3, 3}, vyxl_nchw);
    // A zero dimension leaves no elements, and the reorder row expects an undefined data type to
    // be accepted in that case.
    auto empty = md({0, 16, 3, 3}, vyxl_nchw, vyxl_data_type_undef);
    const float scales[3] = {1.f, 1.f, 1.f};
    // Stays null throughout; it plays the missing destination engine.
    vyxl_engine_t gpu_like = nullptr;
    struct row_t {
        const char *name;
        // The lambdas capture by reference and run in the loop below, while the descriptors and
        // the fixture's handles are still alive. Run-time batches are well formed, so sum and
        // concat answer unimplemented where malformed requests get invalid arguments, and reorder
        // accepts them.
        std::function<vyxl_status_t(vyxl_primitive_desc_t *)> create;
        vyxl_status_t expect;
    } rows[] = {
            {"reorder run-time batch", [&](vyxl_primitive_desc_t *pd) { return vyxl_reorder_primitive_desc_create(pd, &rt, engine, &rt_nhwc, engine, attr); }, vyxl_success},
            {"reorder zero elements, undefined type", [&](vyxl_primitive_desc_t *pd) { return vyxl_reorder_primitive_desc_create(pd, &empty, engine, &empty, engine, nullptr); }, vyxl_success},
            {"reorder without a destination engine", [&](vyxl_primitive_desc_t *pd) { return vyxl_reorder_primitive_desc_create(pd, &d, engine, &d8, gpu_like, attr); }, vyxl_invalid_arguments},
            {"sum of two, library destination", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d8, d8}; return vyxl_sum_primitive_desc_create(pd, nullptr, 2, scales, s, attr, engine); }, vyxl_success},
            {"sum of none", [&](vyxl_primitive_desc_t *pd) { return vyxl_sum_primitive_desc_create(pd, nullptr, 0, scales, &d, attr, engine); }, vyxl_invalid_arguments},
            {"sum of mismatched shapes", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, narrow}; return vyxl_sum_primitive_desc_create(pd, nullptr, 2, scales, s, attr, engine); }, vyxl_invalid_arguments},
            {"sum run-time batch", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {rt, rt}; return vyxl_sum_primitive_desc_create(pd, nullptr, 2, scales, s, attr, engine); }, vyxl_unimplemented},
            {"concat on channels", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, narrow}; return vyxl_concat_primitive_desc_create(pd, nullptr, 2, 1, s, attr, engine); }, vyxl_success},
            {"concat with a given destination", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, narrow}; return vyxl_concat_primitive_desc_create(pd, &wide, 2, 1, s, attr, engine); }, vyxl_success},
            {"concat destination of the wrong size", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, d}; return vyxl_concat_primitive_desc_create(pd, &wide, 2, 1, s, attr, engine); }, vyxl_invalid_arguments},
            {"concat axis 4 of 4 dims", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, d}; return vyxl_concat_primitive_desc_create(pd, nullptr, 2, 4, s, attr, engine); }, vyxl_invalid_arguments},
            {"concat mismatched off the axis", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {d, narrow}; return vyxl_concat_primitive_desc_create(pd, nullptr, 2, 0, s, attr, engine); }, vyxl_invalid_arguments},
            {"concat of none", [&](vyxl_primitive_desc_t *pd) { return vyxl_concat_primitive_desc_create(pd, nullptr, 0, 1, &d, attr, engine); }, vyxl_invalid_arguments},
            {"concat run-time batch", [&](vyxl_primitive_desc_t *pd) { vyxl_memory_desc_t s[2] = {rt, rt}; return vyxl_concat_primitive_desc_create(pd, nullptr, 2, 1, s, attr, engine); }, vyxl_unimplemented},
    };
    for (const auto &r : rows) {
        // Reset for each row, so the next check can tell whether this call wrote a handle. One
        // must appear exactly when creation succeeds; refused rows pass null to the destroy call.
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(r.create(&pd), r.expect) << r.name;
        EXPECT_EQ(pd != nullptr, r.expect == vyxl_success) << r.name;
        vyxl_primitive_desc_destroy(pd);
    }
}

TEST_F(data_movement, LibraryChosenDestinations) {
    auto d8 = md({2, 16, 3, 3}, vyxl_aBcd8b), d = md({2, 16, 3, 3}, vyxl_nchw);
    auto nhwc = md({2, 16, 3, 3}, vyxl_nhwc), nhwc8 = md({2, 8, 3, 3}, vyxl_nhwc);
    const float scales[2] = {1.f, 2.f};
    // The expected descriptor fixes both shape and layout. A layout shared by the sources is kept,
    // and mixed layouts fall back to nchw. For the concat rows the channels add up to 16 + 8 = 24.
    struct row_t {
        const char *name;
        bool concat;
        vyxl_memory_desc_t srcs[2];
        vyxl_memory_desc_t expect;
    } rows[] = {
            {"sum of a shared blocked layout", false, {d8, d8}, d8},
            {"sum of mixed layouts is plain", false, {d8, nhwc}, d},
            {"concat of channels-last keeps it", true, {nhwc, nhwc8},
                    md({2, 24, 3, 3}, vyxl_nhwc)},
            {"concat of mixed layouts is plain", true, {d, nhwc8},
                    md({2, 24, 3, 3}, vyxl_nchw)},
    };
    for (const auto &r : rows) {
        vyxl_primitive_desc_t pd = nullptr;
        // The null destination leaves the layout to the library. Concat joins on axis 1, and only
        // sum uses the scales.
        vyxl_status_t st = r.concat
                ? vyxl_concat_primitive_desc_create(&pd, nullptr, 2, 1, r.srcs, attr, engine)
                : vyxl_sum_primitive_desc_create(&pd, nullptr, 2, scales, r.srcs, attr, engine);
        ASSERT_EQ(st, vyxl_success) << r.name;
        EXPECT_TRUE(vyxl_memory_desc_equal(
                vyxl_primitive_desc_query_md(pd, vyxl_query_dst_md, 0), &r.expect))
                << r.name;
        // The sources must be reported as given, even when the destination took another layout.
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(vyxl_memory_desc_equal(
                    vyxl_primitive_desc_query_md(pd, vyxl_query_src_md, i), &r.srcs[i]))
                    << r.name << ": source " << i;
        // Index 2 is one past the last source and yields a descriptor with no dimensions, which
        // can still be dereferenced.
        EXPECT_EQ(vyxl_primitive_desc_query_md(pd, vyxl_query_src_md, 2)->ndims, 0)
                << r.name;
        vyxl_primitive_desc_destroy(pd);
    }
}

} // namespace
