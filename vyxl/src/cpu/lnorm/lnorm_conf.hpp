// What a layer-normalization execution needs to know of its request: rows
// and columns, the flags, how rows and statistics are addressed, and the
// buffers of one execution.
#ifndef VYXL_CPU_LNORM_CONF_HPP
#define VYXL_CPU_LNORM_CONF_HPP

#include "common/utils.hpp"

namespace vyxl {
namespace lib {

struct lnorm_conf_t {
    bool fwd = true, training = true;
    bool global = false, use_ss = false;
    bool diff_ss = false; // backward computes the scale-shift gradient
    bool bf16 = false;
    bool dense = false; // rows of contiguous columns, rs elements apart
    bool stat_plain = false; // statistics of row r at index r
    float eps = 0.f;
    dim_t N = 0, C = 0; // rows (all dimensions but the last), columns
    dim_t rs = 0;
    // Rows per block of the scale-shift gradient's column sums
    // (lnorm_sum_block_rows); 0: over all rows in order.
    dim_t sum_rows = 0;
    md_t data {}, diff {}, stat {};

    // Scratchpad, in floats: each row's mean and reciprocal deviation for
    // the backward passes, then the column sums of every block of rows.
    size_t scratchpad_bytes() const {
        if (fwd) return 0;
        const dim_t blocks = sum_rows ? (N + sum_rows - 1) / sum_rows : 0;
        return (size_t)(2 * N + blocks * 2 * C) * sizeof(float);
    }
};

struct lnorm_io_t {
    const void *src = nullptr;
    void *dst = nullptr;
    float *mean = nullptr, *var = nullptr;
    const float *ss = nullptr; // gamma[C] then beta[C]
    const void *ddst = nullptr;
    void *dsrc = nullptr;
    float *dss = nullptr;
    float *scratch = nullptr;
};

// Rows per block of the column sums for the dense f32 backward with the
// scale-shift gradient at the AVX2 level exactly, from the shape alone:
// 16 (8 for rows of more than 2048 columns) times max(1, N / 4096), so
// fewer than 512 blocks; 0 elsewhere, where each column sums over the
// rows in order.
dim_t lnorm_sum_block_rows(const lnorm_conf_t &c);

void lnorm_fwd_dense(const lnorm_conf_t &c, const lnorm_io_t &io);
void lnorm_bwd_dense(const lnorm_conf_t &c, const lnorm_io_t &io);
void lnorm_fwd_generic(const lnorm_conf_t &c, const lnorm_io_t &io);
void lnorm_bwd_generic(const lnorm_conf_t &c, const lnorm_io_t &io);

} // namespace lib
} // namespace vyxl

#endif
