// The recurrent descriptor initialisers: vanilla RNN, LSTM (with peephole
// and projection), GRU and linear-before-reset GRU, forward and backward.
#include "op_desc_checks.hpp"

using namespace vyxl::lib;
using namespace vyxl::lib::desc_init;

namespace {

// Checks that the operand shapes of a recurrent cell agree with each other and then fills a
// vyxl_rnn_desc_t from them. The exported initialisers gather their pointers into this struct,
// once for the forward operands and again for the gradients of a backward call, and rnn_init does
// the rest. The shorter LSTM entry points get there through their v3 form, the GRU ones through
// gru_fwd and gru_bwd. Sizes are read from the source and the weights, the remaining operands are
// held to them, and the descriptor is written last. Members share one type and are filled by
// position, so their order must match each brace list.
struct rnn_args_t {
    const md_t *src_layer, *src_iter, *src_iter_c, *weights_layer,
            *weights_iter, *weights_peephole, *weights_projection, *bias,
            *dst_layer, *dst_iter, *dst_iter_c;
};

} // namespace

// Gives the size that dimension 3 of both weights tensors must have for the cell. The two GRU
// kinds share 3 here and differ only in their bias, which rnn_init handles. An unlisted cell gives
// 0.
static int rnn_gates(int cell) {
    switch (cell) {
        case vyxl_vanilla_rnn: return 1;
        case vyxl_vanilla_lstm: return 4;
        case vyxl_vanilla_gru:
        case vyxl_lbr_gru: return 3;
        default: return 0;
    }
}

// A present state or bias operand must have ndims dims and lead with L, D
// (and N for states).
static bool rnn_state_ok(
        const md_t *md, dim_t L, dim_t D, dim_t N, dim_t C) {
    // An omitted state passes, so rnn_init can call this on optional operands without testing them
    // first.
    if (absent(md)) return true;
    // The descriptor is validated before its dimensions are compared. With L=2, D=1, N=8 and C=64
    // the only accepted shape is {2, 1, 8, 64}.
    return tensor_ok(*md) && md->ndims == 4 && md->dims[0] == L
            && md->dims[1] == D && md->dims[2] == N && md->dims[3] == C;
}

