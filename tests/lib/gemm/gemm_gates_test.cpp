// The AVX2 gate-grouped GEMM (white box): B packed from its transpose
// equals B packed plain, a product run K block by K block equals the whole
// product bit for bit, and both are within rounding of a naive loop in
// double; on shapes with K, column-group and half-panel tails.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/kernels/gemm.hpp"
#include "vyxl.h"

namespace vyxl {
namespace lib {
namespace {

// A table of shapes drives two tests that call the packing and product kernels directly, with B of
// K rows and gates * cols columns. The first packs the same values from B and from its transpose
// and compares the packed buffers bytewise. The second packs B once, multiplies it whole and again
// in K blocks from the same starting C, compares the two results bytewise and then checks the
// whole one against a naive sum. Both skip themselves when the effective instruction set lacks
// AVX2, which the kernels need.
struct gates_case_t {
    const char *name;
    int64_t M, K, gates, cols;
    float beta;
};

const gates_case_t gates_cases[] = {
        {"one tile, one block", 6, 40, 1, 32, 0.f},
        {"row tail, K tail", 11, 300, 1, 32, 1.f},
        {"half-panel tail", 7, 256, 1, 50, 0.f},
        {"four gates, K blocks", 13, 600, 4, 40, 0.5f},
        {"narrow gate", 2, 520, 3, 5, 1.f},
};

// Yields multiples of 1/8 from -1 to 1. For i = 3 and salt = 1, (21 + 13) % 17 = 0, which gives -8
// / 8 = -1. The salt shifts the pattern so that the matrices differ.
float value(int64_t i, int salt) {
    return (float)((i * 7 + salt * 13) % 17 - 8) / 8.f;
}

bool avx2_usable() {
    return (vyxl_get_effective_cpu_isa() & vyxl_cpu_isa_avx2)
            == vyxl_cpu_isa_avx2;
}

TEST(gemm_gates_avx2, transposed_packing_matches_plain) {
    if (!avx2_usable()) GTEST_SKIP() << "no AVX2";
    for (const gates_case_t &c : gates_cases) {
        const int64_t N = c.gates * c.cols;
        std::vector<float> B((size_t)(c.K * N)), BT((size_t)(N * c.K));
        for (int64_t k = 0; k < c.K; ++k)
            for (int64_t j = 0; j < N; ++j) {
                B[(size_t)(k * N + j)] = value(k * N + j, 1);
                BT[(size_t)(j * c.K + k)] = B[(size_t)(k * N + j)];
            }
        const size_t size = sgemm_gates_packed_size(c.K, c.gates, c.cols);
        // The two buffers start with different fillers, so an element that both packings leave
        // unwritten also shows as a difference: the whole packed size, padding included, must be
        // written.
        std::vector<float> plain(size, -1.f), trans(size, -2.f);
        sgemm_gates_pack_avx2(false, c.K, c.gates, c.cols, B.data(), N,
                plain.data());
        sgemm_gates_pack_avx2(true, c.K, c.gates, c.cols, BT.data(), c.K,
                trans.data());
        EXPECT_EQ(std::memcmp(plain.data(), trans.data(),
                          size * sizeof(float)),
                0)
                << c.name << ": packed from B^T differs from packed from B";
    }
}

TEST(gemm_gates_avx2, k_blocks_in_turn_equal_whole_product) {
    if (!avx2_usable()) GTEST_SKIP() << "no AVX2";
    for (const gates_case_t &c : gates_cases) {
        const int64_t N = c.gates * c.cols, groups = sgemm_gate_groups(c.cols);
        std::vector<float> A((size_t)(c.M * c.K)), B((size_t)(c.K * N));
        for (size_t i = 0; i < A.size(); ++i)
            A[i] = value((int64_t)i, 2);
        for (size_t i = 0; i < B.size(); ++i)
            B[i] = value((int64_t)i, 3);
        std::vector<float> pk(sgemm_gates_packed_size(c.K, c.gates, c.cols));
        sgemm_gates_pack_avx2(false, c.K, c.gates, c.cols, B.data(), N,
                pk.data());
        std::vector<float> C0((size_t)(c.M * N));
        for (size_t i = 0; i < C0.size(); ++i)
            C0[i] = value((int64_t)i, 4);
        std::vector<float> whole = C0, split = C0;
        sgemm_gates_avx2(c.M, 0, groups, c.K, 1.f, A.data(), c.K, pk.data(),
                c.gates, c.cols, c.beta, whole.data(), N);
        // Floats that one k takes in the packed buffer, with the columns of a gate rounded up to
        // whole groups; a block starting at k0 therefore begins k0 * ld floats in.
        const int64_t ld = c.gates * groups * sgemm_group_cols;
        // Only the first block applies beta; later ones pass 1 to add to what is already in C.
        // Passing beta = 0.5 twice would leave a quarter of the old C, and passing 0 again would
        // drop the earlier blocks' sums.
        for (int64_t k0 = 0; k0 < c.K; k0 += sgemm_avx2_k_block)
            sgemm_gates_avx2(c.M, 0, groups,
                    std::min(sgemm_avx2_k_block, c.K - k0), 1.f,
                    A.data() + k0, c.K, pk.data() + k0 * ld, c.gates, c.cols,
                    k0 == 0 ? c.beta : 1.f, split.data(), N);
        EXPECT_EQ(std::memcmp(whole.data(), split.data(),
                          whole.size() * sizeof(float)),
                0)
                << c.name << ": K blocks in turn differ from the whole product";
        for (int64_t i = 0; i < c.M; ++i)
            for (int64_t j = 0; j < N; ++j) {
                double want = c.beta * (double)C0[(size_t)(i * N + j)];
                for (int64_t k = 0; k < c.K; ++k)
                    want += (double)A[(size_t)(i * c.K + k)]
                            * B[(size_t)(k * N + j)];
                const float got = whole[(size_t)(i * N + j)];
                // The tolerance grows with the number of terms: 4e-4 for K = 40, 6e-3 for K = 600.
                ASSERT_NEAR(got, want, 1e-5 * c.K) << c.name << ": C[" << i
                                                   << "][" << j << "]";
            }
    }
}

} // namespace
} // namespace lib
} // namespace vyxl
