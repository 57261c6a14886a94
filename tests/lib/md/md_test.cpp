// Memory descriptors: canonical layouts, sizes, sub-memories, offsets and
// padding, through the flat interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vyxl.h"

namespace {

// Checks memory descriptors through the public C calls alone, so what is compared is the
// descriptor or status a caller would get back. Two helpers build descriptors, one from a format
// tag and one from explicit strides, and the tests compare the results with each other or with
// sizes and strides worked out by hand. No tensor data is allocated or moved. Each test builds its
// own descriptors, so the tests share no state and can run in any order.
vyxl_memory_desc_t by_tag(std::vector<vyxl_dim_t> dims, int tag,
        vyxl_data_type_t dt = vyxl_f32) {
    vyxl_memory_desc_t md;
    // Garbage instead of zeros: a field that init forgets to write keeps 0xAB bytes and can't pass
    // for a deliberate zero.
    std::memset(&md, 0xAB, sizeof(md));
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and can't be used in
    // a function that returns a value.
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
                      dt, (vyxl_format_tag_t)tag),
            vyxl_success);
    return md;
}

vyxl_memory_desc_t by_strides(std::vector<vyxl_dim_t> dims,
        std::vector<vyxl_dim_t> strides, vyxl_data_type_t dt = vyxl_f32) {
    vyxl_memory_desc_t md;
    // A different fill byte from by_tag, so a field both init calls leave unset would differ
    // between the two descriptors.
    std::memset(&md, 0xCD, sizeof(md));
    EXPECT_EQ(vyxl_memory_desc_init_by_strides(&md, (int)dims.size(),
                      dims.data(), dt, strides.empty() ? nullptr : strides.data()),
            vyxl_success);
    return md;
}

// One layout described twice. Strides count elements and follow the order of dims, not the order
// of letters in the tag.
struct canon_case_t {
    const char *name;
    std::vector<vyxl_dim_t> dims;
    int tag;
    std::vector<vyxl_dim_t> strides;
};

// Strides grow from the tag's last letter to its first. For acdb over 1x3x13x13, b has 1, d has 3,
// c has 3 * 13 = 39 and a has 39 * 13 = 507, listed as a, b, c, d: {507, 1, 39, 3}.
TEST(MemoryDesc, TagEqualsStrides) {
    const canon_case_t cases[] = {
            {"acdb 1x3x13x13", {1, 3, 13, 13}, vyxl_acdb, {507, 1, 39, 3}},
            {"abcd", {2, 3, 4, 5}, vyxl_abcd, {60, 20, 5, 1}},
            {"ba", {3, 7}, vyxl_ba, {1, 3}},
            {"a", {9}, vyxl_a, {1}},
            {"cdba", {2, 3, 4, 5}, vyxl_cdba, {1, 2, 30, 6}},
            {"acb", {2, 3, 4}, vyxl_acb, {12, 1, 3}},
    };
    for (const auto &c : cases) {
        const auto t = by_tag(c.dims, c.tag);
        const auto s = by_strides(c.dims, c.strides);
        EXPECT_TRUE(vyxl_memory_desc_equal(&t, &s)) << c.name;
    }
    // Null strides mean dense row-major.
    const auto d = by_strides({2, 3, 4}, {});
    const auto t = by_tag({2, 3, 4}, vyxl_abc);
    EXPECT_TRUE(vyxl_memory_desc_equal(&d, &t));
    // Data type takes part in equality.
    const auto t8 = by_tag({2, 3, 4}, vyxl_abc, vyxl_s8);
    EXPECT_FALSE(vyxl_memory_desc_equal(&t, &t8));
}

// Sizes are in bytes and include padding: 3 channels in blocks of 16 take 16 * 2 * 2 elements of 4
// bytes, 256 in all.
TEST(MemoryDesc, Sizes) {
    struct {
        const char *name;
        std::vector<vyxl_dim_t> dims;
        int tag;
        vyxl_data_type_t dt;
        size_t bytes;
    } cases[] = {
            {"plain f32", {2, 3, 4}, vyxl_abc, vyxl_f32, 96},
            {"blocked pads channels", {1, 3, 2, 2}, vyxl_aBcd16b, vyxl_f32, 16 * 4 * 4},
            {"zero dim", {2, 0, 3}, vyxl_abc, vyxl_f32, 0},
            {"bf16", {5}, vyxl_a, vyxl_bf16, 10},
            {"u8 channels-last", {2, 3, 4, 4}, vyxl_acdb, vyxl_u8, 96},
    };
    for (const auto &c : cases) {
        const auto md = by_tag(c.dims, c.tag, c.dt);
        EXPECT_EQ(vyxl_memory_desc_get_size(&md), c.bytes) << c.name;
    }
    // Both blocked dimensions round up, 17 to 32 and 3 to 16, with one byte per s8 element.
    const auto ab = by_tag({17, 3, 1}, vyxl_ABc16a16b, vyxl_s8);
    EXPECT_EQ(vyxl_memory_desc_get_size(&ab), 32u * 16u);
    vyxl_memory_desc_t zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(vyxl_memory_desc_get_size(&zero), 0u);
    // With format any no layout is chosen yet, so init succeeds but the size is 0.
    const auto any = by_tag({2, 3}, vyxl_format_tag_any);
    EXPECT_EQ(any.format_kind, vyxl_format_kind_any);
    EXPECT_EQ(vyxl_memory_desc_get_size(&any), 0u);
}

