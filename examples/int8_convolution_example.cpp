// Quantized inference of one convolution: 32-bit float user data are
// quantized by scaling reorders, the convolution runs on 8-bit data with
// per-output-channel scales and a fused ReLU, and its result is dequantized
// back into a 32-bit float user memory.
#include <algorithm>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

void simple_net_int8(engine::kind engine_kind) {
    using dt = memory::data_type;

    engine eng(engine_kind, 0);
    stream s(eng);

    const int batch = 8;
    memory::dims conv_src_tz = {batch, 256, 13, 13};
    memory::dims conv_weights_tz = {384, 256, 3, 3};
    memory::dims conv_bias_tz = {384};
    memory::dims conv_dst_tz = {batch, 384, 13, 13};
    memory::dims conv_strides = {1, 1};
    memory::dims conv_padding = {1, 1};

    // Quantization scales of the user data and of the convolution's
    // result: one common scale per reorder, one scale per output channel of
    // the convolution (mask 2: dimension 1).
    std::vector<float> src_scales = {1.8f};
    std::vector<float> weight_scales = {2.0f};
    std::vector<float> bias_scales = {1.0f};
    std::vector<float> dst_scales = {0.55f};
    std::vector<float> conv_scales(384);
    const int scales_half = 384 / 2;
    std::fill(conv_scales.begin(), conv_scales.begin() + scales_half, 0.3f);
    std::fill(conv_scales.begin() + scales_half, conv_scales.end(), 0.8f);
    const int src_mask = 0;
    const int weight_mask = 0;
    const int bias_mask = 0;
    const int dst_mask = 0;
    const int conv_mask = 2;

    std::vector<float> user_src(batch * 256 * 13 * 13);
    std::vector<float> user_dst(batch * 384 * 13 * 13);
    std::vector<float> conv_weights(product(conv_weights_tz));
    std::vector<float> conv_bias(product(conv_bias_tz));

    auto user_src_memory
            = memory({conv_src_tz, dt::f32, vyxl_nchw}, eng);
    write_to_vyxl_memory(user_src.data(), user_src_memory);
    auto user_weights_memory
            = memory({conv_weights_tz, dt::f32, vyxl_oihw}, eng);
    write_to_vyxl_memory(conv_weights.data(), user_weights_memory);
    auto user_bias_memory = memory({conv_bias_tz, dt::f32, vyxl_x}, eng);
    write_to_vyxl_memory(conv_bias.data(), user_bias_memory);

    // The convolution chooses its own layouts for the 8-bit data.
    auto conv_src_md = memory::desc(conv_src_tz, dt::u8, vyxl_format_tag_any);
    auto conv_bias_md
            = memory::desc(conv_bias_tz, dt::s8, vyxl_format_tag_any);
    auto conv_weights_md
            = memory::desc(conv_weights_tz, dt::s8, vyxl_format_tag_any);
    auto conv_dst_md = memory::desc(conv_dst_tz, dt::u8, vyxl_format_tag_any);

    auto conv_desc = convolution_forward::desc(prop_kind::forward,
            algorithm::convolution_direct, conv_src_md, conv_weights_md,
            conv_bias_md, conv_dst_md, conv_strides, conv_padding,
            conv_padding);

    primitive_attr conv_attr;
    conv_attr.set_output_scales(conv_mask, conv_scales);

    const float ops_scale = 1.f;
    const float ops_alpha = 0.f;
    const float ops_beta = 0.f;
    post_ops ops;
    ops.append_eltwise(ops_scale, algorithm::eltwise_relu, ops_alpha, ops_beta);
    conv_attr.set_post_ops(ops);

    // Not every platform has an 8-bit convolution: that case is a pass.
    try {
        convolution_forward::primitive_desc(conv_desc, conv_attr, eng);
    } catch (error &e) {
        if (e.status == vyxl_unimplemented)
            throw example_allows_unimplemented(
                    "No int8 convolution implementation is available for this "
                    "platform.\n"
                    "Please refer to the developer guide for details.");
        throw;
    }

    auto conv_prim_desc
            = convolution_forward::primitive_desc(conv_desc, conv_attr, eng);

    // The reorders quantize whatever layouts the convolution chose: the data
    // types differ in any case.
    auto conv_src_memory = memory(conv_prim_desc.src_desc(), eng);
    primitive_attr src_attr;
    src_attr.set_output_scales(src_mask, src_scales);
    auto src_reorder_pd = reorder::primitive_desc(eng,
            user_src_memory.get_desc(), eng, conv_src_memory.get_desc(),
            src_attr);
    auto src_reorder = reorder(src_reorder_pd);
    src_reorder.execute(s, user_src_memory, conv_src_memory);

    auto conv_weights_memory = memory(conv_prim_desc.weights_desc(), eng);
    primitive_attr weight_attr;
    weight_attr.set_output_scales(weight_mask, weight_scales);
    auto weight_reorder_pd = reorder::primitive_desc(eng,
            user_weights_memory.get_desc(), eng,
            conv_weights_memory.get_desc(), weight_attr);
    auto weight_reorder = reorder(weight_reorder_pd);
    weight_reorder.execute(s, user_weights_memory, conv_weights_memory);

    auto conv_bias_memory = memory(conv_prim_desc.bias_desc(), eng);
    primitive_attr bias_attr;
    bias_attr.set_output_scales(bias_mask, bias_scales);
    auto bias_reorder_pd = reorder::primitive_desc(eng,
            user_bias_memory.get_desc(), eng, conv_bias_memory.get_desc(),
            bias_attr);
    auto bias_reorder = reorder(bias_reorder_pd);
    bias_reorder.execute(s, user_bias_memory, conv_bias_memory);

    auto conv_dst_memory = memory(conv_prim_desc.dst_desc(), eng);

    auto conv = convolution_forward(conv_prim_desc);
    conv.execute(s,
            {{VYXL_ARG_SRC, conv_src_memory},
                    {VYXL_ARG_WEIGHTS, conv_weights_memory},
                    {VYXL_ARG_BIAS, conv_bias_memory},
                    {VYXL_ARG_DST, conv_dst_memory}});

    // Dequantization back into the 32-bit float user destination.
    auto user_dst_memory = memory({conv_dst_tz, dt::f32, vyxl_nchw}, eng);
    write_to_vyxl_memory(user_dst.data(), user_dst_memory);
    primitive_attr dst_attr;
    dst_attr.set_output_scales(dst_mask, dst_scales);
    auto dst_reorder_pd = reorder::primitive_desc(eng,
            conv_dst_memory.get_desc(), eng, user_dst_memory.get_desc(),
            dst_attr);
    auto dst_reorder = reorder(dst_reorder_pd);
    dst_reorder.execute(s, conv_dst_memory, user_dst_memory);

    s.wait();
}

int main(int argc, char **argv) {
    return handle_example_errors(
            simple_net_int8, parse_engine_kind(argc, argv, 0));
}
