// The tests' own recurrent reference: every cell step written out in
// double precision (forward, and backward through time), and the u8 LSTM
// forward emulated in single precision with the quantization rules the
// library must reproduce bit for bit.
#include "rnn_test_util.hpp"

#include <algorithm>
#include <cmath>

namespace rnn_test {

namespace {

using vec = std::vector<double>;

// Logical row-major index helper.
struct idx_t {
    std::vector<dim_t> d;
    // Takes the dimensions by value and moves them in, so each index object owns its shape and
    // does not depend on the caller's vector.
    explicit idx_t(std::vector<dim_t> dims) : d(std::move(dims)) {}
    dim_t operator()(std::initializer_list<dim_t> pos) const {
        // Horner's scheme, outermost position first. With dimensions {2, 3, 4}, position {1, 2, 3}
        // gives (1 * 3 + 2) * 4 + 3 = 23. Positions are not range checked, and there must be no
        // more of them than dimensions.
        dim_t off = 0;
        size_t i = 0;
        for (dim_t v : pos)
            off = off * d[i++] + v;
        return off;
    }
};

// The activations behind one switch: in the test mode each becomes a plain multiplication by a
// fixed scale, otherwise it is the real function. Holds a reference to the problem, which must
// outlive it.
struct acts_t {
    const problem_t &p;
    // k selects the gate's scale and matters only in the test mode: gate 0 multiplies by 0.25,
    // gate 3 by 1.0.
    double sigm(int k, double x) const {
        return p.test_mode ? x * p.gate_scale(k) : 1.0 / (1.0 + std::exp(-x));
    }
    double tanh(int k, double x) const {
        return p.test_mode ? x * p.gate_scale(k) : std::tanh(x);
    }
    // Applied to the LSTM cell state on its way to the hidden state. It has a scale of its own
    // (1.25), separate from the four gate scales.
    double cell(double x) const {
        return p.test_mode ? p.cell_scale() * x : std::tanh(x);
    }
    double vanilla(double x) const {
        if (p.test_mode) return p.gate_scale(0) * x;
        // alpha is the slope for x <= 0, so alpha = 0 gives the ordinary relu.
        if (p.act == vyxl_eltwise_relu) return x > 0 ? x : p.alpha * x;
        if (p.act == vyxl_eltwise_logistic) return 1.0 / (1.0 + std::exp(-x));
        return std::tanh(x);
    }
    // Gradient factors taken from the activated value y: the true
    // derivatives, and in the test mode the value forms the library keeps.
    double dvanilla(double y) const {
        if (p.test_mode) return p.gate_scale(0) * y;
        // The test is on the output y, not on the input; y = 0 falls on the alpha side, as x = 0
        // does in vanilla().
        if (p.act == vyxl_eltwise_relu) return y > 0 ? 1.0 : p.alpha;
        if (p.act == vyxl_eltwise_logistic) return y - y * y;
        return 1 - y * y;
    }
};

// Derivative of the logistic function expressed by its output: y = 0.5 gives 0.25. The gated cells
// use it in backward() in both modes, so the test mode's linear gates also go through this form.
double dsig(double y) {
    return y - y * y;
}
// Derivative of tanh expressed by its output: y = 0.5 gives 0.75. Like dsig, it is applied whether
// or not the test mode is on.
double dtanh(double y) {
    return 1 - y * y;
}

// What one step keeps for the backward pass, per minibatch row.
struct step_t {
    // g holds the activated gates one after another, G blocks of DHC values, so gate k of channel
    // o is g[k * DHC + o]. ht is the LSTM hidden state before projection and wh the GRU's unreset
    // recurrent sum. c and ht are filled for LSTM only and wh for the GRUs only.
    vec x, h_prev, c_prev, g, c, ht, wh, h;
};

struct ref_t {
    // Both are references: the problem and the inputs must stay alive and unchanged from
    // construction through forward() and backward().
    const problem_t &p;
    const data_t &in;
    // Initialized from p, so p has to stay declared above it; the sizes below likewise feed the
    // allocation of steps.
    const acts_t a {p};
    dim_t L, D, T, N, G, DHC;
    // One index per tensor shape. sc serves both the initial and the final cell state, which
    // therefore must have the same dimensions.
    idx_t sl, st, sc, wl, wi, wpe, wpr, bi, dl, dst;
    // steps[l][d][t][n]
    std::vector<std::vector<std::vector<std::vector<step_t>>>> steps;

