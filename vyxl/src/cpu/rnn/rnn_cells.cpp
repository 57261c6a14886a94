// Element-wise recurrent step kernels. The formulas keep one order of
// operations in single precision (the GRU blend in double). The u8 LSTM
// uses the C library's expf and tanhf, so that its codes repeat those of
// the quantization rules bit for bit; the f32 cells use branch-free
// exponentials the compiler vectorizes (within a few ulp of the C
// library's, and the same on every instruction set; the LSTM and GRU rows
// run on vectors where the level allows, with the same bits). In the test
// mode every nonlinearity becomes a multiplication by its scale. The whole
// steps spread their rows over the threads; the block forms run a span of
// rows and columns on the calling thread.
#include "cpu/rnn/rnn_cells.hpp"

#include <cmath>

#include "cpu/rnn/rnn_cells_vec.hpp"
#include "cpu/rnn/rnn_io.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

// The exponential is taken of the negated magnitude in both branches, so it stays at or below 1
// and cannot overflow. At x = 0 the second branch gives 1 - 1 / 2 = 0.5.
inline float logistic(float x) {
    if (x < 0) {
        const float e = expf(x);
        return e / (1 + e);
    }
    const float e = expf(-x);
    return 1 - e / (e + 1);
}
// e^x for x in [-87, 88] (clamped outside): 2^n * e^r with r reduced by
// a two-part ln 2 and a degree-7 polynomial; within 2 ulp, and logistic
// and tanh below within 5 ulp of the exact values.
inline float fast_exp(float x) {
    // The limits keep n within -126..127, so the biased exponent built below stays within 1..254,
    // the normal floats. A NaN fails both comparisons and passes through.
    x = x < -87.f ? -87.f : x;
    x = x > 88.f ? 88.f : x;
    // Adding 1.5 * 2^23 moves the sum to where floats are one apart, so the fraction is rounded
    // away; the subtraction leaves the nearest integer. For x = 1, 1.4427 becomes n = 1. The
    // compiler must not cancel the two constants against each other.
    float n = (x * 1.44269504f + 12582912.f) - 12582912.f;
    // The first part of ln 2 has few enough significant bits that its product with n is exact, so
    // the second part restores the precision that the subtraction would lose. With n = 1 and x =
    // 1, r is about 0.30685. It has to be computed before n is replaced for NaN input.
    const float r = (x - n * 0.693145752f) - n * 1.42860677e-6f;
    n = n == n ? n : 0.f; // NaN stays in r, not in the exponent bits
    // Horner evaluation of the Taylor series, with coefficients 1/7! down to 1/0!. After the
    // rounding above, |r| is at most about ln 2 / 2, which is why so few terms are enough.
    float p = 1.f / 5040;
    p = p * r + 1.f / 720;
    p = p * r + 1.f / 120;
    p = p * r + 1.f / 24;
    p = p * r + 1.f / 6;
    p = p * r + 0.5f;
    p = p * r + 1.f;
    p = p * r + 1.f;
    // Puts n into the exponent field of a float with a zero mantissa: n = 1 gives 128 << 23, the
    // bits of 2.0f. For x = 1 the result is then about 1.35914 * 2 = 2.71828.
    const int32_t bits = ((int32_t)n + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

// Works on -|x| and mirrors the result for x >= 0, so the exponential cannot overflow and one code
// path serves both signs. For x = 2, e is 0.1353, y is 0.1192 and the result is 0.8808. The clamp
// in fast_exp keeps the result for very negative x slightly above zero.
inline float fast_logistic(float x) {
    const float e = fast_exp(-std::fabs(x));
    const float y = e / (1.f + e);
    return x < 0 ? y : 1.f - y;
}

// tanh: an odd series near 0, 1 - 2 / (e^2|x| + 1) elsewhere.
inline float fast_tanh(float x) {
    // Both forms are computed and one is selected at the end, which keeps the function free of
    // branches. The series covers small |x|, where 1 - 2 / (...) would subtract nearly equal
    // numbers and lose digits.
    const float ax = std::fabs(x), x2 = x * x;
    float p = 62.f / 2835;
    p = p * x2 - 17.f / 315;
    p = p * x2 + 2.f / 15;
    p = p * x2 - 1.f / 3;
    const float small = x + x * x2 * p;
    // At |x| = 0.5 this is 1 - 2 / (2.71828 + 1) = 0.4621. From |x| = 44 on, the clamp in fast_exp
    // holds the exponential finite and the result rounds to 1.
    const float big = 1.f - 2.f / (fast_exp(2.f * ax) + 1.f);
    return ax < 0.25f ? small : (x < 0 ? -big : big);
}

// This and one_m_square are the derivatives of logistic and tanh written in terms of their
// outputs, so the backward steps can work from the stored gates without the original sums.
inline float x_m_square(float x) {
    return x - x * x;
}
inline float one_m_square(float x) {
    return 1 - x * x;
}

// The nonlinearities of a step: logistic gates, tanh candidate and cell
// activation, or their linear test-mode replacements.
// exact: the C library's functions (u8), else the vectorizable ones.
template <bool test, bool exact = false>
struct acts_t {
    // The scales are kept by pointer, not copied, so the storage behind them must outlive this
    // object.
    const float *s;
    float sc;
    explicit acts_t(const conf_t &c) : s(c.gate_scales), sc(c.cell_scale) {}
    // The index k selects a scale and matters in test mode alone. Both flags are template
    // constants, so the choice costs nothing per element.
    float sigm(int k, float x) const {
        return test ? x * s[k] : exact ? logistic(x) : fast_logistic(x);
    }
    float tanh(int k, float x) const {
        return test ? x * s[k] : exact ? tanhf(x) : fast_tanh(x);
    }
    float cell(float x) const {
        return test ? sc * x : exact ? tanhf(x) : fast_tanh(x);
    }
};

template <typename F>
void for_rows(const conf_t &c, F f) {
    rnn::for_rows(c.N, c.G * c.DHC, f);
}


// Derivative from the activated value g.
float vanilla_dact(const conf_t &c, float g) {
    if (c.test_mode) return c.gate_scales[0] * g;
    switch (c.activation) {
        case vyxl_eltwise_tanh: return one_m_square(g);
        case vyxl_eltwise_logistic: return x_m_square(g);
        // Leaky ReLU: the sign of the output stands in for the sign of the input, which needs an
        // alpha that is not negative. An output of exactly 0 takes the slope alpha, matching the x
        // > 0 test of the forward step.
        default: return g > 0 ? 1.f : c.alpha;
    }
}

// One LSTM element: the gate sums come from g(k) (the products, or the
// de-quantized u8 sums); i, f use the previous cell state through the
// peephole, o the new one.
struct lstm_elem_t {
    // The four gates after activation, then the new cell state and the hidden output. The forward
    // step stores the gates in the order i, f, c, o, and the backward step relies on that order.
    float gi, gf, gc, go, cn, h;
};

// The bias holds four runs of DHC values (i, f, c, o), while the peephole weights hold three (i,
// f, o), so the output gate uses run 3 of one and run 2 of the other. A null peep drops the
// peephole terms.
template <bool test, bool exact, typename G>
lstm_elem_t lstm_elem(const acts_t<test, exact> &a, G g, const float *bias,
        const float *peep, dim_t DHC, dim_t j, float cprev) {
    lstm_elem_t e;
    const float pi = peep ? peep[j] * cprev : 0.f;
    const float pf = peep ? peep[DHC + j] * cprev : 0.f;
    e.gi = a.sigm(0, (pi + g(0)) + bias[j]);
    e.gf = a.sigm(1, (pf + g(1)) + bias[DHC + j]);
    e.gc = a.tanh(2, g(2) + bias[2 * DHC + j]);
    // The new cell state must exist before the output gate, whose peephole reads it. With gc =
    // 0.8, gi = 0.5, gf = 0.9 and cprev = 1, cn is 0.4 + 0.9 = 1.3.
    e.cn = e.gc * e.gi + e.gf * cprev;
    const float po = peep ? peep[2 * DHC + j] * e.cn : 0.f;
    e.go = a.sigm(3, (po + g(3)) + bias[3 * DHC + j]);
    e.h = a.cell(e.cn) * e.go;
    return e;
}

// On entry the gates hold the summed products without bias; on return they hold the activated
// values that lstm_bwd_block reads. Column j touches its own slot in each of the four gate runs,
// so disjoint column spans do not interfere.
template <bool test>
void lstm_fwd_t(const conf_t &c, blk_t gates, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, blk_t h, span_t sp) {
    const acts_t<test> a(c);
    // The vector kernels implement the real nonlinearities, so test mode always takes the scalar
    // loop, as does a null return from cell_vec.
    const cell_vec_t *v = test ? nullptr : cell_vec();
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        float *g = gates.row(i);
        const float *cp = c_prev.row(i);
        float *co = c_out.row(i), *ho = h.row(i);
        if (v) {
            v->lstm(g, DHC, bias, peep, cp, co, ho, sp.j0, sp.j1);
            continue;
        }
        for (dim_t j = sp.j0; j < sp.j1; ++j) {
            const lstm_elem_t e = lstm_elem(a,
                    [&](dim_t k) { return g[k * DHC + j]; }, bias, peep, DHC,
                    j, cp[j]);
            // The sums are overwritten in place. This works because lstm_elem has already read all
            // four sums of column j through the lambda, which refers to g directly.
            g[j] = e.gi;
            g[DHC + j] = e.gf;
            g[2 * DHC + j] = e.gc;
            g[3 * DHC + j] = e.go;
            co[j] = e.cn;
            ho[j] = e.h;
        }
    }
}

// Takes integer sums packed at 4 * DHC per row and leaves them unchanged: the activated gates are
// not stored, just the cell state in float and the output in u8.
template <bool test>
void lstm_fwd_u8_t(const conf_t &c, const int32_t *acc, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, uint8_t *h,
        dim_t ldh) {
    const acts_t<test, true> a(c);
    const dim_t DHC = c.DHC, GD = 4 * DHC;
    const float *inv = c.inv_scales.data();
    const float scale = c.data_scale, shift = c.data_shift;
    for_rows(c, [&](dim_t i) {
        const int32_t *g = acc + i * GD;
        const float *cp = c_prev.row(i);
        float *co = c_out.row(i);
        uint8_t *ho = h + i * ldh;
        for (dim_t j = 0; j < DHC; ++j) {
            const lstm_elem_t e = lstm_elem(a,
                    [&](dim_t k) {
                        const dim_t col = k * DHC + j;
                        // The scale is looked up per gate and column, so inv_scales needs an entry
                        // for each of the 4 * DHC columns.
                        return (float)g[col] * inv[col];
                    },
                    bias, peep, DHC, j, cp[j]);
            co[j] = e.cn;
            // Maps the float output to the u8 range: with scale 100 and shift 50, an output of 0.5
            // becomes 100. The limits are applied in float before the conversion, so with scale
            // 200 and shift 100 an output of 1 gives 300 and is cut to 255.
            float y = e.h * scale + shift;
            if (y > 255.f) y = 255.f;
            if (y < 0.f) y = 0.f;
            ho[j] = saturate_to_u8(y);
        }
    });
}

// Activates the first two gate runs and writes the reset state r * h_prev. The third run, the
// candidate, is left alone: its sum has to be complete before part 2 activates it.
template <bool test>
void gru_fwd_part1_t(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t rh, span_t sp) {
    const acts_t<test> a(c);
    const cell_vec_t *v = test ? nullptr : cell_vec();
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        float *g = gates.row(i);
        const float *hp = h_prev.row(i);
        float *o = rh.row(i);
        if (v) {
            v->gru1(g, DHC, bias, hp, o, sp.j0, sp.j1);
            continue;
        }
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float u = a.sigm(0, g[k] + bias[k]);
            const float r = a.sigm(1, g[DHC + k] + bias[DHC + k]);
            g[k] = u;
            g[DHC + k] = r;
            o[k] = r * hp[k];
        }
    }
}

