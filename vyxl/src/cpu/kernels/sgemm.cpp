// Single-precision GEMM: the library's own 512-bit kernel where that level is
// usable, else OpenBLAS (OpenMP build: called from inside a parallel region
// it runs on the calling thread). Both write C without reading it when beta
// is 0; sizes without a product are handled here. The gate-grouped products
// run on the library's own kernels at either level.
#include <cblas.h>

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/gemm.hpp"

namespace vyxl {
namespace lib {

namespace {

void scale_c(int64_t M, int64_t N, float beta, float *C, int64_t ldc) {
    parallel_for(M, [&](int64_t i) {
        float *c = C + i * ldc;
        if (beta == 0.f)
            for (int64_t j = 0; j < N; ++j)
                c[j] = 0.f;
        else if (beta != 1.f)
            for (int64_t j = 0; j < N; ++j)
                c[j] = beta * c[j];
    }, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, N)));
}

} // namespace

bool sgemm_splits_any_shape() {
    // The limit is fixed once read, so the answer can be kept.
    static const bool wide = mayiuse(cpu_isa_t::avx512_core);
    return wide;
}

bool sgemm_gates_usable() {
    static const bool usable = mayiuse(cpu_isa_t::avx2);
    return usable;
}

int64_t sgemm_gates_tile_rows() {
    return sgemm_splits_any_shape() ? sgemm_tile_rows : sgemm_avx2_tile_rows;
}

void sgemm_gates_pack_any(bool trans_b, int64_t K, int64_t gates,
        int64_t gate_cols, const float *B, int64_t ldb, float *packed) {
    if (sgemm_splits_any_shape())
        sgemm_gates_pack(trans_b, K, gates, gate_cols, B, ldb, packed);
    else
        sgemm_gates_pack_avx2(
                trans_b, K, gates, gate_cols, B, ldb, packed);
}

void sgemm_gates_any(int64_t M, int64_t g0, int64_t g1, int64_t K,
        float alpha, const float *A, int64_t lda, const float *packed,
        int64_t gates, int64_t gate_cols, float beta, float *C, int64_t ldc) {
    if (sgemm_splits_any_shape())
        sgemm_gates(M, g0, g1, K, alpha, A, lda, packed, gates, gate_cols,
                beta, C, ldc);
    else
        sgemm_gates_avx2(M, g0, g1, K, alpha, A, lda, packed, gates,
                gate_cols, beta, C, ldc);
}

namespace {

void sgemm_any(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc, const sgemm_done_t *done) {
    if (M <= 0 || N <= 0) return;
    if (sgemm_splits_any_shape() && K > 0 && alpha != 0.f) {
        sgemm_avx512(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta,
                C, ldc, done);
        return;
    }
    if (K <= 0 || alpha == 0.f) {
        scale_c(M, N, beta, C, ldc);
    } else {
        // OpenBLAS runs its own regions on the OpenMP team.
        if (max_threads() > 1) work_team_note_openmp();
        cblas_sgemm(CblasRowMajor, trans_a ? CblasTrans : CblasNoTrans,
                trans_b ? CblasTrans : CblasNoTrans, (blasint)M, (blasint)N,
                (blasint)K, alpha, A, (blasint)lda, B, (blasint)ldb, beta, C,
                (blasint)ldc);
    }
    if (done)
        parallel_for(M, [&](int64_t m) { (*done)(m, m + 1, 0, N); }, 4);
}

} // namespace

void sgemm(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc) {
    sgemm_any(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc,
            nullptr);
}

void sgemm(bool trans_a, bool trans_b, int64_t M, int64_t N, int64_t K,
        float alpha, const float *A, int64_t lda, const float *B, int64_t ldb,
        float beta, float *C, int64_t ldc, const sgemm_done_t &done) {
    sgemm_any(trans_a, trans_b, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc,
            done ? &done : nullptr);
}

} // namespace lib
} // namespace vyxl
