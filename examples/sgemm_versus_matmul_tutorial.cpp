// The library's single-precision GEMM replaced by the matmul primitive in two
// forms: one created once with every dimension, stride and the output scale
// left to execution, and one created for the exact problem. Both results are
// compared with the GEMM's by l2 norms.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>

#include "example_utils.hpp"

using namespace vyxl;

using dt = memory::data_type;

// Random A and B go through a reference GEMM and two matmul primitives, and each matmul result
// must stay within a small relative error of the GEMM's or an exception ends the run. The three
// output buffers start with identical contents, so they differ only by what each computation
// writes. Both matmul paths describe their buffers through the same descriptor helper, which
// expresses transposition purely as strides. The run-time primitive must be created before it is
// executed and can be reused, while the static path builds a new primitive on each call. Every
// primitive, memory and stream here is built on this one global CPU engine.
engine eng(engine::kind::cpu, 0);

// Repeats do not change the result while beta is 0, since each run overwrites its output instead
// of accumulating into it.
const int number_of_runs = 1;
// The only beta the run-time matmul supports; fixed at its creation.
const float fixed_beta = 0.f;

namespace {

// Uniform reals in [-1, 1) from a freshly seeded generator.
void fill_uniform(std::vector<float> &v) {
    // The default seed makes A, B and C begin with the same values, and repeated program runs see
    // the same data.
    std::mt19937 gen;
    for (auto &e : v)
        e = static_cast<float>(gen()) * 0x1p-32f * 2.f - 1.f;
}

// Either case of 'n' means not transposed; any other character is treated as transposed.
bool is_plain(char trans) {
    return std::tolower(static_cast<unsigned char>(trans)) == 'n';
}

// The memory descriptors of a row-major GEMM problem.
struct gemm_mds_t {
    memory::desc a, b, c;
};

// The dimensions are those after transposition, so only the strides depend on the flags. With
// transB 'T', K = 30, N = 20 and ldb = 30, B is described as 30 x 20 with strides {1, 30}, and
// element (k, n) sits at n * 30 + k.
gemm_mds_t gemm_mds(char transA, char transB, int64_t M, int64_t N,
        int64_t K, int64_t lda, int64_t ldb, int64_t ldc) {
    const memory::dims a_strides
            = is_plain(transA) ? memory::dims {lda, 1} : memory::dims {1, lda};
    const memory::dims b_strides
            = is_plain(transB) ? memory::dims {ldb, 1} : memory::dims {1, ldb};
    return {{{M, K}, dt::f32, a_strides}, {{K, N}, dt::f32, b_strides},
            {{M, N}, dt::f32, {ldc, 1}}};
}

// Relative l2 distance of a result from the reference, bounded by the
// rounding a K-long single-precision sum may accumulate.
void compare(const char *title, const std::vector<float> &ref,
        const std::vector<float> &got, int64_t K) {
    double sum_diff2 = 0;
    double sum_ref2 = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const float diff = ref[i] - got[i];
        sum_diff2 += diff * diff;
        sum_ref2 += ref[i] * ref[i];
    }
    const double ref_norm = std::sqrt(sum_ref2);
    const double diff_norm = std::sqrt(sum_diff2);

    // The floor of 2 keeps the logarithm positive: K = 1 would otherwise demand an exact match.
    // For K = 30 the bound is about 3.4 * 2^-23, or 4.1e-7.
    const double threshold
            = std::log(std::max(static_cast<double>(K), 2.0)) * 0x1p-23;
    // Multiplying instead of dividing lets an all-zero reference pass against an equal result, and
    // a NaN in either norm makes the test fail.
    const bool ok = diff_norm <= threshold * ref_norm;

    printf("%s\n\tL2 Norms"
           "\n\t\tReference matrix:%g\n\t\tError:%g\n\t\tRelative_error:%g\n"
           "\tAccuracy check: %s\n",
            title, ref_norm, diff_norm, diff_norm / ref_norm,
            ok ? "OK" : "FAILED");

    if (!ok)
        throw std::logic_error("The resulting matrices diverged too much.");
}

} // namespace

matmul dynamic_matmul_create() {
    const float beta = fixed_beta;

    const int64_t RT = VYXL_RUNTIME_DIM_VAL;
    // Both strides of A and B stay open so that one primitive serves plain and transposed inputs;
    // C fixes its column stride at 1 because its rows are always contiguous.
    memory::desc a_md({RT, RT}, dt::f32, {RT, RT});
    memory::desc b_md({RT, RT}, dt::f32, {RT, RT});
    memory::desc c_md({RT, RT}, dt::f32, {RT, 1});

    // Alpha arrives at execution as the output scale.
    primitive_attr attr;
    attr.set_output_scales(0, {VYXL_RUNTIME_F32_VAL});
    if (beta != 0.f) {
        post_ops po;
        po.append_sum(beta);
        attr.set_post_ops(po);
    }

    matmul::desc matmul_d(a_md, b_md, c_md);
    matmul::primitive_desc matmul_pd(matmul_d, attr, eng);
    return matmul(matmul_pd);
}

