// The single-precision reference of the recurrent backward pass: the
// forward pass recomputed over its workspace, then one pass per direction
// from the top layer down and against the forward order of iterations,
// with the gradient workspace seeded by the incoming gradients. Weight and
// bias gradients add to what their tensors hold.
#include "core/common.hpp"
#include "drivers/rnn/rnn.hpp"

namespace rnn {

namespace {

using view_t = array_offset_calculator<float>;
using cview_t = array_offset_calculator<const float>;

// Each entry pairs an iteration order with a workspace direction index and the way diff_src_layer
// is written. The order is the reverse of the forward one, since a step's gradient needs the
// gradient of the step that followed it. An unlisted direction gives an empty list, so the
// caller's loop runs no pass and writes no gradients.
std::vector<rnn_pass_t> bwd_passes(vyxl_rnn_direction_t direction) {
    switch (direction) {
        case vyxl_unidirectional_left2right:
            return {{right2left, 0, action_copy}};
        case vyxl_unidirectional_right2left:
            return {{left2right, 0, action_copy}};
        case vyxl_bidirectional_concat:
        case vyxl_bidirectional_sum:
            // Concat and sum share these passes because they differ only in how diff_dst_layer is
            // split, which copy_init_bwd handles. Both directions read the same source, so their
            // gradients add up: the first pass overwrites diff_src_layer and the second adds to
            // it. Swapping the two would lose one contribution.
            return {{right2left, 0, action_copy}, {left2right, 1, action_sum}};
        default: return {};
    }
}

} // namespace

// Folds the minibatch out of the gate gradients, because one bias row serves the whole batch. The
// sum goes on top of what diff_bias holds. With G = 4 and dhc = 8, the entry b = 1, k = 2, j = 3
// is read at (1 * 4 + 2) * 8 + 3 = 51 and added to diff_bias[19].
void gates_reduction(const prb_t &p, const float *b_gates, float *diff_bias) {
    const int64_t G = p.n_gates(), dhc = p.dhc;
    for (int64_t b = 0; b < p.mb; ++b)
        for (int64_t k = 0; k < G; ++k)
            for (int64_t j = 0; j < dhc; ++j)
                diff_bias[k * dhc + j] += b_gates[(b * G + k) * dhc + j];
}

// Lays the gradient views over one buffer. The buffer must outlive the views and must not be
// resized while they are in use, as they point into it. Layer and iteration gradients get separate
// blocks, unlike the forward states, because a cell yields a different value for each.
void prepare_ws_bwd(const prb_t &p, std::vector<float> &ws_bwd_buffer,
        view_t &ws_diff_src_layer, view_t &ws_diff_src_iter,
        view_t &ws_diff_src_iter_c) {
    const int64_t L = p.layer_count, D = p.n_directions(), T = p.iter_count;
    const bool lstm = p.alg == VANILLA_LSTM;
    // The two extra layers and iterations are borders that hold seeds, so the cell loop can index
    // its neighbours without special cases at the ends.
    const std::vector<int64_t> dims = {L + 2, D, T + 2, p.mb, p.max_channels};
    const int64_t S = (L + 2) * D * (T + 2) * p.mb * p.max_channels;
    // resize zeroes just the elements it adds, so the buffer should arrive empty if the whole
    // workspace is to start from zero.
    ws_bwd_buffer.resize((size_t)(2 * S + (lstm ? S : 0)), 0.f);
    float *base = ws_bwd_buffer.data();
    ws_diff_src_layer = view_t(base, dims);
    ws_diff_src_iter = view_t(base + S, dims);
    // Storage for this third block exists for LSTM only. For the other cells the view starts at
    // the end of the buffer, so nothing may be read or written through it.
    ws_diff_src_iter_c = view_t(base + 2 * S, dims);
}

// Seeds the borders that the first cells of a pass read: the layer above the top one gets
// diff_dst_layer, and the iteration slot before the first one visited gets the final-state
// gradients. It must run before the cells of its direction. Rows are packed in the user tensors
// and W apart in the workspace.
void copy_init_bwd(const prb_t &p, const view_t &ws_diff_src_layer,
        const view_t &ws_diff_src_iter, const view_t &ws_diff_src_iter_c,
        const float *diff_dst_layer, const float *diff_dst_iter,
        const float *diff_dst_iter_c, rnn_iter_direction_t iter_dir,
        rnn_layer_direction_t lay_dir, int64_t dir_val) {
    const int64_t L = p.layer_count, T = p.iter_count, N = p.mb,
                  W = p.max_channels, D = p.n_directions(), dic = p.dic;
    const bool concat = p.direction == vyxl_bidirectional_concat;
    const int64_t lay = lay_dir == top2bottom ? L + 1 : 0;
    // A right-to-left pass starts at slot T and looks back to T + 1; a left-to-right pass starts
    // at slot 1 and looks back to 0.
    const int64_t it0 = iter_dir == right2left ? T + 1 : 0;
    // With concat a user row holds both directions side by side, so direction 1 starts dic values
    // in. With sum both directions read the same full row, since the derivative of a sum passes
    // the gradient unchanged to each term.
    const int64_t ld = concat ? 2 * dic : dic;
    for (int64_t it = 0; it < T; ++it)
        copy(N, dic, ld, W,
                diff_dst_layer + it * N * ld + (concat ? dir_val * dic : 0),
                ws_diff_src_layer.slice(lay, dir_val, it + 1));
    const cview_t ddi(diff_dst_iter, {L, D, N, dic});
    const cview_t ddic(diff_dst_iter_c, {L, D, N, p.dhc});
    for (int64_t l = 0; l < L; ++l) {
        copy(N, dic, dic, W, ddi.slice(l, dir_val),
                ws_diff_src_iter.slice(l + 1, dir_val, it0));
        if (p.alg == VANILLA_LSTM)
            copy(N, p.dhc, p.dhc, W, ddic.slice(l, dir_val),
                    ws_diff_src_iter_c.slice(l + 1, dir_val, it0));
    }
}

// Collects a finished pass into the user tensors. Only diff_src_layer takes the action, because
// both directions share it; the iteration gradients have a slot per direction and cannot collide.
void copy_res_bwd(const prb_t &p, float *diff_src_layer,
        float *diff_src_iter, float *diff_src_iter_c,
        const cview_t &ws_diff_src_layer, const cview_t &ws_diff_src_iter,
        const cview_t &ws_diff_src_iter_c, rnn_iter_direction_t iter_dir,
        rnn_layer_direction_t, int64_t dir_val, rnn_action_t action) {
    const int64_t L = p.layer_count, T = p.iter_count, N = p.mb,
                  W = p.max_channels, D = p.n_directions();
    // The slot visited last holds the gradient with respect to the initial state: slot 1 when
    // walking down from T, slot T when walking up.
    const int64_t last = iter_dir == right2left ? 1 : T;
    // Layer 0 writes its source gradient to workspace layer 1, which is why the slice starts there
    // and not at the border layer 0.
    for (int64_t it = 0; it < T; ++it)
        for (int64_t b = 0; b < N; ++b)
            copy(1, p.slc, W, p.slc,
                    ws_diff_src_layer.slice(1, dir_val, it + 1, b),
                    diff_src_layer + (it * N + b) * p.slc, action);
    const view_t dsi(diff_src_iter, {L, D, N, p.sic});
    const view_t dsic(diff_src_iter_c, {L, D, N, p.dhc});
    for (int64_t l = 0; l < L; ++l) {
        if (p.alg == VANILLA_LSTM)
            copy(N, p.dhc, W, p.dhc,
                    ws_diff_src_iter_c.slice(l + 1, dir_val, last),
                    dsic.slice(l, dir_val));
        copy(N, p.sic, W, p.sic, ws_diff_src_iter.slice(l + 1, dir_val, last),
                dsi.slice(l, dir_val));
    }
}

// Picks the backward cell by algorithm and hands on the subset of arguments it takes. Cell states,
// peephole and projection weights, dst_layer and ht reach the LSTM cell alone. An unlisted
// algorithm leaves the outputs untouched.
void rnn_cell_bwd(const prb_t &p, float *diff_src_layer,
        float *diff_src_iter, float *diff_src_iter_c,
        float *diff_weights_layer, float *diff_weights_iter,
        float *diff_weights_peephole, float *diff_weights_projection,
        float *diff_bias, float *b_gates, const float *src_layer,
        const float *src_iter, const float *src_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, const float *dst_layer, const float *dst_iter_c,
        const float *gates, const float *ht, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *diff_dst_iter_c,
        float *cell_scratchpad) {
    switch (p.alg) {
        case VANILLA_RNN:
            rnn_bwd(p, diff_src_layer, diff_src_iter, diff_weights_layer,
                    diff_weights_iter, diff_bias, b_gates, src_layer,
                    src_iter, weights_layer, weights_iter, bias, gates,
                    diff_dst_layer, diff_dst_iter);
            break;
        case VANILLA_LSTM:
            lstm_bwd(p, diff_src_layer, diff_src_iter, diff_src_iter_c,
                    diff_weights_layer, diff_weights_iter,
                    diff_weights_peephole, diff_weights_projection, diff_bias,
                    b_gates, src_layer, src_iter, src_iter_c, weights_layer,
                    weights_iter, weights_peephole, weights_projection, bias,
                    dst_layer, dst_iter_c, gates, ht, diff_dst_layer,
                    diff_dst_iter, diff_dst_iter_c, cell_scratchpad);
            break;
        case VANILLA_GRU:
        // Both GRU variants share one signature, so the function is chosen first and a single
        // argument list serves either.
        case LBR_GRU:
            (p.alg == VANILLA_GRU ? gru_bwd : lbr_gru_bwd)(p, diff_src_layer,
                    diff_src_iter, diff_weights_layer, diff_weights_iter,
                    diff_bias, b_gates, src_layer, src_iter, weights_layer,
                    weights_iter, bias, gates, diff_dst_layer, diff_dst_iter,
                    cell_scratchpad);
            break;
        default: break;
    }
}

// Runs the cells against the order of the forward pass, using the states, gates and hidden values
// which that pass left in the workspace. The forward views must therefore be filled for the same
// problem first. Weight and bias gradient slices are shared by the iterations of a layer and
// direction, so contributions have to accumulate there.
void rnn_linear_bwd(const prb_t &p, const float *diff_dst_layer,
        const float *diff_dst_iter, const float *diff_dst_iter_c,
        const float *weights_layer, const float *weights_iter,
        const float *weights_peephole, const float *weights_projection,
        const float *bias, float *diff_src_layer, float *diff_src_iter,
        float *diff_src_iter_c, float *diff_weights_layer,
        float *diff_weights_iter, float *diff_weights_peephole,
        float *diff_weights_projection, float *diff_bias,
        const cview_t &ws_src_layer, const cview_t &ws_src_iter,
        const cview_t &ws_src_iter_c, const cview_t &ws_gates,
        const cview_t &ws_ht) {
    const int64_t L = p.layer_count, D = p.n_directions(), T = p.iter_count,
                  G = p.n_gates(), dhc = p.dhc, N = p.mb;
    // The linear-before-reset GRU carries one more bias row than it has gates, which changes the
    // distance between the bias slices of successive layers.
    const int64_t e = p.alg == LBR_GRU ? 1 : 0;
    // The views are sliced only down to layer and direction, so just the product of the inner
    // dimensions matters for the offsets here.
    const cview_t wl(weights_layer, {L, D, G * dhc, p.slc});
    const cview_t wi(weights_iter, {L, D, G * dhc, p.sic});
    const cview_t wp(weights_peephole, {L, D, 3 * dhc});
    const cview_t wproj(weights_projection, {L, D, p.dic * dhc});
    const cview_t bv(bias, {L, D, (G + e) * dhc});
    const view_t dwl(diff_weights_layer, {L, D, G * dhc, p.slc});
    const view_t dwi(diff_weights_iter, {L, D, G * dhc, p.sic});
    const view_t dwp(diff_weights_peephole, {L, D, 3 * dhc});
    const view_t dwproj(diff_weights_projection, {L, D, p.dic * dhc});
    const view_t dbv(diff_bias, {L, D, (G + e) * dhc});

    std::vector<float> ws;
    view_t ws_diff_layer, ws_diff_iter, ws_diff_c;
    prepare_ws_bwd(p, ws, ws_diff_layer, ws_diff_iter, ws_diff_c);
    // Written by every step before it is read.
    std::vector<float> b_gates((size_t)(N * G * dhc));
    // Scratch is counted in blocks of N * dhc values and reused by successive cells, so a cell
    // cannot rely on finding zeros in it.
    const int64_t scratch_rows = p.alg == VANILLA_LSTM ? 1
            : p.alg == VANILLA_GRU                    ? 2
            : p.alg == LBR_GRU                        ? 4
                                                      : 0;
    std::vector<float> scratch((size_t)(N * dhc * scratch_rows));

    for (const rnn_pass_t &pass : bwd_passes(p.direction)) {
        const int64_t dv = pass.dir_val;
        copy_init_bwd(p, ws_diff_layer, ws_diff_iter, ws_diff_c,
                diff_dst_layer, diff_dst_iter, diff_dst_iter_c, pass.iter_dir,
                top2bottom, dv);
        const bool l2r = pass.iter_dir == left2right;
        // Layers go from the top down because layer l reads the gradient at workspace layer l + 2,
        // which layer l + 1 has just written, or which copy_init_bwd seeded for the top layer.
        for (int64_t l = L - 1; l >= 0; --l)
            for (int64_t t = 0; t < T; ++t) {
                const int64_t cur = l2r ? t + 1 : T - t;
                // fprev is the slot the forward pass came from and bprev the one this pass came
                // from, on opposite sides of cur. With T = 3 and a right-to-left pass, t = 0 gives
                // cur = 3, fprev = 2, bprev = 4, the seeded border; t = 2 gives cur = 1, fprev =
                // 0, the initial state, and bprev = 2.
                const int64_t fprev = l2r ? cur + 1 : cur - 1;
                const int64_t bprev = l2r ? cur - 1 : cur + 1;
                // States and gradients have border slots and use cur directly, whereas gates and
                // ht have none, hence layer l and iteration cur - 1 for them.
                rnn_cell_bwd(p, ws_diff_layer.slice(l + 1, dv, cur),
                        ws_diff_iter.slice(l + 1, dv, cur),
                        ws_diff_c.slice(l + 1, dv, cur), dwl.slice(l, dv),
                        dwi.slice(l, dv), dwp.slice(l, dv),
                        dwproj.slice(l, dv), dbv.slice(l, dv), b_gates.data(),
                        ws_src_layer.slice(l, dv, cur),
                        ws_src_iter.slice(l + 1, dv, fprev),
                        ws_src_iter_c.slice(l + 1, dv, fprev),
                        wl.slice(l, dv), wi.slice(l, dv), wp.slice(l, dv),
                        wproj.slice(l, dv), bv.slice(l, dv),
                        ws_src_layer.slice(l + 1, dv, cur),
                        ws_src_iter_c.slice(l + 1, dv, cur),
                        ws_gates.slice(l, dv, cur - 1),
                        ws_ht.slice(l, dv, cur - 1),
                        ws_diff_layer.slice(l + 2, dv, cur),
                        ws_diff_iter.slice(l + 1, dv, bprev),
                        ws_diff_c.slice(l + 1, dv, bprev), scratch.data());
            }
        copy_res_bwd(p, diff_src_layer, diff_src_iter, diff_src_iter_c,
                ws_diff_layer, ws_diff_iter, ws_diff_c, pass.iter_dir,
                top2bottom, dv, pass.action);
    }
}

// Entry point for the backward reference. The user tensors must hold single-precision data, as
// they are accessed as plain float arrays.
void compute_ref_bwd(const prb_t &p, vyx_mem_t &src_layer,
        vyx_mem_t &src_iter, vyx_mem_t &src_iter_c,
        vyx_mem_t &diff_dst_layer, vyx_mem_t &diff_dst_iter,
        vyx_mem_t &diff_dst_iter_c, vyx_mem_t &weights_layer,
        vyx_mem_t &weights_iter, vyx_mem_t &weights_peephole,
        vyx_mem_t &weights_projection, vyx_mem_t &bias,
        vyx_mem_t &dst_layer, vyx_mem_t &dst_iter, vyx_mem_t &dst_iter_c,
        vyx_mem_t &diff_src_layer, vyx_mem_t &diff_src_iter,
        vyx_mem_t &diff_src_iter_c, vyx_mem_t &diff_weights_layer,
        vyx_mem_t &diff_weights_iter, vyx_mem_t &diff_weights_peephole,
        vyx_mem_t &diff_weights_projection, vyx_mem_t &diff_bias) {
    auto f = [](vyx_mem_t &m) { return static_cast<float *>(m); };
    std::vector<float> ws;
    view_t ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates, ws_ht;
    prepare_ws_fwd(p, ws, ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates,
            ws_ht);
    // The forward run has to come first, as it fills the workspace that the backward cells read.
    // It also overwrites dst_layer, dst_iter and, for LSTM, dst_iter_c.
    rnn_linear_fwd(p, f(src_layer), f(src_iter), f(src_iter_c),
            f(weights_layer), f(weights_iter), f(weights_peephole),
            f(weights_projection), f(bias), f(dst_layer), f(dst_iter),
            f(dst_iter_c), ws_src_layer, ws_src_iter, ws_src_iter_c, ws_gates,
            ws_ht);
    rnn_linear_bwd(p, f(diff_dst_layer), f(diff_dst_iter), f(diff_dst_iter_c),
            f(weights_layer), f(weights_iter), f(weights_peephole),
            f(weights_projection), f(bias), f(diff_src_layer),
            f(diff_src_iter), f(diff_src_iter_c), f(diff_weights_layer),
            f(diff_weights_iter), f(diff_weights_peephole),
            f(diff_weights_projection), f(diff_bias), cview_t(ws_src_layer),
            cview_t(ws_src_iter), cview_t(ws_src_iter_c), cview_t(ws_gates),
            cview_t(ws_ht));
}

} // namespace rnn
