// The GEMM functions through the flat interface against naive loops:
// single precision within rounding, the integer forms exactly.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "vyxl.h"

namespace {

// Runs the single-precision and 8-bit GEMM entry points on padded matrices and compares C with
// sums from plain triple loops. The loops read operands through this accessor, which swaps row and
// column for a transposed matrix, so one loop serves the four transposition pairs. Float results
// are held to a tolerance, or to equality where the inputs make the sums exact or the library's
// own kernel runs; integer results must match exactly. Tests that vary the thread count change an
// OpenMP setting later tests would inherit, so they save the maximum first and put it back at the
// end.
template <typename T>
T at(const std::vector<T> &m, bool trans, vyxl_dim_t ld, vyxl_dim_t r,
        vyxl_dim_t c) {
    return trans ? m[c * ld + r] : m[r * ld + c];
}

// The library's own 512-bit GEMM runs at this level; below it, OpenBLAS,
// whose results may differ with the thread count.
bool own_sgemm_kernel() {
    // The level is a mask that may hold several bits, so the test asks for all of them; a plain
    // non-zero check would also accept a lower level that shares some.
    return (vyxl_get_effective_cpu_isa() & vyxl_cpu_isa_avx512_core)
            == vyxl_cpu_isa_avx512_core;
}

// Operands of the thread-count tests: values in [-0.5, 0.5) without a
// short period along rows or columns.
void fill_operands(std::vector<float> &A, std::vector<float> &B) {
    // The divisors 997 and 991 give fractions that binary floats cannot hold exactly, so sums of
    // products round and a change in the order of addition can show in the last bits. With a
    // 64-bit size_t, i = 1 gives 761 / 997 - 0.5, about 0.263.
    for (size_t i = 0; i < A.size(); ++i)
        A[i] = (float)((i * 2654435761u) % 1000) / 997.f - 0.5f;
    for (size_t i = 0; i < B.size(); ++i)
        B[i] = (float)((i * 40503u) % 1000) / 991.f - 0.5f;
}

TEST(gemm, sgemm_against_naive_loop) {
    const vyxl_dim_t M = 37, N = 29, K = 45;
    // Upper and lower case letters are mixed so that both spellings of each transposition flag are
    // accepted somewhere in the loops.
    for (char ta : {'N', 't'})
        for (char tb : {'n', 'T'})
            for (float beta : {0.f, 0.5f}) {
                const bool TA = ta != 'N' && ta != 'n', TB = tb != 'N' && tb != 'n';
                // A is stored as K x M when transposed, so its rows are M long and lda must be at
                // least M; the extra 3 leaves a gap after each row. ldb follows the same rule with
                // K and N.
                const vyxl_dim_t lda = (TA ? M : K) + 3, ldb = (TB ? K : N) + 1;
                const vyxl_dim_t ldc = N + 2;
                std::vector<float> A((TA ? K : M) * lda), B((TB ? N : K) * ldb);
                for (size_t i = 0; i < A.size(); ++i)
                    A[i] = (float)((i * 7) % 13) * 0.25f - 1.f;
                for (size_t i = 0; i < B.size(); ++i)
                    B[i] = (float)((i * 5) % 11) * 0.5f - 2.f;
                // With beta 0 the old C must not be read at all: 0 * NaN is NaN, so a kernel that
                // multiplied by beta instead of overwriting would fail the comparison.
                std::vector<float> C(M * ldc, beta == 0.f ? NAN : 1.f);
                std::vector<double> ref(M * ldc);
                for (vyxl_dim_t i = 0; i < M; ++i)
                    for (vyxl_dim_t j = 0; j < N; ++j) {
                        double acc = 0;
                        for (vyxl_dim_t k = 0; k < K; ++k)
                            acc += (double)at(A, TA, lda, i, k)
                                    * at(B, TB, ldb, k, j);
                        // Uses C as it stands before the call, so this loop has to run first;
                        // afterwards the old values are gone.
                        ref[i * ldc + j] = 1.5 * acc
                                + (beta == 0.f ? 0.0 : beta * C[i * ldc + j]);
                    }
                ASSERT_EQ(vyxl_sgemm(ta, tb, M, N, K, 1.5f, A.data(), lda,
                                  B.data(), ldb, beta, C.data(), ldc),
                        vyxl_success);
                for (vyxl_dim_t i = 0; i < M; ++i)
                    for (vyxl_dim_t j = 0; j < N; ++j)
                        ASSERT_NEAR(C[i * ldc + j], ref[i * ldc + j], 1e-3)
                                << ta << tb << " beta " << beta << " at " << i
                                << "," << j;
            }
}

// Shapes around the register tiles (14 rows, 32 columns), the K blocks (256)
// and the packed blocks, every transposition, beta 0 / 1 / other, padded
// leading dimensions. Inputs are multiples of 1/4 small enough that every
// sum is exact in single precision, so the result must equal the reference
// whatever order the kernel adds in; also called from inside an OpenMP
// parallel region, where the library runs on the calling thread.
TEST(gemm, sgemm_tile_and_block_edges_exact) {
    // The K values sit on the block edge: 256 is one full block, 257 leaves a block of a single
    // value, and 600 is two full blocks and a tail of 88. Rows of 13, 14 and 15 and columns of 31,
    // 32 and 33 do the same for the register tile.
    const struct {
        const char *name;
        vyxl_dim_t M, N, K;
    } shapes[] = {{"one", 1, 1, 1}, {"row_tail", 13, 32, 7},
            {"rows_tile_plus_one", 15, 33, 9}, {"col_tails", 14, 17, 31},
            {"k_block_edge", 29, 65, 256}, {"k_block_plus_one", 5, 40, 257},
            {"two_k_blocks", 31, 31, 600},
            {"many_blocks", 470, 545, 40}, {"wide_single_row", 2, 1100, 40}};
    for (const auto &sh : shapes)
        for (char ta : {'N', 'T'})
            for (char tb : {'N', 'T'})
                for (float beta : {0.f, 1.f, -0.5f})
                    for (bool nested : {false, true}) {
                        const vyxl_dim_t M = sh.M, N = sh.N, K = sh.K;
                        const bool TA = ta == 'T', TB = tb == 'T';
                        const vyxl_dim_t lda = (TA ? M : K) + 2;
                        const vyxl_dim_t ldb = (TB ? K : N) + 5, ldc = N + 1;
                        std::vector<float> A((TA ? K : M) * lda),
                                B((TB ? N : K) * ldb);
                        // A lies in [-1, 1] and B in [-0.75, 0.75], both in steps of 1/4. A sum of
                        // 600 products times 1.5 is at most 675 in steps of 1/32, or 21600 steps,
                        // far below the 2^24 that a float holds exactly.
                        for (size_t i = 0; i < A.size(); ++i)
                            A[i] = (float)((i * 7 + 3) % 9) * 0.25f - 1.f;
                        for (size_t i = 0; i < B.size(); ++i)
                            B[i] = (float)((i * 5 + 1) % 7) * 0.25f - 0.75f;
                        std::vector<float> C(M * ldc);
                        for (size_t i = 0; i < C.size(); ++i)
                            C[i] = beta == 0.f ? NAN : (float)(i % 5) - 2.f;
                        // A copy of C, not a blank matrix: the loop below reads the old value from
                        // it through r, and its padding column keeps what the last check expects
                        // to find.
                        std::vector<float> ref(C);
                        for (vyxl_dim_t i = 0; i < M; ++i)
                            for (vyxl_dim_t j = 0; j < N; ++j) {
                                double acc = 0;
                                for (vyxl_dim_t k = 0; k < K; ++k)
                                    acc += (double)at(A, TA, lda, i, k)
                                            * at(B, TB, ldb, k, j);
                                float &r = ref[i * ldc + j];
                                r = (float)(1.5 * acc
                                        + (beta == 0.f ? 0.0 : beta * r));
                            }
                        vyxl_status_t st = (vyxl_status_t)-1;
                        // The call stores its status by reference and the assertion waits until
                        // after the parallel region, because a gtest ASSERT returns from the
                        // function and a return may not leave an OpenMP block.
                        auto call = [&] {
                            st = vyxl_sgemm(ta, tb, M, N, K, 1.5f, A.data(),
                                    lda, B.data(), ldb, beta, C.data(), ldc);
                        };
                        if (nested) {
#pragma omp parallel num_threads(2)
#pragma omp single
                            // One thread of the two makes the call while the other waits at the
                            // barrier that ends the single block, so C and st are complete when
                            // the region closes.
                            call();
                        } else {
                            call();
                        }
                        ASSERT_EQ(st, vyxl_success) << sh.name;
                        // Equality is asked for, without a tolerance, since the reference is exact
                        // whatever the order of the additions.
                        for (vyxl_dim_t i = 0; i < M; ++i)
                            for (vyxl_dim_t j = 0; j < N; ++j)
                                ASSERT_EQ(C[i * ldc + j], ref[i * ldc + j])
                                        << sh.name << " " << ta << tb
                                        << " beta " << beta << " nested "
                                        << nested << " at " << i << "," << j;
                        // Padding columns of C are never written.
                        for (vyxl_dim_t i = 0; i < M; ++i)
                            ASSERT_TRUE(beta == 0.f
                                    ? std::isnan(C[i * ldc + N])
                                    : C[i * ldc + N] == ref[i * ldc + N])
                                    << sh.name << " row " << i;
                    }
}

// Products split into many blocks of C that the threads take as they
// free up, on inputs whose sums round: within rounding of the reference at
// every thread count and, on the library's own 512-bit kernel (every
// element adds its products in one order), the same bits at every count.
// Shapes cross the column blocks of packed B (512), the K blocks and the
// tile edges, with wide products of one tile row and tall ones of few
// columns; at 2 and 3 threads the last blocks go out in halves and the
// final ones in quarters, cut across the rows or the columns. lda: 0 for
// the shape's own plus one, else a power of two, whose rows fall in few
// cache sets.
TEST(gemm, sgemm_same_bits_at_every_thread_count) {
    // 513 is two K blocks and one value more; 545 columns are one block of 512 and 33 over, which
    // is itself a tile of 32 and one column. Fourteen rows make exactly one tile row, and 64
    // columns two tile columns.
    const struct {
        const char *name;
        vyxl_dim_t M, N, K;
        char ta, tb;
        vyxl_dim_t lda;
    } shapes[] = {{"square_blocks", 300, 700, 300, 'N', 'N', 0},
            {"transposed_both", 261, 545, 513, 'T', 'T', 0},
            {"wide_transposed_b", 97, 2000, 300, 'N', 'T', 0},
            {"tall_few_columns", 2000, 97, 513, 'T', 'N', 0},
            {"one_tile_row", 14, 1500, 260, 'N', 'N', 0},
            {"two_tile_columns_in_place", 900, 64, 300, 'N', 'N', 0},
            {"lda_power_of_two", 300, 400, 600, 'N', 'N', 1024},
            {"lda_power_of_two_transposed", 250, 300, 600, 'T', 'N', 512}};
    const int max_thr = omp_get_max_threads();
    const bool own_kernel = own_sgemm_kernel();
    for (const auto &sh : shapes) {
        const vyxl_dim_t M = sh.M, N = sh.N, K = sh.K;
        const bool TA = sh.ta == 'T', TB = sh.tb == 'T';
        // A given lda must still cover a stored row: 1024 against K = 600 for the plain shape, 512
        // against M = 250 for the transposed one.
        const vyxl_dim_t lda = sh.lda ? sh.lda : (TA ? M : K) + 1;
        const vyxl_dim_t ldb = (TB ? K : N) + 3;
        const vyxl_dim_t ldc = N + 2;
        std::vector<float> A((TA ? K : M) * lda), B((TB ? N : K) * ldb);
        fill_operands(A, B);
        // C starts as 0.25 throughout, so beta = -1.25 contributes the constant -0.3125 that the
        // check below writes as 1.25 * 0.25.
        std::vector<float> C0(M * ldc, 0.25f);
        std::vector<float> first;
        // The machine's maximum may equal one of the fixed counts; that only repeats a comparison.
        for (int nthr : {1, 2, 3, 7, max_thr}) {
            std::vector<float> C(C0);
            omp_set_num_threads(nthr);
            ASSERT_EQ(vyxl_sgemm(sh.ta, sh.tb, M, N, K, 0.75f, A.data(), lda,
                              B.data(), ldb, -1.25f, C.data(), ldc),
                    vyxl_success)
                    << sh.name;
            // With the library's own kernel, just the run on one thread is checked against the
            // naive loop, and later runs are compared with its bits. With another kernel each
            // count goes through the naive loop, as its results may differ in rounding.
            if (first.empty() || !own_kernel) {
                first = C;
                for (vyxl_dim_t i = 0; i < M; ++i)
                    for (vyxl_dim_t j = 0; j < N; ++j) {
                        double acc = 0;
                        for (vyxl_dim_t k = 0; k < K; ++k)
                            acc += (double)at(A, TA, lda, i, k)
                                    * at(B, TB, ldb, k, j);
                        // The allowed error grows with the number of products: 0.03 for K = 300,
                        // about 0.05 for K = 513.
                        ASSERT_NEAR(C[i * ldc + j], 0.75 * acc - 1.25 * 0.25,
                                1e-4 * K)
                                << sh.name << " " << nthr << " threads at "
                                << i << "," << j;
                    }
                continue;
            }
            // Compares the whole buffer, so the two padding columns, 0.25 in both copies, must be
            // unchanged as well.
            for (size_t i = 0; i < C.size(); ++i)
                ASSERT_EQ(C[i], first[i])
                        << sh.name << " " << nthr << " threads against 1, at "
                        << i / ldc << "," << i % ldc;
        }
        // Put back for each shape, so the setting is at its old value when the test ends.
        omp_set_num_threads(max_thr);
    }
}

// Products of mid size, whose rows the threads share out over one copy of
// op(B) that they pack together, taking chunks of rows from their own share
// and then from the others': the same bits at every thread count, for every
// beta, with row counts that no thread count divides, column tails,
// transposed operands and C rows that start off the vector boundary.
TEST(gemm, sgemm_shared_b_same_bits_at_every_thread_count) {
    // 941 rows leave a remainder at every count above one: 1 at 2 threads, 2 at 3, 1 at 5 and 11
    // at 15. 1100 columns leave a tail of 12 after the tiles of 32, and 257 a tail of one.
    const struct {
        const char *name;
        vyxl_dim_t M, N, K;
        char ta, tb;
    } shapes[] = {{"rows_uneven_over_threads", 941, 333, 300, 'N', 'N'},
            {"k_blocks_and_column_tail", 150, 1100, 513, 'T', 'N'},
            {"transposed_b_panels", 300, 257, 600, 'N', 'T'},
            {"few_columns_in_place", 1500, 64, 300, 'N', 'N'},
            {"tile_rows_uneven", 229, 700, 300, 'T', 'T'}};
    const bool own_kernel = own_sgemm_kernel();
    const int max_thr = omp_get_max_threads();
    for (const auto &sh : shapes) {
        const vyxl_dim_t M = sh.M, N = sh.N, K = sh.K;
        const bool TA = sh.ta == 'T', TB = sh.tb == 'T';
        const vyxl_dim_t lda = (TA ? M : K) + 1, ldb = (TB ? K : N) + 2;
        const vyxl_dim_t ldc = N + 3;
        std::vector<float> A((TA ? K : M) * lda), B((TB ? N : K) * ldb);
        fill_operands(A, B);
        // Holds the bare product, without alpha or beta, so one slow triple loop per shape serves
        // three betas and five thread counts. It is stored without padding at stride N, unlike C,
        // whose stride is ldc.
        std::vector<double> ref((size_t)(M * N));
        for (vyxl_dim_t i = 0; i < M; ++i)
            for (vyxl_dim_t j = 0; j < N; ++j) {
                double acc = 0;
                for (vyxl_dim_t k = 0; k < K; ++k)
                    acc += (double)at(A, TA, lda, i, k) * at(B, TB, ldb, k, j);
                ref[(size_t)(i * N + j)] = acc;
            }
        for (float beta : {0.f, 1.f, -1.25f}) {
            // One starting matrix per beta, copied afresh for every thread count; otherwise each
            // run would build on the result of the one before. NaN is the filler for beta 0, where
            // old values must not be read.
            std::vector<float> C0(M * ldc);
            for (size_t i = 0; i < C0.size(); ++i)
                C0[i] = beta == 0.f ? NAN : (float)(i % 7) * 0.125f;
            std::vector<float> first;
            for (int nthr : {1, 2, 3, 5, 15}) {
                std::vector<float> C(C0);
                omp_set_num_threads(nthr);
                ASSERT_EQ(vyxl_sgemm(sh.ta, sh.tb, M, N, K, 0.75f, A.data(),
                                  lda, B.data(), ldb, beta, C.data(), ldc),
                        vyxl_success)
                        << sh.name;
                for (vyxl_dim_t i = 0; i < M; ++i) {
                    for (vyxl_dim_t j = 0; j < N; ++j) {
                        const size_t at_c = (size_t)(i * ldc + j);
                        // The old value comes from C0, because C has been overwritten by now. The
                        // branch on beta keeps the NaN of C0 out of the expected value.
                        const double want = 0.75 * ref[(size_t)(i * N + j)]
                                + (beta == 0.f ? 0.0 : beta * C0[at_c]);
                        ASSERT_NEAR(C[at_c], want, 1e-4 * K)
                                << sh.name << " beta " << beta << ", " << nthr
                                << " threads at " << i << "," << j;
                    }
                    // Columns N to ldc - 1 lie between the rows of C. A kernel that stored a full
                    // vector at the column tail instead of a masked one would overwrite them.
                    for (vyxl_dim_t j = N; j < ldc; ++j)
                        ASSERT_TRUE(beta == 0.f
                                        ? std::isnan(C[i * ldc + j])
                                        : C[i * ldc + j] == C0[i * ldc + j])
                                << sh.name << " beta " << beta << ", " << nthr
                                << " threads: padding of row " << i
                                << " written";
                }
                // The run on one thread sets the bits for the others; it has already passed the
                // tolerance check above.
                if (first.empty()) {
                    first = C;
                    continue;
                }
                // Without the library's own kernel the tolerance check is the only demand, since
                // the bits may vary with the thread count.
                if (!own_kernel) continue;
                for (size_t i = 0; i < C.size(); ++i) {
                    // With beta 0 the padding is NaN, which never equals itself, so comparing it
                    // here would fail even when nothing was written.
                    if (i % ldc >= (size_t)N) continue; // padding, seen above
                    ASSERT_EQ(C[i], first[i])
                            << sh.name << " beta " << beta << ", " << nthr
                            << " threads against 1, at " << i / ldc << ","
                            << i % ldc;
                }
            }
        }
    }
    omp_set_num_threads(max_thr);
}

TEST(gemm, sgemm_edges_and_arguments) {
    std::vector<float> A(16, 1.f), B(16, 1.f), C(16, 3.f);
    // K = 0 is a no-op whatever beta is, for every flat GEMM.
    for (float beta : {0.5f, 0.f}) {
        // C holds 3 beforehand, so a call that applied beta would leave 1.5 or 0 and be noticed.
        ASSERT_EQ(vyxl_sgemm('N', 'N', 4, 4, 0, 1.f, A.data(), 4, B.data(), 4,
                          beta, C.data(), 4),
                vyxl_success);
        EXPECT_EQ(C[5], 3.f) << "sgemm K = 0, beta " << beta;
        ASSERT_EQ(vyxl_sgemm_tp('N', 'N', 4, 4, 0, 1.f, A.data(), 4, B.data(),
                          4, beta, C.data(), 4, nullptr),
                vyxl_success);
        EXPECT_EQ(C[15], 3.f) << "sgemm_tp K = 0, beta " << beta;
        std::vector<int32_t> Ci(16, 7);
        // The offsets are non-zero so that adding one shows: an untouched element stays 7, while
        // one with the offset added to it would read 107.
        const int32_t co[4] = {100, 100, 100, 100};
        const uint8_t Au[16] = {1};
        const int8_t Bs[16] = {1};
        for (char oc : {'F', 'C', 'R'}) {
            ASSERT_EQ(vyxl_gemm_u8s8s32('N', 'N', oc, 4, 4, 0, 1.f, Au, 4, 0,
                              Bs, 4, 0, beta, Ci.data(), 4, co),
                    vyxl_success);
            ASSERT_EQ(vyxl_gemm_s8s8s32_tp('N', 'N', oc, 4, 4, 0, 1.f,
                              (const int8_t *)Au, 4, 0, Bs, 4, 0, beta,
                              Ci.data(), 4, co, nullptr),
                    vyxl_success);
            for (int32_t v : Ci)
                ASSERT_EQ(v, 7) << "integer K = 0, offset " << oc << ", beta "
                                << beta;
        }
    }
    // An empty product succeeds before the pointers matter: with M = 0, null A, B and C are
    // accepted.
    EXPECT_EQ(vyxl_sgemm('N', 'N', 0, 4, 4, 1.f, nullptr, 4, nullptr, 4, 0.f,
                      nullptr, 4),
            vyxl_success);
    // Each row breaks one rule and keeps the others: a negative size, lda = 3 for rows of K = 4,
    // ldc = 3 for rows of N = 4, or a null A. The float and the integer entry points must refuse
    // all of them alike.
    const struct {
        const char *name;
        vyxl_dim_t M, N, K, lda, ldb, ldc;
        bool null_a;
    } bad[] = {{"negative_m", -1, 4, 4, 4, 4, 4, false},
            {"lda_too_small", 4, 4, 4, 3, 4, 4, false},
            {"ldc_too_small", 4, 4, 4, 4, 4, 3, false},
            {"null_a", 4, 4, 4, 4, 4, 4, true}};
    for (const auto &r : bad) {
        EXPECT_EQ(vyxl_sgemm('N', 'N', r.M, r.N, r.K, 1.f,
                          r.null_a ? nullptr : A.data(), r.lda, B.data(), r.ldb,
                          0.f, C.data(), r.ldc),
                vyxl_invalid_arguments)
                << r.name;
        const int32_t co = 0;
        std::vector<int32_t> Ci(16);
        std::vector<uint8_t> Au(16);
        std::vector<int8_t> Bs(16);
        EXPECT_EQ(vyxl_gemm_u8s8s32('N', 'N', 'F', r.M, r.N, r.K, 1.f,
                          r.null_a ? nullptr : Au.data(), r.lda, 0, Bs.data(),
                          r.ldb, 0, 0.f, Ci.data(), r.ldc, &co),
                vyxl_invalid_arguments)
                << r.name;
    }
    int32_t Ci[4] = {0}, co = 0;
    uint8_t Au[4] = {0};
    int8_t Bs[4] = {0};
    // Everything but the offset letter is valid, so the refusal can only come from 'X', which is
    // none of F, C and R.
    EXPECT_EQ(vyxl_gemm_u8s8s32('N', 'N', 'X', 2, 2, 2, 1.f, Au, 2, 0, Bs, 2,
                      0, 0.f, Ci, 2, &co),
            vyxl_invalid_arguments);
}

// Exact integer results for every transposition pair and offset kind.
TEST(gemm, int8_gemm_exact) {
    const vyxl_dim_t M = 13, N = 37;
    // VNNI instructions add products in groups of four bytes: K = 71 leaves three values after the
    // last full group, K = 64 leaves none.
    for (vyxl_dim_t K : {71, 64})
    for (bool a_signed : {false, true})
        for (char ta : {'N', 'T'})
            for (char tb : {'N', 'T'})
                for (char oc : {'F', 'C', 'R'})
                    for (float beta : {0.f, 1.f}) {
                        const bool TA = ta == 'T', TB = tb == 'T';
                        const vyxl_dim_t lda = (TA ? M : K) + 1;
                        const vyxl_dim_t ldb = (TB ? K : N) + 2, ldc = N + 3;
                        std::vector<uint8_t> Au((TA ? K : M) * lda);
                        std::vector<int8_t> As(Au.size()),
                                B((TB ? N : K) * ldb);
                        // The signed matrix holds the same bytes read as s8, so 255 becomes -1.
                        // The multiplier 97 is odd, so the byte pattern runs through all 256
                        // values before it repeats.
                        for (size_t i = 0; i < Au.size(); ++i) {
                            Au[i] = (uint8_t)((i * 97 + 13) % 256);
                            As[i] = (int8_t)Au[i];
                        }
                        for (size_t i = 0; i < B.size(); ++i)
                            B[i] = (int8_t)((i * 53 + 7) % 256);
                        // The zero points sit at the ends of their types, which stretches the
                        // differences to a full 255: a - 255 lies in [-255, 0] for u8, a + 128 in
                        // [0, 255] for s8. Even 71 products of 65025 come to about 4.6 million,
                        // well within int32.
                        const int ao = a_signed ? -128 : 255, bo = -128;
                        // Long enough for either use: 'C' reads N entries, 'R' reads M, and 'F'
                        // only the first. Neighbouring entries differ by 1000, so a wrong index
                        // shows plainly in the result.
                        std::vector<int32_t> co(std::max(M, N));
                        for (size_t i = 0; i < co.size(); ++i)
                            co[i] = (int32_t)i * 1000 - 7;
                        std::vector<int32_t> C(M * ldc), ref(M * ldc);
                        for (size_t i = 0; i < C.size(); ++i)
                            C[i] = (int32_t)(i % 1000) - 500;
                        for (vyxl_dim_t i = 0; i < M; ++i)
                            for (vyxl_dim_t j = 0; j < N; ++j) {
                                int64_t acc = 0;
                                for (vyxl_dim_t k = 0; k < K; ++k) {
                                    const int64_t a = a_signed
                                            ? at(As, TA, lda, i, k)
                                            : at(Au, TA, lda, i, k);
                                    acc += (a - ao)
                                            * (at(B, TB, ldb, k, j) - bo);
                                }
                                const int32_t off = oc == 'F' ? co[0]
                                        : oc == 'C'           ? co[j]
                                                              : co[i];
                                // Reads the old C, so it must come before the call. Beta is either
                                // 0 or 1 here, which lets the old value be added as an integer
                                // without scaling.
                                ref[i * ldc + j] = (int32_t)(acc
                                        + (beta == 1.f ? C[i * ldc + j] : 0)
                                        + off);
                            }
                        const vyxl_status_t st = a_signed
                                ? vyxl_gemm_s8s8s32(ta, tb, oc, M, N, K, 1.f,
                                        As.data(), lda, (int8_t)ao, B.data(),
                                        ldb, (int8_t)bo, beta, C.data(), ldc,
                                        co.data())
                                : vyxl_gemm_u8s8s32(ta, tb, oc, M, N, K, 1.f,
                                        Au.data(), lda, (uint8_t)ao, B.data(),
                                        ldb, (int8_t)bo, beta, C.data(), ldc,
                                        co.data());
                        ASSERT_EQ(st, vyxl_success);
                        for (vyxl_dim_t i = 0; i < M; ++i)
                            for (vyxl_dim_t j = 0; j < N; ++j)
                                ASSERT_EQ(C[i * ldc + j], ref[i * ldc + j])
                                        << (a_signed ? "s8" : "u8") << ta << tb
                                        << " K " << K
                                        << oc << " beta " << beta << " at "
                                        << i << "," << j;
                    }
}

// The 8-bit GEMM of A read as u8, or as s8 when a_signed.
vyxl_status_t int8_gemm(bool a_signed, bool ta, bool tb, char offsetc,
        vyxl_dim_t M, vyxl_dim_t N, vyxl_dim_t K, float alpha,
        const uint8_t *A, vyxl_dim_t lda, int ao, const int8_t *B,
        vyxl_dim_t ldb, int bo, float beta, int32_t *C, vyxl_dim_t ldc,
        const int32_t *co) {
    const char ca = ta ? 'T' : 'N', cb = tb ? 'T' : 'N';
    // A is one byte buffer for both forms and is reinterpreted, not converted, for the signed one.
    // The zero points are narrowed, so the caller must keep ao within the type chosen by a_signed
    // and bo within s8; 255 is valid for u8 only, -128 for s8 only.
    return a_signed ? vyxl_gemm_s8s8s32(ca, cb, offsetc, M, N, K, alpha,
                              (const int8_t *)A, lda, (int8_t)ao, B, ldb,
                              (int8_t)bo, beta, C, ldc, co)
                    : vyxl_gemm_u8s8s32(ca, cb, offsetc, M, N, K, alpha, A,
                              lda, (uint8_t)ao, B, ldb, (int8_t)bo, beta, C,
                              ldc, co);
}

// Element (i, j) of (op(A) - ao)(op(B) - bo) as a 64-bit sum, A read as
// in int8_gemm.
int64_t int8_dot(const std::vector<uint8_t> &A, bool ta, vyxl_dim_t lda,
        bool a_signed, int ao, const std::vector<int8_t> &B, bool tb,
        vyxl_dim_t ldb, int bo, vyxl_dim_t i, vyxl_dim_t j, vyxl_dim_t K) {
    // 64 bits are needed because a term may reach 65025 in magnitude: 200000 of them could come to
    // 1.3e10, past even 32 unsigned bits. Callers narrow the sum themselves.
    int64_t acc = 0;
    for (vyxl_dim_t k = 0; k < K; ++k) {
        const uint8_t a = at(A, ta, lda, i, k);
        // The same byte gives two values: 200 stays 200 when A is u8 and becomes -56 when it is
        // s8.
        const int64_t av = a_signed ? (int8_t)a : a;
        acc += (av - ao) * (at(B, tb, ldb, k, j) - bo);
    }
    return acc;
}

// Shapes around the micro-tiles (6 x 16 with AVX2, 6 x 64 on VNNI), the
// k blocks (512 values on VNNI) and the thread tiles, with zero points,
// offsets, transpositions and a scaling alpha, exactly.
struct int8_row_t {
    const char *name;
    vyxl_dim_t M, N, K;
    bool ta, tb, a_signed;
    // Zero points, passed on to int8_gemm, so ao must fit u8 or s8 according to a_signed, and bo
    // must fit s8.
    int ao, bo;
    // 'F' adds one offset to all of C, 'C' one per column, 'R' one per row.
    char offsetc;
    // Beta must be 0 or 1, since the reference adds the old C only when it is exactly 1. A row
    // with alpha other than 1 must also keep beta at 0, because that branch of the reference
    // leaves the old value out.
    float alpha, beta;
};

const int8_row_t int8_rows[] = {
        {"one_element", 1, 1, 1, false, false, false, 0, 0, 'F', 1.f, 0.f},
        {"micro_tile", 6, 64, 4, false, false, false, 3, 0, 'R', 1.f, 0.f},
        {"past_micro_tile", 7, 65, 5, false, true, true, 0, 0, 'C', 1.f, 1.f},
        {"below_micro_tile", 5, 63, 3, true, false, false, 0, -1, 'F', 1.f,
                0.f},
        {"k_block_edge", 12, 128, 512, false, false, true, -5, 2, 'F', 1.f,
                0.f},
        {"k_past_block", 13, 70, 517, true, true, false, 255, -128, 'C', 1.f,
                1.f},
        {"threads", 200, 300, 260, false, false, false, 1, 1, 'R', 1.f, 0.f},
        {"threads_signed_transposed", 197, 257, 131, true, true, true, -128,
                127, 'F', 1.f, 1.f},
        {"alpha_scaled", 9, 70, 33, false, false, true, 0, 0, 'F', 0.5f, 0.f},
        // Sums beyond 2^31 wrap.
        {"sum_wraps", 2, 3, 200000, false, true, false, 255, -128, 'F', 1.f,
                1.f},
        {"k_zero", 4, 5, 0, false, false, false, 3, 4, 'R', 1.f, 1.f},
};

// Every product at the largest magnitude, 255 * 255, of one sign over an
// odd K as long as the sum stays within int32 (33025 * 65025 < 2^31):
// exact, without a wrap. A is filled with a_val, B with b_val.
struct int8_extreme_row_t {
    const char *name;
    vyxl_dim_t M, N, K;
    bool ta, tb, a_signed;
    // What counts is the pair of differences: a_val - ao and b_val - bo must each be 255 or -255
    // for the product to have its largest magnitude.
    int a_val, ao, b_val, bo;
};

// 33023 * 65025 = 2147320575, which is 163073 short of 2^31, so two more values of k would still
// fit and three would not. The first two rows give negative sums, the last two positive ones.
const int8_extreme_row_t int8_extreme_rows[] = {
        {"u8_max_times_s8_min", 7, 19, 33023, false, false, false, 255, 0,
                -128, 127},
        {"u8_min_times_s8_max", 13, 17, 32999, true, false, false, 0, 255,
                127, -128},
        {"s8_max_times_s8_max", 6, 33, 33023, false, true, true, 127, -128,
                127, -128},
        {"s8_min_times_s8_min", 11, 16, 32767, true, true, true, -128, 127,
                -128, 127},
};

TEST(gemm, int8_extreme_operands_long_k) {
    for (const int8_extreme_row_t &r : int8_extreme_rows) {
        const vyxl_dim_t lda = (r.ta ? r.M : r.K) + 1;
        const vyxl_dim_t ldb = (r.tb ? r.K : r.N) + 1, ldc = r.N;
        std::vector<uint8_t> A((r.ta ? r.K : r.M) * lda, (uint8_t)r.a_val);
        std::vector<int8_t> B((r.tb ? r.N : r.K) * ldb, (int8_t)r.b_val);
        // C starts at 1 and beta is 0, so a kernel that added to the old contents would be off by
        // one.
        std::vector<int32_t> C(r.M * ldc, 1);
        const int32_t co = 0;
        ASSERT_EQ(int8_gemm(r.a_signed, r.ta, r.tb, 'F', r.M, r.N, r.K, 1.f,
                          A.data(), lda, r.ao, B.data(), ldb, r.bo, 0.f,
                          C.data(), ldc, &co),
                vyxl_success)
                << r.name;
        // The operands are constant, so all elements of C share this value. K is widened first,
        // which makes the whole product 64-bit.
        const int64_t expected = (int64_t)r.K * (r.a_val - r.ao)
                * (r.b_val - r.bo);
        // Guards the table: a row with too long a K would need a wrapped result, which this test
        // does not model.
        ASSERT_LT(std::abs(expected), (int64_t)1 << 31) << r.name;
        int bad = 0;
        // Counts the wrong elements but reports only the first three, so that a broken kernel does
        // not flood the log.
        for (size_t i = 0; i < C.size(); ++i)
            if (C[i] != expected && bad++ < 3)
                ADD_FAILURE() << r.name << " at " << i / ldc << ","
                              << i % ldc << ": got " << C[i] << ", expected "
                              << expected;
    }
}

// Shapes of several thread tiles with tails in every direction: the exact
// result at every thread count, against a 64-bit sum.
TEST(gemm, int8_exact_at_every_thread_count) {
    // 301 rows are fifty tiles of 6 and one row over, and 517 values of k go 5 past a block of
    // 512. The last two shapes have fewer rows than one tile, or only nine columns, so the work
    // can hardly be split in that direction.
    const struct {
        const char *name;
        vyxl_dim_t M, N, K;
        bool ta, tb, a_signed;
        int ao, bo;
    } shapes[] = {{"tiles_with_tails", 301, 419, 517, false, false, false, 7,
                          -3},
            {"transposed_signed", 203, 389, 1031, true, true, true, -9, 5},
            {"one_row_of_tiles", 5, 1000, 99, false, true, false, 255, -128},
            {"one_column_of_tiles", 1000, 9, 64, true, false, true, 0, 0}};
    const int max_thr = omp_get_max_threads();
    for (const auto &sh : shapes) {
        const vyxl_dim_t lda = (sh.ta ? sh.M : sh.K) + 3;
        const vyxl_dim_t ldb = (sh.tb ? sh.K : sh.N) + 1, ldc = sh.N + 5;
        std::vector<uint8_t> A((sh.ta ? sh.K : sh.M) * lda);
        std::vector<int8_t> B((sh.tb ? sh.N : sh.K) * ldb);
        // The shift brings higher bits of the product down into the byte that is kept. For i = 1,
        // 2654435761 >> 13 is 324027, whose low byte is 187; in B, 40503 >> 5 is 1265, whose low
        // byte 241 reads as -15.
        for (size_t i = 0; i < A.size(); ++i)
            A[i] = (uint8_t)((i * 2654435761u) >> 13);
        for (size_t i = 0; i < B.size(); ++i)
            B[i] = (int8_t)((i * 40503u) >> 5);
        // The padding is -1 here and in each fresh C, so the comparison of whole buffers below
        // also shows a write past column N. The reference does not depend on the thread count and
        // is built once per shape.
        std::vector<int32_t> ref(sh.M * ldc, -1);
        for (vyxl_dim_t i = 0; i < sh.M; ++i)
            for (vyxl_dim_t j = 0; j < sh.N; ++j) {
                ref[i * ldc + j] = (int32_t)int8_dot(A, sh.ta, lda,
                        sh.a_signed, sh.ao, B, sh.tb, ldb, sh.bo, i, j, sh.K);
            }
        const int32_t co = 0;
        for (int nthr : {1, 2, 3, 7, max_thr}) {
            std::vector<int32_t> C(sh.M * ldc, -1);
            omp_set_num_threads(nthr);
            ASSERT_EQ(int8_gemm(sh.a_signed, sh.ta, sh.tb, 'F', sh.M, sh.N,
                              sh.K, 1.f, A.data(), lda, sh.ao, B.data(), ldb,
                              sh.bo, 0.f, C.data(), ldc, &co),
                    vyxl_success)
                    << sh.name;
            for (size_t i = 0; i < C.size(); ++i)
                ASSERT_EQ(C[i], ref[i]) << sh.name << " " << nthr
                                        << " threads at " << i / ldc << ","
                                        << i % ldc;
        }
        omp_set_num_threads(max_thr);
    }
}

// Builds the expected C from 64-bit sums. With alpha 1, the sum, the old value and the offset are
// added and cut to 32 bits, so 3000000000 becomes -1294967296. With another alpha, the sum is
// first rounded to float, scaled, and rounded half to even before the offset: a sum of 5 at alpha
// 0.5 gives 2.5, then 2, and with the offset -100 the result is -98.
TEST(gemm, int8_tile_edges) {
    for (const int8_row_t &r : int8_rows) {
        const vyxl_dim_t lda = (r.ta ? r.M : r.K) + 1;
        const vyxl_dim_t ldb = (r.tb ? r.K : r.N) + 3, ldc = r.N + 2;
        // At least one element is kept because a K of 0 leaves an operand with no rows, and an
        // empty vector may hand out a null pointer, which the argument checks could refuse.
        std::vector<uint8_t> A(std::max<vyxl_dim_t>(1, (r.ta ? r.K : r.M) * lda));
        std::vector<int8_t> B(std::max<vyxl_dim_t>(1, (r.tb ? r.N : r.K) * ldb));
        for (size_t i = 0; i < A.size(); ++i)
            A[i] = (uint8_t)((i * 89 + 7) % 256);
        for (size_t i = 0; i < B.size(); ++i)
            B[i] = (int8_t)((i * 61 + 3) % 256);
        std::vector<int32_t> co(std::max(r.M, r.N)), C(r.M * ldc), ref(r.M * ldc);
        for (size_t i = 0; i < co.size(); ++i)
            co[i] = (int32_t)i * 37 - 100;
        for (size_t i = 0; i < C.size(); ++i)
            C[i] = (int32_t)(i % 311) - 150;
        for (vyxl_dim_t i = 0; i < r.M; ++i)
            for (vyxl_dim_t j = 0; j < r.N; ++j) {
                const int64_t acc = int8_dot(A, r.ta, lda, r.a_signed, r.ao,
                        B, r.tb, ldb, r.bo, i, j, r.K);
                const int32_t off = r.offsetc == 'F' ? co[0]
                        : r.offsetc == 'C'           ? co[j]
                                                     : co[i];
                const int64_t old = r.beta == 1.f ? C[i * ldc + j] : 0;
                // A call without a product leaves C untouched.
                if (r.K == 0) {
                    // Not even the offset is added when K is 0, though the row sets beta to 1 and
                    // the offsets are not zero.
                    ref[i * ldc + j] = C[i * ldc + j];
                    continue;
                }
                // alpha 1: exact, wrapping modulo 2^32.
                ref[i * ldc + j] = r.alpha == 1.f
                        ? (int32_t)(uint32_t)(uint64_t)(acc + old + off)
                        : (int32_t)(std::nearbyint((double)r.alpha
                                            * (double)(float)acc)
                                  + off);
            }
        ASSERT_EQ(int8_gemm(r.a_signed, r.ta, r.tb, r.offsetc, r.M, r.N, r.K,
                          r.alpha, A.data(), lda, r.ao, B.data(), ldb, r.bo,
                          r.beta, C.data(), ldc, co.data()),
                vyxl_success)
                << r.name;
        int bad = 0;
        for (vyxl_dim_t i = 0; i < r.M; ++i)
            for (vyxl_dim_t j = 0; j < r.N; ++j)
                if (C[i * ldc + j] != ref[i * ldc + j] && bad++ < 3)
                    ADD_FAILURE() << r.name << " at " << i << "," << j
                                  << ": got " << C[i * ldc + j] << ", expected "
                                  << ref[i * ldc + j];
    }
}

} // namespace
