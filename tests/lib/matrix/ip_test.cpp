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

// src_dims supplies the weights' shape too: run_fwd and run_bwd replace its first entry by oc, so
// {3,4,3,2} with oc 6 gives weights {6,4,3,2}.
struct ip_case_t {
    const char *name;
    std::vector<dim_t> src_dims; // {mb, ic, spatial...}
    dim_t oc;
    const char *src_tag, *wei_tag; // "any" lets the library choose
    // sdt is also the weights' type, and in the table's backward runs the type of both gradients
    // and the bias gradient. ddt applies to the forward destination.
    int sdt, ddt;
    // scale_per_oc and relu_sum affect forward runs; run_bwd creates its primitives with default
    // attributes.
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

md_t any_or_tag(const std::vector<dim_t> &dims, int dt, const char *tag) {
    return tag_md(dims, dt, std::string(tag) == "any" ? vyxl_format_tag_any
                                                      : tag_from_name(tag));
}

// Builds the forward primitive through create, runs it and recomputes each destination element
// from logical positions, which makes the check independent of layout. With expect_ok false the
// test ends at creation, where the answer must be vyxl_unimplemented.
void run_fwd(pd_create_f create, const ip_case_t &c, bool expect_ok) {
    const dim_t MB = c.src_dims[0], OC = c.oc;
    std::vector<dim_t> wdims = c.src_dims;
    wdims[0] = OC;
    const md_t src_md = any_or_tag(c.src_dims, c.sdt, c.src_tag);
    const md_t wei_md = any_or_tag(wdims, c.sdt, c.wei_tag);
    // The bias stays f32 in forward runs, even when source and weights are brain-float.
    const md_t bias_md = tag_md({OC}, vyxl_f32, vyxl_a);
    const md_t dst_md = tag_md({MB, OC}, c.ddt, vyxl_ab);
    vyxl_inner_product_desc_t od;
    ASSERT_EQ(vyxl_inner_product_forward_desc_init(&od, vyxl_forward_training,
                      &src_md, &wei_md, c.bias ? &bias_md : nullptr, &dst_md),
            vyxl_success);
    std::vector<float> sc(OC);
    // Powers of two keep the scaling exact, and alternating 2 and 0.5 exposes a scale applied to
    // the neighbouring channel.
    for (dim_t o = 0; o < OC; ++o)
        sc[o] = o % 2 ? 0.5f : 2.f;
    attr_builder_t ab;
    // Mask 2 sets bit 1, the OC dimension of the {MB, OC} destination, so OC scales are needed.
    if (c.scale_per_oc) ab.oscales(OC, 2, sc.data());
    if (c.relu_sum) ab.eltwise(vyxl_eltwise_relu, 0.f, 0.f).sum(1.f);
    std::unique_ptr<pd_t> pd;
    const status_t st = make_pd(create, &od, ab.get(), pd);
    if (!expect_ok) {
        EXPECT_EQ(st, vyxl_unimplemented);
        return;
    }
    ASSERT_EQ(st, vyxl_success);
    // Source and weights take their descriptors from the created primitive, because an "any" tag
    // has a concrete layout only there.
    tensor_t src(*pd->arg_md(VYXL_ARG_SRC)), wei(*pd->arg_md(VYXL_ARG_WEIGHTS)),
            bias(bias_md), dst(dst_md);
    // Small integers keep f32 sums exact whatever the order of addition. The longest row has K =
    // 300, so a sum stays within 300 * 16 = 4800, far below 2^24; that is why the comparison can
    // use equality even when threads split the work.
    src.fill(1, -4, 4);
    wei.fill(2, -4, 4);
    bias.fill(3, -8, 8);
    dst.fill(4, -8, 8);
    // The sum post-op reads the destination that run() overwrites, so its old values are saved
    // first.
    std::vector<float> old(dst.nelems());
    for (dim_t l = 0; l < dst.nelems(); ++l)
        old[l] = dst.get_l(l);
    std::map<int, vyxl_memory *> args {{VYXL_ARG_SRC, src.mem()},
            {VYXL_ARG_WEIGHTS, wei.mem()}, {VYXL_ARG_DST, dst.mem()}};
    if (c.bias) args[VYXL_ARG_BIAS] = bias.mem();
    ASSERT_EQ(run(*pd, args), vyxl_success);
    // K is the channels times the spatial sizes: {3,4,3,2} holds 72 elements, so K = 24. Weights
    // share the trailing dimensions, so the same k addresses the matching element in row o.
    const dim_t K = src.nelems() / MB;
    for (dim_t m = 0; m < MB; ++m)
        for (dim_t o = 0; o < OC; ++o) {
            float acc = 0.f;
            for (dim_t k = 0; k < K; ++k)
                acc += src.get_l(m * K + k) * wei.get_l(o * K + k);
            // The order matters: bias, then scale, then relu, then sum. For o = 1, a product sum
            // of 5 with bias -8 gives -3, scaled to -1.5, which relu turns into 0 before the old
            // value is added.
            if (c.bias) acc += bias.get_l(o);
            if (c.scale_per_oc) acc *= sc[o];
            if (c.relu_sum) acc = (acc > 0 ? acc : 0.f) + old[m * OC + o];
            const float got = dst.get_l(m * OC + o);
            // The reference is accumulated in f32 and converted once at the end. An implementation
            // that rounded partial sums to brain-float could differ, as 257 already needs more
            // than its 8 significant bits.
            if (c.ddt == vyxl_bf16)
                ASSERT_EQ(got, bf16_bits_to_f32(f32_to_bf16_bits(acc)));
            else
                ASSERT_EQ(got, acc) << "mb " << m << " oc " << o;
        }
}

// Data types of a backward request: the data tensor (source or its
// gradient), the weights (or their gradient), the destination gradient
// and the bias gradient.
struct bwd_types_t {
    int data, wei, dst, bias;
};

// Backward through create (or the library's choice when null).
void run_bwd(pd_create_f create, const ip_case_t &c, int prop, bool expect_ok,
        const bwd_types_t &t) {
    const dim_t MB = c.src_dims[0], OC = c.oc;
    std::vector<dim_t> wdims = c.src_dims;
    wdims[0] = OC;
    const md_t src_md = any_or_tag(c.src_dims, t.data, c.src_tag);
    const md_t wei_md = any_or_tag(wdims, t.wei, c.wei_tag);
    const md_t bias_md = tag_md({OC}, t.bias, vyxl_a);
    const md_t dst_md = tag_md({MB, OC}, t.dst, vyxl_ab);
    vyxl_inner_product_desc_t od;
    // Backward data takes no bias, so t.bias plays no part in that direction's result. Backward
    // weights passes a null bias when the row has none.
    if (prop == vyxl_backward_data)
        ASSERT_EQ(vyxl_inner_product_backward_data_desc_init(
                          &od, &src_md, &wei_md, &dst_md),
                vyxl_success);
    else
        ASSERT_EQ(vyxl_inner_product_backward_weights_desc_init(&od, &src_md,
                          &wei_md, c.bias ? &bias_md : nullptr, &dst_md),
                vyxl_success);
    std::unique_ptr<pd_t> pd;
    prim_tester_t flat;
    // A null create goes through the flat interface, where the library picks the implementation;
    // otherwise the given one is tried directly.
    const status_t st = create ? make_pd(create, &od, attr_t(), pd)
                               : flat.create_flat(&od);
    if (!expect_ok) {
        EXPECT_EQ(st, vyxl_unimplemented);
        return;
    }
    ASSERT_EQ(st, vyxl_success);
    // The clone gives pd its own descriptor, so the code below works the same for both ways of
    // creation.
    if (!create) pd.reset(flat.pd().clone());
    const bool bwd_d = prop == vyxl_backward_data;
    // The two tensors swap roles with the direction: data is the output of backward data and an
    // input of backward weights, and wei is the reverse. Only the input one is filled below.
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
    // The source gradient multiplies by the transposed weights: element (m, k) sums over the
    // output channels, with dd and wei both indexed by o.
    if (bwd_d) {
        for (dim_t m = 0; m < MB; ++m)
            for (dim_t k = 0; k < K; ++k) {
                float acc = 0.f;
                for (dim_t o = 0; o < OC; ++o)
                    acc += dd.get_l(m * OC + o) * wei.get_l(o * K + k);
                ASSERT_EQ(data.get_l(m * K + k), round_to(t.data, acc))
                        << m << "," << k;
            }
        return;
    }
    // The weights gradient sums over the minibatch instead: element (o, k) pairs dd at (m, o) with
    // the source at (m, k).
    for (dim_t o = 0; o < OC; ++o) {
        for (dim_t k = 0; k < K; ++k) {
            float acc = 0.f;
            for (dim_t m = 0; m < MB; ++m)
                acc += dd.get_l(m * OC + o) * data.get_l(m * K + k);
            ASSERT_EQ(wei.get_l(o * K + k), round_to(t.wei, acc))
                    << o << "," << k;
        }
        // The bias gradient of channel o is the plain sum of its destination gradients over the
        // minibatch, with no source factor. For dd values 3, -1 and 2 it is 4.
        if (!c.bias) continue;
        float s = 0.f;
        for (dim_t m = 0; m < MB; ++m)
            s += dd.get_l(m * OC + o);
        ASSERT_EQ(bias.get_l(o), round_to(t.bias, s)) << "bias " << o;
    }
}

// Uses the row's sdt for all four tensors. A row such as 2d_bf16_threaded therefore has an f32
// destination forward but a brain-float destination gradient backward.
void run_bwd(pd_create_f create, const ip_case_t &c, int prop, bool expect_ok) {
    run_bwd(create, c, prop, expect_ok, {c.sdt, c.sdt, c.sdt, c.sdt});
}

// gemm_ip serves f32 whose data tensor and weights share one element
// order; generic_ip serves every row.
bool gemm_serves(const ip_case_t &c) {
    // The two f32 rows gemm_ip refuses are excluded by name. Renaming them, or adding another f32
    // row with mixed or blocked layouts, means changing this condition, on which DirectionsTable
    // and FlatChoice both depend.
    return c.sdt == vyxl_f32 && std::string(c.name) != "4d_mixed_layouts"
            && std::string(c.name) != "4d_blocked";
}

TEST(InnerProduct, DirectionsTable) {
    for (const ip_case_t &c : cases)
        for (int impl = 0; impl < 2; ++impl) {
            pd_create_f create = impl ? generic_ip_create : gemm_ip_create;
            // generic_ip has to accept each row in each direction; gemm_ip must refuse, not merely
            // compute correctly, wherever gemm_serves() says no.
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
        // No bias and no attributes are passed, so the choice checked here rests on shapes, types
        // and layouts. The scale and post-op flags of the rows are ignored.
        ASSERT_EQ(vyxl_inner_product_forward_desc_init(&od,
                          vyxl_forward_inference, &src_md, &wei_md, nullptr,
                          &dst_md),
                vyxl_success)
                << c.name;
        prim_tester_t t;
        ASSERT_EQ(t.create_flat(&od), vyxl_success) << c.name;
        // Compares the name reported by the primitive, so a change in the order of the
        // implementation list shows up here even if the results stay right.
        EXPECT_EQ(std::string(t.pd().name()),
                gemm_serves(c) ? "gemm_ip" : "generic_ip")
                << c.name;
    }
}

// Brain-float training through the library's choice: brain-float data
// with f32 tensors on either side, as a training pass keeps them.
TEST(InnerProduct, BrainFloatTraining) {
    const int F = vyxl_f32, B = vyxl_bf16;
    // Each initializer lists data, weights, destination gradient and bias gradient, in that order.
    // The backward-data rows still need a fourth entry, though no bias reaches their descriptor.
    const struct {
        const char *name;
        int prop;
        bwd_types_t t;
    } rows[] = {
            {"bwd_d_f32_diff_dst", vyxl_backward_data, {B, B, F, F}},
            {"bwd_d_f32_diff_src", vyxl_backward_data, {F, B, B, F}},
            {"bwd_w_f32_diff_dst_f32_bias", vyxl_backward_weights,
                    {B, B, F, F}},
            {"bwd_w_f32_diff_weights", vyxl_backward_weights, {B, F, B, B}},
    };
    // The two B entries are placeholders for the types in rows, which run_bwd receives explicitly.
    // The bias flag matters for the backward-weights rows.
    const ip_case_t c = {"4d", {6, 5, 3, 2}, 7, "abcd", "any", B, B, true,
            false, false};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // The null create sends the request through the flat interface, and true demands that some
        // implementation accepts it.
        run_bwd(nullptr, c, r.prop, true, r.t);
    }
}