    ref_t(const problem_t &pp, const data_t &i)
        : p(pp)
        , in(i)
        , L(p.L)
        , D(p.D())
        , T(p.T)
        , N(p.N)
        , G(p.G())
        , DHC(p.DHC)
        , sl(p.dims(SRC_LAYER))
        , st(p.dims(SRC_ITER))
        , sc(p.dims(SRC_ITER_C))
        , wl(p.dims(WEI_LAYER))
        , wi(p.dims(WEI_ITER))
        , wpe(p.dims(WEI_PEEP))
        , wpr(p.dims(WEI_PROJ))
        , bi(p.dims(BIAS))
        , dl(p.dims(DST_LAYER))
        , dst(p.dims(DST_ITER)) {
        // Every layer, direction, time and row keeps its own record, because backward() rereads
        // all of them after the forward pass is complete.
        steps.assign(L, std::vector<std::vector<std::vector<step_t>>>(D,
                                std::vector<std::vector<step_t>>(T,
                                        std::vector<step_t>(N))));
    }

    // True when time runs upward. Of two directions, 0 runs upward and 1 downward; a single
    // direction follows p.dir.
    bool l2r(dim_t d) const {
        return p.dir == vyxl_unidirectional_left2right || (D == 2 && d == 0);
    }
    // ix must be the index built for tensor t. k is the input channel, g the gate and o the output
    // channel.
    double W(const idx_t &ix, int t, dim_t l, dim_t d, dim_t k, dim_t g,
            dim_t o) const {
        return in.t[t][ix({l, d, k, g, o})];
    }
    double bias(dim_t l, dim_t d, dim_t g, dim_t o) const {
        return in.t[BIAS][bi({l, d, g, o})];
    }
    double peep(dim_t l, dim_t d, dim_t g, dim_t o) const {
        // Returning zero lets the LSTM formulas keep their peephole terms unconditionally, without
        // reading a tensor that is absent.
        return p.peephole ? in.t[WEI_PEEP][wpe({l, d, g, o})] : 0.0;
    }
    // x * Wl[:, gate g] + h * Wi[:, gate g] for output channel o.
    double product(const step_t &s, dim_t l, dim_t d, dim_t g, dim_t o,
            bool with_iter = true) const {
        // s.x needs SLC entries and s.h_prev SIC entries before the call. The GRU candidate passes
        // with_iter = false because its recurrent part has to be combined with the reset gate
        // separately.
        double v = 0;
        for (dim_t k = 0; k < p.SLC; ++k)
            v += s.x[k] * W(wl, WEI_LAYER, l, d, k, g, o);
        if (with_iter)
            for (dim_t k = 0; k < p.SIC; ++k)
                v += s.h_prev[k] * W(wi, WEI_ITER, l, d, k, g, o);
        return v;
    }

