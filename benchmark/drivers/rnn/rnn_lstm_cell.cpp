// The LSTM reference cell, one step forward and backward, with peephole
// and projection weights, and the helpers that emulate the library's u8
// LSTM: gate sums de-quantized per output column, hidden outputs turned
// back into activation codes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

// A step works on gate sums stored as four dhc-wide blocks per minibatch row: input, forget,
// candidate and output. lstm_fwd adds up both products, and the postgemm step replaces the sums by
// activated values and writes the cell state and the hidden output, which goes through ht when a
// projection follows. lstm_bwd first reduces the incoming gradients to diff_hidden, then
// lstm_bwd_pregemm turns them into b_gates and the cell gradient, from which the weight, source
// and bias gradients are formed. The helpers with int8 branches pass values through unchanged for
// other configurations.
float maybe_deq(const prb_t &p, float x, float w_scale, float comp) {
    if (!p.is_int8()) return x;
    // Codes carry act_shift, so a weighted sum is too large by comp * act_shift; that goes first,
    // then both scales. With x = 140, comp = 2, shift 10 and scales 4 and 5 the result is 120 / 20
    // = 6.
    return (x - comp * p.act_shift) * (1 / (w_scale * p.act_scale));
}

float maybe_deq_h(const prb_t &p, float x, int64_t oc) {
    if (!p.is_int8()) return x;
    // A single scale serves every column, since any oc clamps to index 0; with one scale per
    // output column oc picks its own. The count must be at least 1, or the index becomes -1.
    const float w = p.weight_scales()[std::min<int64_t>(
            oc, p.weight_scale_count - 1)];
    // With comp 0 only the scales are undone, and no shift is subtracted here.
    return maybe_deq(p, x, w, 0.f);
}

float maybe_q(const prb_t &p, float h) {
    if (!p.is_int8()) return h;
    const auto &e = p.cfg[SRC_LAYER];
    float y = h * p.act_scale + p.act_shift;
    // Clamping comes before rounding so that the value converted is already within the range of
    // the SRC_LAYER configuration. With scale 100 and shift 50, h = 0.504 becomes 100.4 and,
    // rounding to nearest, code 100.
    if (y > (float)e.max) y = (float)e.max;
    if (y < (float)e.min) y = (float)e.min;
    return (float)mxcsr_cvt(y);
}

namespace {

// The nonlinearities of the forward step: sigma for the gates i, f, o,
// tau2 for the candidate and tauc for the cell state.
struct normal_fns_t {
    const prb_t &p;
    float sigma(int, float x) const { return logistic(x); }
    float tau2(float x) const { return tanhf(x); }
    float tauc(float x) const { return tanhf(x); }
};
// The skip_nonlinear set, plain products throughout: the gates use scales 0, 1 and 3, the
// candidate uses scale 2 and the cell state has a scale of its own.
struct linear_fns_t {
    const prb_t &p;
    float sigma(int k, float x) const { return x * p.linear_gate_scales[k]; }
    float tau2(float x) const { return x * p.linear_gate_scales[2]; }
    float tauc(float x) const { return p.linear_cell_scale * x; }
};

template <typename fns_t>
void lstm_fwd_postgemm_template(const fns_t &fn, const prb_t &p,
        float *gates, const float *weights_peephole, const float *bias,
        const float *src_iter_c, float *h_out, float *dst_iter_c) {
    const int64_t dhc = p.dhc, W = p.max_channels, G = p.n_gates();
    // Each b touches only its own rows of gates, h_out and dst_iter_c, so the rows can run in any
    // order.
    vyxl::impl::parallel_nd(p.mb, [&](int64_t b) {
        float *g = gates + b * G * dhc;
        for (int64_t j = 0; j < dhc; ++j) {
            // Reads the raw sum of gate k, so each block must be read before its activated value
            // is stored over it. The scale index k * dhc + j counts columns across all gates.
            auto D = [&](int64_t k) {
                return maybe_deq_h(p, g[k * dhc + j], k * dhc + j);
            };
            const float c_prev = src_iter_c[b * W + j];
            const float pi = p.with_peephole
                    ? weights_peephole[j] * c_prev : 0.f;
            const float pf = p.with_peephole
                    ? weights_peephole[dhc + j] * c_prev : 0.f;
            const float gi = fn.sigma(0, (pi + D(0)) + bias[j]);
            const float gf = fn.sigma(1, (pf + D(1)) + bias[dhc + j]);
            const float gc = fn.tau2(D(2) + bias[2 * dhc + j]);
            g[j] = gi;
            g[dhc + j] = gf;
            g[2 * dhc + j] = gc;
            // The candidate is weighted by the input gate and the old state by the forget gate: gc
            // = 0.5, gi = 0.5, gf = 1, c_prev = 2 gives 0.25 + 2 = 2.25.
            const float c = gc * gi + gf * c_prev;
            dst_iter_c[b * W + j] = c;
            // The output gate's peephole looks at the new cell state, unlike the other two, so
            // this gate has to wait for c.
            const float po = p.with_peephole
                    ? weights_peephole[2 * dhc + j] * c : 0.f;
            const float go = fn.sigma(3, (po + D(3)) + bias[3 * dhc + j]);
            g[3 * dhc + j] = go;
            float h = fn.tauc(c) * go;
            // Only the hidden output becomes a code; the cell state in dst_iter_c stays in
            // floating point.
            if (p.is_int8()) h = maybe_q(p, h);
            h_out[b * W + j] = h;
            if (verbose >= 80) {
                for (int64_t k = 0; k < 4; ++k) {
                    printf("activation 1 a[%lld][%lld][%lld] = %.7f\n",
                            (long long)b, (long long)k, (long long)j,
                            g[k * dhc + j]);
                    flush_all_streams();
                }
                printf("recomp tmp(%a) cin(%a) ht(%a)\n", c, c_prev, h);
                flush_all_streams();
            }
        }
    });
}

} // namespace

