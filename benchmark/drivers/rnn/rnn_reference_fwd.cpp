// The single-precision reference of the recurrent forward pass: the
// workspace of states, cell states, gates and unprojected hidden values,
// one pass per direction over layers and iterations, and the u8 emulation
// around the cells (inputs quantized, bias compensated, outputs
// de-quantized).
#include <cstdio>

#include "core/common.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

namespace {

using view_t = array_offset_calculator<float>;
using cview_t = array_offset_calculator<const float>;

// Distance between successive rows of dst_layer. Concat stores both directions in one row, so with
// dic = 4 a row takes 8 values; sum and the single directions take 4.
int64_t ld_dst_layer(const prb_t &p) {
    return p.direction == vyxl_bidirectional_concat ? 2 * p.dic : p.dic;
}

} // namespace

// Sizes one buffer and lays the views over it in the order states, LSTM cell states, gates,
// projection values. The views point into ws, so it must outlive them and keep its size. It should
// arrive empty, because resize zeroes only newly added elements.
void prepare_ws_fwd(const prb_t &p, std::vector<float> &ws,
        view_t &ws_src_layer, view_t &ws_src_iter, view_t &ws_src_iter_c,
        view_t &ws_gates, view_t &ws_ht) {
    const int64_t L = p.layer_count, D = p.n_directions(), T = p.iter_count,
                  N = p.mb, W = p.max_channels, G = p.n_gates();
    const bool lstm = p.alg == VANILLA_LSTM;
    const int64_t S = (L + 2) * D * (T + 2) * N * W;
    // Gates and hidden values belong to computed cells, so these blocks have no border layers or
    // iterations.
    const int64_t Q = L * D * T * N * G * p.dhc;
    const int64_t H = L * D * T * N * W;
    ws.resize((size_t)(S + (lstm ? S : 0) + Q + (p.with_projection ? H : 0)),
            0.f);
    float *base = ws.data();
    // Layer l writes to workspace layer l + 1, and iterations occupy slots 1 to T. Layer 0 takes
    // the input sequence, while slot 0 or T + 1 takes the initial state, depending on the
    // direction.
    const std::vector<int64_t> states = {L + 2, D, T + 2, N, W};
    ws_src_layer = view_t(base, states);
    // Layer and iteration states deliberately cover the same storage: a cell's output is both the
    // input of the layer above and the state for the next iteration. The seeds do not clash, as
    // inputs go to layer 0 and initial states to border slots of layers 1 to L.
    ws_src_iter = view_t(base, states);
    // Without LSTM no cell-state block is reserved and this view starts on the gates, so a write
    // through it would overwrite them.
    ws_src_iter_c = view_t(base + S, states);
    float *gates = base + S + (lstm ? S : 0);
    ws_gates = view_t(gates, {L, D, T, N, G, p.dhc});
    // Without projection this view has no block of its own and also starts on the gates.
    ws_ht = view_t(gates + (p.with_projection ? Q : 0), {L, D, T, N, W});
}

// Compensates the bias for the shift carried by quantized inputs. Each input code includes
// act_shift, so a gate output gains act_shift times the sum of its weights; that share is removed
// from the bias in advance. The result goes to a separate array and the user's bias stays as it
// was.
void prepare_bias(const prb_t &p, float *bias_compensation,
        const float *bias, const float *weights_layer,
        const float *weights_iter) {
    const int64_t L = p.layer_count, D = p.n_directions(), G = p.n_gates(),
                  dhc = p.dhc;
    const cview_t wl(weights_layer, {L, D, p.slc, G, dhc});
    const cview_t wi(weights_iter, {L, D, p.sic, G, dhc});
    for (int64_t l = 0; l < L; ++l)
        for (int64_t d = 0; d < D; ++d)
            for (int64_t k = 0; k < G; ++k)
                for (int64_t j = 0; j < dhc; ++j) {
                    // Both weight tensors count, because the layer input and the iteration state
                    // are quantized with the same shift.
                    float sum = 0.f;
                    for (int64_t m = 0; m < p.sic; ++m)
                        sum += wi(l, d, m, k, j);
                    for (int64_t m = 0; m < p.slc; ++m)
                        sum += wl(l, d, m, k, j);
                    // The clamp serves both a common scale and one scale per output: with a count
                    // of 1 the index is 0 everywhere, with G * dhc each output gets its own. At
                    // least one scale is required, or the index would become -1.
                    const float w = p.weight_scales()[std::min<int64_t>(
                            k * dhc + j, p.weight_scale_count - 1)];
                    const int64_t idx = ((l * D + d) * G + k) * dhc + j;
                    // Dividing by both scales brings the excess to the units of the bias. With sum
                    // = 30, act_shift = 2, act_scale = 10 and w = 3 the excess is 60 / 30 = 2, so
                    // a bias of 0.5 becomes -1.5.
                    bias_compensation[idx]
                            = bias[idx] - sum * p.act_shift / (p.act_scale * w);
                }
}

