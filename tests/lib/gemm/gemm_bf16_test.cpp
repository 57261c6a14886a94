// The brain-float GEMM (white box) against a naive loop in double: small
// integers keep every f32 sum exact, so the results must be equal, on
// shapes around the micro-tile (6 x 64), tile and k-block edges, every
// transposition, and with subnormal operands, which the dot-product
// instruction would read as zero.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/kernels/gemm.hpp"
#include "cpu/kernels/gemm_lowp.hpp"
#include "cpu/kernels/gemm_panels.hpp"

namespace vyxl {
namespace lib {
namespace {

uint16_t bf16_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return (uint16_t)(u >> 16); // exact for the values used here
}

float bf16_value(uint16_t b) {
    const uint32_t u = (uint32_t)b << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

struct bf16_case_t {
    const char *name;
    int64_t M, N, K;
    bool ta, tb;
    float beta;
};

const bf16_case_t bf16_cases[] = {
        {"one_element", 1, 1, 1, false, false, 0.f},
        {"micro_tile", 6, 64, 2, false, false, 0.f},
        {"rows_and_cols_past_micro_tile", 7, 65, 3, false, false, 0.f},
        {"rows_below_micro_tile", 5, 63, 17, false, true, 0.f},
        {"k_block_edge", 12, 64, 256, true, false, 0.f},
        {"k_past_block_odd", 13, 70, 513, false, false, 1.f},
        {"both_transposed", 19, 129, 77, true, true, 0.f},
        {"tiles_over_threads", 200, 300, 260, false, false, 0.f},
        {"tiles_over_threads_transposed", 197, 257, 131, true, true, 1.f},
        {"k_zero", 4, 5, 0, false, false, 0.f},
};

// Fills rows x cols at stride ld with integers in [-8, 8], some halved.
std::vector<uint16_t> fill(int64_t rows, int64_t cols, int64_t ld, int seed) {
    std::vector<uint16_t> v((size_t)(rows * ld), bf16_bits(NAN));
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            const int64_t h = (r * 131 + c * 71 + seed * 17) % 17 - 8;
            v[(size_t)(r * ld + c)] = bf16_bits((float)h * (c % 3 ? 1.f : 0.5f));
        }
    return v;
}

void check(const bf16_case_t &c, const std::vector<uint16_t> &A, int64_t lda,
        const std::vector<uint16_t> &B, int64_t ldb) {
    const int64_t ldc = c.N + 1;
    std::vector<float> C((size_t)(c.M * ldc), 3.f);
    if (c.beta == 0.f) std::fill(C.begin(), C.end(), NAN);
    const std::vector<float> old = C;
    ASSERT_TRUE(gemm_bf16bf16f32(c.ta, c.tb, c.M, c.N, c.K, A.data(), lda,
            B.data(), ldb, c.beta, C.data(), ldc));
    int bad = 0;
    for (int64_t i = 0; i < c.M; ++i)
        for (int64_t j = 0; j < c.N; ++j) {
            double acc = 0;
            for (int64_t k = 0; k < c.K; ++k)
                acc += (double)bf16_value(c.ta ? A[k * lda + i] : A[i * lda + k])
                        * bf16_value(c.tb ? B[j * ldb + k] : B[k * ldb + j]);
            if (c.beta != 0.f) acc += c.beta * old[i * ldc + j];
            const float got = C[i * ldc + j];
            if (got != (float)acc && ++bad <= 3)
                ADD_FAILURE() << c.name << " native " << gemm_bf16_native()
                              << " at " << i << "," << j << ": got " << got
                              << ", expected " << acc;
        }
}

TEST(gemm_bf16, exact_against_naive_loop) {
    for (const bf16_case_t &c : bf16_cases) {
        const int64_t lda = (c.ta ? c.M : c.K) + 3, ldb = (c.tb ? c.K : c.N) + 2;
        const auto A = fill(c.ta ? c.K : c.M, c.ta ? c.M : c.K, lda, 1);
        const auto B = fill(c.tb ? c.N : c.K, c.tb ? c.K : c.N, ldb, 2);
        check(c, A, lda, B, ldb);
    }
}

// A subnormal operand times a large one gives a normal product, which the
// result must keep: 2^-130 * 2^100 = 2^-30.
TEST(gemm_bf16, subnormal_operands_kept) {
    const struct {
        const char *name;
        bool in_a, trans;
    } rows[] = {{"subnormal_in_a", true, false},
            {"subnormal_in_b", false, false},
            {"subnormal_in_transposed_b", false, true}};
    const float tiny = std::ldexp(1.f, -130), big = std::ldexp(1.f, 100);
    for (const auto &r : rows) {
        const bf16_case_t c {r.name, 7, 70, 9, false, r.trans, 0.f};
        const int64_t lda = c.K, ldb = r.trans ? c.K : c.N;
        auto A = fill(c.M, c.K, lda, 3);
        auto B = fill(r.trans ? c.N : c.K, r.trans ? c.K : c.N, ldb, 4);
        // Row 2 of A and column 5 of B carry the pair; their other
        // elements are zero so that the product is the only term.
        for (int64_t k = 0; k < c.K; ++k) {
            A[2 * lda + k] = bf16_bits(0.f);
            B[r.trans ? 5 * ldb + k : k * ldb + 5] = bf16_bits(0.f);
        }
        A[2 * lda + 4] = bf16_bits(r.in_a ? tiny : big);
        B[r.trans ? 5 * ldb + 4 : 4 * ldb + 5] = bf16_bits(r.in_a ? big : tiny);
        check(c, A, lda, B, ldb);
    }
}

// Brain-floats of every magnitude, subnormals among them, rows x cols at
// stride ld (the gaps NaN).
std::vector<uint16_t> fill_wide(int64_t rows, int64_t cols, int64_t ld,
        int seed) {
    std::vector<uint16_t> v((size_t)(rows * ld), bf16_bits(NAN));
    uint32_t x = 2463534242u + (uint32_t)seed;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            // Exponents 2^-10 .. 2^5, or now and then 2^-133 .. 2^-127
            // (subnormal): sums that round, and products kept below the
            // brain-float level.
            const uint16_t sign = (uint16_t)((x >> 31) << 15);
            const uint16_t frac = (uint16_t)((x >> 8) & 0x7f);
            const uint16_t expo = x % 23 == 0 ? 0
                                              : (uint16_t)(117 + (x >> 16) % 16);
            v[(size_t)(r * ld + c)] = (uint16_t)(sign | expo << 7 | frac);
        }
    return v;
}

std::vector<float> widened(const std::vector<uint16_t> &v) {
    std::vector<float> f(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        f[i] = bf16_value(v[i]);
    return f;
}

// Without the brain-float instructions the product is sgemm's on the
// operands converted to f32, bit for bit, whether it writes C itself (beta
// 0), adds beta * C to the sums (beta 1) or hands tiles over; with them,
// the tiles hold what the product writes into C.
TEST(gemm_bf16, f32_path_is_sgemm_of_converted_operands) {
    const bf16_case_t cases[] = {
            {"one_row", 1, 300, 37, false, false, 0.f},
            {"one_column", 90, 1, 70, true, false, 0.f},
            {"tails", 37, 43, 29, false, true, 0.f},
            {"both_transposed_beta", 61, 83, 129, true, true, 1.f},
            {"long_k", 9, 17, 3001, false, false, 1.f},
            {"over_threads", 230, 190, 170, true, false, 0.f},
            {"k_zero_beta", 5, 7, 0, false, true, 1.f},
    };
    for (const bf16_case_t &c : cases) {
        const int64_t lda = (c.ta ? c.M : c.K) + 5, ldb = (c.tb ? c.K : c.N) + 3;
        const auto A = fill_wide(c.ta ? c.K : c.M, c.ta ? c.M : c.K, lda, 1);
        const auto B = fill_wide(c.tb ? c.N : c.K, c.tb ? c.K : c.N, ldb, 2);
        const int64_t ldc = c.N + 2;
        std::vector<float> C((size_t)(c.M * ldc), 0.75f), tiles(C.size(), NAN);
        std::vector<int> covered(C.size(), 0);
        const std::vector<float> old = C;
        ASSERT_TRUE(gemm_bf16bf16f32(c.ta, c.tb, c.M, c.N, c.K, A.data(), lda,
                B.data(), ldb, c.beta, C.data(), ldc))
                << c.name;
        ASSERT_TRUE(gemm_bf16bf16f32_tiles(c.ta, c.tb, c.M, c.N, c.K,
                A.data(), lda, B.data(), ldb,
                [&](int64_t i0, int64_t j0, int64_t mb, int64_t nb,
                        const float *acc, int64_t ldacc) {
                    for (int64_t i = 0; i < mb; ++i)
                        for (int64_t j = 0; j < nb; ++j) {
                            tiles[(i0 + i) * ldc + j0 + j] = acc[i * ldacc + j];
                            ++covered[(i0 + i) * ldc + j0 + j];
                        }
                }))
                << c.name;
        std::vector<float> sums((size_t)(c.M * ldc), NAN);
        const std::vector<float> fa = widened(A), fb = widened(B);
        sgemm(c.ta, c.tb, c.M, c.N, c.K, 1.f, fa.data(), lda, fb.data(), ldb,
                0.f, sums.data(), ldc);
        int bad = 0;
        for (int64_t i = 0; i < c.M; ++i)
            for (int64_t j = 0; j < c.N; ++j) {
                const int64_t l = i * ldc + j;
                const float want = c.beta == 0.f ? sums[l]
                                                 : sums[l] + c.beta * old[l];
                const float from_tile = c.beta == 0.f
                        ? tiles[l]
                        : tiles[l] + c.beta * old[l];
                if (covered[l] != 1 && ++bad <= 3)
                    ADD_FAILURE() << c.name << " at " << i << "," << j
                                  << ": tiles cover it " << covered[l]
                                  << " times";
                if (C[l] != from_tile && ++bad <= 3)
                    ADD_FAILURE() << c.name << " at " << i << "," << j
                                  << ": tile " << tiles[l] << ", C " << C[l];
                if (!gemm_bf16_native() && C[l] != want && ++bad <= 3)
                    ADD_FAILURE() << c.name << " at " << i << "," << j
                                  << ": got " << C[l] << ", sgemm of the "
                                  << "converted operands " << want;
            }
    }
}

// The packing buffers that are kept for reuse: a buffer is never handed
// out twice while in use, whether it is new or kept, and each holds its
// request (written end to end).
TEST(gemm_panels, buffers_in_use_are_distinct) {
    const size_t sizes[] = {3 << 20, 2 << 20, 5 << 20, 1 << 20, 100};
    for (int round = 0; round < 3; ++round) {
        std::vector<panels::buf_t> held;
        auto mark = [&](size_t i) { return (char)(round * 16 + i + 1); };
        for (size_t n : sizes) {
            held.push_back(panels::alloc(n));
            ASSERT_TRUE(held.back() != nullptr);
            std::memset(held.back().get(), mark(held.size() - 1), n);
        }
        for (size_t i = 0; i < held.size(); ++i)
            for (size_t j = i + 1; j < held.size(); ++j)
                EXPECT_NE(held[i].get(), held[j].get())
                        << "round " << round << ": buffers " << i << " and "
                        << j;
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i][0], mark(i)) << "round " << round << ": buffer " << i;
            EXPECT_EQ(held[i][sizes[i] - 1], mark(i))
                    << "round " << round << ": buffer " << i << " overlapped";
        }
    }
}

} // namespace
} // namespace lib
} // namespace vyxl
