// The network parts that the 32-bit float and the 8-bit integer LSTM
// encoder-decoder examples build the same way: user weights and bias in the
// plain layouts, the primitives' own weight layouts filled by reorders that
// run at once, encoder layers without initial or final states, and the
// decoder whose states stay in its own input memories.
#ifndef LSTM_NETWORK_HPP
#define LSTM_NETWORK_HPP

#include <cstring>
#include <iostream>
#include <unordered_map>
#include <vector>

#include "example_utils.hpp"

using lstm_net_t = std::vector<vyxl::primitive>;
using lstm_net_args_t = std::vector<std::unordered_map<int, vyxl::memory>>;

// User weights and bias of one LSTM primitive in the plain layouts: layer,
// direction, input channel, gate, output channel for the weights; layer,
// direction, gate, output channel for the bias (1.0).
struct lstm_user_params_t {
    using dims = vyxl::memory::dims;
    using dt = vyxl::memory::data_type;
    using tag = vyxl::memory::format_tag;

    lstm_user_params_t(dims weights_layer_dims, dims weights_iter_dims,
            dims bias_dims, float weights_layer_value,
            float weights_iter_value, const vyxl::engine &eng)
        : weights_layer_dims(weights_layer_dims)
        , weights_iter_dims(weights_iter_dims)
        , bias_dims(bias_dims)
        , weights_layer(product(weights_layer_dims), weights_layer_value)
        , weights_iter(product(weights_iter_dims), weights_iter_value)
        , bias(product(bias_dims), 1.0f)
        , weights_layer_memory({weights_layer_dims, dt::f32, tag::ldigo}, eng,
                  weights_layer.data())
        , weights_iter_memory({weights_iter_dims, dt::f32, tag::ldigo}, eng,
                  weights_iter.data())
        , bias_memory({bias_dims, dt::f32, tag::ldgo}, eng, bias.data()) {}

    dims weights_layer_dims, weights_iter_dims, bias_dims;
    std::vector<float> weights_layer, weights_iter, bias;
    vyxl::memory weights_layer_memory, weights_iter_memory, bias_memory;
};

// The operation of one encoder primitive: the weights in layouts of the
// primitive's choice and of the given data type.
inline vyxl::lstm_forward::desc encoder_layer_desc(
        vyxl::rnn_direction direction, const vyxl::memory::desc &src_layer_md,
        const lstm_user_params_t &params,
        const vyxl::memory::desc &dst_layer_md,
        vyxl::memory::data_type weights_type) {
    using tag = vyxl::memory::format_tag;
    const vyxl::memory::desc none;
    return vyxl::lstm_forward::desc(vyxl::prop_kind::forward_inference,
            direction, src_layer_md, none, none,
            {params.weights_layer_dims, weights_type, tag::any},
            {params.weights_iter_dims, weights_type, tag::any},
            params.bias_memory.get_desc(), dst_layer_md, none, none);
}

// The weights of argument arg in the layout that the primitive chose,
// reordered (and, with quantization attributes, quantized) from the user's
// memory at once.
inline vyxl::memory reordered_weights(
        const vyxl::lstm_forward::primitive_desc &pd, int arg,
        vyxl::memory &user_weights, const vyxl::primitive_attr &attr,
        const vyxl::engine &eng, vyxl::stream &s) {
    vyxl::memory weights(pd.query_md(vyxl::query::exec_arg_md, arg), eng);
    vyxl::reorder(user_weights, weights, attr)
            .execute(s, user_weights, weights);
    return weights;
}

// Appends the encoder primitive reading src_layer, with its weights
// reordered and a library-allocated destination, which it returns.
inline vyxl::memory append_encoder_layer(lstm_net_t &net,
        lstm_net_args_t &net_args,
        const vyxl::lstm_forward::primitive_desc &pd,
        const vyxl::memory &src_layer, lstm_user_params_t &params,
        const vyxl::primitive_attr &attr, const vyxl::engine &eng,
        vyxl::stream &s) {
    vyxl::memory weights_layer = reordered_weights(pd, VYXL_ARG_WEIGHTS_LAYER,
            params.weights_layer_memory, attr, eng, s);
    vyxl::memory weights_iter = reordered_weights(pd, VYXL_ARG_WEIGHTS_ITER,
            params.weights_iter_memory, attr, eng, s);
    vyxl::memory dst_layer(
            pd.query_md(vyxl::query::exec_arg_md, VYXL_ARG_DST_LAYER), eng);

    net.push_back(vyxl::lstm_forward(pd));
    net_args.push_back({{VYXL_ARG_SRC_LAYER, src_layer},
            {VYXL_ARG_WEIGHTS_LAYER, weights_layer},
            {VYXL_ARG_WEIGHTS_ITER, weights_iter},
            {VYXL_ARG_BIAS, params.bias_memory},
            {VYXL_ARG_DST_LAYER, dst_layer}});
    return dst_layer;
}

