// The GRU reference cell, one step forward and backward: the reset gate
// scales the previous state before the candidate's recurrent product, and
// the new state is blended in double precision.
#include <cmath>

#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

// Each step works on a minibatch by 3 * dhc gate buffer holding update, reset and candidate
// columns, while the states use rows of max_channels floats. gru_fwd fills the gate sums, part 1
// activates two of them and parks the reset-scaled state in dst_layer, a further product feeds
// that to the candidate, and part 2 writes the blended state over it. The buffer then holds
// activated values, which gru_bwd reads to get the candidate and update gradients first, the reset
// gradient next, and from these the weight, source and bias gradients.
void gru_fwd_postgemm_part1(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    const float *s = p.linear_gate_scales;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            float *g = gates + i * GD;
            const float xu = g[k] + bias[k], xr = g[dhc + k] + bias[dhc + k];
            const float u = p.skip_nonlinear ? xu * s[0] : logistic(xu);
            const float r = p.skip_nonlinear ? xr * s[1] : logistic(xr);
            g[k] = u;
            g[dhc + k] = r;
            // dst_layer is only a temporary here: it carries r * h into the candidate's product.
            // It must not share memory with src_iter, since part 2 still needs the unscaled h.
            dst_layer[i * W + k] = r * src_iter[i * W + k];
        }
}

void gru_fwd_postgemm_part2(const prb_t &p, float *gates,
        const float *src_iter, const float *bias, float *dst_layer) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            float *g = gates + i * GD;
            const float x = g[2 * dhc + k] + bias[2 * dhc + k];
            const float c = p.skip_nonlinear ? x * p.linear_gate_scales[2]
                                             : tanhf(x);
            const float u = g[k], h = src_iter[i * W + k];
            // An update gate of 1 keeps the old state and 0 takes the candidate: u = 0.25, c =
            // 0.5, h = 1 gives 0.375 + 0.25 = 0.625.
            const double v = (1.0 - (double)u) * (double)c
                    + (double)h * (double)u;
            dst_layer[i * W + k] = (float)v;
            g[2 * dhc + k] = c;
        }
}

void gru_fwd(const prb_t &p, float *dst_layer, float *gates,
        const float *weights_layer, const float *weights_iter,
        const float *bias, const float *src_layer, const float *src_iter) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    gemm("C", "N", "N", p.mb, GD, p.slc, 1.f, src_layer, W, weights_layer,
            GD, 0.f, gates, GD);
    // Adds the recurrent part for the update and reset columns alone; the candidate columns keep
    // just their layer part until the reset gate is known.
    gemm("C", "N", "N", p.mb, 2 * dhc, p.sic, 1.f, src_iter, W, weights_iter,
            GD, 1.f, gates, GD);
    gru_fwd_postgemm_part1(p, gates, src_iter, bias, dst_layer);
    // Reads sic columns of dst_layer where part 1 wrote dhc, so the cell relies on sic being equal
    // to dhc.
    gemm("C", "N", "N", p.mb, dhc, p.sic, 1.f, dst_layer, W,
            weights_iter + 2 * dhc, GD, 1.f, gates + 2 * dhc, GD);
    gru_fwd_postgemm_part2(p, gates, src_iter, bias, dst_layer);
}

void gru_bwd_pregemm_part1(const prb_t &p, const float *src_iter,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *gates, float *diff_src_iter, float *b_gates) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            const float *g = gates + i * GD;
            const float u = g[k], c = g[2 * dhc + k], h = src_iter[i * W + k];
            const float dH = diff_dst_layer[i * W + k] + diff_dst_iter[i * W + k];
            // The blend's derivative in u is h - c, and u - u * u is the logistic derivative taken
            // from the activated value: u = 0.5, h = 1, c = 0, dH = 2 gives 0.25 * 2 = 0.5.
            b_gates[i * GD + k] = x_m_square(u) * ((h - c) * dH);
            b_gates[i * GD + 2 * dhc + k] = ((1 - u) * dH) * one_m_square(c);
            // Starts the sum with the direct path from old to new state; part 2 and the last state
            // product add to it.
            diff_src_iter[i * W + k] = u * dH;
        }
}

void gru_bwd_pregemm_part2(const prb_t &p, const float *src_iter,
        const float *gates, const float *dhr, float *diff_src_iter,
        float *b_gates, float *hr) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    for (int64_t i = 0; i < p.mb; ++i)
        for (int64_t k = 0; k < dhc; ++k) {
            const float r = gates[i * GD + dhc + k], h = src_iter[i * W + k];
            const float d = dhr[i * dhc + k];
            // The forward step overwrote r * h with the new state, so it is formed again for the
            // candidate's weight gradient.
            hr[i * dhc + k] = h * r;
            diff_src_iter[i * W + k] = d * r + diff_src_iter[i * W + k];
            b_gates[i * GD + dhc + k] = (h * d) * x_m_square(r);
        }
}

void gru_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *weights_layer,
        const float *weights_iter, const float *, const float *gates,
        const float *diff_dst_layer, const float *diff_dst_iter,
        float *scratch) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = 3 * dhc;
    // scratch must hold 2 * mb * dhc floats, the gradient of r * h first and r * h itself after
    // it.
    float *dhr = scratch, *hr = scratch + p.mb * dhc;
    gru_bwd_pregemm_part1(p, src_iter, diff_dst_layer, diff_dst_iter, gates,
            diff_src_iter, b_gates);
    // Needs the candidate gradient of part 1 and must precede part 2, which splits dhr between r
    // and h by the product rule.
    gemm("C", "N", "T", p.mb, p.sic, dhc, 1.f, b_gates + 2 * dhc, GD,
            weights_iter + 2 * dhc, GD, 0.f, dhr, dhc);
    gru_bwd_pregemm_part2(
            p, src_iter, gates, dhr, diff_src_iter, b_gates, hr);
    gemm("C", "T", "N", p.sic, 2 * dhc, p.mb, 1.f, src_iter, W, b_gates, GD,
            1.f, diff_weights_iter, GD);
    gemm("C", "T", "N", p.sic, dhc, p.mb, 1.f, hr, dhc, b_gates + 2 * dhc, GD,
            1.f, diff_weights_iter + 2 * dhc, GD);
    gemm("C", "T", "N", p.slc, GD, p.mb, 1.f, src_layer, W, b_gates, GD, 1.f,
            diff_weights_layer, GD);
    // Covers the update and reset columns only, because the candidate's share already came in
    // through dhr.
    gemm("C", "N", "T", p.mb, p.sic, 2 * dhc, 1.f, b_gates, GD, weights_iter,
            GD, 1.f, diff_src_iter, W);
    gemm("C", "N", "T", p.mb, p.slc, GD, 1.f, b_gates, GD, weights_layer, GD,
            0.f, diff_src_layer, W);
    gates_reduction(p, b_gates, diff_bias);
}

} // namespace rnn
