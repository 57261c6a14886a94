// Inner-product implementations against a naive loop over logical
// positions, exact with integer data: the three directions over 2-D to
// 5-D sources in plain, channels-last and blocked layouts, bias, output
// scales, post-ops, 8-bit sources, and the refusals.
#include <string>

#include <gtest/gtest.h>

#include "cpu/cpu_impls.hpp"
#include "lib_tester.hpp"

namespace vyxl {
namespace lib {
namespace test {
namespace {

struct ip_case_t {
    const char *name;
    std::vector<dim_t> src_dims; // {mb, ic, spatial...}
    dim_t oc;
    const char *src_tag, *wei_tag; // "any" lets the library choose
    int sdt, ddt;
    bool bias, scale_per_oc, relu_sum;
};

const ip_case_t cases[] = {
        {"2d", {5, 7}, 4, "ab", "ab", vyxl_f32, vyxl_f32, true, false, false},
        {"4d_plain_any_wei", {3, 4, 3, 2}, 6, "abcd", "any", vyxl_f32,
                vyxl_f32, true, true, true},
        {"4d_channels_last", {2, 5, 3, 3}, 3, "acdb", "acdb", vyxl_f32,
                vyxl_f32, true, false, false},
        {"5d", {2, 3, 2, 2, 2}, 5, "abcde", "abcde", vyxl_f32, vyxl_f32,
                false, false, true},
        {"4d_mixed_layouts", {2, 5, 3, 3}, 3, "acdb", "abcd", vyxl_f32,
                vyxl_f32, true, false, false},
        {"4d_blocked", {3, 16, 2, 2}, 4, "aBcd8b", "abcd", vyxl_f32, vyxl_f32,
                true, true, false},
        {"3d_bf16", {4, 6, 5}, 3, "abc", "abc", vyxl_bf16, vyxl_bf16, true,
                false, false},
        // Enough work for several threads: tiles of columns and of rows.
        {"2d_threaded", {64, 300}, 200, "ab", "ab", vyxl_f32, vyxl_f32, true,
                true, false},
        {"4d_channels_last_threaded", {200, 8, 3, 3}, 150, "acdb", "acdb",
                vyxl_f32, vyxl_f32, true, false, true},
        // Brain-float over several tiles and k blocks, read in place and
        // gathered from a blocked source.
        {"2d_bf16_threaded", {64, 300}, 200, "ab", "ab", vyxl_bf16, vyxl_f32,
                true, true, false},
        {"4d_bf16_blocked", {20, 16, 3, 3}, 70, "aBcd8b", "abcd", vyxl_bf16,
                vyxl_bf16, true, false, true},
};

// An f32 result as an output of type dt holds it.
float as_dt(int dt, float v) {
    return dt == vyxl_bf16 ? bf16_bits_to_f32(f32_to_bf16_bits(v)) : v;
}

md_t any_or_tag(const std::vector<dim_t> &dims, int dt, const char *tag) {
    return tag_md(dims, dt, std::string(tag) == "any" ? vyxl_format_tag_any
                                                      : tag_from_name(tag));
}

void run_fwd(pd_create_f create, const ip_case_t &c, bool expect_ok) {
    const dim_t MB = c.src_dims[0], OC = c.oc;
    std::vector<dim_t> wdims = c.src_dims;
    wdims[0] = OC;
    const md_t src_md = any_or_tag(c.src_dims, c.sdt, c.src_tag);
    const md_t wei_md = any_or_tag(wdims, c.sdt, c.wei_tag);
    const md_t bias_md = tag_md({OC}, vyxl_f32, vyxl_a);
    const md_t dst_md = tag_md({MB, OC}, c.ddt, vyxl_ab);
    vyxl_inner_product_desc_t od;
    ASSERT_EQ(vyxl_inner_product_forward_desc_init(&od, vyxl_forward_training,
                      &src_md, &wei_md, c.bias ? &bias_md : nullptr, &dst_md),
            vyxl_success);
    std::vector<float> sc(OC);
    for (dim_t o = 0; o < OC; ++o)
        sc[o] = o % 2 ? 0.5f : 2.f;
    attr_builder_t ab;
    if (c.scale_per_oc) ab.oscales(OC, 2, sc.data());
    if (c.relu_sum) ab.eltwise(vyxl_eltwise_relu, 0.f, 0.f).sum(1.f);
    std::unique_ptr<pd_t> pd;
    const status_t st = make_pd(create, &od, ab.get(), pd);
    if (!expect_ok) {
        EXPECT_EQ(st, vyxl_unimplemented);
        return;
    }
    ASSERT_EQ(st, vyxl_success);
    tensor_t src(*pd->arg_md(VYXL_ARG_SRC)), wei(*pd->arg_md(VYXL_ARG_WEIGHTS)),
            bias(bias_md), dst(dst_md);
    src.fill(1, -4, 4);
    wei.fill(2, -4, 4);
    bias.fill(3, -8, 8);
    dst.fill(4, -8, 8);
    std::vector<float> old(dst.nelems());
    for (dim_t l = 0; l < dst.nelems(); ++l)
        old[l] = dst.get_l(l);
    std::map<int, vyxl_memory *> args {{VYXL_ARG_SRC, src.mem()},
            {VYXL_ARG_WEIGHTS, wei.mem()}, {VYXL_ARG_DST, dst.mem()}};
    if (c.bias) args[VYXL_ARG_BIAS] = bias.mem();
    ASSERT_EQ(run(*pd, args), vyxl_success);
    const dim_t K = src.nelems() / MB;
    for (dim_t m = 0; m < MB; ++m)
        for (dim_t o = 0; o < OC; ++o) {
            float acc = 0.f;
            for (dim_t k = 0; k < K; ++k)
                acc += src.get_l(m * K + k) * wei.get_l(o * K + k);
            if (c.bias) acc += bias.get_l(o);
            if (c.scale_per_oc) acc *= sc[o];
            if (c.relu_sum) acc = (acc > 0 ? acc : 0.f) + old[m * OC + o];
            const float got = dst.get_l(m * OC + o);
            if (c.ddt == vyxl_bf16)
                ASSERT_EQ(got, bf16_bits_to_f32(f32_to_bf16_bits(acc)));
            else
                ASSERT_EQ(got, acc) << "mb " << m << " oc " << o;
        }
}

void run_bwd(pd_create_f create, const ip_case_t &c, int prop, bool expect_ok) {
    const dim_t MB = c.src_dims[0], OC = c.oc;
    std::vector<dim_t> wdims = c.src_dims;
    wdims[0] = OC;
    const md_t src_md = any_or_tag(c.src_dims, c.sdt, c.src_tag);
    const md_t wei_md = any_or_tag(wdims, c.sdt, c.wei_tag);
    const md_t bias_md = tag_md({OC}, c.sdt, vyxl_a);
    const md_t dst_md = tag_md({MB, OC}, c.sdt, vyxl_ab);
    vyxl_inner_product_desc_t od;
    if (prop == vyxl_backward_data)
        ASSERT_EQ(vyxl_inner_product_backward_data_desc_init(
                          &od, &src_md, &wei_md, &dst_md),
                vyxl_success);
    else
        ASSERT_EQ(vyxl_inner_product_backward_weights_desc_init(&od, &src_md,
                          &wei_md, c.bias ? &bias_md : nullptr, &dst_md),
                vyxl_success);
    std::unique_ptr<pd_t> pd;
    const status_t st = make_pd(create, &od, attr_t(), pd);
    if (!expect_ok) {
        EXPECT_EQ(st, vyxl_unimplemented);
        return;
    }
    ASSERT_EQ(st, vyxl_success);
    const bool bwd_d = prop == vyxl_backward_data;
    tensor_t data(*pd->arg_md(bwd_d ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC));
    tensor_t wei(*pd->arg_md(bwd_d ? VYXL_ARG_WEIGHTS : VYXL_ARG_DIFF_WEIGHTS));
    tensor_t dd(dst_md), bias(bias_md);
    (bwd_d ? wei : data).fill(5, -4, 4);
    dd.fill(6, -4, 4);
    std::map<int, vyxl_memory *> args {{VYXL_ARG_DIFF_DST, dd.mem()}};
    if (bwd_d) {
        args[VYXL_ARG_DIFF_SRC] = data.mem();
        args[VYXL_ARG_WEIGHTS] = wei.mem();
    } else {
        args[VYXL_ARG_SRC] = data.mem();
        args[VYXL_ARG_DIFF_WEIGHTS] = wei.mem();
        if (c.bias) args[VYXL_ARG_DIFF_BIAS] = bias.mem();
    }
    ASSERT_EQ(run(*pd, args), vyxl_success);
    const dim_t K = data.nelems() / MB;
    if (bwd_d) {
        for (dim_t m = 0; m < MB; ++m)
            for (dim_t k = 0; k < K; ++k) {
                float acc = 0.f;
                for (dim_t o = 0; o < OC; ++o)
                    acc += dd.get_l(m * OC + o) * wei.get_l(o * K + k);
                ASSERT_EQ(data.get_l(m * K + k), as_dt(c.sdt, acc))
                        << m << "," << k;
            }
        return;
    }
    for (dim_t o = 0; o < OC; ++o) {
        for (dim_t k = 0; k < K; ++k) {
            float acc = 0.f;
            for (dim_t m = 0; m < MB; ++m)
                acc += dd.get_l(m * OC + o) * data.get_l(m * K + k);
            ASSERT_EQ(wei.get_l(o * K + k), as_dt(c.sdt, acc))
                    << o << "," << k;
        }
        if (!c.bias) continue;
        float s = 0.f;
        for (dim_t m = 0; m < MB; ++m)
            s += dd.get_l(m * OC + o);
        ASSERT_EQ(bias.get_l(o), as_dt(c.sdt, s)) << "bias " << o;
    }
}

// gemm_ip serves f32 whose data tensor and weights share one element
// order; generic_ip serves every row.
bool gemm_serves(const ip_case_t &c) {
    return c.sdt == vyxl_f32 && std::string(c.name) != "4d_mixed_layouts"
            && std::string(c.name) != "4d_blocked";
}

TEST(InnerProduct, DirectionsTable) {
    for (const ip_case_t &c : cases)
        for (int impl = 0; impl < 2; ++impl) {
            pd_create_f create = impl ? generic_ip_create : gemm_ip_create;
            const bool ok = impl || gemm_serves(c);
            SCOPED_TRACE(std::string(impl ? "generic_ip/" : "gemm_ip/") + c.name);
            run_fwd(create, c, ok);
            run_bwd(create, c, vyxl_backward_data, ok);
            run_bwd(create, c, vyxl_backward_weights, ok);
        }
}

// The library's choice through the flat interface follows the list order:
// gemm_ip where it serves, generic_ip otherwise.
TEST(InnerProduct, FlatChoice) {
    for (const ip_case_t &c : cases) {
        std::vector<dim_t> wdims = c.src_dims;
        wdims[0] = c.oc;
        const md_t src_md = any_or_tag(c.src_dims, c.sdt, c.src_tag);
        const md_t wei_md = any_or_tag(wdims, c.sdt, c.wei_tag);
        const md_t dst_md = tag_md({c.src_dims[0], c.oc}, c.ddt, vyxl_ab);
        vyxl_inner_product_desc_t od;
        ASSERT_EQ(vyxl_inner_product_forward_desc_init(&od,
                          vyxl_forward_inference, &src_md, &wei_md, nullptr,
                          &dst_md),
                vyxl_success)
                << c.name;
        prim_tester_t t;
        ASSERT_EQ(t.create_flat(&od), vyxl_success) << c.name;
        EXPECT_EQ(std::string(t.pd().name()),
                gemm_serves(c) ? "gemm_ip" : "generic_ip")
                << c.name;
    }
}

TEST(InnerProduct, Int8Forward) {
    // A small product, and one over several tiles and k blocks.
    const dim_t shapes[][3] = {{4, 6, 5}, {37, 600, 70}};
    for (const auto &sh : shapes)
    for (int ddt : {vyxl_u8, vyxl_s8, vyxl_s32, vyxl_f32}) {
        const dim_t MB = sh[0], IC = sh[1], OC = sh[2];
        const md_t src_md = tag_md({MB, IC}, vyxl_u8, vyxl_ab);
        const md_t wei_md = tag_md({OC, IC}, vyxl_s8, vyxl_ab);
        const md_t bias_md = tag_md({OC}, vyxl_s32, vyxl_a);
        SCOPED_TRACE(std::to_string(ddt) + " ic " + std::to_string(IC));
        const md_t dst_md = tag_md({MB, OC}, ddt, vyxl_ab);
        vyxl_inner_product_desc_t od;
        ASSERT_EQ(vyxl_inner_product_forward_desc_init(&od,
                          vyxl_forward_inference, &src_md, &wei_md, &bias_md,
                          &dst_md),
                vyxl_success);
        const float rt = VYXL_RUNTIME_F32_VAL_REP.f;
        attr_builder_t ab;
        ab.oscales(1, 2, &rt);
        std::unique_ptr<pd_t> pd;
        EXPECT_EQ(make_pd(gemm_ip_create, &od, ab.get(), pd), vyxl_unimplemented);
        ASSERT_EQ(make_pd(generic_ip_create, &od, ab.get(), pd), vyxl_success);
        tensor_t src(src_md), wei(wei_md), bias(bias_md), dst(dst_md),
                sc(tag_md({OC}, vyxl_f32, vyxl_a));
        src.fill(7, 0, 8);
        wei.fill(8, -4, 4);
        bias.fill(9, -8, 8);
        for (dim_t o = 0; o < OC; ++o)
            sc.set_l(o, o % 2 ? 1.5f : 0.5f);
        ASSERT_EQ(run(*pd, {{VYXL_ARG_SRC, src.mem()},
                                  {VYXL_ARG_WEIGHTS, wei.mem()},
                                  {VYXL_ARG_BIAS, bias.mem()},
                                  {VYXL_ARG_DST, dst.mem()},
                                  {VYXL_ARG_ATTR_OUTPUT_SCALES, sc.mem()}}),
                vyxl_success);
        for (dim_t m = 0; m < MB; ++m)
            for (dim_t o = 0; o < OC; ++o) {
                float acc = 0.f;
                for (dim_t k = 0; k < IC; ++k)
                    acc += src.get_l(m * IC + k) * wei.get_l(o * IC + k);
                acc = (acc + bias.get_l(o)) * sc.get_l(o);
                ASSERT_EQ(dst.get_l(m * OC + o), round_to(ddt, acc))
                        << m << "," << o;
            }
    }
}

TEST(InnerProduct, Refusals) {
    const md_t src = tag_md({2, 3}, vyxl_f32, vyxl_ab);
    const md_t wei = tag_md({4, 3}, vyxl_f32, vyxl_ab);
    const md_t dst = tag_md({2, 4}, vyxl_f32, vyxl_ab);
    const md_t s1 = tag_md({1, 4}, vyxl_f32, vyxl_ab);
    const float two = 2.f;
    attr_builder_t scaled, binary, zp;
    scaled.oscales(1, 0, &two);
    binary.binary(vyxl_binary_add, s1);
    zp.zero_point(VYXL_ARG_SRC, 1);
    vyxl_inner_product_desc_t fwd, bwd_d, bwd_w;
    ASSERT_EQ(vyxl_inner_product_forward_desc_init(
                      &fwd, vyxl_forward_training, &src, &wei, nullptr, &dst),
            vyxl_success);
    ASSERT_EQ(vyxl_inner_product_backward_data_desc_init(&bwd_d, &src, &wei, &dst),
            vyxl_success);
    ASSERT_EQ(vyxl_inner_product_backward_weights_desc_init(
                      &bwd_w, &src, &wei, nullptr, &dst),
            vyxl_success);
    struct {
        const char *name;
        const void *od;
        const attr_t *attr;
    } rows[] = {
            {"bwd_data_scales", &bwd_d, &scaled.get()},
            {"bwd_weights_post_op", &bwd_w, &binary.get()},
            {"fwd_binary_post_op", &fwd, &binary.get()},
            {"fwd_zero_point", &fwd, &zp.get()},
    };
    for (const auto &r : rows)
        for (pd_create_f create : {gemm_ip_create, generic_ip_create}) {
            std::unique_ptr<pd_t> pd;
            EXPECT_EQ(make_pd(create, r.od, *r.attr, pd), vyxl_unimplemented)
                    << r.name;
        }
}

} // namespace
} // namespace test
} // namespace lib
} // namespace vyxl