// The plain copies of the operands are the scratchpad; operands read in
// place take none.
TEST(InnerProduct, ScratchpadThroughFlatInterface) {
    const int F = vyxl_f32, B = vyxl_bf16, U8 = vyxl_u8, S8 = vyxl_s8;
    const int fwd = vyxl_forward_training, bwd_d = vyxl_backward_data,
              bwd_w = vyxl_backward_weights;
    struct row_t {
        const char *name;
        int prop;
        // ddt is the destination's type forward and the destination gradient's type backward; sdt
        // and wdt likewise cover the tensor or its gradient.
        int sdt, wdt, ddt;
        const char *src_tag;
        // Appends a sum post-op with scale 0.5. The first two gemm_ip rows differ in this flag
        // alone, and it turns the expected scratchpad from none into one.
        bool sum;
        const char *impl;
        bool has_scratchpad;
    } rows[] = {
            {"gemm_fwd_in_place", fwd, F, F, F, "abcd", false, "gemm_ip",
                    false},
            {"gemm_fwd_sum_result_copy", fwd, F, F, F, "abcd", true,
                    "gemm_ip", true},
            {"generic_fwd_blocked_copies", fwd, F, F, F, "aBcd8b", false,
                    "generic_ip", true},
            // The 8-bit and brain-float GEMMs finish their results tile by
            // tile: only copies of operands take space.
            {"generic_fwd_u8_in_place", fwd, U8, S8, U8, "acdb", false,
                    "generic_ip", false},
            {"generic_fwd_u8_blocked_copies", fwd, U8, S8, U8, "aBcd8b", false,
                    "generic_ip", true},
            {"generic_fwd_bf16_blocked_copies", fwd, B, B, F, "aBcd8b", true,
                    "generic_ip", true},
            {"generic_bwd_d_bf16", bwd_d, F, B, B, "abcd", false,
                    "generic_ip", true},
            {"generic_bwd_w_bf16_f32_diff_dst", bwd_w, B, B, F, "abcd", false,
                    "generic_ip", true},
            {"gemm_bwd_w_in_place", bwd_w, F, F, F, "abcd", false, "gemm_ip",
                    false},
    };
    for (const auto &r : rows) {
        const md_t src = tag_md({6, 8, 3, 2}, r.sdt, tag_from_name(r.src_tag));
        const md_t wei = tag_md({5, 8, 3, 2}, r.wdt, vyxl_format_tag_any);
        // The forward bias is f32 even for 8-bit sources; the backward one follows the destination
        // gradient's type. Backward data builds this descriptor but does not pass it on.
        const md_t bias = tag_md({5}, r.prop == fwd ? F : r.ddt, vyxl_a);
        const md_t dst = tag_md({6, 5}, r.ddt, vyxl_ab);
        vyxl_inner_product_desc_t od;
        // Names the argument the primitive writes, which differs by direction and is handed to the
        // checker along with the descriptor.
        int out = VYXL_ARG_DST;
        if (r.prop == fwd) {
            ASSERT_EQ(vyxl_inner_product_forward_desc_init(
                              &od, vyxl_forward_training, &src, &wei, &bias, &dst),
                    vyxl_success)
                    << r.name;
        } else if (r.prop == bwd_d) {
            ASSERT_EQ(vyxl_inner_product_backward_data_desc_init(
                              &od, &src, &wei, &dst),
                    vyxl_success)
                    << r.name;
            out = VYXL_ARG_DIFF_SRC;
        } else {
            ASSERT_EQ(vyxl_inner_product_backward_weights_desc_init(
                              &od, &src, &wei, &bias, &dst),
                    vyxl_success)
                    << r.name;
            out = VYXL_ARG_DIFF_WEIGHTS;
        }
        vyxl_post_ops *po = nullptr;
        if (r.sum) {
            vyxl_post_ops_create(&po);
            vyxl_post_ops_append_sum(po, 0.5f);
        }
        // The checker receives raw pointers to od and po, so both have to live until it returns;
        // the post-ops are destroyed afterwards.
        check_scratchpad_modes(
                {r.name, &od, po, r.impl, out, r.has_scratchpad}, false);
        vyxl_post_ops_destroy(po);
    }
}

