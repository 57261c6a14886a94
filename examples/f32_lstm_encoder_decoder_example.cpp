// Inference of a recurrent encoder-decoder network with attention in 32-bit
// float. The encoder is a bidirectional LSTM layer and seven unidirectional
// layers (one single-layer and one six-layer primitive); the decoder is
// eight LSTM layers in one primitive executed once per target position,
// with the attention context computed on the host between two executions
// and placed in the decoder's iteration state.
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
const dim_t N = 128;
const dim_t C = 1024;
const dim_t S = 28;
const dim_t T = 28;
const dim_t G = 4;
const dim_t enc_bidir_n_layers = 1;
const dim_t enc_unidir_n_layers = 7;
const dim_t dec_n_layers = 8;

// Work vectors of the attention step, sized for this program.
std::vector<float> weighted_src_layer(N * C, 1.0f);
std::vector<float> alignment_model(S * N * C, 1.0f);
std::vector<float> alignments(S * N, 1.0f);
std::vector<float> exp_sums(N, 1.0f);

// Writes the context of every batch row, the annotations weighted by their
// alignment with the decoder's input, into the context halves of the first
// layer's rows of the iteration state.
void compute_attention(float *context_vectors, long long src_seq_length_max,
        long long batch, long long feature_size, float *weights_src_layer,
        float *dec_src_layer, float *annotations, float *weighted_annotations,
        float *weights_alignments) {
    const long long S = src_seq_length_max, N = batch, C = feature_size;
    check_attention_gemm(vyxl_sgemm('N', 'N', N, C, C, 1.0f, dec_src_layer, C,
            weights_src_layer, C, 0.0f, weighted_src_layer.data(), C));

    for (long long s = 0; s < S; ++s)
        for (long long j = 0; j < N * C; ++j)
            alignment_model[s * N * C + j] = tanhf(weighted_src_layer[j]
                    + weighted_annotations[s * N * C + j]);

    compute_alignments(alignments.data(), exp_sums.data(),
            alignment_model.data(), weights_alignments, S, N, C);

    clear_context(context_vectors, N, C);
    for (long long n = 0; n < N; ++n)
        for (long long s = 0; s < S; ++s)
            for (long long c = 0; c < C; ++c)
                context_vectors[n * 2 * C + C + c] += alignments[s * N + n]
                        * annotations[(s * N + n) * C + c];
}