// Common path of all the initialisers. A null b means a forward descriptor and a non-null b a
// backward one, whose gradients are checked against the already validated forward operands. It
// returns bad at the first rule that fails.
static status_t rnn_init(vyxl_rnn_desc_t *d, int cell, int prop, int dir,
        const rnn_args_t &f, const rnn_args_t *b, unsigned flags,
        int activation, float alpha, float beta) {
    // Only these four forward operands are mandatory for every cell. The others may be null from
    // here on and are tested with absent() before use.
    if (!d || !f.src_layer || !f.weights_layer || !f.weights_iter
            || !f.dst_layer)
        return bad;
    // The propagation kind has to match the entry point: backward initialisers take vyxl_backward
    // alone, forward ones whatever is_fwd accepts.
    if (b ? prop != vyxl_backward : !is_fwd(prop)) return bad;
    // The range test relies on the direction constants being consecutive, with left2right lowest
    // and sum highest.
    if (dir < vyxl_unidirectional_left2right || dir > vyxl_bidirectional_sum)
        return bad;
    VYXL_CHECK(check_operands({f.src_layer, f.src_iter, f.src_iter_c,
            f.weights_layer, f.weights_iter, f.weights_peephole,
            f.weights_projection, f.bias, f.dst_layer, f.dst_iter,
            f.dst_iter_c}));
    if (b)
        VYXL_CHECK(check_operands({b->src_layer, b->src_iter, b->src_iter_c,
                b->weights_layer, b->weights_iter, b->weights_peephole,
                b->weights_projection, b->bias, b->dst_layer, b->dst_iter,
                b->dst_iter_c}));
    // Only the vanilla RNN has a selectable activation. Zero is accepted beside the three named
    // kinds; the other cells skip the test, and their initialisers pass 0.
    if (cell == vyxl_vanilla_rnn && activation != 0
            && activation != vyxl_eltwise_relu
            && activation != vyxl_eltwise_tanh
            && activation != vyxl_eltwise_logistic)
        return bad;

    const md_t &sl = *f.src_layer, &wl = *f.weights_layer,
               &wi = *f.weights_iter, &dl = *f.dst_layer;
    // These four are validated before their dimensions are read, because every size used below
    // comes from them.
    if (!tensor_ok(sl) || !tensor_ok(wl) || !tensor_ok(wi) || !tensor_ok(dl))
        return bad;
    if (sl.ndims != 3 || dl.ndims != 3 || wl.ndims != 5 || wi.ndims != 5)
        return bad;
    // The source layer supplies T, N and the input width SLC, in that order.
    const dim_t T = sl.dims[0], N = sl.dims[1], SLC = sl.dims[2];
    // The layer weights are laid out as {L, D, SLC, G, DHC}. L, D, G and DHC are taken from here
    // and become the reference for the other weights, the bias and the states; dimension 2 is
    // compared with the source instead.
    const dim_t L = wl.dims[0], D = wl.dims[1], G = wl.dims[3],
                DHC = wl.dims[4];
    // Both bidirectional modes need two sets of weights, whether their results are concatenated or
    // summed. The comparison depends on concat and sum being numbered after the unidirectional
    // modes.
    const dim_t expect_D = dir >= vyxl_bidirectional_concat ? 2 : 1;
    // For a bidirectional LSTM with 3 layers, SLC=32 and DHC=64, weights_layer must be {3, 2, 32,
    // 4, 64}. With a unidirectional mode the second number would have to be 1.
    if (D != expect_D || G != rnn_gates(cell) || wl.dims[2] != SLC) return bad;
    // The iteration weights must repeat L, D, G and DHC. Their dimension 2 is the width of the
    // incoming state and is left until SIC is known.
    if (wi.dims[0] != L || wi.dims[1] != D || wi.dims[3] != G
            || wi.dims[4] != DHC)
        return bad;
    const bool lstm = cell == vyxl_vanilla_lstm;
    // Cell state, peephole and projection belong to the LSTM alone. Rejecting them here also rules
    // out their gradients for other cells, since the backward loop refuses a gradient whose
    // forward operand is absent.
    if (!lstm
            && (!absent(f.src_iter_c) || !absent(f.dst_iter_c)
                    || !absent(f.weights_peephole)
                    || !absent(f.weights_projection)))
        return bad;
    // DIC is the width of the hidden state that leaves the cell. It equals DHC unless a projection
    // changes it, so it must be settled before dst_layer and dst_iter are checked.
    dim_t DIC = DHC;
    if (!absent(f.weights_projection)) {
        const md_t &wp = *f.weights_projection;
        // Projection weights are {L, D, DHC, DIC} with no gate dimension. The last size is free
        // and is what defines DIC.
        if (!tensor_ok(wp) || wp.ndims != 4 || wp.dims[0] != L
                || wp.dims[1] != D || wp.dims[2] != DHC)
            return bad;
        // With DHC=128 and projection weights {1, 1, 128, 64}, DIC becomes 64: dst_iter must then
        // be 64 wide while the cell states stay at 128.
        DIC = wp.dims[3];
    }
    if (!absent(f.weights_peephole)) {
        const md_t &wp = *f.weights_peephole;
        // Peephole weights have 3 entries in dimension 2, not the 4 gates of the LSTM, so G cannot
        // be used for this check.
        if (!tensor_ok(wp) || wp.ndims != 4 || wp.dims[0] != L
                || wp.dims[1] != D || wp.dims[2] != 3 || wp.dims[3] != DHC)
            return bad;
    }
    // Linear-before-reset GRU carries one more bias row than it has gates: 4 rows against 3 for
    // the plain GRU. LSTM keeps 4 and vanilla RNN 1.
    const dim_t bias_gates = cell == vyxl_lbr_gru ? G + 1 : G;
    // The bias is optional; when given it must be {L, D, bias_gates, DHC}. It follows DHC and not
    // DIC, so a projection does not alter its shape.
    if (!absent(f.bias)
            && (!tensor_ok(*f.bias) || f.bias->ndims != 4
                    || f.bias->dims[0] != L || f.bias->dims[1] != D
                    || f.bias->dims[2] != bias_gates
                    || f.bias->dims[3] != DHC))
        return bad;
    // Concatenation puts both directions side by side and doubles the output width, while summing
    // keeps it. With DIC=64 a bidirectional dst_layer is 128 wide for concat and 64 for sum. T and
    // N must be those of the source.
    if (dl.dims[0] != T || dl.dims[1] != N
            || dl.dims[2] != (dir == vyxl_bidirectional_concat ? 2 : 1) * DIC)
        return bad;
    // The width of the incoming state comes from src_iter when there is one, otherwise from the
    // iteration weights, so omitting the initial state still leaves SIC defined for the GRU rule
    // below.
    const dim_t SIC = absent(f.src_iter) ? wi.dims[2] : f.src_iter->dims[3];
    // Hidden states and cell states have different widths: src_iter uses SIC and dst_iter the
    // possibly projected DIC, but both cell states use DHC because the projection does not touch
    // them. The weights comparison matters when src_iter is present; otherwise SIC was read from
    // that same dimension.
    if (!rnn_state_ok(f.src_iter, L, D, N, SIC) || wi.dims[2] != SIC
            || !rnn_state_ok(f.dst_iter, L, D, N, DIC)
            || !rnn_state_ok(f.src_iter_c, L, D, N, DHC)
            || !rnn_state_ok(f.dst_iter_c, L, D, N, DHC))
        return bad;
    // A GRU feeds its state back through the candidate's recurrent
    // product: the state widths must agree.
    if ((cell == vyxl_vanilla_gru || cell == vyxl_lbr_gru) && SIC != DHC)
        return bad;
    // The forward shapes are fully validated by now, so a gradient needs only to have the same
    // dimensions as its forward counterpart to obey all the rules above.
    if (b) {
        // The gradients of the four mandatory operands are mandatory too. This has to precede the
        // loop, which skips absent gradients without complaint.
        if (absent(b->src_layer) || absent(b->weights_layer)
                || absent(b->weights_iter) || absent(b->dst_layer))
            return bad;
        // Both arrays list the operands in the same order, so that index i pairs each gradient
        // with its own forward operand. A new operand has to be added to both at the same
        // position, and the loop bound of 11 raised.
        const md_t *fw[] = {f.src_layer, f.src_iter, f.src_iter_c,
                f.weights_layer, f.weights_iter, f.weights_peephole,
                f.weights_projection, f.bias, f.dst_layer, f.dst_iter,
                f.dst_iter_c};
        const md_t *bw[] = {b->src_layer, b->src_iter, b->src_iter_c,
                b->weights_layer, b->weights_iter, b->weights_peephole,
                b->weights_projection, b->bias, b->dst_layer, b->dst_iter,
                b->dst_iter_c};
        for (int i = 0; i < 11; ++i) {
            // An optional gradient may be left out even if its forward operand is present, so a
            // bias without diff_bias is accepted.
            if (absent(bw[i])) continue;
            // The reverse is refused: diff_bias without a bias has nothing to be the gradient of.
            // The absence test comes first so that fw[i] is not dereferenced when it is null.
            if (absent(fw[i]) || !tensor_ok(*bw[i])
                    || !same_dims(*bw[i], *fw[i]))
                return bad;
        }
    }

    // Nothing is written to the descriptor before this point, so a rejected call leaves the
    // caller's structure as it was. Operand pointers must not refer to fields of d itself, as they
    // are read only after this clearing.
    zero(d);
    d->primitive_kind = vyxl_rnn;
    d->prop_kind = prop;
    d->cell_kind = cell;
    d->direction = dir;
    d->src_layer_desc = or_zero(f.src_layer);
    // Optional operands go through or_zero because their pointers may be null here.
    d->src_iter_desc = or_zero(f.src_iter);
    d->src_iter_c_desc = or_zero(f.src_iter_c);
    d->weights_layer_desc = or_zero(f.weights_layer);
    d->weights_iter_desc = or_zero(f.weights_iter);
    d->weights_peephole_desc = or_zero(f.weights_peephole);
    d->weights_projection_desc = or_zero(f.weights_projection);
    d->bias_desc = or_zero(f.bias);
    d->dst_layer_desc = or_zero(f.dst_layer);
    d->dst_iter_desc = or_zero(f.dst_iter);
    d->dst_iter_c_desc = or_zero(f.dst_iter_c);
    // In a forward descriptor the diff fields are not assigned and keep the state that zero(d)
    // gave them.
    if (b) {
        d->diff_src_layer_desc = or_zero(b->src_layer);
        d->diff_src_iter_desc = or_zero(b->src_iter);
        d->diff_src_iter_c_desc = or_zero(b->src_iter_c);
        d->diff_weights_layer_desc = or_zero(b->weights_layer);
        d->diff_weights_iter_desc = or_zero(b->weights_iter);
        d->diff_weights_peephole_desc = or_zero(b->weights_peephole);
        d->diff_weights_projection_desc = or_zero(b->weights_projection);
        d->diff_bias_desc = or_zero(b->bias);
        d->diff_dst_layer_desc = or_zero(b->dst_layer);
        d->diff_dst_iter_desc = or_zero(b->dst_iter);
        d->diff_dst_iter_c_desc = or_zero(b->dst_iter_c);
    }
    d->flags = flags;
    // The activation is kept for the vanilla RNN only, so a value passed with another cell does
    // not reach the descriptor. Flags, alpha and beta are stored as given.
    d->activation_kind = cell == vyxl_vanilla_rnn ? activation : 0;
    d->alpha = alpha;
    d->beta = beta;
    return ok;
}