    // Computes one row of one step from x, h_prev and c_prev, which the caller fills first, and
    // leaves the results and all gate values in s for backward().
    void cell_fwd(step_t &s, dim_t l, dim_t d) const {
        s.g.assign(G * DHC, 0);
        s.h.assign(p.DIC, 0);
        // The single gate is also the output, so it goes to both g and h. h has DIC entries while
        // DHC are written, so DIC must not be smaller than DHC.
        if (p.cell == vyxl_vanilla_rnn) {
            for (dim_t o = 0; o < DHC; ++o)
                s.h[o] = s.g[o] = a.vanilla(product(s, l, d, 0, o) + bias(l, d, 0, o));
        } else if (p.lstm()) {
            s.c.assign(DHC, 0);
            s.ht.assign(DHC, 0);
            for (dim_t o = 0; o < DHC; ++o) {
                const double cp = s.c_prev[o];
                // Gates are input (0), forget (1), candidate (2) and output (3). The input and
                // forget gates look through their peepholes at the previous cell state.
                const double i = a.sigm(0, product(s, l, d, 0, o) + bias(l, d, 0, o) + peep(l, d, 0, o) * cp);
                const double f = a.sigm(1, product(s, l, d, 1, o) + bias(l, d, 1, o) + peep(l, d, 1, o) * cp);
                const double cc = a.tanh(2, product(s, l, d, 2, o) + bias(l, d, 2, o));
                // With i = 0.5, cc = 0.8, f = 0.25 and cp = 2 the new state is 0.4 + 0.5 = 0.9.
                const double c = i * cc + f * cp;
                // Must follow the new cell state, since this gate's peephole looks at c rather
                // than cp. Its weights are at peephole index 2, not 3, because the candidate has
                // no peephole.
                const double og = a.sigm(3, product(s, l, d, 3, o) + bias(l, d, 3, o) + peep(l, d, 2, o) * c);
                s.g[o] = i;
                s.g[DHC + o] = f;
                s.g[2 * DHC + o] = cc;
                s.g[3 * DHC + o] = og;
                s.c[o] = c;
                s.ht[o] = og * a.cell(c);
            }
            // Without projection the weight is the identity matrix, so h is a copy of ht and one
            // loop serves both cases.
            for (dim_t o = 0; o < p.DIC; ++o) {
                double v = 0;
                for (dim_t k = 0; k < DHC; ++k)
                    v += s.ht[k]
                            * (p.projection ? in.t[WEI_PROJ][wpr({l, d, k, o})]
                                            : (double)(k == o));
                s.h[o] = v;
            }
        } else {
            const bool lbr = p.cell == vyxl_lbr_gru;
            s.wh.assign(DHC, 0);
            // Update gate (0) and reset gate (1) are completed for all channels first: the next
            // loop reads the reset gate across every recurrent input channel, not just at o.
            for (dim_t o = 0; o < DHC; ++o) {
                s.g[o] = a.sigm(0, product(s, l, d, 0, o) + bias(l, d, 0, o));
                s.g[DHC + o] = a.sigm(1, product(s, l, d, 1, o) + bias(l, d, 1, o));
            }
            for (dim_t o = 0; o < DHC; ++o) {
                const double r = s.g[DHC + o];
                double rec = 0;
                // The plain GRU resets each input channel k before the weights are applied. The
                // lbr variant sums the unreset state here and applies the reset gate to the
                // finished sum, per output channel.
                for (dim_t k = 0; k < p.SIC; ++k)
                    rec += (lbr ? 1.0 : s.g[DHC + k]) * s.h_prev[k]
                            * W(wi, WEI_ITER, l, d, k, 2, o);
                double x = product(s, l, d, 2, o, false) + bias(l, d, 2, o);
                if (lbr) {
                    // Bias row 3 exists for the lbr variant only and belongs inside the part
                    // scaled by the reset gate. The sum is saved because it is the derivative of x
                    // with respect to r.
                    s.wh[o] = rec + bias(l, d, 3, o);
                    x += r * s.wh[o];
                } else {
                    x += rec;
                }
                const double cc = a.tanh(2, x);
                const double u = s.g[o];
                s.g[2 * DHC + o] = cc;
                // The update gate weighs the old state, not the candidate: u = 0.25, cc = 0.8 and
                // h_prev = 0.4 give 0.6 + 0.1 = 0.7.
                s.h[o] = (1 - u) * cc + u * s.h_prev[o];
            }
        }
    }

    // Runs the whole stack once per direction; the directions meet only when the destination layer
    // is written. The present tensors in out must already have their full size, since values are
    // stored by index.
    void forward(data_t &out) {
        const bool keep_c = p.lstm();
        for (dim_t d = 0; d < D; ++d)
            for (dim_t l = 0; l < L; ++l) {
                for (dim_t step = 0; step < T; ++step) {
                    // step counts in processing order and t is the position in the sequence. With
                    // T = 3 a downward direction visits t = 2, 1, 0.
                    const dim_t t = l2r(d) ? step : T - 1 - step;
                    for (dim_t n = 0; n < N; ++n) {
                        step_t &s = steps[l][d][t][n];
                        s.x.assign(p.SLC, 0);
                        // Above the first layer the input is the output of the layer below, in the
                        // same direction and at the same time. Input channels beyond DIC are zero.
                        for (dim_t k = 0; k < p.SLC; ++k)
                            s.x[k] = l == 0 ? in.t[SRC_LAYER][sl({t, n, k})]
                                    : k < p.DIC ? steps[l - 1][d][t][n].h[k]
                                                : 0.0;
                        if (step == 0) {
                            // States that are not given start from zero.
                            s.h_prev.assign(p.SIC, 0);
                            s.c_prev.assign(DHC, 0);
                            if (p.has(SRC_ITER))
                                for (dim_t k = 0; k < p.SIC; ++k)
                                    s.h_prev[k] = in.t[SRC_ITER][st({l, d, n, k})];
                            if (keep_c && p.has(SRC_ITER_C))
                                for (dim_t k = 0; k < DHC; ++k)
                                    s.c_prev[k] = in.t[SRC_ITER_C][sc({l, d, n, k})];
                        } else {
                            // The neighbour already computed in this direction: t - 1 going
                            // upward, t + 1 going downward.
                            const step_t &q = steps[l][d][l2r(d) ? t - 1 : t + 1][n];
                            s.h_prev = q.h;
                            // Output and recurrent input may differ in width, so the state is cut
                            // or padded with zeros to SIC entries.
                            s.h_prev.resize(p.SIC, 0);
                            s.c_prev = q.c;
                        }
                        cell_fwd(s, l, d);
                    }
                }
                // The last step processed, which for a downward direction is time 0.
                const dim_t te = l2r(d) ? T - 1 : 0;
                // For T = 0 there is no last step to read, so the loop is skipped and the final
                // states keep the contents they had.
                for (dim_t n = 0; n < N && T > 0; ++n) {
                    const step_t &s = steps[l][d][te][n];
                    if (p.has(DST_ITER))
                        for (dim_t k = 0; k < p.DIC; ++k)
                            out.t[DST_ITER][dst({l, d, n, k})] = (float)s.h[k];
                    if (keep_c && p.has(DST_ITER_C))
                        for (dim_t k = 0; k < DHC; ++k)
                            out.t[DST_ITER_C][sc({l, d, n, k})] = (float)s.c[k];
                }
            }
        for (dim_t t = 0; t < T; ++t)
            for (dim_t n = 0; n < N; ++n)
                for (dim_t k = 0; k < p.DIC; ++k) {
                    // Direction index 0 is also the only one of a unidirectional problem,
                    // whichever way it runs.
                    const double h0 = steps[L - 1][0][t][n].h[k];
                    // Direction 1 follows direction 0 along the channels: with DIC = 4, its
                    // channel 1 lands at 5.
                    if (p.dir == vyxl_bidirectional_concat) {
                        out.t[DST_LAYER][dl({t, n, k})] = (float)h0;
                        out.t[DST_LAYER][dl({t, n, p.DIC + k})]
                                = (float)steps[L - 1][1][t][n].h[k];
                    } else if (p.dir == vyxl_bidirectional_sum) {
                        // Added in double precision and rounded to float once.
                        out.t[DST_LAYER][dl({t, n, k})]
                                = (float)(h0 + steps[L - 1][1][t][n].h[k]);
                    } else {
                        out.t[DST_LAYER][dl({t, n, k})] = (float)h0;
                    }
                }
    }