void lstm_fwd_postgemm(const prb_t &p, float *gates,
        const float *weights_peephole, const float *bias,
        const float *src_iter_c, float *h_out, float *dst_iter_c) {
    if (p.skip_nonlinear)
        lstm_fwd_postgemm_template(linear_fns_t {p}, p, gates,
                weights_peephole, bias, src_iter_c, h_out, dst_iter_c);
    else
        lstm_fwd_postgemm_template(normal_fns_t {p}, p, gates,
                weights_peephole, bias, src_iter_c, h_out, dst_iter_c);
}

void lstm_fwd(const prb_t &p, float *dst_layer, float *, float *dst_iter_c,
        float *gates, float *ht, const float *weights_layer,
        const float *weights_iter, const float *weights_peephole,
        const float *weights_projection, const float *bias,
        const float *src_layer, const float *src_iter,
        const float *src_iter_c) {
    const int64_t GD = p.n_gates() * p.dhc, W = p.max_channels;
    gemm("C", "N", "N", p.mb, GD, p.slc, 1.f, src_layer, W, weights_layer,
            GD, 0.f, gates, GD);
    gemm("C", "N", "N", p.mb, GD, p.sic, 1.f, src_iter, W, weights_iter, GD,
            1.f, gates, GD);
    // With a projection the dhc-wide hidden output goes to ht, and the last product maps it to the
    // dic channels of dst_layer.
    float *h_out = p.with_projection ? ht : dst_layer;
    lstm_fwd_postgemm(
            p, gates, weights_peephole, bias, src_iter_c, h_out, dst_iter_c);
    if (p.with_projection)
        gemm("C", "N", "N", p.mb, p.dic, p.dhc, 1.f, ht, W,
                weights_projection, p.dic, 0.f, dst_layer, W);
}

// The order inside the loop follows the dependencies: the output gate's gradient first, since its
// peephole feeds the cell gradient dc, and then the forget, input and candidate gradients, which
// all need the finished dc.
void lstm_bwd_pregemm(const prb_t &p, const float *src_iter_c,
        const float *dst_iter_c, const float *weights_peephole,
        const float *diff_hidden, const float *diff_dst_iter_c,
        const float *gates, float *diff_src_iter_c, float *b_gates) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = p.n_gates() * dhc;
    for (int64_t b = 0; b < p.mb; ++b)
        for (int64_t j = 0; j < dhc; ++j) {
            if (verbose >= 80) {
                printf("rnn_single_bwd: ib = %lld ih = %lld\n", (long long)b,
                        (long long)j);
                flush_all_streams();
            }
            const float *g = gates + b * GD;
            float *bg = b_gates + b * GD;
            const float gi = g[j], gf = g[dhc + j], gc = g[2 * dhc + j],
                        go = g[3 * dhc + j];
            const float c = dst_iter_c[b * W + j];
            const float c_prev = src_iter_c[b * W + j];
            const float dh = diff_hidden[b * dhc + j];
            // The activated cell state is not stored by the forward step, so it is computed again
            // from c with the same choice of function.
            const float tc
                    = p.skip_nonlinear ? p.linear_cell_scale * c : tanhf(c);
            const float d_o = x_m_square(go) * (dh * tc);
            bg[3 * dhc + j] = d_o;
            // Adds the gradient arriving through the hidden output to that of the next cell state:
            // 1 + (0.5 * 2) * (1 - 0.5 * 0.5) = 1.75 for go = 0.5, dh = 2, tc = 0.5.
            float dc = diff_dst_iter_c[b * W + j]
                    + (go * dh) * one_m_square(tc);
            if (p.with_peephole) dc += d_o * weights_peephole[2 * dhc + j];
            const float d_f = x_m_square(gf) * (c_prev * dc);
            bg[dhc + j] = d_f;
            const float d_i = (gc * dc) * x_m_square(gi);
            bg[j] = d_i;
            bg[2 * dhc + j] = (gi * dc) * one_m_square(gc);
            float d_prev = gf * dc;
            // With peepholes the old cell state also reaches the forget and input gates, so their
            // gradients flow back into it besides the direct path gf * dc.
            if (p.with_peephole) {
                d_prev = d_prev + d_f * weights_peephole[dhc + j];
                d_prev = d_prev + d_i * weights_peephole[j];
            }
            diff_src_iter_c[b * W + j] = d_prev;
        }
}

