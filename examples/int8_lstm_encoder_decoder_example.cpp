// Inference of a recurrent encoder-decoder network with attention on 8-bit
// integers: activations between layers and the decoder's input and output
// are unsigned 8-bit, weights signed 8-bit, while biases, states and the
// final encoder output stay 32-bit float. One attribute carries the
// recurrent quantization parameters to every LSTM primitive and to every
// reorder into the quantized memories. The attention multiplies the 8-bit
// decoder input with an integer GEMM and removes the data shift through a
// compensation vector.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "example_utils.hpp"
#include "lstm_attention.hpp"
#include "lstm_network.hpp"

using namespace vyxl;

using dt = memory::data_type;
using tag = memory::format_tag;
using dim_t = memory::dim;

// Batch, feature size, the longest source and target sequences, gates.
const dim_t N = 64;
const dim_t C = 1024;
const dim_t S = 25;
const dim_t T = 27;
const dim_t G = 4;
const dim_t enc_bidir_n_layers = 1;
const dim_t enc_unidir_n_layers = 7;
const dim_t dec_n_layers = 8;

// An unsigned 8-bit activation q stands for (q - data_shift) / data_scale.
const float data_scale = 63.f;
const float data_shift = 64.f;
// The attention's decoder-input weights w stand for w / 127.
const float weights_src_layer_scale = 127.f;

// Work vectors of the attention step, sized for this program.
std::vector<int32_t> weighted_src_layer(N * C, 1);
std::vector<float> alignment_model(S * N * C, 1.0f);
std::vector<float> alignments(S * N, 1.0f);
std::vector<float> exp_sums(N, 1.0f);

// sums[c] = sum over the rows r of matrix[r * width + c]: the column sums,
// by which a shift of the left operand of a product with the matrix moves
// each output column.
void compute_sum_of_rows(
        signed char *matrix, long long width, long long height, int *sums) {
    if (height <= 0) return;
    if (width <= 0) {
        std::fill(sums, sums + height, 0);
        return;
    }
    std::fill(sums, sums + width, 0);
    for (long long r = 0; r < height; ++r)
        for (long long c = 0; c < width; ++c)
            sums[c] += matrix[r * width + c];
}

// Writes the context of every batch row into the context halves of the
// first layer's rows of the iteration state. The decoder input enters in
// its 8-bit form: the integer product is corrected by the compensation of
// each column and scaled back once.
void compute_attention(float *context_vectors, long long src_seq_length_max,
        long long batch, long long feature_size, signed char *weights_src_layer,
        float weights_src_layer_scale, int *compensation,
        unsigned char *dec_src_layer, float data_scale, float data_shift,
        unsigned char *annotations, float *weighted_annotations,
        float *weights_alignments) {
    const long long S = src_seq_length_max, N = batch, C = feature_size;
    const int32_t no_offset = 0;
    check_attention_gemm(vyxl_gemm_u8s8s32('N', 'N', 'F', N, C, C, 1.0f,
            dec_src_layer, C, 0, reinterpret_cast<int8_t *>(weights_src_layer),
            C, 0, 0.0f, weighted_src_layer.data(), C, &no_offset));

    const float dequantization = weights_src_layer_scale * data_scale;
    for (long long s = 0; s < S; ++s)
        for (long long n = 0; n < N; ++n)
            for (long long c = 0; c < C; ++c) {
                const float x = (float(weighted_src_layer[n * C + c])
                                        - float(compensation[c]) * data_shift)
                        / dequantization;
                alignment_model[(s * N + n) * C + c] = tanhf(
                        x + weighted_annotations[(s * N + n) * C + c]);
            }

    compute_alignments(alignments.data(), exp_sums.data(),
            alignment_model.data(), weights_alignments, S, N, C);

    clear_context(context_vectors, N, C);
    for (long long n = 0; n < N; ++n)
        for (long long s = 0; s < S; ++s)
            for (long long c = 0; c < C; ++c)
                context_vectors[n * 2 * C + C + c]
                        += ((float(annotations[(s * N + n) * C + c])
                                    - data_shift)
                                   / data_scale)
                        * alignments[s * N + n];
}

