// Binary implementations against a naive loop: the four algorithms,
// broadcast of the second source, per-source scales, post-ops, mixed data
// types and layouts, in place, and which implementation serves what.
#include <string>

#include <gtest/gtest.h>

#include "cpu/cpu_impls.hpp"
#include "cpu/kernels/post_ops.hpp"
#include "lib_tester.hpp"

namespace vyxl {
namespace lib {
namespace test {
namespace {

// One row feeds both implementations. dims0 also shapes the destination; dims1 must have the same
// rank, each entry equal to the one in dims0 or 1 to broadcast. Rank has to be at least 2, since
// check() reads dimension 1 as the channel.
struct bin_case_t {
    const char *name;
    int alg;
    std::vector<dim_t> dims0, dims1;
    const char *tag0, *tag1, *dtag; // dtag "any": follows src0
    int dt0, dt1, ddt;
    float s0, s1;
    int post; // 0 none, 1 relu + sum, 2 binary mul per channel
    bool in_place;
    // False means dense_binary must refuse the row with vyxl_unimplemented; generic_binary must
    // accept it either way.
    bool dense_serves;
};

const bin_case_t cases[] = {
        {"add_same", vyxl_binary_add, {2, 3, 4}, {2, 3, 4}, "abc", "abc", "abc",
                vyxl_f32, vyxl_f32, vyxl_f32, 1.f, 1.f, 0, false, true},
        {"mul_scalar_scaled", vyxl_binary_mul, {2, 3, 4}, {1, 1, 1}, "abc",
                "abc", "any", vyxl_f32, vyxl_f32, vyxl_f32, 2.f, 0.5f, 0, false,
                true},
        {"max_channel_bcast", vyxl_binary_max, {2, 5, 3, 3}, {1, 5, 1, 1},
                "abcd", "abcd", "abcd", vyxl_f32, vyxl_f32, vyxl_f32, 1.f, 1.f,
                0, false, false},
        {"min_blocked_in_place", vyxl_binary_min, {2, 16, 2, 2}, {2, 16, 2, 2},
                "aBcd8b", "abcd", "aBcd8b", vyxl_f32, vyxl_f32, vyxl_f32, 1.f,
                1.f, 1, true, false},
        {"add_dense_in_place_sum", vyxl_binary_add, {3, 7}, {3, 7}, "ab", "ab",
                "ab", vyxl_f32, vyxl_f32, vyxl_f32, 1.f, 1.f, 1, true, true},
        {"add_int8_saturate", vyxl_binary_add, {4, 9}, {4, 1}, "ab", "ab", "ab",
                vyxl_u8, vyxl_s8, vyxl_s8, 4.f, 1.f, 0, false, false},
        {"mul_binary_post_op", vyxl_binary_mul, {2, 4, 3}, {2, 4, 3}, "acb",
                "abc", "acb", vyxl_bf16, vyxl_f32, vyxl_f32, 1.f, 1.f, 2, false,
                false},
};

// The default branch computes the minimum, so a row with a further algorithm needs its own case
// here or it is compared with min.
float apply(int alg, float x, float y) {
    switch (alg) {
        case vyxl_binary_add: return x + y;
        case vyxl_binary_mul: return x * y;
        case vyxl_binary_max: return x > y ? x : y;
        default: return x < y ? x : y;
    }
}

void check(pd_create_f create, const bin_case_t &c) {
    const bool dense = create == dense_binary_create;
    const int nd = (int)c.dims0.size();
    const md_t md0 = tag_md(c.dims0, c.dt0, tag_from_name(c.tag0));
    const md_t md1 = tag_md(c.dims1, c.dt1, tag_from_name(c.tag1));
    // With "any" the descriptor leaves the destination layout open; the layout check after
    // creation then requires src0's layout.
    const md_t mdd = std::string(c.dtag) == "any"
            ? tag_md(c.dims0, c.ddt, vyxl_format_tag_any)
            : tag_md(c.dims0, c.ddt, tag_from_name(c.dtag));
    // Shape {1, C, 1, ...} gives the post-op operand one value per channel. The tag arithmetic
    // relies on plain tags being consecutive: rank 3 gives vyxl_a + 2, which has to be abc.
    std::vector<dim_t> cdims(nd, 1);
    cdims[1] = c.dims0[1];
    const md_t po_md = tag_md(cdims, vyxl_f32, vyxl_a + nd - 1);
    attr_builder_t ab;
    if (c.s0 != 1.f) ab.scale(VYXL_ARG_SRC_0, c.s0);
    if (c.s1 != 1.f) ab.scale(VYXL_ARG_SRC_1, c.s1);
    // Append order is execution order: relu with slope 0.5 first, then twice the old destination.
    // The expected value below repeats this order.
    if (c.post == 1) ab.eltwise(vyxl_eltwise_relu, 0.5f, 0.f).sum(2.f);
    if (c.post == 2) ab.binary(vyxl_binary_mul, po_md);
    vyxl_binary_desc_t od;
    ASSERT_EQ(vyxl_binary_desc_init(&od, (vyxl_alg_kind_t)c.alg, &md0, &md1, &mdd),
            vyxl_success);
    std::unique_ptr<pd_t> pd;
    const status_t st = make_pd(create, &od, ab.get(), pd);
    if (dense && !c.dense_serves) {
        EXPECT_EQ(st, vyxl_unimplemented);
        return;
    }
    ASSERT_EQ(st, vyxl_success);
    EXPECT_TRUE(md_same_layout(*pd->arg_md(VYXL_ARG_DST), md0));
    tensor_t src0(md0), src1(md1), po_src(po_md);
    std::unique_ptr<tensor_t> own_dst;
    if (!c.in_place) own_dst.reset(new tensor_t(*pd->arg_md(VYXL_ARG_DST)));
    // In place, source and destination are one tensor and one memory handle, so such a row needs
    // the same type and layout for src0 and dst.
    tensor_t &dst = c.in_place ? src0 : *own_dst;
    // u8 cannot hold negatives, hence the separate range. Values near 60 times the scale 4
    // approach 240, beyond the s8 maximum of 127, which exercises saturation.
    src0.fill(1, c.dt0 == vyxl_u8 ? 0 : -8, c.dt0 == vyxl_u8 ? 60 : 8);
    src1.fill(2, -8, 8);
    po_src.fill(3, -2, 2);
    if (!c.in_place) dst.fill(4, -8, 8);
    // Both snapshots must precede run(): an in-place run overwrites src0, and the sum post-op
    // needs the destination as it was.
    std::vector<float> a(src0.nelems()), old(dst.nelems());
    for (dim_t l = 0; l < src0.nelems(); ++l)
        a[l] = src0.get_l(l), old[l] = dst.get_l(l);
    std::map<int, vyxl_memory *> args {{VYXL_ARG_SRC_0, src0.mem()},
            {VYXL_ARG_SRC_1, src1.mem()}, {VYXL_ARG_DST, dst.mem()}};
    if (c.post == 2) args[binary_post_op_arg(0)] = po_src.mem();
    ASSERT_EQ(run(*pd, args), vyxl_success);
    for (dim_t l = 0; l < dst.nelems(); ++l) {
        // Splits the row-major index l into a position, last dimension first, then folds it into
        // src1's index with broadcast dimensions held at 0. For dims0 {2,5,3,3}, l = 34 gives
        // {0,3,2,1}; with dims1 {1,5,1,1} that is l1 = 3, the channel.
        dim_t pos[VYXL_MAX_NDIMS], r = l, l1 = 0;
        for (int d = nd - 1; d >= 0; --d) {
            pos[d] = r % c.dims0[d];
            r /= c.dims0[d];
        }
        for (int d = 0; d < nd; ++d)
            l1 = l1 * c.dims1[d] + (c.dims1[d] == 1 ? 0 : pos[d]);
        float v = apply(c.alg, a[l] * c.s0, src1.get_l(l1) * c.s1);
        // In place, a and old are equal: for min with a = -4 and src1 = 2, relu gives -2 and the
        // sum adds -8, so -10 is expected.
        if (c.post == 1) v = (v > 0 ? v : 0.5f * v) + 2.f * old[l];
        if (c.post == 2) v = v * po_src.get_l(pos[1]);
        ASSERT_EQ(dst.get_l(l), round_to(c.ddt, v)) << "element " << l;
    }
}

TEST(Binary, Table) {
    for (const bin_case_t &c : cases)
        for (pd_create_f create : {dense_binary_create, generic_binary_create}) {
            SCOPED_TRACE(std::string(create == dense_binary_create
                                         ? "dense_binary/"
                                         : "generic_binary/")
                    + c.name);
            // A failed ASSERT inside check() leaves that call alone, so the remaining rows still
            // run.
            check(create, c);
        }
}

// The descriptor itself is valid, so each refusal has to come from the attribute paired with it.
TEST(Binary, Refusals) {
    const md_t md = tag_md({2, 3}, vyxl_f32, vyxl_ab);
    vyxl_binary_desc_t od;
    ASSERT_EQ(vyxl_binary_desc_init(&od, vyxl_binary_add, &md, &md, &md),
            vyxl_success);
    const float two = 2.f, three[3] = {1.f, 2.f, 3.f};
    attr_builder_t oscale, dst_scale, zp, zero_src1;
    oscale.oscales(1, 0, &two);
    dst_scale.scale(VYXL_ARG_DST, 2.f);
    vyxl_primitive_attr *raw = nullptr;
    vyxl_primitive_attr_create(&raw);
    // Mask 2 selects dimension 1, whose size 3 matches the three scales. Table covers the accepted
    // form, one common scale per source.
    vyxl_primitive_attr_set_scales(raw, VYXL_ARG_SRC_0, 3, 2, three);
    zp.zero_point(VYXL_ARG_SRC, 1);
    zero_src1.binary(vyxl_binary_add, md_t {});
    for (const attr_t *a : {&oscale.get(), &dst_scale.get(), &zp.get(),
                 &zero_src1.get(), (const attr_t *)&raw->attr}) {
        std::unique_ptr<pd_t> pd;
        EXPECT_EQ(make_pd(generic_binary_create, &od, *a, pd), vyxl_unimplemented);
    }
    // The loop borrows a pointer into raw, so it is destroyed after the last use.
    vyxl_primitive_attr_destroy(raw);
}

} // namespace
} // namespace test
} // namespace lib
} // namespace vyxl
