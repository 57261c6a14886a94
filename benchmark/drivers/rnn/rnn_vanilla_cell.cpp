// The vanilla recurrent reference cell, one step forward and backward, and
// the activation dispatcher it shares with nobody: the forward activation,
// its derivative from the activated value, or the test mode's linear scale.
#include <cmath>

#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

float activation(const prb_t &p, float x, bool is_fwd) {
    if (p.skip_nonlinear) return p.linear_gate_scales[0] * x;
    switch (p.activation) {
        case TANH: return is_fwd ? tanhf(x) : one_m_square(x);
        case LOGISTIC: return is_fwd ? logistic(x) : x_m_square(x);
        case RELU: return is_fwd ? relu(x, p.alpha) : drelu(x, p.alpha);
        default: return 0.f;
    }
}

// Adds the bias and activates in place. The activated values stay in gates because rnn_bwd_pregemm
// derives the slope from them. Rows of gates are G * dhc apart, rows of dst_layer max_channels
// apart.
void rnn_fwd_postgemm(
        const prb_t &p, const float *bias, float *gates, float *dst_layer) {
    const int64_t G = p.n_gates(), dhc = p.dhc, W = p.max_channels;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t j = 0; j < G; ++j)
            for (int64_t k = 0; k < dhc; ++k) {
                float &g = gates[(i * G + j) * dhc + k];
                const float y = activation(p, g + bias[j * dhc + k], true);
                g = y;
                dst_layer[i * W + k] = y;
            }
}

void rnn_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter) {
    const int64_t GD = p.n_gates() * p.dhc, W = p.max_channels;
    // Beta 0 overwrites gates with the layer product and the next call adds the iteration product
    // with beta 1, so the order matters.
    gemm("C", "N", "N", p.mb, GD, p.slc, 1.f, src_layer, W, weights_layer,
            GD, 0.f, gates, GD);
    gemm("C", "N", "N", p.mb, GD, p.sic, 1.f, src_iter, W, weights_iter, GD,
            1.f, gates, GD);
    rnn_fwd_postgemm(p, bias, gates, dst_layer);
}

void rnn_bwd_pregemm(const prb_t &p, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *gates, float *b_gates) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = p.n_gates() * dhc;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            // One output feeds both the next layer and the next iteration, so their gradients add
            // up before the slope applies: (0.2 + 0.3) * 0.75 = 0.375.
            const float d = activation(p, gates[i * GD + k], false);
            b_gates[i * GD + k]
                    = (diff_dst_layer[i * W + k] + diff_dst_iter[i * W + k])
                    * d;
        }
}

void rnn_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter) {
    const int64_t G = p.n_gates(), dhc = p.dhc, GD = G * dhc,
                  W = p.max_channels;
    // Must come first, since all products below read b_gates.
    rnn_bwd_pregemm(p, diff_dst_layer, diff_dst_iter, gates, b_gates);
    // Weight gradients use beta 1 and add up over the calls, because the steps of a sequence share
    // their weights.
    gemm("C", "T", "N", p.sic, GD, p.mb, 1.f, src_iter, W, b_gates, GD, 1.f,
            diff_weights_iter, GD);
    gemm("C", "T", "N", p.slc, GD, p.mb, 1.f, src_layer, W, b_gates, GD, 1.f,
            diff_weights_layer, GD);
    // The bias is shared by the whole batch, so its gradient is the sum over the rows of b_gates.
    for (int64_t i = 0; i < p.mb; ++i)
        copy(G, dhc, dhc, dhc, b_gates + i * GD, diff_bias, action_sum);
    // Source gradients belong to this step alone, so beta 0 replaces the old contents.
    gemm("C", "N", "T", p.mb, p.slc, GD, 1.f, b_gates, GD, weights_layer, GD,
            0.f, diff_src_layer, W);
    gemm("C", "N", "T", p.mb, p.sic, GD, 1.f, b_gates, GD, weights_iter, GD,
            0.f, diff_src_iter, W);
}

} // namespace rnn
