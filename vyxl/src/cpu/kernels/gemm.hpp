// GEMM kernels shared by vyxl_sgemm, matmul, inner product, convolution and
// the recurrent cells. Row-major; C = alpha * op(A) * op(B) + beta * C,
// beta 0 writes C without reading it.
#ifndef VYXL_CPU_KERNELS_GEMM_HPP
#define VYXL_CPU_KERNELS_GEMM_HPP

#include <cstddef>
#include <cstdint>
#include <functional>

namespace vyxl {
namespace lib {

// Called once for every finished block of C, rows [m0, m1) by columns
// [n0, n1), on the thread that computed it (inside the GEMM's parallel
// region): the caller finishes the block while it is still in the caches,
// without a parallel pass of its own over C.
using sgemm_done_t
        = std::function<void(int64_t m0, int64_t m1, int64_t n0, int64_t n1)>;

// trans_a / trans_b: the operand is stored transposed.
void sgemm(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc);
// The same, handing each finished block of C to done.
void sgemm(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc, const sgemm_done_t &done);

// True where sgemm runs on the library's own kernel, which splits a single
// product of any shape over the threads and packs each panel once per
// block of C: callers then hand it whole products rather than slices.
bool sgemm_splits_any_shape();

// sgemm's 512-bit kernel, for processors where that level is usable; sizes
// must have a product (M, N, K > 0) and alpha must not be 0.
void sgemm_avx512(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc, const sgemm_done_t *done = nullptr);

// B of `gates` blocks of gate_cols columns (block k at column k *
// gate_cols), packed once for many products on the 512-bit kernel: in
// groups of 32 columns, each group holding those columns of every gate in
// turn, so that the products of a range of groups give all the gates of
// the same columns. The size in floats, the number of groups, the packing
// (on the library's threads) and, on the calling thread, C rows [0, M) by
// the gate columns of groups [g0, g1) (columns [32 g0, 32 g1) of every
// gate, cut at gate_cols; C's gate k at column k * gate_cols). Sums in
// the order of sgemm's, so the results equal sgemm's bit for bit.
// Rows of the 512-bit kernel's register tile: row blocks of C on multiples
// of it leave no partial tiles.
constexpr int64_t sgemm_tile_rows = 14;
// Columns of a gate in one group of a gate-grouped copy of B.
constexpr int64_t sgemm_group_cols = 32;
size_t sgemm_gates_packed_size(int64_t K, int64_t gates, int64_t gate_cols);
int64_t sgemm_gate_groups(int64_t gate_cols);
void sgemm_gates_pack(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed);
void sgemm_gates(int64_t M, int64_t g0, int64_t g1, int64_t K, float alpha,
        const float *A, int64_t lda, const float *packed, int64_t gates,
        int64_t gate_cols, float beta, float *C, int64_t ldc);

// The same two on 256-bit vectors with FMA (sgemm_avx2.cpp), in the same
// packed size and groups (laid out for this kernel only). Each element
// sums its products over K blocks in an order of this kernel's own (not
// OpenBLAS's), the same for any rows and groups asked for, so that results
// do not depend on the split.
constexpr int64_t sgemm_avx2_tile_rows = 6;
// K rows of one block of the AVX2 kernel's sums. From k0 on a multiple of
// it, the product of K rows [k0, k1) reads A from column k0 and the packed
// copy from packed + k0 * gates * sgemm_gate_groups(gate_cols) *
// sgemm_group_cols; run block by block in k order, with beta 1 after the
// first, such products give the whole product's sums bit for bit.
constexpr int64_t sgemm_avx2_k_block = 256;
void sgemm_gates_pack_avx2(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed);
void sgemm_gates_avx2(int64_t M, int64_t g0, int64_t g1, int64_t K,
        float alpha, const float *A, int64_t lda, const float *packed,
        int64_t gates, int64_t gate_cols, float beta, float *C, int64_t ldc);

// The gate-grouped kernels at the widest level usable: true when there is
// one (512-bit, else AVX2), the rows of its register tile, and its packing
// and products as above.
bool sgemm_gates_usable();
int64_t sgemm_gates_tile_rows();
void sgemm_gates_pack_any(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed);
void sgemm_gates_any(int64_t M, int64_t g0, int64_t g1, int64_t K,
        float alpha, const float *A, int64_t lda, const float *packed,
        int64_t gates, int64_t gate_cols, float beta, float *C, int64_t ldc);

// Exact integer GEMM: C = alpha * (A - ao)(B - bo) + beta * C + co, with the
// offset co common ('F'), per column ('C') or per row ('R'). The s32 result
// is computed exactly when alpha is 1 and beta is 0 or 1. False when its
// packing buffers cannot be allocated (C is then untouched).
bool gemm_s8x8s32(bool a_is_signed, bool trans_a, bool trans_b, char offsetc,
        int64_t M, int64_t N, int64_t K, float alpha, const void *A,
        int64_t lda, int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        float beta, int32_t *C, int64_t ldc, const int32_t *co);

} // namespace lib
} // namespace vyxl

#endif