// The 8-bit form of 32-bit float data: rounded to nearest and saturated.
void quantize_annotations(const float *src, unsigned char *dst, dim_t count,
        float scale, float shift) {
    for (dim_t i = 0; i < count; ++i) {
        const float q = std::nearbyint(src[i] * scale + shift);
        dst[i] = static_cast<unsigned char>(
                std::min(255.f, std::max(0.f, q)));
    }
}

void simple_net() {
    engine eng(engine::kind::cpu, 0);
    stream s(eng);

    lstm_net_t encoder_net, decoder_net;
    lstm_net_args_t encoder_net_args, decoder_net_args;

    // ------------------------------------------------------------ encoder
    const memory::dims enc_src_layer_dims = {S, N, C};
    std::vector<float> user_enc_src_layer(product(enc_src_layer_dims), 0.1f);
    const memory::desc user_enc_src_layer_md(
            enc_src_layer_dims, dt::f32, tag::tnc);
    memory user_enc_src_layer_memory(
            user_enc_src_layer_md, eng, user_enc_src_layer.data());

    // The bidirectional layer concatenates its two directions' outputs.
    lstm_user_params_t enc_bidir_params({enc_bidir_n_layers, 2, C, G, C},
            {enc_bidir_n_layers, 2, C, G, C}, {enc_bidir_n_layers, 2, G, C},
            0.3f, 0.2f, eng);
    const memory::desc enc_bidir_src_layer_md(
            enc_src_layer_dims, dt::u8, tag::any);
    const memory::desc enc_bidir_dst_layer_md({S, N, 2 * C}, dt::u8, tag::any);
    const lstm_forward::desc enc_bidir_desc
            = encoder_layer_desc(rnn_direction::bidirectional_concat,
                    enc_bidir_src_layer_md, enc_bidir_params,
                    enc_bidir_dst_layer_md, dt::s8);

    // One scale per gate and output channel of the weights (mask 24).
    std::vector<float> weights_scales(G * C);
    std::fill(weights_scales.begin(), weights_scales.begin() + G * C / 2, 30.f);
    std::fill(weights_scales.begin() + G * C / 2, weights_scales.end(), 65.5f);
    const int weights_scale_mask = (1 << 3) | (1 << 4);
    primitive_attr attr;
    attr.set_rnn_data_qparams(data_scale, data_shift);
    attr.set_rnn_weights_qparams(weights_scale_mask, weights_scales);

    lstm_forward::primitive_desc enc_bidir_pd;
    try {
        enc_bidir_pd = lstm_forward::primitive_desc(enc_bidir_desc, attr, eng);
    } catch (error &e) {
        if (e.status == vyxl_unimplemented)
            throw example_allows_unimplemented(
                    "No int8 LSTM implementation is available for this "
                    "platform.\n"
                    "Please refer to the developer guide for details.");
        throw;
    }

    // The source is quantized as the first step of every encoder run.
    memory enc_bidir_src_layer_memory(
            enc_bidir_pd.query_md(query::exec_arg_md, VYXL_ARG_SRC_LAYER), eng);
    encoder_net.push_back(reorder(reorder::primitive_desc(
            user_enc_src_layer_memory, enc_bidir_src_layer_memory, attr)));
    encoder_net_args.push_back({{VYXL_ARG_SRC, user_enc_src_layer_memory},
            {VYXL_ARG_DST, enc_bidir_src_layer_memory}});

    memory enc_bidir_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_bidir_pd, enc_bidir_src_layer_memory,
            enc_bidir_params, attr, eng, s);

    // The first unidirectional layer reads both directions' outputs.
    lstm_user_params_t enc_uni_first_params({1, 1, 2 * C, G, C},
            {1, 1, C, G, C}, {1, 1, G, C}, 0.3f, 0.2f, eng);
    const memory::desc enc_uni_first_dst_layer_md({S, N, C}, dt::u8, tag::any);
    lstm_forward::primitive_desc enc_uni_first_pd(
            encoder_layer_desc(rnn_direction::unidirectional_left2right,
                    enc_bidir_dst_layer_md, enc_uni_first_params,
                    enc_uni_first_dst_layer_md, dt::s8),
            attr, eng);
    memory enc_uni_first_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_uni_first_pd, enc_bidir_dst_layer_memory,
            enc_uni_first_params, attr, eng, s);

    // The six other unidirectional layers run as one primitive; their
    // output, the final encoder output, is 32-bit float.
    const dim_t enc_uni_n_layers = enc_unidir_n_layers - 1;
    lstm_user_params_t enc_uni_params({enc_uni_n_layers, 1, C, G, C},
            {enc_uni_n_layers, 1, C, G, C}, {enc_uni_n_layers, 1, G, C}, 0.3f,
            0.2f, eng);
    const memory::desc enc_dst_layer_md({S, N, C}, dt::f32, tag::any);
    lstm_forward::primitive_desc enc_uni_pd(
            encoder_layer_desc(rnn_direction::unidirectional_left2right,
                    enc_uni_first_dst_layer_md, enc_uni_params,
                    enc_dst_layer_md, dt::s8),
            attr, eng);
    memory enc_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_uni_pd, enc_uni_first_dst_layer_memory,
            enc_uni_params, attr, eng, s);

    // ------------------------------------------------------------ decoder
    // The iteration weights read the hidden state followed by the context.
    lstm_user_params_t dec_params({dec_n_layers, 1, C, G, C},
            {dec_n_layers, 1, 2 * C, G, C}, {dec_n_layers, 1, G, C}, 0.2f,
            0.3f, eng);
    std::vector<unsigned char> user_dec_dst(T * N * C, 0);

    // Attention weights: decoder input (8-bit), annotations, alignment.
    std::vector<signed char> user_weights_attention_src_layer(C * C, 1);
    std::vector<float> user_weights_annotation(C * C, 1.0f);
    std::vector<float> user_weights_alignments(C, 1.0f);

    lstm_decoder_memories_t dec = append_decoder(decoder_net,
            decoder_net_args, dec_params, N, C, dt::u8, dt::s8,
            user_dec_dst.data(), attr, eng, s);

    std::vector<float> weighted_annotations(S * N * C, 1.0f);
    std::vector<int> weights_attention_sum_rows(C, 1);
    std::vector<unsigned char> annotations(S * N * C);

    print_parameters(N, C, S, T, enc_bidir_n_layers, enc_unidir_n_layers,
            dec_n_layers);

    // ---------------------------------------------------------------- run
    for (size_t p = 0; p < encoder_net.size(); ++p)
        encoder_net.at(p).execute(s, encoder_net_args.at(p));
    // The host reads the encoder's output: its work must have finished.
    s.wait();

    // The final encoder output, plain {S, N, C} 32-bit float, gives the
    // weighted annotations and, quantized once, the annotations.
    float *enc_dst
            = static_cast<float *>(enc_dst_layer_memory.get_data_handle());
    compute_weighted_annotations(weighted_annotations.data(), S, N, C,
            user_weights_annotation.data(), enc_dst);
    quantize_annotations(enc_dst, annotations.data(), S * N * C, data_scale,
            data_shift);

    compute_sum_of_rows(user_weights_attention_src_layer.data(), C, C,
            weights_attention_sum_rows.data());

    clear_decoder_inputs(dec);

    for (dim_t i = 0; i < T; ++i) {
        unsigned char *src_att_layer_handle = static_cast<unsigned char *>(
                dec.src_layer.get_data_handle());
        float *src_att_iter_handle
                = static_cast<float *>(dec.src_iter.get_data_handle());

        s.wait();
        compute_attention(src_att_iter_handle, S, N, C,
                user_weights_attention_src_layer.data(),
                weights_src_layer_scale, weights_attention_sum_rows.data(),
                src_att_layer_handle, data_scale, data_shift,
                annotations.data(), weighted_annotations.data(),
                user_weights_alignments.data());
        copy_context(src_att_iter_handle, dec_n_layers, N, C);

        decoder_net.at(0).execute(s, decoder_net_args.at(0));

        // This step's output is the next step's input; the next output
        // goes into the following window of the user output buffer.
        s.wait();
        unsigned char *dst_layer_handle = static_cast<unsigned char *>(
                dec.dst_layer.get_data_handle());
        dec.src_layer.set_data_handle(dst_layer_handle);
        dec.dst_layer.set_data_handle(dst_layer_handle + N * C);
    }

    s.wait();
}

int main() {
    return handle_example_errors({engine::kind::cpu}, simple_net);
}
