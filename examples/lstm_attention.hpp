// The parts of the LSTM decoder's attention step that the 32-bit float and
// the 8-bit integer encoder-decoder examples share. Between two decoder
// executions the host scores every source position against the decoder's
// input, score(s, n) = sum_c w[c] * tanh(x[n] Wx + a[s][n] Wa)[c], turns the
// scores into weights over the source positions and writes the weighted sum
// of the annotations, the context, into the decoder's iteration state: rows
// of 2C values, the hidden state in [0, C) and the context in [C, 2C).
// Every matrix product goes through the library's GEMM.
#ifndef LSTM_ATTENTION_HPP
#define LSTM_ATTENTION_HPP

#include <algorithm>
#include <cmath>

#include "vyxl.hpp"

// A GEMM that did not compute leaves stale data behind: that is an error of
// the example, reported like any other library failure.
inline void check_attention_gemm(vyxl_status_t status) {
    vyxl::error::wrap_c_api(
            status, "could not compute a matrix product of the attention");
}

// weighted_annotations[(s, n)][c] = sum_k annotations[(s, n)][k] Wa[k][c];
// once per run, after the encoder.
inline void compute_weighted_annotations(float *weighted_annotations,
        long long src_seq_length_max, long long batch, long long feature_size,
        float *weights_annot, float *annotations) {
    check_attention_gemm(vyxl_sgemm('N', 'N', src_seq_length_max * batch,
            feature_size, feature_size, 1.0f, annotations, feature_size,
            weights_annot, feature_size, 0.0f, weighted_annotations,
            feature_size));
}

// Scores the alignment model with the alignment weights and normalises the
// scores of each batch row over the source positions into alignments. The
// row's largest score is subtracted before the exponential, so that large
// scores cannot overflow: the weights of each row are finite and sum to 1.
inline void compute_alignments(float *alignments, float *exp_sums,
        float *alignment_model, float *weights_alignments,
        long long src_seq_length_max, long long batch, long long feature_size) {
    const long long S = src_seq_length_max, N = batch, C = feature_size;
    check_attention_gemm(vyxl_sgemm('N', 'N', S * N, 1, C, 1.0f,
            alignment_model, C, weights_alignments, 1, 0.0f, alignments, 1));

    for (long long n = 0; n < N; ++n) {
        float max_score = -INFINITY;
        for (long long s = 0; s < S; ++s)
            max_score = std::max(max_score, alignments[s * N + n]);
        exp_sums[n] = 0.0f;
        for (long long s = 0; s < S; ++s) {
            const float e = expf(alignments[s * N + n] - max_score);
            alignments[s * N + n] = e;
            exp_sums[n] += e;
        }
        for (long long s = 0; s < S; ++s)
            alignments[s * N + n] /= exp_sums[n];
    }
}

// Clears the context halves of the first layer's rows before the weighted
// annotations are added onto them.
inline void clear_context(float *context_vectors, long long batch,
        long long feature_size) {
    const long long C = feature_size;
    if (C <= 0) return;
    for (long long n = 0; n < batch; ++n)
        std::fill(context_vectors + n * 2 * C + C,
                context_vectors + n * 2 * C + 2 * C, 0.0f);
}

// Copies the first layer's context into the rows of every other layer; the
// hidden halves stay as they are.
inline void copy_context(float *src_iter, long long n_layers, long long batch,
        long long feature_size) {
    const long long N = batch, C = feature_size;
    if (C <= 0) return;
    for (long long l = 1; l < n_layers; ++l)
        for (long long n = 0; n < N; ++n)
            std::copy(src_iter + n * 2 * C + C, src_iter + n * 2 * C + 2 * C,
                    src_iter + (l * N + n) * 2 * C + C);
}

#endif