extern "C" {

VYXL_API vyxl_status_t vyxl_vanilla_rnn_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, const vyxl_alg_kind_t activation,
        const vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags, float alpha, float beta) {
    // The null entries at positions 3, 6, 7 and 11 are src_iter_c, peephole, projection and
    // dst_iter_c, which this cell does not have. A shifted entry would still compile, as all
    // members are of the same type.
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    return rnn_init(d, vyxl_vanilla_rnn, prop, dir, f, nullptr, flags,
            activation, alpha, beta);
}

VYXL_API vyxl_status_t vyxl_vanilla_rnn_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, const vyxl_alg_kind_t activation,
        const vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter, unsigned flags,
        float alpha, float beta) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    // Gradients use the same null positions as the forward list; a gradient in one of them would
    // be refused for lack of a forward operand.
    rnn_args_t b = {diff_src_layer, diff_src_iter, nullptr, diff_weights_layer,
            diff_weights_iter, nullptr, nullptr, diff_bias, diff_dst_layer,
            diff_dst_iter, nullptr};
    return rnn_init(d, vyxl_vanilla_rnn, prop, dir, f, &b, flags, activation,
            alpha, beta);
}

// The full LSTM form, to which the v2 and unsuffixed forward variants delegate. Activation, alpha
// and beta are passed as zero because they are parameters of the vanilla RNN.
VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v3(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *weights_projection,
        const md_t *bias, const md_t *dst_layer, const md_t *dst_iter,
        const md_t *dst_iter_c, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, src_iter_c, weights_layer,
            weights_iter, weights_peephole, weights_projection, bias,
            dst_layer, dst_iter, dst_iter_c};
    return rnn_init(
            d, vyxl_vanilla_lstm, prop, dir, f, nullptr, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init_v2(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *dst_iter_c, unsigned flags) {
    // The null is the projection, so DIC stays equal to DHC and dst_iter has the same width as the
    // cell states.
    return vyxl_lstm_forward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, weights_peephole, nullptr,
            bias, dst_layer, dst_iter, dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter, const md_t *bias,
        const md_t *dst_layer, const md_t *dst_iter, const md_t *dst_iter_c,
        unsigned flags) {
    // The two nulls are peephole and projection, in that order.
    return vyxl_lstm_forward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, nullptr, nullptr, bias,
            dst_layer, dst_iter, dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v3(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *weights_projection,
        const md_t *bias, const md_t *dst_layer, const md_t *dst_iter,
        const md_t *dst_iter_c, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_src_iter_c,
        const md_t *diff_weights_layer, const md_t *diff_weights_iter,
        const md_t *diff_weights_peephole,
        const md_t *diff_weights_projection, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        const md_t *diff_dst_iter_c, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, src_iter_c, weights_layer,
            weights_iter, weights_peephole, weights_projection, bias,
            dst_layer, dst_iter, dst_iter_c};
    // Each gradient sits in the slot of its forward operand, which is what the pairwise comparison
    // in rnn_init depends on.
    rnn_args_t b = {diff_src_layer, diff_src_iter, diff_src_iter_c,
            diff_weights_layer, diff_weights_iter, diff_weights_peephole,
            diff_weights_projection, diff_bias, diff_dst_layer, diff_dst_iter,
            diff_dst_iter_c};
    return rnn_init(d, vyxl_vanilla_lstm, prop, dir, f, &b, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init_v2(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter,
        const md_t *weights_peephole, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *dst_iter_c,
        const md_t *diff_src_layer, const md_t *diff_src_iter,
        const md_t *diff_src_iter_c, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_weights_peephole,
        const md_t *diff_bias, const md_t *diff_dst_layer,
        const md_t *diff_dst_iter, const md_t *diff_dst_iter_c,
        unsigned flags) {
    // The projection is null in both the forward and the gradient half of the list; supplying only
    // its gradient would make the call fail.
    return vyxl_lstm_backward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, weights_peephole, nullptr,
            bias, dst_layer, dst_iter, dst_iter_c, diff_src_layer,
            diff_src_iter, diff_src_iter_c, diff_weights_layer,
            diff_weights_iter, diff_weights_peephole, nullptr, diff_bias,
            diff_dst_layer, diff_dst_iter, diff_dst_iter_c, flags);
}

VYXL_API vyxl_status_t vyxl_lstm_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *src_iter_c,
        const md_t *weights_layer, const md_t *weights_iter, const md_t *bias,
        const md_t *dst_layer, const md_t *dst_iter, const md_t *dst_iter_c,
        const md_t *diff_src_layer, const md_t *diff_src_iter,
        const md_t *diff_src_iter_c, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        const md_t *diff_dst_iter_c, unsigned flags) {
    // Peephole and projection are null in both halves, four nulls in all.
    return vyxl_lstm_backward_desc_init_v3(d, prop, dir, src_layer, src_iter,
            src_iter_c, weights_layer, weights_iter, nullptr, nullptr, bias,
            dst_layer, dst_iter, dst_iter_c, diff_src_layer, diff_src_iter,
            diff_src_iter_c, diff_weights_layer, diff_weights_iter, nullptr,
            nullptr, diff_bias, diff_dst_layer, diff_dst_iter, diff_dst_iter_c,
            flags);
}

// Shared by both GRU kinds, whose operand lists are identical. The cell argument decides how many
// bias rows rnn_init expects.
static vyxl_status_t gru_fwd(int cell, vyxl_rnn_desc_t *d, int prop, int dir,
        const md_t *src_layer, const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    return rnn_init(d, cell, prop, dir, f, nullptr, flags, 0, 0.f, 0.f);
}

// Backward counterpart of gru_fwd: the same forward list plus a gradient list, whose presence
// makes rnn_init require vyxl_backward.
static vyxl_status_t gru_bwd(int cell, vyxl_rnn_desc_t *d, int prop, int dir,
        const md_t *src_layer, const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    rnn_args_t f = {src_layer, src_iter, nullptr, weights_layer, weights_iter,
            nullptr, nullptr, bias, dst_layer, dst_iter, nullptr};
    rnn_args_t b = {diff_src_layer, diff_src_iter, nullptr, diff_weights_layer,
            diff_weights_iter, nullptr, nullptr, diff_bias, diff_dst_layer,
            diff_dst_iter, nullptr};
    return rnn_init(d, cell, prop, dir, f, &b, flags, 0, 0.f, 0.f);
}

VYXL_API vyxl_status_t vyxl_gru_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    // With this cell a bias must have 3 rows in dimension 2.
    return gru_fwd(vyxl_vanilla_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_gru_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    return gru_bwd(vyxl_vanilla_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter,
            diff_src_layer, diff_src_iter, diff_weights_layer,
            diff_weights_iter, diff_bias, diff_dst_layer, diff_dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_lbr_gru_forward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, unsigned flags) {
    // With this cell a bias must have 4 rows, so a bias descriptor made for the plain GRU is
    // rejected here.
    return gru_fwd(vyxl_lbr_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter, flags);
}

VYXL_API vyxl_status_t vyxl_lbr_gru_backward_desc_init(vyxl_rnn_desc_t *d,
        vyxl_prop_kind_t prop, vyxl_rnn_direction_t dir, const md_t *src_layer,
        const md_t *src_iter, const md_t *weights_layer,
        const md_t *weights_iter, const md_t *bias, const md_t *dst_layer,
        const md_t *dst_iter, const md_t *diff_src_layer,
        const md_t *diff_src_iter, const md_t *diff_weights_layer,
        const md_t *diff_weights_iter, const md_t *diff_bias,
        const md_t *diff_dst_layer, const md_t *diff_dst_iter,
        unsigned flags) {
    return gru_bwd(vyxl_lbr_gru, d, prop, dir, src_layer, src_iter,
            weights_layer, weights_iter, bias, dst_layer, dst_iter,
            diff_src_layer, diff_src_iter, diff_weights_layer,
            diff_weights_iter, diff_bias, diff_dst_layer, diff_dst_iter, flags);
}

} // extern "C"