// Must follow part 1 on the same elements, because it takes u from the gates as already activated
// and adds no bias to it. The activated candidate is stored back for the backward step.
template <bool test>
void gru_fwd_part2_t(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t h, span_t sp) {
    const acts_t<test> a(c);
    const cell_vec_t *v = test ? nullptr : cell_vec();
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        float *g = gates.row(i);
        const float *hp = h_prev.row(i);
        float *o = h.row(i);
        if (v) {
            v->gru2(g, DHC, bias, hp, o, sp.j0, sp.j1);
            continue;
        }
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float u = g[k];
            const float cc = a.tanh(2, g[2 * DHC + k] + bias[2 * DHC + k]);
            // Blends in double and rounds to float at the end. With u = 0.25, cc = 0.8 and hp =
            // 0.4 this gives 0.6 + 0.1 = 0.7. This v hides the kernel pointer of the same name
            // within the loop body.
            const double v = (1.0 - (double)u) * (double)cc
                    + (double)hp[k] * (double)u;
            o[k] = (float)v;
            g[2 * DHC + k] = cc;
        }
    }
}

// The recurrent products arrive apart from the gates, in s, because the reset gate scales their
// candidate part after the matrix product. That is why one pass is enough here where the plain GRU
// needs two parts.
template <bool test>
void lbr_fwd_t(const conf_t &c, blk_t gates, cblk_t s, const float *bias,
        cblk_t h_prev, blk_t h, float *whb, span_t sp) {
    const acts_t<test> a(c);
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        float *g = gates.row(i);
        const float *sp_ = s.row(i), *hp = h_prev.row(i);
        float *o = h.row(i);
        float *w = whb ? whb + i * DHC : nullptr;
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float u = a.sigm(0, (g[k] + sp_[k]) + bias[k]);
            const float r
                    = a.sigm(1, (g[DHC + k] + sp_[DHC + k]) + bias[DHC + k]);
            // The recurrent candidate product has a bias of its own, the fourth run, added before
            // r is applied. With wh = 0.6, r = 0.5, a gate sum of 0.2 and a bias of 0.1, the tanh
            // argument is 0.3 + 0.2 + 0.1 = 0.6.
            const float wh = sp_[2 * DHC + k] + bias[3 * DHC + k];
            const float cc
                    = a.tanh(2, (wh * r + g[2 * DHC + k]) + bias[2 * DHC + k]);
            g[k] = u;
            g[DHC + k] = r;
            g[2 * DHC + k] = cc;
            // Unlike gru_fwd_part2_t, this blend stays in single precision.
            o[k] = (1 - u) * cc + hp[k] * u;
            // lbr_bwd_block needs wh for the reset gate's gradient, so it is saved when the caller
            // passes a buffer, packed at DHC values per row. A null whb skips this.
            if (w) w[k] = wh;
        }
    }
}