void dynamic_matmul_execute(matmul &matmul_p, char transA, char transB,
        int64_t M, int64_t N, int64_t K, float alpha, const float *A,
        int64_t lda, const float *B, int64_t ldb, float beta, float *C,
        int64_t ldc) {
    // Beta is built into the primitive at creation, so a different value here would otherwise be
    // silently ignored.
    if (beta != fixed_beta)
        throw std::logic_error("Run-time beta is not yet supported.");

    const auto mds = gemm_mds(transA, transB, M, N, K, lda, ldb, ldc);
    memory A_m(mds.a, eng, const_cast<float *>(A));
    memory B_m(mds.b, eng, const_cast<float *>(B));
    memory C_m(mds.c, eng, C);

    // This wraps the address of the by-value parameter, so the wait below must finish before the
    // function returns.
    memory alpha_m({{1}, dt::f32, {1}}, eng, &alpha);

    stream s(eng);
    matmul_p.execute(s,
            {{VYXL_ARG_SRC, A_m}, {VYXL_ARG_WEIGHTS, B_m}, {VYXL_ARG_DST, C_m},
                    {VYXL_ARG_ATTR_OUTPUT_SCALES, alpha_m}});
    s.wait();
}

void static_matmul_create_and_execute(char transA, char transB, int64_t M,
        int64_t N, int64_t K, float alpha, const float *A, int64_t lda,
        const float *B, int64_t ldb, float beta, float *C, int64_t ldc) {
    const auto mds = gemm_mds(transA, transB, M, N, K, lda, ldb, ldc);

    primitive_attr attr;
    // An alpha of 1 needs no scaling, so the attribute keeps its default.
    if (alpha != 1.f) attr.set_output_scales(0, {alpha});
    if (beta != 0.f) {
        post_ops po;
        // The sum adds beta times the previous contents of C to the scaled product.
        po.append_sum(beta);
        attr.set_post_ops(po);
    }

    matmul::desc matmul_d(mds.a, mds.b, mds.c);
    matmul::primitive_desc matmul_pd(matmul_d, attr, eng);
    matmul matmul_p(matmul_pd);

    memory A_m(mds.a, eng, const_cast<float *>(A));
    memory B_m(mds.b, eng, const_cast<float *>(B));
    memory C_m(mds.c, eng, C);

    stream s(eng);
    matmul_p.execute(s,
            {{VYXL_ARG_SRC, A_m}, {VYXL_ARG_WEIGHTS, B_m},
                    {VYXL_ARG_DST, C_m}});
    s.wait();
}

void sgemm_and_matmul_with_params(char transA, char transB, int64_t M,
        int64_t N, int64_t K, float alpha, float beta) {
    if (beta != fixed_beta)
        throw std::logic_error("Run-time beta is not yet supported.");

    std::vector<float> A(M * K, 0);
    std::vector<float> B(K * N, 0);
    std::vector<float> C_sgemm(M * N, 0);
    fill_uniform(A);
    fill_uniform(B);
    fill_uniform(C_sgemm);
    std::vector<float> C_dynamic_matmul = C_sgemm;
    std::vector<float> C_static_matmul = C_sgemm;

    // Leading dimensions are the row lengths as stored: for 'N', 'T' with M = 10, N = 20 and K =
    // 30, lda is 30, ldb is 30 and ldc is 20.
    const int64_t lda = is_plain(transA) ? K : M;
    const int64_t ldb = is_plain(transB) ? N : K;
    const int64_t ldc = N;

    // The GEMM's status is not examined: a failed call leaves a reference
    // that the comparisons find diverged.
    for (int run = 0; run < number_of_runs; ++run)
        vyxl_sgemm(transA, transB, M, N, K, alpha, A.data(), lda, B.data(),
                ldb, beta, C_sgemm.data(), ldc);

    auto dynamic_matmul = dynamic_matmul_create();
    for (int run = 0; run < number_of_runs; ++run)
        dynamic_matmul_execute(dynamic_matmul, transA, transB, M, N, K, alpha,
                A.data(), lda, B.data(), ldb, beta, C_dynamic_matmul.data(),
                ldc);

    for (int run = 0; run < number_of_runs; ++run)
        static_matmul_create_and_execute(transA, transB, M, N, K, alpha,
                A.data(), lda, B.data(), ldb, beta, C_static_matmul.data(),
                ldc);

    compare("Compare SGEMM vs dynamic MatMul", C_sgemm, C_dynamic_matmul, K);
    compare("Compare SGEMM vs static MatMul", C_sgemm, C_static_matmul, K);
}

void sgemm_and_matmul() {
    sgemm_and_matmul_with_params('N', 'T', 10, 20, 30, 1.1f, fixed_beta);
}

int main() {
    return handle_example_errors({engine::kind::cpu}, sgemm_and_matmul);
}
