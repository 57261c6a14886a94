// A layer's recurrent products on the library's gate-grouped GEMM (512-bit
// or AVX2), from weights packed by gates, as a sequence of phases in one
// parallel region: each phase's product waits for the one before it,
// without a barrier between them.
#ifndef VYXL_CPU_RNN_RNN_PHASES_HPP
#define VYXL_CPU_RNN_RNN_PHASES_HPP

#include <functional>

#include "cpu/rnn/rnn_cells.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

// C = A * W + beta * C on rows [0, M), W packed by sgemm_gates_pack_any with
// `gates` gates of `cols` columns (C's gate k at column k * cols), then
// cell(span) on each finished piece, on the thread that computed it.
struct phase_t {
    const float *A = nullptr;
    dim_t lda = 0, K = 0;
    const float *pk = nullptr;
    dim_t gates = 1, cols = 0;
    float beta = 1.f;
    float *C = nullptr;
    dim_t ldc = 0;
    std::function<void(span_t)> cell;
};

// Runs phases [0, n) of M rows in turn; get(p, ph) describes phase p (it
// may be called from any thread). The pieces of a phase (the register
// tiles' rows of one group of 32 columns of every gate) are shared out in
// contiguous runs, the same for every phase; a thread takes its own run
// from the front, group by group, then the pieces others have not started
// from the back, so a thread that loses its core holds the rest up by one
// piece at most. Every element is computed by one thread in one order:
// the results do not depend on the split.
void run_phases(dim_t n, dim_t M,
        const std::function<void(dim_t p, phase_t &ph)> &get);

// One product of run_products: C = A * W + beta * C on rows [0, M).
struct product_t {
    const float *A = nullptr;
    dim_t lda = 0, M = 0;
    float *C = nullptr;
    dim_t ldc = 0;
};

// Products [0, n) on the AVX2 gate-grouped kernel, all from one W of K
// rows packed by sgemm_gates_pack_any with `gates` gates of `cols`
// columns, on the library's threads: pieces of `run` column groups by a
// block of rows, claimed in turn, those of one run of groups (of every
// product) first so that the threads share its panels. A piece runs its K
// blocks in turn over all its groups, so that its rows of A stay in the
// second-level cache while the groups pass. Every element is computed by
// one thread in one order: the results do not depend on the split.
void run_products(const product_t *p, int n, dim_t K, const float *pk,
        dim_t gates, dim_t cols, float beta, dim_t run = 1);

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