TEST(MemoryDesc, RuntimeDims) {
    const vyxl_dim_t rt = VYXL_RUNTIME_DIM_VAL;
    for (int tag : {vyxl_ab, vyxl_abc, vyxl_abcd, vyxl_abcde, vyxl_ba}) {
        // Takes the rank from the tag's distance to vyxl_a, which needs a, ab, abc and so on to be
        // consecutive enum values; ba lies outside that run and gets its rank by hand.
        std::vector<vyxl_dim_t> dims(tag == vyxl_ba ? 2 : tag - vyxl_a + 1, 3);
        dims[0] = rt;
        const auto md = by_tag(dims, tag);
        EXPECT_EQ(md.dims[0], rt) << tag;
        // The expected value is 2^63, one more than a signed 64-bit integer holds, hence the
        // unsigned literal.
        EXPECT_EQ(vyxl_memory_desc_get_size(&md), (size_t)9223372036854775808ull) << tag;
    }
    // Here the dims are known and a single stride is not, which is enough to leave the size
    // undetermined.
    const auto s = by_strides({3, 4}, {rt, 1});
    EXPECT_EQ(vyxl_memory_desc_get_size(&s), (size_t)9223372036854775808ull);
}

TEST(MemoryDesc, Refusals) {
    vyxl_memory_desc_t md;
    const vyxl_dims_t dims = {2, 3, 4, 5};
    struct {
        const char *name;
        int ndims;
        int tag;
    } cases[] = {
            {"tag 0 with dims", 4, vyxl_format_tag_undef},
            {"tag for 3 dims on 4", 4, vyxl_abc},
            {"blocked tag for 4 on 3", 3, vyxl_aBcd16b},
            {"13 dims", 13, vyxl_abcd},
            {"negative ndims", -1, vyxl_abcd},
            {"unknown tag", 4, 500},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, c.ndims, dims, vyxl_f32,
                          (vyxl_format_tag_t)c.tag),
                vyxl_invalid_arguments)
                << c.name;
    // ndims 0 with a tag gives an empty descriptor that keeps the type.
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 0, dims, vyxl_f32, vyxl_x),
            vyxl_success);
    EXPECT_EQ(md.ndims, 0);
    EXPECT_EQ(md.data_type, vyxl_f32);
    EXPECT_EQ(vyxl_memory_desc_get_size(&md), 0u);
}

// A sub-memory is a view: its position goes into padded_offsets, while offset0 and the strides
// stay the parent's.
TEST(MemoryDesc, Submemory) {
    const auto parent = by_tag({2, 32, 4, 4}, vyxl_aBcd16b);
    vyxl_memory_desc_t sub;
    const vyxl_dims_t sdims = {1, 16, 4, 4}, soffs = {1, 16, 0, 0};
    ASSERT_EQ(vyxl_memory_desc_init_submemory(&sub, &parent, sdims, soffs),
            vyxl_success);
    EXPECT_EQ(sub.padded_offsets[0], 1);
    EXPECT_EQ(sub.padded_offsets[1], 16);
    EXPECT_EQ(sub.offset0, parent.offset0);
    EXPECT_EQ(sub.blocking.strides[0], parent.blocking.strides[0]);
    // Channels 8 to 15 lie inside one block of 16. The region fits the parent, so the status is
    // unimplemented, not invalid arguments.
    const vyxl_dims_t unaligned = {1, 8, 4, 4}, uoffs = {0, 8, 0, 0};
    EXPECT_EQ(vyxl_memory_desc_init_submemory(&sub, &parent, unaligned, uoffs),
            vyxl_unimplemented);
    // Offset 1 plus size 2 reaches 3 in a dimension of 2.
    const vyxl_dims_t too_far = {2, 16, 4, 4}, far_offs = {1, 0, 0, 0};
    EXPECT_EQ(vyxl_memory_desc_init_submemory(&sub, &parent, too_far, far_offs),
            vyxl_invalid_arguments);
}

TEST(MemoryDesc, PermuteAndReshape) {
    const auto md = by_tag({2, 3}, vyxl_ab);
    vyxl_memory_desc_t out;
    const int perm[] = {1, 0};
    ASSERT_EQ(vyxl_memory_desc_permute_axes(&out, &md, perm), vyxl_success);
    // Row-major 2x3 has strides {3, 1}; swapping the axes gives 3x2 with strides {1, 3}, which is
    // ba.
    const auto expect = by_tag({3, 2}, vyxl_ba);
    EXPECT_TRUE(vyxl_memory_desc_equal(&out, &expect));
    const vyxl_dims_t six = {6};
    ASSERT_EQ(vyxl_memory_desc_reshape(&out, &md, 1, six), vyxl_success);
    EXPECT_EQ(out.dims[0], 6);
    // The element counts agree, 1 * 16 * 2 * 2 = 64, so it is the blocked layout that is refused,
    // not the shape.
    const auto blocked = by_tag({1, 16, 2, 2}, vyxl_aBcd16b);
    const vyxl_dims_t flat = {64};
    EXPECT_EQ(vyxl_memory_desc_reshape(&out, &blocked, 1, flat), vyxl_unimplemented);
}

} // namespace
