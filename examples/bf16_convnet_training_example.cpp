// Forward and backward passes of a small convolutional block (convolution
// with bias, ReLU, local response normalization, max pooling) whose
// primitives compute in 16-bit brain float while the user keeps 32-bit float
// data: reorders convert between the user's layouts and the primitives' own
// wherever the two differ. Both lists run once on one stream; the weights
// are not updated and no computed value is read back.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <unordered_map>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

using dt = memory::data_type;
using tag = memory::format_tag;
using net_t = std::vector<primitive>;
using net_args_t = std::vector<std::unordered_map<int, memory>>;

namespace {

// Element i is sinf(i), i counted from 0 in each buffer.
void fill_sine(std::vector<float> &buffer) {
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = sinf(static_cast<float>(i));
}

// The memory in the layout described by wanted: mem itself when its layout
// is that one, otherwise a new library-allocated memory, with a reorder
// from mem into it appended to the list.
memory reordered_input(const memory &mem, const memory::desc &wanted,
        net_t &net, net_args_t &net_args, const engine &eng) {
    if (mem.get_desc() == wanted) return mem;
    memory result(wanted, eng);
    net.push_back(reorder(mem, result));
    net_args.push_back({{VYXL_ARG_SRC, mem}, {VYXL_ARG_DST, result}});
    return result;
}

} // namespace