    // Backward through time. Weight and bias gradients start from the
    // values in `in` (the library adds to them).
    void backward(data_t &out) {
        // Gradients are accumulated in double under the forward tensor indices and rounded at the
        // end. Requires that forward() has filled steps.
        std::vector<vec> g(2 * NT);
        for (int t : {SRC_LAYER, SRC_ITER, SRC_ITER_C, WEI_LAYER, WEI_ITER,
                     WEI_PEEP, WEI_PROJ, BIAS}) {
            if (!p.has(t)) continue;
            g[t].assign(nelems(p.dims(t)), 0);
            const auto &init = in.t[DIFF(t)];
            // Relies on the enum order: every tensor in the list from WEI_LAYER on is a weight or
            // the bias and starts from the given values, while the source gradients before it
            // start from zero.
            for (size_t i = 0; i < init.size() && t >= WEI_LAYER; ++i)
                g[t][i] = init[i];
        }
        const bool lbr = p.cell == vyxl_lbr_gru;
        for (dim_t d = 0; d < D; ++d) {
            // dlayer[t][n]: gradient of layer l's outputs from above.
            std::vector<std::vector<vec>> dlayer(T, std::vector<vec>(N, vec(p.DIC, 0)));
            for (dim_t t = 0; t < T; ++t)
                for (dim_t n = 0; n < N; ++n)
                    for (dim_t k = 0; k < p.DIC; ++k) {
                        // Each direction of a concatenation takes its own half of the incoming
                        // gradient. For a sum both directions receive the same full gradient.
                        const dim_t c0 = p.dir == vyxl_bidirectional_concat ? d * p.DIC : 0;
                        dlayer[t][n][k] = in.t[DIFF(DST_LAYER)][dl({t, n, c0 + k})];
                    }
            for (dim_t l = L - 1; l >= 0; --l) {
                std::vector<std::vector<vec>> dbelow(T, std::vector<vec>(N, vec(p.SLC, 0)));
                for (dim_t n = 0; n < N; ++n) {
                    // dh and dc carry the gradient from one step to the one before it in
                    // processing order. They start from the gradients of the final states, or from
                    // zero if those are absent.
                    vec dh(p.DIC, 0), dc(DHC, 0), dsrc_iter(p.SIC, 0);
                    if (p.has(DST_ITER))
                        for (dim_t k = 0; k < p.DIC; ++k)
                            dh[k] = in.t[DIFF(DST_ITER)][dst({l, d, n, k})];
                    if (p.lstm() && p.has(DST_ITER_C))
                        for (dim_t k = 0; k < DHC; ++k)
                            dc[k] = in.t[DIFF(DST_ITER_C)][sc({l, d, n, k})];
                    for (dim_t step = 0; step < T; ++step) {
                        // Exactly the reverse of the order used in forward(), so the gradient from
                        // the later step is ready when a step needs it.
                        const dim_t t = l2r(d) ? T - 1 - step : step;
                        const step_t &s = steps[l][d][t][n];
                        vec dH(p.DIC);
                        // An output feeds both the layer above and the next step, so its gradient
                        // is the sum of the two.
                        for (dim_t k = 0; k < p.DIC; ++k)
                            dH[k] = dlayer[t][n][k] + dh[k];
                        // b is the gradient with respect to each gate's sum before activation. br
                        // is its counterpart for the recurrent weights and is filled for the GRUs.
                        vec b(G * DHC, 0), br;
                        vec dprev(p.SIC, 0), dcprev(DHC, 0);
                        if (p.cell == vyxl_vanilla_rnn) {
                            for (dim_t o = 0; o < DHC; ++o)
                                b[o] = dH[o] * a.dvanilla(s.g[o]);
                        } else if (p.lstm()) {
                            vec dht(DHC, 0);
                            // Takes the gradient back through the projection. Without one the
                            // identity weight makes dht equal to dH, and there is no weight
                            // gradient to add.
                            for (dim_t k = 0; k < DHC; ++k)
                                for (dim_t o = 0; o < p.DIC; ++o) {
                                    const double w = p.projection
                                            ? in.t[WEI_PROJ][wpr({l, d, k, o})]
                                            : (double)(k == o);
                                    dht[k] += dH[o] * w;
                                    if (p.projection)
                                        g[WEI_PROJ][wpr({l, d, k, o})] += s.ht[k] * dH[o];
                                }
                            for (dim_t o = 0; o < DHC; ++o) {
                                const double i = s.g[o], f = s.g[DHC + o],
                                             cc = s.g[2 * DHC + o], og = s.g[3 * DHC + o];
                                // The activated cell state was not stored, only c, so it is
                                // computed again here.
                                const double tc = a.cell(s.c[o]);
                                const double d_o = dht[o] * tc * dsig(og);
                                // The cell state reaches the loss by three paths: the next step's
                                // cell state, the hidden state, and the output gate's peephole.
                                // That last term needs d_o first.
                                const double dcell = dc[o] + dht[o] * og * (1 - tc * tc)
                                        + d_o * peep(l, d, 2, o);
                                const double d_f = dcell * s.c_prev[o] * dsig(f);
                                const double d_i = dcell * cc * dsig(i);
                                b[o] = d_i;
                                b[DHC + o] = d_f;
                                b[2 * DHC + o] = dcell * i * dtanh(cc);
                                b[3 * DHC + o] = d_o;
                                // The previous cell state acts through the forget gate's product
                                // and, with peepholes, through the sums of the forget and input
                                // gates.
                                dcprev[o] = dcell * f + d_f * peep(l, d, 1, o)
                                        + d_i * peep(l, d, 0, o);
                                if (p.peephole) {
                                    g[WEI_PEEP][wpe({l, d, 0, o})] += d_i * s.c_prev[o];
                                    g[WEI_PEEP][wpe({l, d, 1, o})] += d_f * s.c_prev[o];
                                    // Multiplied by the new cell state, unlike the two lines
                                    // above, because that is what the output gate saw in
                                    // cell_fwd().
                                    g[WEI_PEEP][wpe({l, d, 2, o})] += d_o * s.c[o];
                                }
                            }
                        } else {
                            br.assign(G * DHC, 0);
                            for (dim_t o = 0; o < DHC; ++o) {
                                const double u = s.g[o], cc = s.g[2 * DHC + o];
                                // h = (1 - u) * cc + u * h_prev, so its derivative is h_prev - cc
                                // for u and 1 - u for cc. The direct path to h_prev, with factor
                                // u, starts dprev.
                                b[o] = dH[o] * (s.h_prev[o] - cc) * dsig(u);
                                b[2 * DHC + o] = dH[o] * (1 - u) * dtanh(cc);
                                dprev[o] = dH[o] * u;
                            }
                            // A separate loop because the plain GRU's reset gradient below sums
                            // the candidate's b over all channels, which must be complete by then.
                            for (dim_t o = 0; o < DHC; ++o) {
                                const double r = s.g[DHC + o];
                                if (lbr) {
                                    b[DHC + o] = b[2 * DHC + o] * s.wh[o] * dsig(r);
                                    br[o] = b[o];
                                    br[DHC + o] = b[DHC + o];
                                    // The recurrent sum enters the candidate multiplied by r, so
                                    // its weights and its own bias see the candidate gradient
                                    // scaled by r. The layer weights see it unscaled through b.
                                    br[2 * DHC + o] = r * b[2 * DHC + o];
                                    // Row 3 has to be handled here, as the common bias loop
                                    // further down covers just the G gate rows.
                                    g[BIAS][bi({l, d, 3, o})] += br[2 * DHC + o];
                                } else {
                                    // dhr[o] = b_c * W_c^T at input channel o.
                                    double dhr = 0;
                                    for (dim_t j = 0; j < DHC; ++j)
                                        dhr += b[2 * DHC + j] * W(wi, WEI_ITER, l, d, o, 2, j);
                                    // The candidate read r * h_prev, so dhr splits by the product
                                    // rule: times r for the state, times h_prev for the reset
                                    // gate.
                                    dprev[o] += dhr * r;
                                    b[DHC + o] = dhr * s.h_prev[o] * dsig(r);
                                }
                            }
                        }
                        // Products with the weights.
                        const vec &bi_ = lbr ? br : b;
                        for (dim_t k = 0; k < p.SIC; ++k)
                            for (dim_t j = 0; j < G * DHC; ++j) {
                                // Unpacks the flat position: with DHC = 4, j = 6 is gate 1,
                                // channel 2.
                                const dim_t gg = j / DHC, o = j % DHC;
                                const bool gru_c = p.cell == vyxl_vanilla_gru && gg == 2;
                                if (gru_c) {
                                    // The recurrent input of this gate was the reset state, hence
                                    // the extra factor s.g[DHC + k]. Its share of dprev was added
                                    // with dhr above, so the continue keeps it from being counted
                                    // twice.
                                    g[WEI_ITER][wi({l, d, k, gg, o})]
                                            += s.h_prev[k] * s.g[DHC + k] * b[j];
                                    continue;
                                }
                                dprev[k] += bi_[j] * W(wi, WEI_ITER, l, d, k, gg, o);
                                g[WEI_ITER][wi({l, d, k, gg, o})] += s.h_prev[k] * bi_[j];
                            }
                        // The layer input is never reset, so every cell uses b here, the lbr
                        // variant included.
                        for (dim_t k = 0; k < p.SLC; ++k)
                            for (dim_t j = 0; j < G * DHC; ++j) {
                                const dim_t gg = j / DHC, o = j % DHC;
                                dbelow[t][n][k] += b[j] * W(wl, WEI_LAYER, l, d, k, gg, o);
                                g[WEI_LAYER][wl({l, d, k, gg, o})] += s.x[k] * b[j];
                            }
                        for (dim_t j = 0; j < G * DHC; ++j)
                            g[BIAS][bi({l, d, j / DHC, j % DHC})] += b[j];
                        // dsrc_iter keeps all SIC channels for the initial state's gradient, while
                        // dh is cut or padded to the DIC channels of the previous output,
                        // mirroring the resize in forward().
                        dsrc_iter = dprev;
                        dh = dprev;
                        dh.resize(p.DIC, 0);
                        dc = dcprev;
                    }
                    if (p.has(SRC_ITER))
                        for (dim_t k = 0; k < p.SIC; ++k)
                            g[SRC_ITER][st({l, d, n, k})] = dsrc_iter[k];
                    if (p.lstm() && p.has(SRC_ITER_C))
                        for (dim_t k = 0; k < DHC; ++k)
                            g[SRC_ITER_C][sc({l, d, n, k})] = dc[k];
                }
                // Both directions read the same source, so their gradients add up. For higher
                // layers dbelow becomes the gradient of the outputs of the layer below, with zero
                // for outputs that layer l did not read.
                if (l == 0) {
                    for (dim_t t = 0; t < T; ++t)
                        for (dim_t n = 0; n < N; ++n)
                            for (dim_t k = 0; k < p.SLC; ++k)
                                g[SRC_LAYER][sl({t, n, k})] += dbelow[t][n][k];
                } else {
                    for (dim_t t = 0; t < T; ++t)
                        for (dim_t n = 0; n < N; ++n)
                            for (dim_t k = 0; k < p.DIC; ++k)
                                dlayer[t][n][k] = k < p.SLC ? dbelow[t][n][k] : 0;
                }
            }
        }
        // Entries never sized above, those of absent tensors and of the destinations, leave the
        // matching gradient in out empty.
        for (int t = 0; t < NT; ++t) {
            out.t[DIFF(t)].assign(g[t].begin(), g[t].end());
        }
    }
};

// u8 LSTM in single precision, in the library's order of operations.
float logisticf(float x) {
    // Each branch calls expf with an argument that is not positive, so it cannot overflow;
    // expf(100) would already be infinite in float. The exact forms matter because the last bit is
    // compared.
    if (x < 0) {
        const float e = expf(x);
        return e / (1 + e);
    }
    // x = 0 takes this branch: e = 1 gives 1 - 1 / 2 = 0.5.
    const float e = expf(-x);
    return 1 - e / (e + 1);
}

} // namespace

void reference(const problem_t &p, const data_t &in, data_t &out) {
    // Sized before forward() writes by index; absent tensors become empty.
    for (int t : {DST_LAYER, DST_ITER, DST_ITER_C})
        out.t[t].assign(p.has(t) ? nelems(p.dims(t)) : 0, 0.f);
    ref_t r(p, in);
    // The order is fixed, since the backward pass works from the steps recorded by the forward
    // pass.
    r.forward(out);
    if (!p.fwd()) r.backward(out);
}

// Hidden states travel between steps and layers as u8 codes held in floats, while cell states stay
// unquantized. Each step forms integer sums of codes, scales them back to real values and
// requantizes the new hidden state.
void emulate_u8(const problem_t &p, const data_t &in, data_t &out) {
    const dim_t L = p.L, D = p.D(), T = p.T, N = p.N, DHC = p.DHC,
                GD = 4 * DHC;
    const float scale = p.data_scale(), shift = p.data_shift();
    const idx_t sl(p.dims(SRC_LAYER)), st(p.dims(SRC_ITER)),
            sc(p.dims(SRC_ITER_C)), di(p.dims(DST_ITER)),
            wl(p.dims(WEI_LAYER)), wi(p.dims(WEI_ITER)), pe(p.dims(WEI_PEEP)),
            bi(p.dims(BIAS)), dl(p.dims(DST_LAYER));
    // Clamped before rounding. With scale 63 and shift 64, x = 1 gives 127 and x = -2 gives -62,
    // clamped to 0. Ties follow the current rounding mode; under the default, to even, x = 1.5
    // gives 158.5 and then 158.
    auto quant = [&](float x) {
        float y = x * scale + shift;
        y = std::min(255.f, std::max(0.f, y));
        return (float)std::nearbyint(y);
    };
    // Inverse of quant up to rounding and clamping: 127 gives 1.
    auto deq = [&](float q) { return (q - shift) / scale; };
    // codes[l][d][t] rows of N x DHC.
    std::vector<float> codes(L * D * T * N * DHC);
    // Returns a reference, so the same helper stores a step's codes and reads those of the layer
    // below.
    auto code = [&](dim_t l, dim_t d, dim_t t, dim_t n, dim_t k) -> float & {
        return codes[(((l * D + d) * T + t) * N + n) * DHC + k];
    };
    for (int t : {DST_LAYER, DST_ITER, DST_ITER_C})
        out.t[t].assign(p.has(t) ? nelems(p.dims(t)) : 0, 0.f);
    for (dim_t d = 0; d < D; ++d)
        for (dim_t l = 0; l < L; ++l) {
            const bool l2r = p.dir == vyxl_unidirectional_left2right
                    || (D == 2 && d == 0);
            // Compensated bias.
            std::vector<float> cb(GD), inv(GD);
            // Every input code contains the shift, so each integer sum carries an extra shift *
            // (sum of the weight codes). Taking it off the bias in real units cancels it: a weight
            // sum of 10 with weight scale 31 removes 640 / 1953, about 0.328.
            for (dim_t j = 0; j < GD; ++j) {
                float sum = 0;
                for (dim_t m = 0; m < p.SIC; ++m)
                    sum += in.t[WEI_ITER][wi({l, d, m, j / DHC, j % DHC})];
                for (dim_t m = 0; m < p.SLC; ++m)
                    sum += in.t[WEI_LAYER][wl({l, d, m, j / DHC, j % DHC})];
                // Per-channel scales are numbered across all four gates, not restarted for each:
                // with DHC = 4, gate 1 channel 2 uses entry 6.
                const float w = p.wscale(p.per_oc ? j : 0);
                cb[j] = in.t[BIAS][bi({l, d, j / DHC, j % DHC})]
                        - sum * shift / (scale * w);
                // Kept as a rounded reciprocal and multiplied later; dividing at that point could
                // differ in the last bit.
                inv[j] = 1 / (w * scale);
            }
            for (dim_t n = 0; n < N; ++n) {
                std::vector<float> h(p.SIC), c(DHC, 0.f);
                for (dim_t k = 0; k < p.SIC; ++k) {
                    const float v = p.has(SRC_ITER)
                            ? in.t[SRC_ITER][st({l, d, n, k})]
                            : 0.f;
                    // A u8 initial state already holds codes and is taken unchanged. A real-valued
                    // one is quantized, and an absent one becomes the code of zero, 64, rather
                    // than 0.
                    h[k] = p.has(SRC_ITER) && p.src_iter_dt == vyxl_u8 ? v : quant(v);
                }
                if (p.has(SRC_ITER_C))
                    for (dim_t k = 0; k < DHC; ++k)
                        c[k] = in.t[SRC_ITER_C][sc({l, d, n, k})];
                for (dim_t step = 0; step < T; ++step) {
                    const dim_t t = l2r ? step : T - 1 - step;
                    std::vector<float> acc(GD);
                    for (dim_t j = 0; j < GD; ++j) {
                        // Integer accumulation is exact and independent of the order of the terms;
                        // rounding happens once, in the conversion to float below.
                        long s = 0;
                        for (dim_t m = 0; m < p.SLC; ++m) {
                            // Upper layers consume the stored codes directly, with no
                            // dequantization in between.
                            const float x = l == 0 ? in.t[SRC_LAYER][sl({t, n, m})]
                                                   : (m < DHC ? code(l - 1, d, t, n, m) : 0.f);
                            s += (long)x * (long)in.t[WEI_LAYER][wl({l, d, m, j / DHC, j % DHC})];
                        }
                        for (dim_t m = 0; m < p.SIC; ++m)
                            s += (long)h[m] * (long)in.t[WEI_ITER][wi({l, d, m, j / DHC, j % DHC})];
                        acc[j] = (float)s;
                    }
                    std::vector<float> hn(DHC), cn(DHC);
                    for (dim_t o = 0; o < DHC; ++o) {
                        auto D_ = [&](dim_t g) { return acc[g * DHC + o] * inv[g * DHC + o]; };
                        auto pw = [&](dim_t g) {
                            return p.peephole ? in.t[WEI_PEEP][pe({l, d, g, o})] : 0.f;
                        };
                        auto sg = [&](int k, float x) {
                            return p.test_mode ? x * p.gate_scale(k) : logisticf(x);
                        };
                        const float cp = c[o];
                        const float pi = p.peephole ? pw(0) * cp : 0.f;
                        const float pf = p.peephole ? pw(1) * cp : 0.f;
                        // The parentheses fix the order: peephole plus scaled sum, then bias.
                        // Float addition is not associative, so regrouping could change the last
                        // bit.
                        const float gi = sg(0, (pi + D_(0)) + cb[o]);
                        const float gf = sg(1, (pf + D_(1)) + cb[DHC + o]);
                        const float x2 = D_(2) + cb[2 * DHC + o];
                        const float gc = p.test_mode ? x2 * p.gate_scale(2) : tanhf(x2);
                        const float cc = gc * gi + gf * cp;
                        // Uses the new cell state cc, so it has to come after it, as in the
                        // double-precision cell.
                        const float po = p.peephole ? pw(2) * cc : 0.f;
                        const float go = sg(3, (po + D_(3)) + cb[3 * DHC + o]);
                        const float tcell = p.test_mode ? p.cell_scale() * cc : tanhf(cc);
                        cn[o] = cc;
                        // Quantized at once, so the next step and the layer above both see the
                        // rounded code and not the exact product.
                        hn[o] = quant(tcell * go);
                    }
                    for (dim_t o = 0; o < DHC; ++o)
                        code(l, d, t, n, o) = hn[o];
                    // From here h has DHC entries, and the next step reads SIC of them, so SIC
                    // must not exceed DHC.
                    h = hn;
                    c = cn;
                }
                if (p.has(DST_ITER))
                    for (dim_t k = 0; k < DHC; ++k)
                        out.t[DST_ITER][di({l, d, n, k})]
                                = p.dst_iter_dt == vyxl_u8 ? h[k] : deq(h[k]);
                // The cell state was never quantized and is returned as it is.
                if (p.has(DST_ITER_C))
                    for (dim_t k = 0; k < DHC; ++k)
                        out.t[DST_ITER_C][sc({l, d, n, k})] = c[k];
            }
        }
    const bool u8 = p.dst_layer_dt == vyxl_u8;
    for (dim_t t = 0; t < T; ++t)
        for (dim_t n = 0; n < N; ++n)
            for (dim_t k = 0; k < DHC; ++k) {
                const float q0 = code(L - 1, 0, t, n, k);
                if (p.dir == vyxl_bidirectional_sum) {
                    // Each code carries one shift, so the sum carries two. Codes 127 and 127 give
                    // 254, which is (254 - 128) / 63 = 2 as a real value. The u8 result keeps both
                    // shifts and saturates: 200 + 100 gives 255.
                    const float s = q0 + code(L - 1, 1, t, n, k);
                    out.t[DST_LAYER][dl({t, n, k})]
                            = u8 ? std::min(s, 255.f) : (s - 2 * shift) / scale;
                    continue;
                }
                out.t[DST_LAYER][dl({t, n, k})] = u8 ? q0 : deq(q0);
                // The second direction's channels follow the first DHC ones.
                if (p.dir == vyxl_bidirectional_concat) {
                    const float q1 = code(L - 1, 1, t, n, k);
                    out.t[DST_LAYER][dl({t, n, DHC + k})] = u8 ? q1 : deq(q1);
                }
            }
}

} // namespace rnn_test
