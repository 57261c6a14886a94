// Low-precision GEMMs that hand their result over tile by tile, so that
// the caller's output step (bias, scales, post-ops, conversion) runs on
// each tile while it is still in cache, on the thread that computed it.
// Row-major; trans_a / trans_b: the operand is stored transposed.
#ifndef VYXL_CPU_KERNELS_GEMM_LOWP_HPP
#define VYXL_CPU_KERNELS_GEMM_LOWP_HPP

#include <cstdint>
#include <functional>

namespace vyxl {
namespace lib {

// Receives rows [i0, i0 + mb) x columns [j0, j0 + nb) of the result:
// element (i0 + i, j0 + j) is acc[i * ldacc + j]. Tiles cover the result
// once each and may run concurrently on different threads.
template <typename acc_t>
using gemm_tile_f = std::function<void(int64_t i0, int64_t j0, int64_t mb,
        int64_t nb, const acc_t *acc, int64_t ldacc)>;

// The exact 8-bit product (A - ao)(B - bo), wrapping in int32, of A u8 (or
// s8 when a_is_signed) and B s8. False when its buffers cannot be
// allocated (no tile is then delivered).
bool gemm_s8x8s32_tiles(bool a_is_signed, bool trans_a, bool trans_b,
        int64_t M, int64_t N, int64_t K, const void *A, int64_t lda,
        int32_t ao, const int8_t *B, int64_t ldb, int32_t bo,
        const gemm_tile_f<int32_t> &tile);

// True when the brain-float products run on the processor's brain-float
// dot-product instructions within the instruction-set limit; otherwise
// the functions below convert both operands to f32 and use sgemm.
bool gemm_bf16_native();

// n brain-floats (raw bits) converted exactly to f32: the bits shifted up
// by 16.
void bf16_to_f32(const uint16_t *x, int64_t n, float *y);

// The f32 product of two brain-float matrices (raw bits), accumulated in
// f32. False when its buffers cannot be allocated.
bool gemm_bf16bf16f32_tiles(bool trans_a, bool trans_b, int64_t M, int64_t N,
        int64_t K, const uint16_t *A, int64_t lda, const uint16_t *B,
        int64_t ldb, const gemm_tile_f<float> &tile);

// C = op(A) op(B) + beta * C (beta 0 writes C without reading it).
bool gemm_bf16bf16f32(bool trans_a, bool trans_b, int64_t M, int64_t N,
        int64_t K, const uint16_t *A, int64_t lda, const uint16_t *B,
        int64_t ldb, float beta, float *C, int64_t ldc);

} // namespace lib
} // namespace vyxl

#endif