// Seeds the workspace for one direction: the input sequence in the border layer and the initial
// states in the border iteration. It must run before the cells of that direction.
void copy_init_fwd(const prb_t &p, const view_t &ws_src_layer,
        const view_t &ws_src_iter, const view_t &ws_src_iter_c,
        const float *src_layer, const float *src_iter,
        const float *src_iter_c, rnn_iter_direction_t iter_dir,
        rnn_layer_direction_t lay_dir, int64_t dir_val) {
    const int64_t L = p.layer_count, T = p.iter_count, N = p.mb,
                  W = p.max_channels, D = p.n_directions();
    const int64_t lay = lay_dir == top2bottom ? L + 1 : 0;
    const int64_t it0 = iter_dir == right2left ? T + 1 : 0;
    const cview_t src_l(src_layer, {T, N, p.slc});
    for (int64_t it = 1; it <= T; ++it) {
        float *to = ws_src_layer.slice(lay, dir_val, it);
        copy(N, p.slc, p.slc, W, src_l.slice(it - 1), to);
        // Quantization works in place on the workspace copy, so the user's source keeps its float
        // values.
        if (p.is_int8()) data_q10n(N, p.slc, W, to, p.act_scale, p.act_shift);
    }
    const cview_t src_i(src_iter, {L, D, N, p.sic});
    const cview_t src_ic(src_iter_c, {L, D, N, p.dhc});
    for (int64_t l = 0; l < L; ++l) {
        float *to = ws_src_iter.slice(l + 1, dir_val, it0);
        copy(N, p.sic, p.sic, W, src_i.slice(l, dir_val), to);
        if (p.is_int8()) data_q10n(N, p.sic, W, to, p.act_scale, p.act_shift);
        // Cell states are copied without quantization even in the int8 case, so they stay in float
        // throughout the workspace.
        if (p.alg == VANILLA_LSTM)
            copy(N, p.dhc, p.dhc, W, src_ic.slice(l, dir_val),
                    ws_src_iter_c.slice(l + 1, dir_val, it0));
    }
}

// Writes a finished pass to the user tensors. Passes must come in the order of fwd_passes, because
// the second one of a sum adds to the values that the first one left in dst_layer.
void copy_res_fwd(const prb_t &p, float *dst_layer, float *dst_iter,
        float *dst_iter_c, const cview_t &ws_src_layer,
        const cview_t &ws_src_iter, const cview_t &ws_src_iter_c,
        rnn_iter_direction_t iter_dir, rnn_layer_direction_t,
        int64_t dir_val, rnn_action_t action) {
    const int64_t L = p.layer_count, T = p.iter_count, N = p.mb,
                  W = p.max_channels, D = p.n_directions(), dic = p.dic;
    const int64_t ld = ld_dst_layer(p);
    const int64_t last = iter_dir == right2left ? 1 : T;
    const bool sum = p.direction == vyxl_bidirectional_sum;
    // A sum of two u8 outputs exceeds the code range: it saturates only
    // where it stays a code.
    const bool saturate = p.is_int8() && p.cfg[DST_LAYER].dt == vyxl_u8;
    // For a sum the first pass leaves codes in dst_layer, and conversion waits until the second
    // has been added. Converting earlier would add codes to real values.
    const bool deq_layer = p.is_int8() && p.cfg[DST_LAYER].dt != vyxl_u8
            && !(sum && action == action_copy);
    // A sum of two codes carries the shift twice. With act_scale = 10 and act_shift = 5, codes 15
    // and 25 stand for 1 and 2; their sum 40 less 10, divided by 10, gives 3.
    const float layer_shift
            = action == action_sum ? 2 * p.act_shift : p.act_shift;
    for (int64_t it = 0; it < T; ++it)
        for (int64_t b = 0; b < N; ++b) {
            // The second direction of a concat goes into the upper half of the row. With N = 2 and
            // dic = 4, iteration 1, batch 0 starts at 2 * 8 + 4 = 20.
            float *to = dst_layer + (it * N + b) * ld
                    + (action == action_concat ? dic : 0);
            copy(1, dic, W, ld, ws_src_layer.slice(L, dir_val, it + 1, b), to,
                    action, saturate);
            if (deq_layer)
                data_deq10n(1, dic, ld, to, p.act_scale, layer_shift);
        }
    const view_t dst_i(dst_iter, {L, D, N, dic});
    const view_t dst_ic(dst_iter_c, {L, D, N, p.dhc});
    for (int64_t l = 0; l < L; ++l) {
        // The final state lies in the slot visited last, which is 1 for a right-to-left pass. Each
        // direction has its own part of dst_iter, so a plain copy is enough here.
        if (p.alg == VANILLA_LSTM)
            copy(N, p.dhc, W, p.dhc, ws_src_iter_c.slice(l + 1, dir_val, last),
                    dst_ic.slice(l, dir_val));
        float *to = dst_i.slice(l, dir_val);
        copy(N, dic, W, dic, ws_src_iter.slice(l + 1, dir_val, last), to);
        if (p.is_int8() && p.cfg[DST_ITER].dt != vyxl_u8)
            data_deq10n(N, dic, dic, to, p.act_scale, p.act_shift);
    }
}

