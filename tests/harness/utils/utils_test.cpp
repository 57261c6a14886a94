// The reference GEMM gives bitwise the same result on every pool: none,
// one thread, synchronous and asynchronous.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/utils.hpp"
#include "vyxl_test_threadpool.hpp"

namespace {

namespace tp_utils = vyxl::impl::testing_threadpool_utils;

// Runs one fixed matrix product under different thread pools and requires the same bytes as the
// run without a pool. Inputs come from index formulas, so every call of run_gemm starts from
// identical data and only the pool varies.
std::vector<float> run_gemm(vyxl::threadpool_iface *pool) {
    // Large enough that the rows are split over the pool.
    const int64_t M = 96, N = 80, K = 123;
    // C starts at 7 and beta is 0.5, so the old contents add 3.5 to each result and a skipped or
    // repeated beta step would show.
    std::vector<float> A(M * K), B(N * K), C(M * N, 7.f);
    for (size_t i = 0; i < A.size(); ++i)
        A[i] = (float)((i * 2654435761u) % 1000) / 997.f - 0.5f;
    for (size_t i = 0; i < B.size(); ++i)
        B[i] = (float)((i * 40503u) % 1000) / 991.f - 0.5f;
    // The previous pool is put back after the call, so the pools local to the test do not stay
    // active.
    vyxl::threadpool_iface *saved = tp_utils::get_active_threadpool();
    tp_utils::activate_threadpool(pool);
    gemm("C", "N", "T", M, N, K, 0.75f, A.data(), K, B.data(), K, 0.5f,
            C.data(), N);
    tp_utils::activate_threadpool(saved);
    return C;
}

TEST(gemm, result_does_not_depend_on_the_pool) {
    const std::vector<float> serial = run_gemm(nullptr);
    vyxl::testing::test_threadpool_t one(false, 1), sync(false, 7),
            async(true, 5);
    const struct {
        const char *name;
        vyxl::threadpool_iface *pool;
    } rows[] = {{"one thread", &one}, {"synchronous", &sync},
            {"asynchronous", &async},
            {"test pool", vyxl::testing::get_threadpool()}};
    for (const auto &row : rows) {
        const std::vector<float> got = run_gemm(row.pool);
        // Comparing bytes is stricter than ==, since a zero of the other sign counts as a
        // difference.
        EXPECT_EQ(memcmp(got.data(), serial.data(),
                          serial.size() * sizeof(float)),
                0)
                << "pool " << row.name;
    }
}

} // namespace
