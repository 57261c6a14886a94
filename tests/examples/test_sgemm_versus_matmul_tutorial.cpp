// The sgemm-versus-matmul tutorial's routine over transpositions, sizes and
// scales other than the program's own: both matmul forms must agree with the
// GEMM within the bound, and an unsupported beta is refused up front.
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

// Pulls in the tutorial's source with its entry point renamed and runs its comparison routine
// directly. The routine reports through stdout, so each test captures it and judges by the text as
// well as by whether an exception was thrown.
#define main sgemm_versus_matmul_tutorial_main
#include "sgemm_versus_matmul_tutorial.cpp"
#undef main

namespace {

TEST(SgemmVersusMatmulTutorial, MatmulAgreesWithTheGemm) {
    struct case_t {
        char transA, transB;
        int64_t M, N, K;
        float alpha;
    };
    const case_t cases[] = {
            {'N', 'T', 10, 20, 30, 1.1f},
            {'n', 't', 10, 20, 30, 1.1f},
            {'N', 'N', 7, 5, 3, 1.f},
            {'T', 'N', 4, 9, 16, -0.5f},
            {'t', 'T', 3, 3, 1, 2.f},
            {'x', 'N', 33, 17, 65, 0.75f},
            {'N', 'T', 1, 1, 257, 1.1f},
    };
    for (const auto &c : cases) {
        // Starting from a std::string matters: adding the two chars alone would sum their codes.
        const std::string name = std::string(1, c.transA) + c.transB + " "
                + std::to_string(c.M) + "x" + std::to_string(c.N) + "x"
                + std::to_string(c.K);
        testing::internal::CaptureStdout();
        EXPECT_NO_THROW(sgemm_and_matmul_with_params(
                c.transA, c.transB, c.M, c.N, c.K, c.alpha, fixed_beta))
                << "case " << name;
        const std::string out = testing::internal::GetCapturedStdout();
        // Both headings must appear, or a run that compared nothing would pass the search for
        // FAILED below.
        EXPECT_NE(out.find("dynamic MatMul\n"), std::string::npos)
                << "case " << name << ": " << out;
        EXPECT_NE(out.find("static MatMul\n"), std::string::npos)
                << "case " << name << ": " << out;
        EXPECT_EQ(out.find("FAILED"), std::string::npos)
                << "case " << name << ": " << out;
    }
}

TEST(SgemmVersusMatmulTutorial, RunTimeBetaIsRefusedFirst) {
    // NaN compares unequal even to itself, so it gets its own case beside an ordinary value.
    for (const float beta : {0.5f, std::numeric_limits<float>::quiet_NaN()}) {
        testing::internal::CaptureStdout();
        try {
            sgemm_and_matmul_with_params('N', 'T', 10, 20, 30, 1.1f, beta);
            // Unlike FAIL, this does not return from the test, so the capture is still ended below
            // before the next beta starts another.
            ADD_FAILURE() << "beta " << beta << " accepted";
        } catch (const std::logic_error &e) {
            EXPECT_STREQ(e.what(), "Run-time beta is not yet supported.")
                    << "beta " << beta;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "")
                << "beta " << beta;
    }
}

} // namespace