// The result goes to both places: h is the output of the step, and the gate copy is what
// vanilla_bwd_block differentiates from.
template <typename F>
void vanilla_fwd_t(blk_t gates, const float *bias, blk_t h, F act,
        span_t sp) {
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        float *g = gates.row(i), *o = h.row(i);
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float y = act(g[k] + bias[k]);
            g[k] = y;
            o[k] = y;
        }
    }
}

// Calls f on the span of each row, rows spread over the threads.
template <typename F>
void each_row(const conf_t &c, F f) {
    for_rows(c, [&](dim_t i) { f(span_t {i, i + 1, 0, c.DHC}); });
}

} // namespace

void vanilla_fwd_block(const conf_t &c, blk_t gates, const float *bias,
        blk_t h, span_t sp) {
    // The activation is chosen once per block, outside the element loop. Any value other than tanh
    // and logistic is handled as a leaky ReLU; with alpha = 0.1, an input of -2 gives -0.2.
    const float s = c.gate_scales[0], alpha = c.alpha;
    if (c.test_mode)
        vanilla_fwd_t(gates, bias, h, [=](float x) { return s * x; }, sp);
    else if (c.activation == vyxl_eltwise_tanh)
        vanilla_fwd_t(gates, bias, h, fast_tanh, sp);
    else if (c.activation == vyxl_eltwise_logistic)
        vanilla_fwd_t(gates, bias, h, fast_logistic, sp);
    else
        vanilla_fwd_t(gates, bias, h,
                [=](float x) { return x > 0 ? x : alpha * x; }, sp);
}

