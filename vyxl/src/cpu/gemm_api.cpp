// The flat GEMM functions: argument validation, then the shared kernels.
// A call without a product (M, N or K equal to 0) leaves C untouched; the
// library's own callers of the kernels keep C = beta * C for K = 0. A thread
// pool given to the _tp forms is not used: the library's work runs on its
// own OpenMP team.
#include <algorithm>

#include "common/utils.hpp"
#include "cpu/kernels/gemm.hpp"

using namespace vyxl::lib;

namespace {

// Every letter other than N or n selects the transposed operand, and no letter is refused. The
// leading-dimension checks and the flags handed to the kernels both come from this test, so they
// agree on each operand's shape.
bool is_plain(char t) {
    return t == 'N' || t == 'n';
}

// Leading dimensions of row-major op(A) (M x K), op(B) (K x N) and C.
bool gemm_args_ok(char transa, char transb, dim_t M, dim_t N, dim_t K,
        const void *A, dim_t lda, const void *B, dim_t ldb, const void *C,
        dim_t ldc) {
    // Negative extents go first, so the tests below need only tell zero from positive.
    if (M < 0 || N < 0 || K < 0) return false;
    // The row length of A as stored: with M = 2 and K = 5, lda must be at least 5 for a plain A
    // and at least 2 for a transposed one.
    const dim_t a_cols = is_plain(transa) ? K : M;
    const dim_t b_cols = is_plain(transb) ? N : K;
    // The floor of 1 means a leading dimension of 0 is refused even when the matrix has no
    // columns.
    if (lda < std::max<dim_t>(1, a_cols) || ldb < std::max<dim_t>(1, b_cols)
            || ldc < std::max<dim_t>(1, N))
        return false;
    // C is required as soon as it has elements, even if K is 0 and nothing will be written.
    if (M > 0 && N > 0 && !C) return false;
    // A and B may be null when any extent is 0, as no product is then formed.
    if (M > 0 && N > 0 && K > 0 && (!A || !B)) return false;
    return true;
}

// Unlike the transpose letters, an unknown offsetc is an error. An accepted letter is passed on in
// the case it came in.
bool offsetc_ok(char offsetc) {
    switch (offsetc) {
        case 'F': case 'f': case 'C': case 'c': case 'R': case 'r': return true;
        default: return false;
    }
}

// The flag a_is_signed must agree with TA: the callers pair false with uint8_t and true with
// int8_t.
template <typename TA>
vyxl_status_t int8_gemm(bool a_is_signed, char transa, char transb,
        char offsetc, dim_t M, dim_t N, dim_t K, float alpha, const TA *A,
        dim_t lda, TA ao, const int8_t *B, dim_t ldb, int8_t bo, float beta,
        int32_t *C, dim_t ldc, const int32_t *co) {
    if (!gemm_args_ok(transa, transb, M, N, K, A, lda, B, ldb, C, ldc)
            || !offsetc_ok(offsetc))
        return vyxl_invalid_arguments;
    // The offsets are required whatever offsetc says, under the same condition as C, so also for K
    // = 0.
    if (M > 0 && N > 0 && !co) return vyxl_invalid_arguments;
    // Returning only after the checks keeps invalid arguments an error for empty problems too.
    if (M == 0 || N == 0 || K == 0) return vyxl_success;
    // The casts keep the zero points' values: a uint8_t 200 arrives as 200, an int8_t -56 as -56.
    // A false result is reported as out of memory.
    return gemm_s8x8s32(a_is_signed, !is_plain(transa), !is_plain(transb),
                   offsetc, M, N, K, alpha, A, lda, (int32_t)ao, B, ldb,
                   (int32_t)bo, beta, C, ldc, co)
            ? vyxl_success
            : vyxl_out_of_memory;
}

} // namespace

extern "C" {

VYXL_API vyxl_status_t vyxl_sgemm(char transa, char transb, vyxl_dim_t M,
        vyxl_dim_t N, vyxl_dim_t K, float alpha, const float *A,
        vyxl_dim_t lda, const float *B, vyxl_dim_t ldb, float beta, float *C,
        vyxl_dim_t ldc) {
    if (!gemm_args_ok(transa, transb, M, N, K, A, lda, B, ldb, C, ldc))
        return vyxl_invalid_arguments;
    // Past this point all three extents are positive and the three pointers are non-null.
    if (M == 0 || N == 0 || K == 0) return vyxl_success;
    sgemm(!is_plain(transa), !is_plain(transb), M, N, K, alpha, A, lda, B,
            ldb, beta, C, ldc);
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_gemm_u8s8s32(char transa, char transb,
        char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const uint8_t *A, vyxl_dim_t lda, uint8_t ao, const int8_t *B,
        vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co) {
    return int8_gemm<uint8_t>(false, transa, transb, offsetc, M, N, K, alpha,
            A, lda, ao, B, ldb, bo, beta, C, ldc, co);
}

VYXL_API vyxl_status_t vyxl_gemm_s8s8s32(char transa, char transb,
        char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const int8_t *A, vyxl_dim_t lda, int8_t ao, const int8_t *B,
        vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co) {
    return int8_gemm<int8_t>(true, transa, transb, offsetc, M, N, K, alpha, A,
            lda, ao, B, ldb, bo, beta, C, ldc, co);
}

// The pool parameter is unnamed, so a null pool and a real one give the same call and status.
VYXL_API vyxl_status_t vyxl_sgemm_tp(char transa, char transb, vyxl_dim_t M,
        vyxl_dim_t N, vyxl_dim_t K, float alpha, const float *A,
        vyxl_dim_t lda, const float *B, vyxl_dim_t ldb, float beta, float *C,
        vyxl_dim_t ldc, VYXL_THREADPOOL_T *) {
    return vyxl_sgemm(transa, transb, M, N, K, alpha, A, lda, B, ldb, beta, C,
            ldc);
}

VYXL_API vyxl_status_t vyxl_gemm_u8s8s32_tp(char transa, char transb,
        char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const uint8_t *A, vyxl_dim_t lda, uint8_t ao, const int8_t *B,
        vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co, VYXL_THREADPOOL_T *) {
    return vyxl_gemm_u8s8s32(transa, transb, offsetc, M, N, K, alpha, A, lda,
            ao, B, ldb, bo, beta, C, ldc, co);
}

// Validation happens in the forwarded call, so its status is returned unchanged.
VYXL_API vyxl_status_t vyxl_gemm_s8s8s32_tp(char transa, char transb,
        char offsetc, vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const int8_t *A, vyxl_dim_t lda, int8_t ao, const int8_t *B,
        vyxl_dim_t ldb, int8_t bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co, VYXL_THREADPOOL_T *) {
    return vyxl_gemm_s8s8s32(transa, transb, offsetc, M, N, K, alpha, A, lda,
            ao, B, ldb, bo, beta, C, ldc, co);
}

} // extern "C"