// Picks the forward cell by algorithm. Apart from LSTM the cells receive no dst_iter: the caller
// passes the same address for it as for dst_layer, so writing the output also stores the next
// state. An unlisted algorithm computes nothing.
void rnn_cell_fwd(const prb_t &p, float *dst_layer, float *dst_iter,
        float *dst_iter_c, float *gates, float *ht,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, const float *src_layer, const float *src_iter,
        const float *src_iter_c, float *scratch) {
    switch (p.alg) {
        case VANILLA_RNN:
            rnn_fwd(p, dst_layer, gates, weights_layer, weights_iter, bias,
                    src_layer, src_iter);
            break;
        case VANILLA_LSTM:
            lstm_fwd(p, dst_layer, dst_iter, dst_iter_c, gates, ht,
                    weights_layer, weights_iter, weights_peephole,
                    weights_projection, bias, src_layer, src_iter,
                    src_iter_c);
            break;
        case VANILLA_GRU:
            gru_fwd(p, dst_layer, gates, weights_layer, weights_iter, bias,
                    src_layer, src_iter);
            break;
        case LBR_GRU:
            lbr_gru_fwd(p, dst_layer, gates, weights_layer, weights_iter,
                    bias, src_layer, src_iter, scratch);
            break;
        default: break;
    }
}

namespace {

// Lists the passes with their workspace direction and how their output meets dst_layer. In the
// bidirectional cases the copying pass must come first; run second, it would overwrite the sum. An
// unlisted direction yields no pass, and the destinations stay untouched.
std::vector<rnn_pass_t> fwd_passes(vyxl_rnn_direction_t direction) {
    switch (direction) {
        case vyxl_unidirectional_left2right:
            return {{left2right, 0, action_copy}};
        case vyxl_unidirectional_right2left:
            return {{right2left, 0, action_copy}};
        case vyxl_bidirectional_concat:
            return {{left2right, 0, action_copy},
                    {right2left, 1, action_concat}};
        case vyxl_bidirectional_sum:
            return {{left2right, 0, action_copy}, {right2left, 1, action_sum}};
        default: return {};
    }
}

} // namespace