void lstm_fwd_block(const conf_t &c, blk_t gates, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, blk_t h, span_t sp) {
    // Turns the run-time flag into a template argument once per block, so the element loop carries
    // no test of it.
    if (c.test_mode)
        lstm_fwd_t<true>(c, gates, bias, peep, c_prev, c_out, h, sp);
    else
        lstm_fwd_t<false>(c, gates, bias, peep, c_prev, c_out, h, sp);
}

void gru_fwd_part1_block(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t rh, span_t sp) {
    if (c.test_mode)
        gru_fwd_part1_t<true>(c, gates, bias, h_prev, rh, sp);
    else
        gru_fwd_part1_t<false>(c, gates, bias, h_prev, rh, sp);
}

void gru_fwd_part2_block(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t h, span_t sp) {
    if (c.test_mode)
        gru_fwd_part2_t<true>(c, gates, bias, h_prev, h, sp);
    else
        gru_fwd_part2_t<false>(c, gates, bias, h_prev, h, sp);
}

void lbr_fwd_block(const conf_t &c, blk_t gates, cblk_t s, const float *bias,
        cblk_t h_prev, blk_t h, float *whb, span_t sp) {
    if (c.test_mode)
        lbr_fwd_t<true>(c, gates, s, bias, h_prev, h, whb, sp);
    else
        lbr_fwd_t<false>(c, gates, s, bias, h_prev, h, whb, sp);
}

