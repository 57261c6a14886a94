// The inner loops that batch and layer normalization share, one table per
// instruction-set level. Each loop works on one run, strip or row of one
// thread; the implementations split the work and fix the order in which
// partial results combine, so results never depend on the thread count.
// All levels compute the same bits (see norm_loops.inc).
#ifndef VYXL_CPU_NORM_KERNELS_HPP
#define VYXL_CPU_NORM_KERNELS_HPP

#include <cstdint>

#include "common/parallel.hpp"
#include "common/utils.hpp"
#include "cpu/kernels/team_caches.hpp"

namespace vyxl {
namespace lib {

// A batch-normalization forward strip: `rows` rows of `width` lanes, rows
// `rs` elements apart; the lane parameters are arrays of `width` values, or
// single values for every lane when `bcast`. ws (nullable) is addressed
// like src; dst may be src.
struct bn_fwd_strip_t {
    const void *src;
    void *dst;
    uint8_t *ws;
    dim_t rows, rs, width;
    const float *mean, *rcp, *gamma, *beta;
    bool bcast, relu, bf16;
    // With bcast, whole aligned vectors of f32 outputs go around the caches
    // where the level does so.
    bool nt = false;
    // With bcast (nullable): the source of the strip a thread runs next, its
    // rows rs apart and at least as long; f32 lines of it are loaded while
    // this strip runs where the level takes PREFETCH_SPREAD.
    const void *next = nullptr;
};

// A batch-normalization backward strip, laid out like bn_fwd_strip_t. ws
// (nullable) zeroes the gradient where it is zero; dsrc may be ddst. With
// bcast, the sums may take `runs` (at most norm_kernels_t::bn_runs)
// channels at once, channel k at k * run_stride with its parameters and
// sums at index k; so may the source gradient (any number of runs), where
// run_stride is set.
struct bn_bwd_strip_t {
    const void *src, *ddst;
    void *dsrc;
    const uint8_t *ws;
    dim_t rows, rs, width;
    const float *mean, *rcp, *gamma;
    float L; // elements per channel
    bool bcast, global, bf16;
    int runs = 1;
    dim_t run_stride = 0;
    bool nt = false; // as in bn_fwd_strip_t, for dsrc
};

// One layer-normalization row of n elements (dst is y forward, dx
// backward, and may alias src or ddst). gamma and beta are null without
// scale-shift.
struct ln_row_t {
    const void *src, *ddst;
    void *dst;
    dim_t n;
    float mu, sigma, rho;
    const float *gamma, *beta;
    float c; // columns, as the formula divides by them
    bool global, bf16;
    // Backward: whole aligned vectors of an f32 dx go around the caches
    // where the level does so.
    bool nt = false;
};

// Columns [0, width) of `rows` layer-normalization rows, rows `rs` elements
// apart, with each row's mean and reciprocal deviation.
struct ln_cols_t {
    const void *src, *ddst;
    dim_t rows, rs, width;
    const float *mu, *rho;
    bool bf16;
};

struct norm_kernels_t {
    // out[r] = the sum of run r of n contiguous elements, runs rs elements
    // apart, in the fixed 64-lane order; with a mean, the sum of the
    // squared deviations from *mean.
    void (*run_sums)(const void *x, bool bf16, dim_t rows, dim_t rs, dim_t n,
            const float *mean, float *out);
    // acc[j] += the elements of lane j over the rows, in row order; with a
    // mean, their squared deviations from mean[j].
    void (*strip_sum)(const void *x, bool bf16, dim_t rows, dim_t rs, dim_t w,
            const float *mean, float *acc);
    void (*bn_fwd)(const bn_fwd_strip_t &s);
    // dg += x_hat * dd and db += dd in element order: per lane over the
    // rows, or over the whole run as one sum when bcast.
    void (*bn_reduce)(const bn_bwd_strip_t &s, float *dg, float *db);
    void (*bn_data)(const bn_bwd_strip_t &s, const float *dg, const float *db);
    void (*ln_row_fwd)(const ln_row_t &s);
    void (*ln_col_reduce)(const ln_cols_t &s, float *dg, float *db);
    // Up to rows_at_once rows of one shape (the same n, gamma, c, flags and
    // type).
    void (*ln_rows_bwd)(const ln_row_t *rows, int n);
    int rows_at_once;
    // Channels bn_reduce takes at once with bcast: 4, or V + 1 where the
    // sums of V run in the lanes of one vector and one more channel's beside
    // them (V with a workspace).
    int bn_runs;
    // Rows per ln_col_reduce call where the column sums go a block of rows
    // at a time over each thread's share of the columns; 0: all rows, in
    // groups of columns.
    int ln_col_rows;
};

// Whether the f32 outputs of an execution that moves `bytes` on a team of
// nthr threads go around the caches (the nt flags above): where that is
// more than the caches of the team's cores keep, so that the outputs would
// only push the inputs out and cost a read of every line before its write.
// The one decision of every normalization loop that streams.
inline bool norm_nt_stores(double bytes, int nthr = max_threads()) {
    return bytes > team_cache_bytes(nthr);
}

// Address of element `off` of f32 or bf16 data.
inline const char *norm_elem(const void *base, dim_t off, bool bf16) {
    return static_cast<const char *>(base) + off * (bf16 ? 2 : 4);
}
inline char *norm_elem(void *base, dim_t off, bool bf16) {
    return static_cast<char *>(base) + off * (bf16 ? 2 : 4);
}

// ln_rows_bwd for up to eight f32 rows at AVX2 (ln_rows_avx2.cpp): each
// row's two sums over its columns in order, the eight rows in the lanes of
// one vector, then dx row by row, the shared loop's bits. Dividing by a
// column count that is a power of two multiplies by its reciprocal, which
// is exact.
void lnorm_group_bwd_avx2(const ln_row_t *rows, int nr);

// The same backward of a group of up to eight f32 rows at AVX2 in two
// calls, the column sums of the scale-shift gradient in the first one's
// loads, for a group of a block of rows. lnorm_block_sweep_avx2: with acc,
// the rows' two sums (row r at acc[r] and acc[8 + r]); dg[j] += ((x - mu)
// * dy) * rho and db[j] += dy over the rows in order, from zero where
// from_zero (the block's first group: dg and db are not read); where tg is
// given (its last), the block's sums then go onto tg and tb (tg[j] += the
// block's dg[j], tb likewise) and dg, db are not written.
// lnorm_group_dx_avx2 then writes dx (from acc without global
// statistics), the bits of ln_rows_bwd.
void lnorm_block_sweep_avx2(const ln_row_t *rows, int nr, float *acc, float *dg,
        float *db, bool from_zero, float *tg, float *tb);
void lnorm_group_dx_avx2(const ln_row_t *rows, int nr, const float *acc);
// p[j] += q[j] for j in [0, n): the blocks' column sums added up their tree.
void lnorm_add_sums_avx2(float *p, const float *q, dim_t n);

// The output pass of the layer-normalization forward of one f32 row at
// AVX2 (mu and sigma set), the bits of ln_row_fwd; where next_x is given,
// the lines of the next row's source (next_x) and destination (next_y, as
// long as the row) are requested meanwhile.
void lnorm_row_fwd_avx2(const ln_row_t &s, const float *next_x, float *next_y);

// The table of the widest level the instruction-set limit allows, chosen
// on first use.
const norm_kernels_t &norm_kernels();

} // namespace lib
} // namespace vyxl

#endif