// Checks u8 sources with s8 weights and s32 bias against each destination type, with per-channel
// scales supplied at execution rather than at creation.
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
        // The placeholder marks the scales as unknown at creation. One placeholder stands for the
        // whole mask-2 set; the OC real values arrive through VYXL_ARG_ATTR_OUTPUT_SCALES in
        // run().
        const float rt = VYXL_RUNTIME_F32_VAL_REP.f;
        attr_builder_t ab;
        ab.oscales(1, 2, &rt);
        std::unique_ptr<pd_t> pd;
        // gemm_ip must refuse this request before generic_ip is asked to fill the same pd.
        EXPECT_EQ(make_pd(gemm_ip_create, &od, ab.get(), pd), vyxl_unimplemented);
        ASSERT_EQ(make_pd(generic_ip_create, &od, ab.get(), pd), vyxl_success);
        tensor_t src(src_md), wei(wei_md), bias(bias_md), dst(dst_md),
                sc(tag_md({OC}, vyxl_f32, vyxl_a));
        src.fill(7, 0, 8);
        wei.fill(8, -4, 4);
        bias.fill(9, -8, 8);
        // Halves make odd sums land on rounding ties: 5 * 0.5 is 2.5 and 5 * 1.5 is 7.5. This
        // checks the rounding rule as well as the arithmetic for the integer destinations.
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
                // Bias joins the integer sum before scaling. A sum of 7 with bias -2 at o = 1
                // gives 5 * 1.5 = 7.5, which round_to() then converts to the destination type.
                // With 600 inputs the sums can pass the 8-bit ranges, so saturation counts too.
                acc = (acc + bias.get_l(o)) * sc.get_l(o);
                ASSERT_EQ(dst.get_l(m * OC + o), round_to(ddt, acc))
                        << m << "," << o;
            }
    }
}

// All three descriptors are valid, so a refusal stems from the attribute. Forward runs elsewhere
// accept output scales, relu and sum; here scales are refused backward, and a binary post-op or a
// source zero point forward.
TEST(InnerProduct, Refusals) {
    const md_t src = tag_md({2, 3}, vyxl_f32, vyxl_ab);
    const md_t wei = tag_md({4, 3}, vyxl_f32, vyxl_ab);
    const md_t dst = tag_md({2, 4}, vyxl_f32, vyxl_ab);
    const md_t s1 = tag_md({1, 4}, vyxl_f32, vyxl_ab);
    const float two = 2.f;
    // The rows below keep pointers into these builders and the descriptors, so they must stay
    // alive through the loop.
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
            // EXPECT rather than ASSERT lets the remaining pairs of row and implementation run
            // after a mismatch.
            EXPECT_EQ(make_pd(create, r.od, *r.attr, pd), vyxl_unimplemented)
                    << r.name;
        }
}

} // namespace
} // namespace test
} // namespace lib
} // namespace vyxl