void vanilla_fwd(const conf_t &c, blk_t gates, const float *bias, blk_t h) {
    each_row(c, [&](span_t sp) { vanilla_fwd_block(c, gates, bias, h, sp); });
}

void lstm_fwd(const conf_t &c, blk_t gates, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, blk_t h) {
    each_row(c, [&](span_t sp) {
        lstm_fwd_block(c, gates, bias, peep, c_prev, c_out, h, sp);
    });
}

// Has no block form: the threading over rows happens inside the template. ldh is the distance
// between output rows in u8 elements.
void lstm_fwd_u8(const conf_t &c, const int32_t *acc, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, uint8_t *h,
        dim_t ldh) {
    if (c.test_mode)
        lstm_fwd_u8_t<true>(c, acc, bias, peep, c_prev, c_out, h, ldh);
    else
        lstm_fwd_u8_t<false>(c, acc, bias, peep, c_prev, c_out, h, ldh);
}

void gru_fwd_part1(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t rh) {
    each_row(c, [&](span_t sp) {
        gru_fwd_part1_block(c, gates, bias, h_prev, rh, sp);
    });
}

void gru_fwd_part2(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t h) {
    each_row(c, [&](span_t sp) {
        gru_fwd_part2_block(c, gates, bias, h_prev, h, sp);
    });
}

void lbr_fwd(const conf_t &c, blk_t gates, cblk_t s, const float *bias,
        cblk_t h_prev, blk_t h, float *whb) {
    each_row(c, [&](span_t sp) {
        lbr_fwd_block(c, gates, s, bias, h_prev, h, whb, sp);
    });
}

// The two incoming gradients are summed because they belong to the same output. The gates must
// already hold the activated values of the forward step. The distance between rows of b is given
// by ldb, so a block caller may use rows wider than DHC.
void vanilla_bwd_block(const conf_t &c, cblk_t gates, cblk_t dl, cblk_t di,
        float *b, dim_t ldb, span_t sp) {
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        const float *g = gates.row(i), *l = dl.row(i), *it = di.row(i);
        float *o = b + i * ldb;
        for (dim_t k = sp.j0; k < sp.j1; ++k)
            o[k] = (l[k] + it[k]) * vanilla_dact(c, g[k]);
    }
}

void vanilla_bwd(const conf_t &c, cblk_t gates, cblk_t dl, cblk_t di,
        float *b) {
    each_row(c, [&](span_t sp) {
        vanilla_bwd_block(c, gates, dl, di, b, c.DHC, sp);
    });
}

