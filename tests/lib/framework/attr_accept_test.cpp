// What each primitive family accepts of the attributes, through the flat
// interface: a feature outside what every implementation of the request
// takes is refused with 3, and a feature only some implementations take
// goes to the one that does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vyxl.h"
#include "vyxl_internal.hpp"

namespace {

using dims_t = std::vector<vyxl_dim_t>;

// Takes the rank from the number of dimensions, so the tag must have as many letters: {4, 16} goes
// with vyxl_ab and {2, 32, 4, 4} with vyxl_abcd, while vyxl_format_tag_any fits either rank. The
// result is returned by value, which lets the requests below keep it inside a lambda.
vyxl_memory_desc_t md(const dims_t &d, vyxl_data_type_t dt,
        vyxl_format_tag_t tag) {
    vyxl_memory_desc_t m {};
    vyxl_memory_desc_init_by_tag(&m, (int)d.size(), d.data(), dt, tag);
    return m;
}

// The request a row makes: an operation descriptor, or a reorder, sum or
// concat of its own.
struct request_t {
    // The attribute is a parameter, so a request can be built with the table and meet its row's
    // features only when the loop calls it. The status is returned unchecked because a refusal is
    // the expected answer for many rows.
    std::function<vyxl_status_t(vyxl_primitive_desc_t *,
            const_vyxl_primitive_attr_t, vyxl_engine_t)>
            create;
};

// The lambda holds its own copy of d: callers pass a local descriptor that is gone by the time
// create runs. No forward hint is needed, as none of these requests is a backward pass.
template <typename desc_t>
request_t op(const desc_t &d) {
    return {[d](vyxl_primitive_desc_t *pd, const_vyxl_primitive_attr_t a,
                    vyxl_engine_t e) {
        return vyxl_primitive_desc_create(pd, &d, a, e, nullptr);
    }};
}

// The three data types decide whether a row asks for an f32 or an int8 convolution. Layouts stay
// open so that an implementation can choose its own, and the 32 output channels match the 32
// entries of per_channel.
request_t conv(vyxl_data_type_t s, vyxl_data_type_t w, vyxl_data_type_t d) {
    const vyxl_memory_desc_t src = md({2, 16, 5, 5}, s, vyxl_format_tag_any);
    const vyxl_memory_desc_t wei = md({32, 16, 3, 3}, w, vyxl_format_tag_any);
    const vyxl_memory_desc_t dst = md({2, 32, 5, 5}, d, vyxl_format_tag_any);
    // With a 3x3 kernel, stride 1 and padding 1 on both sides the spatial size is kept: (5 + 1 + 1
    // - 3) / 1 + 1 = 5, as the destination declares.
    const vyxl_dim_t st[2] = {1, 1}, pad[2] = {1, 1};
    vyxl_convolution_desc_t cd;
    EXPECT_EQ(vyxl_convolution_forward_desc_init(&cd, vyxl_forward_inference,
                      vyxl_convolution_direct, &src, &wei, nullptr, &dst, st,
                      pad, pad),
            vyxl_success);
    return op(cd);
}

// Weights put the 32 outputs first and the 16 inputs second, the reverse of the matmul request.
request_t ip_f32() {
    const vyxl_memory_desc_t src = md({4, 16}, vyxl_f32, vyxl_ab);
    const vyxl_memory_desc_t wei = md({32, 16}, vyxl_f32, vyxl_ab);
    const vyxl_memory_desc_t dst = md({4, 32}, vyxl_f32, vyxl_ab);
    vyxl_inner_product_desc_t d;
    EXPECT_EQ(vyxl_inner_product_forward_desc_init(&d, vyxl_forward_inference,
                      &src, &wei, nullptr, &dst),
            vyxl_success);
    return op(d);
}

// The destination is f32 whatever the source and weights are, so the int8 row also produces f32.
// The inner dimension 16 comes last in the source and first in the weights.
request_t matmul(vyxl_data_type_t s, vyxl_data_type_t w) {
    const vyxl_memory_desc_t src = md({4, 16}, s, vyxl_ab);
    const vyxl_memory_desc_t wei = md({16, 32}, w, vyxl_ab);
    const vyxl_memory_desc_t dst = md({4, 32}, vyxl_f32, vyxl_ab);
    vyxl_matmul_desc_t d;
    EXPECT_EQ(vyxl_matmul_desc_init(&d, &src, &wei, nullptr, &dst),
            vyxl_success);
    return op(d);
}

// Both sources and the destination share one shape, so the operation itself broadcasts nothing;
// only the binary post-op does.
request_t binary_f32() {
    const vyxl_memory_desc_t m = md({2, 32, 4, 4}, vyxl_f32, vyxl_abcd);
    vyxl_binary_desc_t d;
    EXPECT_EQ(vyxl_binary_desc_init(&d, vyxl_binary_add, &m, &m, &m),
            vyxl_success);
    return op(d);
}

request_t eltwise_f32() {
    const vyxl_memory_desc_t m = md({2, 32, 4, 4}, vyxl_f32, vyxl_abcd);
    vyxl_eltwise_desc_t d;
    EXPECT_EQ(vyxl_eltwise_forward_desc_init(&d, vyxl_forward_inference,
                      vyxl_eltwise_relu, &m, 0.f, 0.f),
            vyxl_success);
    return op(d);
}

// Reorder has its own creation call, with two descriptors and two engines instead of an operation
// descriptor, so it bypasses op. Both sides use the same layout and engine, which leaves the data
// types and the attributes as the only work.
request_t reorder(vyxl_data_type_t sdt, vyxl_data_type_t ddt) {
    const vyxl_memory_desc_t s = md({2, 32, 4, 4}, sdt, vyxl_abcd);
    const vyxl_memory_desc_t d = md({2, 32, 4, 4}, ddt, vyxl_abcd);
    return {[s, d](vyxl_primitive_desc_t *pd, const_vyxl_primitive_attr_t a,
                    vyxl_engine_t e) {
        return vyxl_reorder_primitive_desc_create(pd, &s, e, &d, e, a);
    }};
}

// The descriptor is captured by value and the arrays are rebuilt inside the lambda, so they are
// alive for the whole creation call.
request_t sum_f32() {
    const vyxl_memory_desc_t m = md({2, 32}, vyxl_f32, vyxl_ab);
    return {[m](vyxl_primitive_desc_t *pd, const_vyxl_primitive_attr_t a,
                    vyxl_engine_t e) {
        const vyxl_memory_desc_t srcs[2] = {m, m};
        const float sc[2] = {1.f, 2.f};
        return vyxl_sum_primitive_desc_create(pd, &m, 2, sc, srcs, a, e);
    }};
}

// Two inputs are joined along axis 1, where 16 + 16 gives the destination's 32.
request_t concat_f32() {
    const vyxl_memory_desc_t s = md({2, 16}, vyxl_f32, vyxl_ab);
    const vyxl_memory_desc_t d = md({2, 32}, vyxl_f32, vyxl_ab);
    return {[s, d](vyxl_primitive_desc_t *pd, const_vyxl_primitive_attr_t a,
                    vyxl_engine_t e) {
        const vyxl_memory_desc_t srcs[2] = {s, s};
        return vyxl_concat_primitive_desc_create(pd, &d, 2, 1, srcs, a, e);
    }};
}

// Attribute features, set through the flat setters.
using feature_f = std::function<void(vyxl_primitive_attr_t)>;
// The runtime constants are placeholders that tell the library the real value arrives at
// execution. These sit at namespace scope because the setters take their addresses.
const float half = 0.5f, rt_scale = VYXL_RUNTIME_F32_VAL;
const int32_t three = 3, rt_zp = VYXL_RUNTIME_S32_VAL;
// Entries after the third are zero. That does not matter here, since the test creates descriptors
// and never executes them.
const float per_channel[32] = {0.5f, 1.f, 2.f};

// Mask 0 with a count of 1 means one scale for the whole tensor.
void oscale(vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_output_scales(a, 1, 0, &half);
}
// Mask 2 has bit 1 set, which selects dimension 1, the channels. The count must equal that
// dimension, so this fits only requests with 32 channels in the destination.
void oscale_per_channel(vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_output_scales(a, 32, 2, per_channel);
}
// The argument index comes first so that std::bind can fix it and leave a function of the
// attribute alone, the shape feature_f needs.
void arg_scale(int arg, vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_scales(a, arg, 1, 0, &half);
}
void zero_point(int arg, vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_zero_points(a, arg, 1, 0, &three);
}
// Starts from an empty list on each call, so the list it hands over holds just what f appended.
void chain(vyxl_primitive_attr_t a,
        const std::function<void(vyxl_post_ops_t)> &f) {
    vyxl_post_ops_t po;
    vyxl_post_ops_create(&po);
    f(po);
    vyxl_primitive_attr_set_post_ops(a, po);
    vyxl_post_ops_destroy(po);
}
void sum(vyxl_primitive_attr_t a) {
    chain(a, [](vyxl_post_ops_t po) { vyxl_post_ops_append_sum(po, 1.f); });
}
// The shape {1, 32, 1, 1} gives one value per channel, broadcast over batch and spatial dimensions
// of a four-dimensional destination.
void binary(vyxl_primitive_attr_t a) {
    chain(a, [](vyxl_post_ops_t po) {
        const vyxl_memory_desc_t s1 = md({1, 32, 1, 1}, vyxl_f32, vyxl_abcd);
        vyxl_post_ops_append_binary(po, vyxl_binary_add, &s1);
    });
}
// The two-dimensional counterpart for the {4, 32} matmul destination, since the post-op's operand
// must have the destination's rank.
void binary_2d(vyxl_primitive_attr_t a) {
    chain(a, [](vyxl_post_ops_t po) {
        const vyxl_memory_desc_t s1 = md({1, 32}, vyxl_f32, vyxl_ab);
        vyxl_post_ops_append_binary(po, vyxl_binary_add, &s1);
    });
}
// No scales are attached, hence the zero count and mask and the null pointer.
void depthwise(vyxl_primitive_attr_t a) {
    chain(a, [](vyxl_post_ops_t po) {
        vyxl_post_ops_append_dw_k3s1p1(
                po, vyxl_f32, vyxl_f32, vyxl_f32, 0, 0, nullptr);
    });
}
void data_qparams(vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_rnn_data_qparams(a, 2.f, 1.f);
}
void weights_qparams(vyxl_primitive_attr_t a) {
    vyxl_primitive_attr_set_rnn_weights_qparams(a, 1, 0, &half);
}
// Goes through vyxl::impl from the internal header, whereas the other features use the flat
// setters.
void test_mode(vyxl_primitive_attr_t a) {
    const float gates[4] = {1.f, 1.f, 1.f, 1.f};
    vyxl::impl::set_rnn_test_mode(a, gates, 4, 1.f);
}

// All features of a row are set on one attribute, so the row tests their combination. A null impl
// leaves the choice of implementation unchecked, as in conv_f32_depthwise, which succeeds without
// naming one.
struct row_t {
    const char *name;
    request_t request;
    std::vector<feature_f> features;
    vyxl_status_t expect;
    const char *impl; // the implementation that takes it (status 0)
};

// Each row gets a status check, and a row that names an implementation also gets a check of which
// one was picked. A new feature or family needs only a new row, plus a helper if none fits.
TEST(attr_accept, every_family) {
    using namespace std::placeholders;
    const auto F = vyxl_f32, U8 = vyxl_u8, S8 = vyxl_s8;
    const feature_f src_scale = std::bind(arg_scale, VYXL_ARG_SRC, _1),
                    src1_scale = std::bind(arg_scale, VYXL_ARG_SRC_1, _1),
                    wei_scale = std::bind(arg_scale, VYXL_ARG_WEIGHTS, _1),
                    src_zp = std::bind(zero_point, VYXL_ARG_SRC, _1),
                    wei_zp = std::bind(zero_point, VYXL_ARG_WEIGHTS, _1),
                    dst_zp = std::bind(zero_point, VYXL_ARG_DST, _1);
    // One placeholder stands for all per-channel scales: the count is 1 although mask 2 selects
    // the 32 channels.
    const feature_f rt_oscale = [](vyxl_primitive_attr_t a) {
        vyxl_primitive_attr_set_output_scales(a, 1, 2, &rt_scale);
    };
    const feature_f rt_src0_scale = [](vyxl_primitive_attr_t a) {
        vyxl_primitive_attr_set_scales(a, VYXL_ARG_SRC_0, 1, 0, &rt_scale);
    };
    const feature_f rt_dst_zp = [](vyxl_primitive_attr_t a) {
        vyxl_primitive_attr_set_zero_points(a, VYXL_ARG_DST, 1, 0, &rt_zp);
    };
    const vyxl_status_t U = vyxl_unimplemented;
    // Every refused row carries a single feature, so the refusal can be pinned on it, while
    // accepted rows may combine several. Pairs show the contrast: a weights zero point is refused
    // for f32 matmul but accepted by int8_matmul, and depthwise is refused for inner product but
    // accepted for f32 convolution.
    const row_t rows[] = {
            {"conv_f32_data_qparams", conv(F, F, F), {data_qparams}, U,
                    nullptr},
            {"conv_f32_test_mode", conv(F, F, F), {test_mode}, U, nullptr},
            {"conv_u8_weights_zero_point", conv(U8, S8, U8), {wei_zp}, U,
                    nullptr},
            {"conv_u8_src_scale", conv(U8, S8, U8), {src_scale}, U, nullptr},
            {"conv_u8_weights_qparams", conv(U8, S8, U8), {weights_qparams}, U,
                    nullptr},
            {"conv_u8_src_zero_point_to_direct", conv(U8, S8, U8),
                    {src_zp, oscale_per_channel, rt_dst_zp}, vyxl_success,
                    "direct_conv"},
            {"conv_f32_depthwise", conv(F, F, F), {depthwise}, vyxl_success,
                    nullptr},
            {"ip_weights_qparams", ip_f32(), {weights_qparams}, U, nullptr},
            {"ip_weights_scale", ip_f32(), {wei_scale}, U, nullptr},
            {"ip_depthwise", ip_f32(), {depthwise}, U, nullptr},
            {"ip_dst_zero_point", ip_f32(), {dst_zp}, U, nullptr},
            {"ip_output_scales_sum", ip_f32(), {oscale, sum}, vyxl_success,
                    "gemm_ip"},
            {"matmul_test_mode", matmul(F, F), {test_mode}, U, nullptr},
            {"matmul_depthwise", matmul(F, F), {depthwise}, U, nullptr},
            {"matmul_f32_weights_zero_point", matmul(F, F), {wei_zp}, U,
                    nullptr},
            {"matmul_u8_zero_points", matmul(U8, S8),
                    {src_zp, wei_zp, rt_dst_zp, rt_oscale, binary_2d},
                    vyxl_success, "int8_matmul"},
            {"binary_runtime_scale", binary_f32(), {rt_src0_scale}, U, nullptr},
            {"binary_weights_scale", binary_f32(), {wei_scale}, U, nullptr},
            {"binary_data_qparams", binary_f32(), {data_qparams}, U, nullptr},
            {"binary_scales_binary_to_generic", binary_f32(),
                    {src_scale, src1_scale, binary}, vyxl_success,
                    "generic_binary"},
            {"eltwise_output_scales", eltwise_f32(), {oscale}, U, nullptr},
            {"eltwise_zero_point", eltwise_f32(), {src_zp}, U, nullptr},
            {"eltwise_src_scale", eltwise_f32(), {src_scale}, U, nullptr},
            {"eltwise_binary_to_generic", eltwise_f32(), {sum, binary},
                    vyxl_success, "generic_eltwise"},
            {"reorder_test_mode", reorder(F, S8), {test_mode}, U, nullptr},
            {"reorder_weights_zero_point", reorder(F, U8), {wei_zp}, U,
                    nullptr},
            {"reorder_src_scale", reorder(F, U8), {src_scale}, U, nullptr},
            {"reorder_binary", reorder(F, F), {binary}, U, nullptr},
            {"reorder_sum_to_generic", reorder(F, F), {sum}, vyxl_success,
                    "generic_reorder"},
            {"reorder_quantization", reorder(F, U8),
                    {src_zp, rt_dst_zp, oscale_per_channel}, vyxl_success,
                    "generic_reorder"},
            {"sum_post_op", sum_f32(), {sum}, U, nullptr},
            {"sum_output_scales", sum_f32(), {oscale}, U, nullptr},
            {"concat_zero_point", concat_f32(), {dst_zp}, U, nullptr},
    };
    vyxl_engine_t eng = nullptr;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    for (const row_t &r : rows) {
        // A fresh attribute per row keeps one row's features from leaking into the next.
        vyxl_primitive_attr_t attr = nullptr;
        ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
        for (const feature_f &f : r.features)
            f(attr);
        // Null until creation succeeds in filling it, which is what the condition below tests.
        vyxl_primitive_desc_t pd = nullptr;
        // A mismatch is recorded without leaving the loop, so the remaining rows still run and the
        // row's name identifies the failure.
        EXPECT_EQ(r.request.create(&pd, attr, eng), r.expect) << r.name;
        // When a row expected to succeed is refused, the status check has already reported it, and
        // a null descriptor must not be queried.
        if (pd && r.impl) {
            const char *name = nullptr;
            ASSERT_EQ(vyxl_primitive_desc_query(
                              pd, vyxl_query_impl_info_str, 0, &name),
                    vyxl_success);
            // Converting to std::string compares the text; with two char pointers EXPECT_EQ would
            // compare addresses.
            EXPECT_EQ(std::string(name), r.impl) << r.name;
        }
        vyxl_primitive_desc_destroy(pd);
        vyxl_primitive_attr_destroy(attr);
    }
    vyxl_engine_destroy(eng);
}

} // namespace
