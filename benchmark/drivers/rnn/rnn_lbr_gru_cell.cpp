// The linear-before-reset GRU reference cell, one step forward and
// backward: every recurrent product comes first, and the reset gate scales
// the candidate's recurrent part plus an extra bias row; single precision
// throughout.
#include <cmath>

#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

// The forward step keeps the layer products in gates and the recurrent products in scratch, so
// that the reset gate can be applied after the multiplication; gates ends up holding activated
// values for the backward step. Backward first rebuilds the candidate's unscaled recurrent sum in
// Wh_b and then derives two gradient sets. b_gates serves the layer side and the ordinary biases,
// b_gates_r the recurrent side, and they differ only in the candidate columns, where b_gates_r
// carries the extra factor r.
void lbr_gru_fwd_postgemm(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer,
        const float *scratch) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    const float *s = p.linear_gate_scales;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t g = 0; g < 2; ++g)
            for (int64_t k = 0; k < dhc; ++k) {
                float &v = gates[i * GD + g * dhc + k];
                const float x = (v + scratch[i * GD + g * dhc + k])
                        + bias[g * dhc + k];
                v = p.skip_nonlinear ? x * s[g] : logistic(x);
            }
    // The candidate needs the reset gate already activated, so this pass follows the one above.
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            float *g = gates + i * GD;
            const float r = g[dhc + k];
            // Bias row 3 sits inside the product with r and row 2 outside it: a recurrent sum of
            // 1, row 3 of 1, r = 0.5, a layer sum of 2 and row 2 of 0 give 2 * 0.5 + 2 = 3.
            const float x = ((scratch[i * GD + 2 * dhc + k] + bias[3 * dhc + k])
                                            * r
                                    + g[2 * dhc + k])
                    + bias[2 * dhc + k];
            g[2 * dhc + k] = p.skip_nonlinear ? x * s[2] : tanhf(x);
        }
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            const float *g = gates + i * GD;
            const float u = g[k], c = g[2 * dhc + k];
            dst_layer[i * W + k] = (1 - u) * c + src_iter[i * W + k] * u;
        }
}

void lbr_gru_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter,
        float *scratch) {
    const int64_t W = p.max_channels, GD = 3 * p.dhc;
    gemm("C", "N", "N", p.mb, GD, p.slc, 1.f, src_layer, W, weights_layer,
            GD, 0.f, gates, GD);
    // Beta 0 keeps this product apart from the layer sums; scratch must hold mb * 3 * dhc floats.
    gemm("C", "N", "N", p.mb, GD, p.sic, 1.f, src_iter, W, weights_iter, GD,
            0.f, scratch, GD);
    lbr_gru_fwd_postgemm(p, gates, src_iter, bias, dst_layer, scratch);
}

void lbr_gru_bwd_pregemm(const prb_t &p, const float *src_iter,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *gates, const float *Wh_b, float *diff_src_iter,
        float *b_gates, float *b_gates_r) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            const float *g = gates + i * GD;
            const float u = g[k], r = g[dhc + k], c = g[2 * dhc + k];
            const float h = src_iter[i * W + k];
            const float dH = diff_dst_layer[i * W + k] + diff_dst_iter[i * W + k];
            const float w = Wh_b[i * dhc + k];
            const float b_u = x_m_square(u) * ((h - c) * dH);
            const float b_c = ((1 - u) * dH) * one_m_square(c);
            // w is the value that r multiplied in the forward step, so it is the candidate's
            // derivative in r: r = 0.5, b_c = 2, w = 3 gives 0.25 * 6 = 1.5.
            const float b_r = x_m_square(r) * (b_c * w);
            float *bg = b_gates + i * GD, *br = b_gates_r + i * GD;
            bg[k] = b_u;
            bg[dhc + k] = b_r;
            bg[2 * dhc + k] = b_c;
            br[k] = b_u;
            br[dhc + k] = b_r;
            br[2 * dhc + k] = r * b_c;
            // Holds only the direct path through the update gate until lbr_gru_bwd adds the path
            // through the recurrent weights.
            diff_src_iter[i * W + k] = u * dH;
        }
}

void lbr_gru_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *bias, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter,
        float *scratch) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    // scratch is split into mb * dhc floats for Wh_b and mb * 3 * dhc for b_gates_r, 4 * mb * dhc
    // in all.
    float *Wh_b = scratch, *b_gates_r = scratch + p.mb * dhc;
    // Every row starts as bias row 3, and the product below adds to it with beta 1; with beta 0
    // the bias would be lost.
    for (int64_t i = 0; i < p.mb; ++i)
        copy(1, dhc, dhc, dhc, bias + 3 * dhc, Wh_b + i * dhc);
    gemm("C", "N", "N", p.mb, dhc, p.sic, 1.f, src_iter, W,
            weights_iter + 2 * dhc, GD, 1.f, Wh_b, dhc);
    lbr_gru_bwd_pregemm(p, src_iter, diff_dst_layer, diff_dst_iter, gates,
            Wh_b, diff_src_iter, b_gates, b_gates_r);
    gemm("C", "T", "N", p.sic, GD, p.mb, 1.f, src_iter, W, b_gates_r, GD, 1.f,
            diff_weights_iter, GD);
    gemm("C", "T", "N", p.slc, GD, p.mb, 1.f, src_layer, W, b_gates, GD, 1.f,
            diff_weights_layer, GD);
    gemm("C", "N", "T", p.mb, p.slc, GD, 1.f, b_gates, GD, weights_layer, GD,
            0.f, diff_src_layer, W);
    // Beta 1 is needed to keep the direct path that the pregemm step stored in diff_src_iter.
    gemm("C", "N", "T", p.mb, p.sic, GD, 1.f, b_gates_r, GD, weights_iter, GD,
            1.f, diff_src_iter, W);
    gates_reduction(p, b_gates, diff_bias);
    // The extra bias row is scaled by r in the forward step, so its gradient sums r * b_c over the
    // minibatch, not the plain candidate gradient.
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k)
            diff_bias[3 * dhc + k]
                    = b_gates_r[i * GD + 2 * dhc + k] + diff_bias[3 * dhc + k];
}

} // namespace rnn