// Runs the chain rule backwards through lstm_elem, writing the gradients of the four gate sums to
// b in the gate order and the gradient of the previous cell state to dc_prev.
void lstm_bwd_block(const conf_t &c, cblk_t gates, const float *peep,
        cblk_t c_prev, cblk_t c_cur, cblk_t dh, cblk_t dl, cblk_t di,
        cblk_t dc_next, blk_t dc_prev, float *b, dim_t ldb, span_t sp) {
    const dim_t DHC = c.DHC;
    const bool test = c.test_mode;
    const float sc = c.cell_scale;
    const cell_vec_t *v = test ? nullptr : cell_vec();
    for (dim_t r = sp.r0; r < sp.r1; ++r) {
        const float *g = gates.row(r), *cp = c_prev.row(r),
                    *cc = c_cur.row(r), *dn = dc_next.row(r);
        // dh is optional: when present it is used as the output gradient in place of the sum dl +
        // di.
        const float *h = dh.p ? dh.row(r) : nullptr;
        const float *l = dl.row(r), *it = di.row(r);
        float *dp = dc_prev.row(r), *o = b + r * ldb;
        if (v) {
            v->lstm_bwd(g, DHC, peep, cp, cc, dn, h, l, it, dp, o, sp.j0,
                    sp.j1);
            continue;
        }
        for (dim_t j = sp.j0; j < sp.j1; ++j) {
            const float gi = g[j], gf = g[DHC + j], gc = g[2 * DHC + j],
                        go = g[3 * DHC + j];
            const float d = h ? h[j] : l[j] + it[j];
            // The forward step does not store the activated cell state, so it is computed again
            // from c_cur with the same function.
            const float tc = test ? sc * cc[j] : fast_tanh(cc[j]);
            // The output gate comes first because its peephole read the new cell state, so d_o
            // feeds into dcell, which the other three gates depend on. With go = 0.5, d = 1 and tc
            // = 0.6, d_o is 0.25 * 0.6 = 0.15.
            const float d_o = x_m_square(go) * (d * tc);
            // Sums the paths into the new cell state: the next step's cell gradient, the hidden
            // output and, below, the output peephole. With dn = 0 and the numbers above it is 0.5
            // * (1 - 0.36) = 0.32.
            float dcell = dn[j] + (go * d) * one_m_square(tc);
            if (peep) dcell += d_o * peep[2 * DHC + j];
            const float d_f = x_m_square(gf) * (cp[j] * dcell);
            const float d_i = (gc * dcell) * x_m_square(gi);
            const float d_c = (gi * dcell) * one_m_square(gc);
            float dprev = gf * dcell;
            // The previous cell state also reached the i and f gates through their peepholes, so
            // their gradients flow back into it, besides the direct path through the forget gate.
            if (peep) {
                dprev += d_f * peep[DHC + j];
                dprev += d_i * peep[j];
            }
            o[j] = d_i;
            o[DHC + j] = d_f;
            o[2 * DHC + j] = d_c;
            o[3 * DHC + j] = d_o;
            dp[j] = dprev;
        }
    }
}

void lstm_bwd(const conf_t &c, cblk_t gates, const float *peep,
        cblk_t c_prev, cblk_t c_cur, cblk_t dh, cblk_t dl, cblk_t di,
        cblk_t dc_next, blk_t dc_prev, float *b) {
    each_row(c, [&](span_t sp) {
        lstm_bwd_block(c, gates, peep, c_prev, c_cur, dh, dl, di, dc_next,
                dc_prev, b, 4 * c.DHC, sp);
    });
}