void simple_net() {
    engine eng(engine::kind::cpu, 0);
    stream s(eng);

    net_t net_fwd, net_bwd;
    net_args_t net_fwd_args, net_bwd_args;

    const int batch = 1;
    memory::dims conv_src_tz = {batch, 3, 227, 227};
    memory::dims conv_weights_tz = {96, 3, 11, 11};
    memory::dims conv_bias_tz = {96};
    memory::dims conv_dst_tz = {batch, 96, 55, 55};
    memory::dims conv_strides = {4, 4};
    memory::dims conv_padding = {0, 0};
    memory::dims pool_dst_tz = {batch, 96, 27, 27};
    memory::dims pool_kernel = {3, 3};
    memory::dims pool_strides = {2, 2};
    memory::dims pool_padding = {0, 0};

    std::vector<float> net_src(product(conv_src_tz));
    std::vector<float> net_dst(product(pool_dst_tz));
    fill_sine(net_src);
    std::vector<float> conv_weights_buffer(product(conv_weights_tz));
    std::vector<float> conv_bias_buffer(product(conv_bias_tz));
    fill_sine(conv_weights_buffer);
    fill_sine(conv_bias_buffer);

    // ----------------------------------------------------- forward network
    auto conv_user_src_memory
            = memory({conv_src_tz, dt::f32, tag::nchw}, eng, net_src.data());
    auto conv_user_weights_memory = memory({conv_weights_tz, dt::f32,
            tag::nchw}, eng, conv_weights_buffer.data());
    auto conv_user_bias_memory = memory(
            {conv_bias_tz, dt::f32, tag::x}, eng, conv_bias_buffer.data());

    // The primitives compute in brain float in layouts of their choice; the
    // bias stays 32-bit float, as the user's bias memory holds it.
    auto conv_src_md = memory::desc(conv_src_tz, dt::bf16, tag::any);
    auto conv_bias_md = memory::desc(conv_bias_tz, dt::f32, tag::any);
    auto conv_weights_md = memory::desc(conv_weights_tz, dt::bf16, tag::any);
    auto conv_dst_md = memory::desc(conv_dst_tz, dt::bf16, tag::any);

    auto conv_desc = convolution_forward::desc(prop_kind::forward,
            algorithm::convolution_direct, conv_src_md, conv_weights_md,
            conv_bias_md, conv_dst_md, conv_strides, conv_padding,
            conv_padding);
    auto conv_pd = convolution_forward::primitive_desc(conv_desc, eng);

    memory conv_src_memory = reordered_input(conv_user_src_memory,
            conv_pd.src_desc(), net_fwd, net_fwd_args, eng);
    memory conv_weights_memory = reordered_input(conv_user_weights_memory,
            conv_pd.weights_desc(), net_fwd, net_fwd_args, eng);
    auto conv_dst_memory = memory(conv_pd.dst_desc(), eng);

    net_fwd.push_back(convolution_forward(conv_pd));
    net_fwd_args.push_back({{VYXL_ARG_SRC, conv_src_memory},
            {VYXL_ARG_WEIGHTS, conv_weights_memory},
            {VYXL_ARG_BIAS, conv_user_bias_memory},
            {VYXL_ARG_DST, conv_dst_memory}});

    // ReLU with a negative slope of 1.0.
    const float negative_slope = 1.0f;
    auto relu_desc = eltwise_forward::desc(prop_kind::forward,
            algorithm::eltwise_relu, conv_pd.dst_desc(), negative_slope);
    auto relu_pd = eltwise_forward::primitive_desc(relu_desc, eng);
    auto relu_dst_memory = memory(relu_pd.dst_desc(), eng);

    net_fwd.push_back(eltwise_forward(relu_pd));
    net_fwd_args.push_back(
            {{VYXL_ARG_SRC, conv_dst_memory}, {VYXL_ARG_DST, relu_dst_memory}});

    // Local response normalization across 5 channels, with a workspace
    // for its backward pass.
    const memory::dim local_size = 5;
    const float alpha = 0.0001f;
    const float beta = 0.75f;
    const float k = 1.0f;
    auto lrn_desc = lrn_forward::desc(prop_kind::forward,
            algorithm::lrn_across_channels, relu_pd.dst_desc(), local_size,
            alpha, beta, k);
    auto lrn_pd = lrn_forward::primitive_desc(lrn_desc, eng);
    auto lrn_dst_memory = memory(lrn_pd.dst_desc(), eng);
    auto lrn_ws_memory = memory(lrn_pd.workspace_desc(), eng);

    net_fwd.push_back(lrn_forward(lrn_pd));
    net_fwd_args.push_back({{VYXL_ARG_SRC, relu_dst_memory},
            {VYXL_ARG_DST, lrn_dst_memory},
            {VYXL_ARG_WORKSPACE, lrn_ws_memory}});

    // 3x3 max pooling with strides 2; its result goes back into the user's
    // 32-bit float output after the pooling has run.
    auto pool_user_dst_memory
            = memory({pool_dst_tz, dt::f32, tag::nchw}, eng, net_dst.data());
    auto pool_dst_md = memory::desc(pool_dst_tz, dt::bf16, tag::any);
    auto pool_desc = pooling_forward::desc(prop_kind::forward,
            algorithm::pooling_max, lrn_dst_memory.get_desc(), pool_dst_md,
            pool_strides, pool_kernel, pool_padding, pool_padding);
    auto pool_pd = pooling_forward::primitive_desc(pool_desc, eng);
    auto pool_ws_memory = memory(pool_pd.workspace_desc(), eng);

    net_fwd.push_back(pooling_forward(pool_pd));
    net_fwd_args.push_back({{VYXL_ARG_SRC, lrn_dst_memory},
            {VYXL_ARG_WORKSPACE, pool_ws_memory}});

    auto pool_dst_memory = pool_user_dst_memory;
    if (pool_pd.dst_desc() != pool_user_dst_memory.get_desc()) {
        pool_dst_memory = memory(pool_pd.dst_desc(), eng);
        net_fwd_args.back().insert({VYXL_ARG_DST, pool_dst_memory});
        net_fwd.push_back(reorder(pool_dst_memory, pool_user_dst_memory));
        net_fwd_args.push_back({{VYXL_ARG_SRC, pool_dst_memory},
                {VYXL_ARG_DST, pool_user_dst_memory}});
    } else {
        net_fwd_args.back().insert({VYXL_ARG_DST, pool_user_dst_memory});
    }

    // ---------------------------------------------------- backward network
    std::vector<float> net_diff_dst(product(pool_dst_tz));
    fill_sine(net_diff_dst);
    auto pool_user_diff_dst_memory = memory(
            {pool_dst_tz, dt::f32, tag::nchw}, eng, net_diff_dst.data());

    // Pooling backward, from the gradient in the layout of the forward
    // pooling's output.
    auto pool_bwd_desc = pooling_backward::desc(algorithm::pooling_max,
            lrn_dst_memory.get_desc(), pool_dst_memory.get_desc(),
            pool_strides, pool_kernel, pool_padding, pool_padding);
    auto pool_bwd_pd
            = pooling_backward::primitive_desc(pool_bwd_desc, eng, pool_pd);

    memory pool_diff_dst_memory = reordered_input(pool_user_diff_dst_memory,
            pool_dst_memory.get_desc(), net_bwd, net_bwd_args, eng);
    auto pool_diff_src_memory = memory(pool_bwd_pd.diff_src_desc(), eng);

    net_bwd.push_back(pooling_backward(pool_bwd_pd));
    net_bwd_args.push_back({{VYXL_ARG_DIFF_DST, pool_diff_dst_memory},
            {VYXL_ARG_DIFF_SRC, pool_diff_src_memory},
            {VYXL_ARG_WORKSPACE, pool_ws_memory}});

    // LRN backward.
    auto lrn_bwd_desc = lrn_backward::desc(algorithm::lrn_across_channels,
            lrn_dst_memory.get_desc(), lrn_pd.src_desc(), local_size, alpha,
            beta, k);
    auto lrn_bwd_pd = lrn_backward::primitive_desc(lrn_bwd_desc, eng, lrn_pd);
    auto lrn_diff_src_memory = memory(lrn_bwd_pd.diff_src_desc(), eng);

    net_bwd.push_back(lrn_backward(lrn_bwd_pd));
    net_bwd_args.push_back({{VYXL_ARG_SRC, relu_dst_memory},
            {VYXL_ARG_DIFF_DST, pool_diff_src_memory},
            {VYXL_ARG_DIFF_SRC, lrn_diff_src_memory},
            {VYXL_ARG_WORKSPACE, lrn_ws_memory}});

    // ReLU backward.
    auto relu_bwd_desc = eltwise_backward::desc(algorithm::eltwise_relu,
            lrn_diff_src_memory.get_desc(), conv_pd.dst_desc(),
            negative_slope);
    auto relu_bwd_pd
            = eltwise_backward::primitive_desc(relu_bwd_desc, eng, relu_pd);
    auto relu_diff_src_memory = memory(relu_bwd_pd.diff_src_desc(), eng);

    net_bwd.push_back(eltwise_backward(relu_bwd_pd));
    net_bwd_args.push_back({{VYXL_ARG_SRC, conv_dst_memory},
            {VYXL_ARG_DIFF_DST, lrn_diff_src_memory},
            {VYXL_ARG_DIFF_SRC, relu_diff_src_memory}});

    // Convolution weights and bias gradients; the bias gradient is 32-bit
    // float, written straight into the user's buffer.
    std::vector<float> conv_user_diff_weights_buffer(product(conv_weights_tz));
    std::vector<float> conv_diff_bias_buffer(product(conv_bias_tz));
    auto conv_user_diff_weights_memory = memory({conv_weights_tz, dt::f32,
            tag::nchw}, eng, conv_user_diff_weights_buffer.data());
    auto conv_diff_bias_memory = memory({conv_bias_tz, dt::f32, tag::x}, eng,
            conv_diff_bias_buffer.data());

    auto conv_bwd_src_md = memory::desc(conv_src_tz, dt::bf16, tag::any);
    auto conv_diff_bias_md = memory::desc(conv_bias_tz, dt::f32, tag::any);
    auto conv_diff_weights_md
            = memory::desc(conv_weights_tz, dt::bf16, tag::any);
    auto conv_diff_dst_md = memory::desc(conv_dst_tz, dt::bf16, tag::any);

    auto conv_bwd_weights_desc = convolution_backward_weights::desc(
            algorithm::convolution_direct, conv_bwd_src_md,
            conv_diff_weights_md, conv_diff_bias_md, conv_diff_dst_md,
            conv_strides, conv_padding, conv_padding);
    auto conv_bwd_weights_pd = convolution_backward_weights::primitive_desc(
            conv_bwd_weights_desc, eng, conv_pd);

    memory conv_bwd_src_memory = reordered_input(conv_src_memory,
            conv_bwd_weights_pd.src_desc(), net_bwd, net_bwd_args, eng);
    memory conv_diff_dst_memory = reordered_input(relu_diff_src_memory,
            conv_bwd_weights_pd.diff_dst_desc(), net_bwd, net_bwd_args, eng);

    net_bwd.push_back(convolution_backward_weights(conv_bwd_weights_pd));
    net_bwd_args.push_back({{VYXL_ARG_SRC, conv_bwd_src_memory},
            {VYXL_ARG_DIFF_DST, conv_diff_dst_memory},
            {VYXL_ARG_DIFF_BIAS, conv_diff_bias_memory}});

    // The weights gradient goes back into the user's 32-bit float buffer
    // after the gradient primitive has run.
    auto conv_diff_weights_memory = conv_user_diff_weights_memory;
    if (conv_bwd_weights_pd.diff_weights_desc()
            != conv_user_diff_weights_memory.get_desc()) {
        conv_diff_weights_memory
                = memory(conv_bwd_weights_pd.diff_weights_desc(), eng);
        net_bwd_args.back().insert(
                {VYXL_ARG_DIFF_WEIGHTS, conv_diff_weights_memory});
        net_bwd.push_back(reorder(
                conv_diff_weights_memory, conv_user_diff_weights_memory));
        net_bwd_args.push_back({{VYXL_ARG_SRC, conv_diff_weights_memory},
                {VYXL_ARG_DST, conv_user_diff_weights_memory}});
    } else {
        net_bwd_args.back().insert(
                {VYXL_ARG_DIFF_WEIGHTS, conv_user_diff_weights_memory});
    }

    // ---------------------------------------------------------------- run
    for (size_t i = 0; i < net_fwd.size(); ++i)
        net_fwd.at(i).execute(s, net_fwd_args.at(i));
    for (size_t i = 0; i < net_bwd.size(); ++i)
        net_bwd.at(i).execute(s, net_bwd_args.at(i));
    s.wait();
}

// Success and a platform without brain-float support (an unimplemented
// case) end with status 0, any other library error with 1.
int main() {
    try {
        simple_net();
        std::cout << "passed" << std::endl;
    } catch (error &e) {
        std::cerr << "status: " << e.status << std::endl;
        std::cerr << "message: " << e.message << std::endl;
        return e.status == vyxl_unimplemented ? 0 : 1;
    } catch (std::exception &e) {
        std::cerr << "Error in the example: " << e.what() << std::endl;
        return 2;
    }
    return 0;
}
