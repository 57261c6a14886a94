// Rows of the f32 cells' steps (outside the test mode) on the
// widest vectors the instruction-set limit allows: the same operations as
// the scalar rows of rnn_cells.cpp in the same order, so the same bits.
#ifndef VYXL_CPU_RNN_RNN_CELLS_VEC_HPP
#define VYXL_CPU_RNN_RNN_CELLS_VEC_HPP

#include "common/utils.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

// Columns [j0, j1) of one row; g holds the gate k sums at k * DHC on entry
// and the activated gates on return, bias and peep likewise (peep may be
// null). lstm: cp / co the previous and new cell state, h the output.
// gru1: u and r, and r * hp into rh; gru2: the candidate and the state h.
struct cell_vec_t {
    void (*lstm)(float *g, dim_t DHC, const float *bias, const float *peep,
            const float *cp, float *co, float *h, dim_t j0, dim_t j1);
    void (*gru1)(float *g, dim_t DHC, const float *bias, const float *hp,
            float *rh, dim_t j0, dim_t j1);
    void (*gru2)(float *g, dim_t DHC, const float *bias, const float *hp,
            float *h, dim_t j0, dim_t j1);
    // LSTM backward: the gate gradients into b (gate k at k * DHC) and the
    // previous cell state's into dp, from the gates g, the cell states cp
    // and cc, the incoming cell-state gradient dn and dh (or dl + di where
    // dh is null).
    void (*lstm_bwd)(const float *g, dim_t DHC, const float *peep,
            const float *cp, const float *cc, const float *dn,
            const float *dh, const float *dl, const float *di, float *dp,
            float *b, dim_t j0, dim_t j1);
};

// The table of the widest usable level, null where none is.
const cell_vec_t *cell_vec();

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