// Handles what does not depend on the reset gate: the update and candidate slots of b, and the
// part of the state gradient that passes straight through u. The reset slot of b stays unwritten
// until part 2.
void gru_bwd_part1_block(const conf_t &c, cblk_t gates, cblk_t h_prev,
        cblk_t dl, cblk_t di, float *b, dim_t ldb, blk_t dsi, span_t sp) {
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        const float *g = gates.row(i), *hp = h_prev.row(i), *l = dl.row(i),
                    *it = di.row(i);
        float *o = b + i * ldb, *ds = dsi.row(i);
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float u = g[k], cc = g[2 * DHC + k];
            const float dH = l[k] + it[k];
            // The output is (1 - u) * cc + u * hp, so its derivative by u is hp - cc. With u =
            // 0.25, hp = 0.4, cc = 0.8 and dH = 1 this gives 0.1875 * -0.4 = -0.075.
            o[k] = x_m_square(u) * ((hp[k] - cc) * dH);
            o[2 * DHC + k] = ((1 - u) * dH) * one_m_square(cc);
            ds[k] = u * dH;
        }
    }
}

// dhr is the gradient of the product r * h_prev, which is split here between r and h_prev. The
// product itself is rebuilt into hr, packed at DHC values per row.
void gru_bwd_part2_block(const conf_t &c, cblk_t gates, cblk_t h_prev,
        cblk_t dhr, blk_t dsi, float *b, dim_t ldb, float *hr, span_t sp) {
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        const float *g = gates.row(i), *hp = h_prev.row(i),
                    *d = dhr.row(i);
        float *o = b + i * ldb, *ds = dsi.row(i), *h = hr + i * DHC;
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float r = g[DHC + k];
            h[k] = hp[k] * r;
            // Adds to the value part 1 left in dsi, so part 1 must have run on these elements, and
            // running this twice would count the term twice.
            ds[k] = d[k] * r + ds[k];
            o[DHC + k] = (hp[k] * d[k]) * x_m_square(r);
        }
    }
}

// Needs the whb buffer filled by the forward step, which is optional there but read for every row
// here. Two sets of gradients come out: b for the gate sums and br for the recurrent products.
void lbr_bwd_block(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, const float *whb, float *b, float *br, dim_t ldb,
        blk_t dsi, span_t sp) {
    const dim_t DHC = c.DHC;
    for (dim_t i = sp.r0; i < sp.r1; ++i) {
        const float *g = gates.row(i), *hp = h_prev.row(i), *l = dl.row(i),
                    *it = di.row(i), *w = whb + i * DHC;
        float *o = b + i * ldb, *orr = br + i * ldb, *ds = dsi.row(i);
        for (dim_t k = sp.j0; k < sp.j1; ++k) {
            const float u = g[k], r = g[DHC + k], cc = g[2 * DHC + k];
            const float dH = l[k] + it[k];
            const float bu = x_m_square(u) * ((hp[k] - cc) * dH);
            const float bc = ((1 - u) * dH) * one_m_square(cc);
            // The reset gate multiplies wh inside the candidate sum, so its gradient is the
            // candidate's gradient times wh, times the logistic derivative.
            const float bres = x_m_square(r) * (bc * w[k]);
            o[k] = bu;
            o[DHC + k] = bres;
            o[2 * DHC + k] = bc;
            orr[k] = bu;
            orr[DHC + k] = bres;
            // The recurrent product entered the candidate scaled by r, so its gradient carries
            // that factor; the other two slots are the same in b and br.
            orr[2 * DHC + k] = r * bc;
            ds[k] = u * dH;
        }
    }
}

void gru_bwd_part1(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, float *b, blk_t dsi) {
    each_row(c, [&](span_t sp) {
        gru_bwd_part1_block(c, gates, h_prev, dl, di, b, 3 * c.DHC, dsi, sp);
    });
}

// Call this after gru_bwd_part1 has finished, with the same b and dsi: it fills the remaining slot
// of each row of b and completes dsi.
void gru_bwd_part2(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dhr,
        blk_t dsi, float *b, float *hr) {
    each_row(c, [&](span_t sp) {
        gru_bwd_part2_block(c, gates, h_prev, dhr, dsi, b, 3 * c.DHC, hr, sp);
    });
}

void lbr_bwd(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, const float *whb, float *b, float *br, blk_t dsi) {
    each_row(c, [&](span_t sp) {
        lbr_bwd_block(c, gates, h_prev, dl, di, whb, b, br, 3 * c.DHC, dsi,
                sp);
    });
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