// The decoder's memories: its input, its iteration state (rows of the
// hidden state followed by the context), its cell state and its output
// window.
struct lstm_decoder_memories_t {
    vyxl::memory src_layer, src_iter, src_iter_c, dst_layer;
};

// Appends the decoder: the layers of params in one primitive over a batch of
// N rows of C features, with input and output of layer_type and its first
// output written at dst_layer_buffer. The primitive writes its new hidden
// states into the first halves of its own iteration-state rows, through a
// sub-memory view, and its cell states over their input.
inline lstm_decoder_memories_t append_decoder(lstm_net_t &net,
        lstm_net_args_t &net_args, lstm_user_params_t &params,
        vyxl::memory::dim N, vyxl::memory::dim C,
        vyxl::memory::data_type layer_type,
        vyxl::memory::data_type weights_type, void *dst_layer_buffer,
        const vyxl::primitive_attr &attr, const vyxl::engine &eng,
        vyxl::stream &s) {
    using dt = vyxl::memory::data_type;
    using tag = vyxl::memory::format_tag;
    const vyxl::memory::dim n_layers = params.weights_layer_dims[0];
    const vyxl::memory::desc dst_layer_md({1, N, C}, layer_type, tag::tnc);
    const vyxl::memory::desc src_layer_md({1, N, C}, layer_type, tag::tnc);
    const vyxl::memory::desc src_iter_md(
            {n_layers, 1, N, 2 * C}, dt::f32, tag::ldnc);
    const vyxl::memory::desc src_iter_c_md(
            {n_layers, 1, N, C}, dt::f32, tag::ldnc);
    const vyxl::memory::desc dst_iter_md = src_iter_md.submemory_desc(
            {n_layers, 1, N, C}, {0, 0, 0, 0});

    lstm_decoder_memories_t m;
    m.dst_layer = vyxl::memory(dst_layer_md, eng, dst_layer_buffer);
    m.src_layer = vyxl::memory(src_layer_md, eng);
    m.src_iter_c = vyxl::memory(src_iter_c_md, eng);
    m.src_iter = vyxl::memory(src_iter_md, eng);

    vyxl::lstm_forward::desc desc(vyxl::prop_kind::forward_inference,
            vyxl::rnn_direction::unidirectional_left2right, src_layer_md,
            src_iter_md, src_iter_c_md,
            {params.weights_layer_dims, weights_type, tag::any},
            {params.weights_iter_dims, weights_type, tag::any},
            params.bias_memory.get_desc(), dst_layer_md, dst_iter_md,
            src_iter_c_md);
    vyxl::lstm_forward::primitive_desc pd(desc, attr, eng);

    vyxl::memory weights_layer = reordered_weights(pd, VYXL_ARG_WEIGHTS_LAYER,
            params.weights_layer_memory, attr, eng, s);
    vyxl::memory weights_iter = reordered_weights(pd, VYXL_ARG_WEIGHTS_ITER,
            params.weights_iter_memory, attr, eng, s);

    net.push_back(vyxl::lstm_forward(pd));
    net_args.push_back({{VYXL_ARG_SRC_LAYER, m.src_layer},
            {VYXL_ARG_SRC_ITER, m.src_iter},
            {VYXL_ARG_SRC_ITER_C, m.src_iter_c},
            {VYXL_ARG_WEIGHTS_LAYER, weights_layer},
            {VYXL_ARG_WEIGHTS_ITER, weights_iter},
            {VYXL_ARG_BIAS, params.bias_memory},
            {VYXL_ARG_DST_LAYER, m.dst_layer},
            {VYXL_ARG_DST_ITER, m.src_iter},
            {VYXL_ARG_DST_ITER_C, m.src_iter_c}});
    return m;
}

// Zeroes the decoder's first input and its initial hidden and cell states;
// the first attention step writes the contexts.
inline void clear_decoder_inputs(lstm_decoder_memories_t &m) {
    for (vyxl::memory *mem : {&m.src_layer, &m.src_iter, &m.src_iter_c})
        std::memset(mem->get_data_handle(), 0, mem->get_desc().get_size());
}

inline void print_parameters(vyxl::memory::dim batch,
        vyxl::memory::dim feature_size, vyxl::memory::dim src_seq_length_max,
        vyxl::memory::dim tgt_seq_length_max,
        vyxl::memory::dim enc_bidir_n_layers,
        vyxl::memory::dim enc_unidir_n_layers,
        vyxl::memory::dim dec_n_layers) {
    std::cout << "Parameters:" << std::endl
              << " batch = " << batch << std::endl
              << " feature size = " << feature_size << std::endl
              << " maximum source sequence length = " << src_seq_length_max
              << std::endl
              << " maximum target sequence length = " << tgt_seq_length_max
              << std::endl
              << " number of layers of the bidirectional encoder = "
              << enc_bidir_n_layers << std::endl
              << " number of layers of the unidirectional encoder = "
              << enc_unidir_n_layers << std::endl
              << " number of layers of the decoder = " << dec_n_layers
              << std::endl;
}

#endif