void simple_net() {
    engine eng(engine::kind::cpu, 0);
    stream s(eng);

    const primitive_attr no_attr;
    lstm_net_t encoder_net, decoder_net;
    lstm_net_args_t encoder_net_args, decoder_net_args;

    // ------------------------------------------------------------ encoder
    const memory::dims enc_src_layer_dims = {S, N, C};
    std::vector<float> user_enc_src_layer(product(enc_src_layer_dims), 1.0f);
    const memory::desc user_enc_src_layer_md(
            enc_src_layer_dims, dt::f32, tag::tnc);
    memory user_enc_src_layer_memory(
            user_enc_src_layer_md, eng, user_enc_src_layer.data());

    // The bidirectional layer concatenates its two directions' outputs.
    lstm_user_params_t enc_bidir_params({enc_bidir_n_layers, 2, C, G, C},
            {enc_bidir_n_layers, 2, C, G, C}, {enc_bidir_n_layers, 2, G, C},
            1.0f, 1.0f, eng);
    const memory::desc enc_bidir_dst_layer_md(
            {S, N, 2 * C}, dt::f32, tag::any);
    lstm_forward::primitive_desc enc_bidir_pd(
            encoder_layer_desc(rnn_direction::bidirectional_concat,
                    user_enc_src_layer_md, enc_bidir_params,
                    enc_bidir_dst_layer_md, dt::f32),
            eng);
    memory enc_bidir_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_bidir_pd, user_enc_src_layer_memory,
            enc_bidir_params, no_attr, eng, s);

    // The first unidirectional layer reads both directions' outputs.
    lstm_user_params_t enc_uni_first_params({1, 1, 2 * C, G, C},
            {1, 1, C, G, C}, {1, 1, G, C}, 1.0f, 1.0f, eng);
    const memory::desc enc_uni_first_dst_layer_md({S, N, C}, dt::f32, tag::any);
    lstm_forward::primitive_desc enc_uni_first_pd(
            encoder_layer_desc(rnn_direction::unidirectional_left2right,
                    enc_bidir_dst_layer_md, enc_uni_first_params,
                    enc_uni_first_dst_layer_md, dt::f32),
            eng);
    memory enc_uni_first_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_uni_first_pd, enc_bidir_dst_layer_memory,
            enc_uni_first_params, no_attr, eng, s);

    // The six other unidirectional layers run as one primitive.
    const dim_t enc_uni_n_layers = enc_unidir_n_layers - 1;
    lstm_user_params_t enc_uni_params({enc_uni_n_layers, 1, C, G, C},
            {enc_uni_n_layers, 1, C, G, C}, {enc_uni_n_layers, 1, G, C}, 1.0f,
            1.0f, eng);
    const memory::desc enc_dst_layer_md({S, N, C}, dt::f32, tag::any);
    lstm_forward::primitive_desc enc_uni_pd(
            encoder_layer_desc(rnn_direction::unidirectional_left2right,
                    enc_uni_first_dst_layer_md, enc_uni_params,
                    enc_dst_layer_md, dt::f32),
            eng);
    memory enc_dst_layer_memory = append_encoder_layer(encoder_net,
            encoder_net_args, enc_uni_pd, enc_uni_first_dst_layer_memory,
            enc_uni_params, no_attr, eng, s);

    // ------------------------------------------------------------ decoder
    // The iteration weights read the hidden state followed by the context.
    lstm_user_params_t dec_params({dec_n_layers, 1, C, G, C},
            {dec_n_layers, 1, 2 * C, G, C}, {dec_n_layers, 1, G, C}, 1.0f,
            1.0f, eng);
    std::vector<float> user_dec_dst(T * N * C, 1.0f);

    // Attention weights: decoder input, annotations, alignment.
    std::vector<float> user_weights_attention_src_layer(C * C, 1.0f);
    std::vector<float> user_weights_annotation(C * C, 1.0f);
    std::vector<float> user_weights_alignments(C, 1.0f);

    lstm_decoder_memories_t dec = append_decoder(decoder_net,
            decoder_net_args, dec_params, N, C, dt::f32, dt::f32,
            user_dec_dst.data(), no_attr, eng, s);

    std::vector<float> weighted_annotations(S * N * C, 1.0f);

    print_parameters(N, C, S, T, enc_bidir_n_layers, enc_unidir_n_layers,
            dec_n_layers);

    // ---------------------------------------------------------------- run
    for (size_t p = 0; p < encoder_net.size(); ++p)
        encoder_net.at(p).execute(s, encoder_net_args.at(p));
    // The host reads the encoder's output: its work must have finished.
    s.wait();

    // The annotations are the final encoder output, plain {S, N, C}.
    float *annotations
            = static_cast<float *>(enc_dst_layer_memory.get_data_handle());
    compute_weighted_annotations(weighted_annotations.data(), S, N, C,
            user_weights_annotation.data(), annotations);

    clear_decoder_inputs(dec);

    for (dim_t i = 0; i < T; ++i) {
        float *src_att_layer_handle
                = static_cast<float *>(dec.src_layer.get_data_handle());
        float *src_att_iter_handle
                = static_cast<float *>(dec.src_iter.get_data_handle());

        s.wait();
        compute_attention(src_att_iter_handle, S, N, C,
                user_weights_attention_src_layer.data(), src_att_layer_handle,
                annotations, weighted_annotations.data(),
                user_weights_alignments.data());
        copy_context(src_att_iter_handle, dec_n_layers, N, C);

        decoder_net.at(0).execute(s, decoder_net_args.at(0));

        // This step's output is the next step's input; the next output
        // goes into the following window of the user output buffer.
        s.wait();
        float *dst_layer_handle
                = static_cast<float *>(dec.dst_layer.get_data_handle());
        dec.src_layer.set_data_handle(dst_layer_handle);
        dec.dst_layer.set_data_handle(dst_layer_handle + N * C);
    }

    s.wait();
}

int main() {
    return handle_example_errors({engine::kind::cpu}, simple_net);
}