// Runs each direction from seeding through the cells to the results. The workspace keeps states
// and gates afterwards, which the backward pass depends on.
void rnn_linear_fwd(const prb_t &p, const float *src_layer,
        const float *src_iter, const float *src_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, float *dst_layer, float *dst_iter,
        float *dst_iter_c, const view_t &ws_src_layer,
        const view_t &ws_src_iter, const view_t &ws_src_iter_c,
        const view_t &ws_gates, const view_t &ws_ht) {
    const int64_t L = p.layer_count, D = p.n_directions(), T = p.iter_count,
                  G = p.n_gates(), dhc = p.dhc;
    const int64_t e = p.alg == LBR_GRU ? 1 : 0;

    std::vector<float> compensated;
    const float *b = bias;
    // Compensation is done once for all layers and directions before any cell runs, and the cells
    // then see the adjusted copy through b. The vector lives to the end of the function because
    // the bias view points into it.
    if (p.is_int8()) {
        compensated.resize((size_t)(L * D * (G + e) * dhc));
        prepare_bias(p, compensated.data(), bias, weights_layer,
                weights_iter);
        b = compensated.data();
    }
    const cview_t wl(weights_layer, {L, D, G * dhc, p.slc});
    const cview_t wi(weights_iter, {L, D, G * dhc, p.sic});
    const cview_t wp(weights_peephole, {L, D, 3 * dhc});
    const cview_t wproj(weights_projection, {L, D, dhc * p.dic});
    const cview_t bv(b, {L, D, (G + e) * dhc});
    // Only the linear-before-reset GRU takes scratch space; successive cells reuse it, so its
    // contents do not carry meaning between them.
    std::vector<float> scratch(
            p.alg == LBR_GRU ? (size_t)(p.mb * G * dhc) : 0);

    for (const rnn_pass_t &pass : fwd_passes(p.direction)) {
        const int64_t dv = pass.dir_val;
        if (verbose >= 80) {
            printf("rnn_linear_fwd: call copy_init dir_val = %lld\n",
                    (long long)dv);
            flush_all_streams();
        }
        copy_init_fwd(p, ws_src_layer, ws_src_iter, ws_src_iter_c, src_layer,
                src_iter, src_iter_c, pass.iter_dir, bottom2top, dv);
        // A cell needs the same iteration from the layer below and the previous iteration of its
        // own layer, and this nesting has both ready.
        for (int64_t l = 0; l < L; ++l)
            for (int64_t t = 0; t < T; ++t) {
                if (verbose >= 80) {
                    printf("==== layer = %lld iter = %lld ===\n",
                            (long long)l, (long long)t);
                    // Flushing before the cell runs keeps the trace complete up to that cell
                    // should it abort.
                    flush_all_streams();
                }
                const bool l2r = pass.iter_dir == left2right;
                const int64_t cur = l2r ? t + 1 : T - t;
                // prev is the slot computed just before, or the seeded border at the start. With T
                // = 3, left to right visits 1, 2, 3 with prev 0, 1, 2; right to left visits 3, 2,
                // 1 with prev 4, 3, 2.
                const int64_t prev = l2r ? cur - 1 : cur + 1;
                rnn_cell_fwd(p, ws_src_layer.slice(l + 1, dv, cur),
                        ws_src_iter.slice(l + 1, dv, cur),
                        ws_src_iter_c.slice(l + 1, dv, cur),
                        ws_gates.slice(l, dv, cur - 1),
                        ws_ht.slice(l, dv, cur - 1), wl.slice(l, dv),
                        wi.slice(l, dv), wp.slice(l, dv), wproj.slice(l, dv),
                        bv.slice(l, dv), ws_src_layer.slice(l, dv, cur),
                        ws_src_iter.slice(l + 1, dv, prev),
                        ws_src_iter_c.slice(l + 1, dv, prev), scratch.data());
            }
        copy_res_fwd(p, dst_layer, dst_iter, dst_iter_c, ws_src_layer,
                ws_src_iter, ws_src_iter_c, pass.iter_dir, bottom2top, dv,
                pass.action);
    }
}

// Entry point for the forward reference alone. The workspace is local and is dropped on return, so
// the destination tensors are the whole result.
void compute_ref_fwd(const prb_t &p, vyx_mem_t &src_layer,
        vyx_mem_t &src_iter, vyx_mem_t &src_iter_c,
        vyx_mem_t &weights_layer, vyx_mem_t &weights_iter,
        vyx_mem_t &weights_peephole, vyx_mem_t &weights_projection,
        vyx_mem_t &bias, vyx_mem_t &dst_layer, vyx_mem_t &dst_iter,
        vyx_mem_t &dst_iter_c) {
    std::vector<float> ws;
    view_t ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates, ws_ht;
    prepare_ws_fwd(p, ws, ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates,
            ws_ht);
    auto f = [](vyx_mem_t &m) { return static_cast<float *>(m); };
    rnn_linear_fwd(p, f(src_layer), f(src_iter), f(src_iter_c),
            f(weights_layer), f(weights_iter), f(weights_peephole),
            f(weights_projection), f(bias), f(dst_layer), f(dst_iter),
            f(dst_iter_c), ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates,
            ws_ht);
}

} // namespace rnn
