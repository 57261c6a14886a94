// The element-wise parts of one recurrent step, forward (after the gate
// products) and backward (before the gradient products), for the four
// cells. Every buffer is a row-major block of N rows with its own row
// stride; gate blocks hold G * DHC columns, gate k at columns k * DHC.
#ifndef VYXL_CPU_RNN_RNN_CELLS_HPP
#define VYXL_CPU_RNN_RNN_CELLS_HPP

#include "cpu/rnn/rnn_conf.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

// A read-only and a writable row-major block.
struct cblk_t {
    const float *p;
    dim_t ld;
    const float *row(dim_t i) const { return p + i * ld; }
};
struct blk_t {
    float *p;
    dim_t ld;
    float *row(dim_t i) const { return p + i * ld; }
};

// Forward. gates holds the products on entry and the activated gates on
// return; bias is [GB][DHC], peep [3][DHC] or null.
void vanilla_fwd(const conf_t &c, blk_t gates, const float *bias, blk_t h);
void lstm_fwd(const conf_t &c, blk_t gates, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, blk_t h);
// u8: acc holds the s32 gate sums over codes; bias is compensated for the
// data shift; h receives u8 codes.
void lstm_fwd_u8(const conf_t &c, const int32_t *acc, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, uint8_t *h,
        dim_t ldh);
// GRU: part 1 activates u and r and writes r * h_prev into rh; part 2
// finishes the candidate (whose product includes rh) and the new state.
void gru_fwd_part1(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t rh);
void gru_fwd_part2(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t h);
// Linear-before-reset GRU: s holds the three recurrent products; whb, when
// not null, receives the candidate's recurrent part plus bias row 3.
void lbr_fwd(const conf_t &c, blk_t gates, cblk_t s, const float *bias,
        cblk_t h_prev, blk_t h, float *whb);

// The forward steps on rows [r0, r1) and columns [j0, j1) of every gate
// only, on the calling thread (the forms above spread all rows over the
// threads).
struct span_t {
    dim_t r0, r1, j0, j1;
};
void vanilla_fwd_block(const conf_t &c, blk_t gates, const float *bias,
        blk_t h, span_t sp);
void lstm_fwd_block(const conf_t &c, blk_t gates, const float *bias,
        const float *peep, cblk_t c_prev, blk_t c_out, blk_t h, span_t sp);
void gru_fwd_part1_block(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t rh, span_t sp);
void gru_fwd_part2_block(const conf_t &c, blk_t gates, const float *bias,
        cblk_t h_prev, blk_t h, span_t sp);
void lbr_fwd_block(const conf_t &c, blk_t gates, cblk_t s, const float *bias,
        cblk_t h_prev, blk_t h, float *whb, span_t sp);

// Backward. dl and di are the incoming gradients of the step's output
// from the layer above and from the next step; b receives the gradients of
// the gate pre-activations (G * DHC columns, row stride G * DHC).
void vanilla_bwd(const conf_t &c, cblk_t gates, cblk_t dl, cblk_t di,
        float *b);
// dh is the gradient of the unprojected hidden value, or null to take
// dl + di; dc_next the incoming cell-state gradient, dc_prev the outgoing.
void lstm_bwd(const conf_t &c, cblk_t gates, const float *peep,
        cblk_t c_prev, cblk_t c_cur, cblk_t dh, cblk_t dl, cblk_t di,
        cblk_t dc_next, blk_t dc_prev, float *b);
// The same on rows [r0, r1) and columns [j0, j1) only, on the calling
// thread, b's rows ldb apart.
void vanilla_bwd_block(const conf_t &c, cblk_t gates, cblk_t dl, cblk_t di,
        float *b, dim_t ldb, span_t sp);
void lstm_bwd_block(const conf_t &c, cblk_t gates, const float *peep,
        cblk_t c_prev, cblk_t c_cur, cblk_t dh, cblk_t dl, cblk_t di,
        cblk_t dc_next, blk_t dc_prev, float *b, dim_t ldb, span_t sp);
// GRU part 1: b_u, b_c and the direct state gradient u * dH into dsi;
// part 2 (after dhr = b_c * W_c^T): b_r, dsi += dhr * r and hr = h * r.
void gru_bwd_part1(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, float *b, blk_t dsi);
void gru_bwd_part2(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dhr,
        blk_t dsi, float *b, float *hr);
// Linear-before-reset GRU: b the gate gradients, br the recurrent-side ones
// (b_u, b_r, r * b_c), dsi = u * dH.
void lbr_bwd(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, const float *whb, float *b, float *br, blk_t dsi);
// The same three on rows [r0, r1) and columns [j0, j1) only, on the
// calling thread, b's (and br's) rows ldb apart.
void gru_bwd_part1_block(const conf_t &c, cblk_t gates, cblk_t h_prev,
        cblk_t dl, cblk_t di, float *b, dim_t ldb, blk_t dsi, span_t sp);
void gru_bwd_part2_block(const conf_t &c, cblk_t gates, cblk_t h_prev,
        cblk_t dhr, blk_t dsi, float *b, dim_t ldb, float *hr, span_t sp);
void lbr_bwd_block(const conf_t &c, cblk_t gates, cblk_t h_prev, cblk_t dl,
        cblk_t di, const float *whb, float *b, float *br, dim_t ldb,
        blk_t dsi, span_t sp);

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