// Adds each gate's gradient times the cell state it looked at, summed over the minibatch: the
// output block pairs with the new state, the input and forget blocks with the old one.
void lstm_bwd_weights_peephole(const prb_t &p, const float *src_iter_c,
        const float *dst_iter_c, const float *b_gates,
        float *diff_weights_peephole) {
    const int64_t dhc = p.dhc, W = p.max_channels, GD = p.n_gates() * dhc;
    for (int64_t b = 0; b < p.mb; ++b)
        for (int64_t j = 0; j < dhc; ++j)
            diff_weights_peephole[2 * dhc + j]
                    += b_gates[b * GD + 3 * dhc + j] * dst_iter_c[b * W + j];
    for (int64_t b = 0; b < p.mb; ++b)
        for (int64_t j = 0; j < dhc; ++j) {
            diff_weights_peephole[j]
                    += b_gates[b * GD + j] * src_iter_c[b * W + j];
            diff_weights_peephole[dhc + j]
                    += b_gates[b * GD + dhc + j] * src_iter_c[b * W + j];
        }
}

void lstm_bwd(const prb_t &p, float *diff_src_layer, float *diff_src_iter,
        float *diff_src_iter_c, float *diff_weights_layer,
        float *diff_weights_iter, float *diff_weights_peephole,
        float *diff_weights_projection, float *diff_bias, float *b_gates,
        const float *src_layer, const float *src_iter,
        const float *src_iter_c, const float *weights_layer,
        const float *weights_iter, const float *weights_peephole,
        const float *weights_projection, const float *, const float *,
        const float *dst_iter_c, const float *gates, const float *ht,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *diff_dst_iter_c, float *diff_hidden) {
    // diff_hidden is packed with dhc floats per row, unlike the states, whose rows are
    // max_channels wide.
    const int64_t dhc = p.dhc, dic = p.dic, W = p.max_channels,
                  GD = p.n_gates() * dhc;
    if (!p.with_projection) {
        for (int64_t b = 0; b < p.mb; ++b)
            for (int64_t j = 0; j < dhc; ++j)
                diff_hidden[b * dhc + j]
                        = diff_dst_layer[b * W + j] + diff_dst_iter[b * W + j];
    } else {
        // A packed mb by dic sum of both incoming gradients, needed only in this branch and freed
        // at its end.
        float *diff_dst
                = (float *)zmalloc(sizeof(float) * (size_t)(p.mb * dic), 64);
        library_check_fatal(
                "void rnn::lstm_bwd(const rnn::prb_t &, float *, float *, "
                "float *, float *, float *, float *, float *, float *, float "
                "*, const float *, const float *, const float *, const float "
                "*, const float *, const float *, const float *, const float "
                "*, const float *, const float *, const float *, const float "
                "*, const float *, const float *, const float *, float *)",
                261,
                "diff_dst == nullptr ? vyxl_out_of_memory : vyxl_success",
                diff_dst == nullptr ? vyxl_out_of_memory : vyxl_success);
        for (int64_t b = 0; b < p.mb; ++b)
            for (int64_t j = 0; j < dic; ++j)
                diff_dst[b * dic + j]
                        = diff_dst_layer[b * W + j] + diff_dst_iter[b * W + j];
        gemm("C", "T", "N", dhc, dic, p.mb, 1.f, ht, W, diff_dst, dic, 1.f,
                diff_weights_projection, dic);
        // Carries the gradient back through the projection from dic to dhc channels; beta 0 means
        // diff_hidden needs no earlier contents.
        gemm("C", "N", "T", p.mb, dhc, dic, 1.f, diff_dst, dic,
                weights_projection, dic, 0.f, diff_hidden, dhc);
        zfree(diff_dst);
    }
    lstm_bwd_pregemm(p, src_iter_c, dst_iter_c, weights_peephole, diff_hidden,
            diff_dst_iter_c, gates, diff_src_iter_c, b_gates);
    gemm("C", "T", "N", p.sic, GD, p.mb, 1.f, src_iter, W, b_gates, GD, 1.f,
            diff_weights_iter, GD);
    gemm("C", "T", "N", p.slc, GD, p.mb, 1.f, src_layer, W, b_gates, GD, 1.f,
            diff_weights_layer, GD);
    // Beta 0 is right here because the old hidden state acts only through the gates, with no
    // direct path to keep as in the GRU cells.
    gemm("C", "N", "T", p.mb, p.sic, GD, 1.f, b_gates, GD, weights_iter, GD,
            0.f, diff_src_iter, W);
    gemm("C", "N", "T", p.mb, p.slc, GD, 1.f, b_gates, GD, weights_layer, GD,
            0.f, diff_src_layer, W);
    if (p.with_peephole)
        lstm_bwd_weights_peephole(
                p, src_iter_c, dst_iter_c, b_gates, diff_weights_peephole);
    gates_reduction(p, b_gates, diff_bias);
}

} // namespace rnn
