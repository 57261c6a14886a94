// Pieces shared by matmul and inner product: tensors seen as (batches of)
// matrices, the resolution of scales and zero points for one execution,
// and the output epilogue (bias, output scale, post-ops, destination zero
// point, conversion) applied one row at a time.
#ifndef VYXL_CPU_KERNELS_MATRIX_COMMON_HPP
#define VYXL_CPU_KERNELS_MATRIX_COMMON_HPP

#include <functional>
#include <vector>

#include "common/primitive_desc.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

// Element offsets of a tensor read as batch x rows x cols:
// off(b, r, c) = base + batch[b] + row[r] + col[c]. The offset rule is a
// sum of one term per dimension, so the tables are exact for every layout.
struct mat_view_t {
    dim_t base = 0;
    std::vector<dim_t> batch {0}, row {0}, col {0};
    // col[c] == c for every c: rows are read and written as contiguous
    // runs without looking at the table.
    bool unit_col = true;
    dim_t off(dim_t b, dim_t r, dim_t c) const {
        return base + batch[b] + row[r] + col[c];
    }
};

// Matmul view: dims {[batch,] rows, cols}. A dimension of size 1 is
// broadcast over range[d] positions (range null: the tensor's own dims).
mat_view_t mat_view_matmul(const md_t &md, const dim_t *range = nullptr);
// Inner-product view: dim 0 the rows, dims 1.. flattened row-major into
// the cols; no batch.
mat_view_t mat_view_flat(const md_t &md);

// A 1-D tensor read as one row repeated over `rows` rows.
mat_view_t mat_view_vector(const md_t &md, dim_t rows);

// Unit-stride description of one matrix of a plain layout, as a GEMM
// operand: ld is the leading dimension and trans tells that the matrix is
// stored column-major. False when neither dimension has unit stride.
bool plain_gemm_operand(const md_t &md, int row_dim, int col_dim,
        dim_t rows, dim_t cols, bool &trans, dim_t &ld);

// f32 GEMM over a batch of matrices, C_b = op(A_b) op(B_b) (beta 0), b in
// [0, B): a, w and c give batch b's matrices, op(A) being M x K, op(B)
// K x N and C M x N with unit column stride. Large single products run on
// the GEMM's own threads; the others are cut into tiles of the B*M rows
// and of the N columns, one single-threaded GEMM call per thread, so that
// batches of small products and thin matrices keep every thread busy.
// row_done(b, m, n0, n1), when given, runs once for every finished piece
// [n0, n1) of row m of C_b, on the thread that wrote it, inside the GEMM's
// parallel region; the pieces of a row cover [0, N) once.
struct batched_sgemm_t {
    bool trans_a = false, trans_b = false;
    dim_t B = 1, M = 0, N = 0, K = 0;
    dim_t lda = 1, ldb = 1, ldc = 1;
    std::function<const float *(dim_t)> a, w;
    std::function<float *(dim_t)> c;
    std::function<void(dim_t b, dim_t m, dim_t n0, dim_t n1)> row_done;
};
void matrix_sgemm_batched(const batched_sgemm_t &g);

// Output scales and zero points of one execution. Scales hold 1 value or
// one per column; zero points are single values.
struct matrix_quant_t {
    std::vector<float> scales; // empty: none
    int32_t src_zp = 0, wei_zp = 0, dst_zp = 0;
};

// Checks at descriptor creation that the output scales are common (mask
// 0) or per column (mask == col_mask), with a static count of 1 or
// n_cols (n_cols unknown: any count, checked at execution); 3 otherwise.
status_t matrix_check_oscales(const scales_t &os, int col_mask, dim_t n_cols);
// Static zero points hold one value each (count 1, whatever the mask);
// 3 otherwise.
status_t matrix_check_zero_points(const attr_t &attr);
// Reads the static values of the attribute, or the run-time memories of
// the execution (513 and 4096 | arg); 2 when a run-time value is missing
// or its count is neither 1 nor n_cols.
status_t matrix_quant_resolve(matrix_quant_t &q, const attr_t &attr,
        const exec_ctx_t &ctx, dim_t n_cols);

// Bias, scale, post-ops, zero point and conversion of the outputs.
struct matrix_epilogue_t {
    const void *bias = nullptr;
    int bias_dt = 0;
    mat_view_t bias_v;
    const float *scales = nullptr;
    bool per_col_scale = false;
    int32_t dst_zp = 0;
    const post_ops_exec_t *po = nullptr;
    void *dst = nullptr;
    int dst_dt = 0;
    mat_view_t dst_v;
    int dst_ndims = 2; // 3: the logical position carries the batch

    bool has_post_ops() const { return po && !po->empty(); }
    bool has_sum() const { return po && po->has_sum(); }
    bool trivial() const {
        return !bias && !scales && dst_zp == 0 && !has_post_ops();
    }
};

// Finishes row r of batch b from its accumulators acc[0..N): the value
// (acc + bias) * scale goes through the post-ops (the sum reading the
// destination's old value), gets the zero point added, and is stored in
// the destination's type (nearest even, saturated). acc may alias the
// destination row when the destination is f32 with unit column stride and
// the chain has no sum.
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        const float *acc, dim_t N);
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        const int32_t *acc, dim_t N);
// The same for the n columns of row r that start at column j0.
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        dim_t j0, const float *acc, dim_t n);
void matrix_finish_row(const matrix_epilogue_t &ep, dim_t b, dim_t r,
        dim_t j0, const int32_t *acc, dim_t n);

// Row r of matrix b of a view, as plain f32 (converted from the data
// type), or as the raw elements of a brain-float or s8/u8 tensor.
void matrix_gather_f32(const mat_view_t &v, int dt, const void *data,
        dim_t b, dim_t r, dim_t cols, float *out);
void matrix_gather_bf16(const mat_view_t &v, const void *data, dim_t b,
        dim_t r, dim_t cols, uint16_t *out);
void matrix_gather_i8(const mat_view_t &v, const void *data, dim_t b,
        dim_t r, dim_t cols, uint8_t *out);

} // namespace lib
} // namespace vyxl

#endif
