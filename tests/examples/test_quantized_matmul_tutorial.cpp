// The quantized matmul tutorial's building blocks, from its own unit: the
// reproducible fills, the derivation of scales and zero points, and the l2
// check whose verdict decides the program's status.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Builds the tutorial's source into the test under another entry point and checks its steps in the
// order quantization uses them: filling data, deriving a scale and zero point from it, judging the
// dequantized result. The last two also report on stdout, so their tests capture that output and
// check it together with the values handed back.
#define main quantized_matmul_tutorial_main
#include "quantized_matmul_tutorial.cpp"
#undef main

namespace {

TEST(QuantizedMatmulTutorial, FillsStartFromTheDefaultSeed) {
    std::vector<float> A(300), B(600);
    fill_uniform(A, -2.f, 1.4f);
    fill_uniform(B, -1.f, 1.f);
    // Exact values pin the random sequence. A[0] and B[0] come from the same draw, about 0.8147,
    // mapped to each range: -2 + 3.4 * 0.8147 and -1 + 2 * 0.8147. The second fill therefore
    // starts over instead of continuing the first.
    EXPECT_EQ(A[0], 0.7700605392456055f);
    EXPECT_EQ(A[1], -1.5393781661987305f);
    EXPECT_EQ(A[2], 1.0796926021575928f);
    EXPECT_EQ(B[0], 0.629447340965271f);
    EXPECT_EQ(B[1], -0.7290459871292114f);
    EXPECT_EQ(B[2], 0.8115838766098022f);
    EXPECT_EQ(*std::min_element(A.begin(), A.end()), -1.9904173612594604f);
    EXPECT_EQ(*std::max_element(A.begin(), A.end()), 1.3879685401916504f);
}

TEST(QuantizedMatmulTutorial, DerivedParameters) {
    struct case_t {
        const char *name;
        std::vector<float> values;
        dt type;
        int zero_point;
        const char *report; // the scale and zero-point lines
    };
    std::vector<float> A(300);
    fill_uniform(A, -2.f, 1.4f);
    // The u8 results follow scale = range / 126 and zero point = 127 - max / scale: A spans about
    // 3.378, so the scale is 0.0268 and 127 - 51.8 truncates to 75.
    const std::vector<case_t> cases = {
            {"tutorial A", A, dt::u8, 75,
                    "Scale:0.0268 (inverse scale:37.3)\n\t\tZero point:75"},
            // 127 - 50.4: truncated, not rounded.
            {"truncated", {-1.5f, 1.f}, dt::u8, 76, "Zero point:76"},
            // 127 - 127.7 truncates toward zero.
            {"small negative", {0.013312f, 1.f}, dt::u8, 0, "Zero point:0"},
            // A zero range counts as 1: the scale stays finite.
            {"equal u8", {0.5f, 0.5f}, dt::u8, 64,
                    "Scale:0.00794 (inverse scale:126)\n\t\tZero point:64"},
            {"equal s8", {2.f, 2.f, 2.f}, dt::s8, 0,
                    "Data type: int8_t\n\t\tScale:0.00395 (inverse "
                    "scale:253)\n\t\tZero point:0"},
    };
    for (const auto &c : cases) {
        // Neither start value can pass if left unset: 1 / 0 is not finite, and no case expects a
        // zero point of -1.
        float scale = 0;
        int zero_point = -1;
        testing::internal::CaptureStdout();
        derive_q10n_params("X", c.values, c.type, scale, zero_point);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(zero_point, c.zero_point) << "case " << c.name;
        EXPECT_TRUE(std::isfinite(scale) && std::isfinite(1 / scale))
                << "case " << c.name << ": scale " << scale;
        EXPECT_NE(out.find(c.report), std::string::npos)
                << "case " << c.name << ": " << out;
    }
}

TEST(QuantizedMatmulTutorial, AccuracyVerdict) {
    struct case_t {
        const char *name;
        std::vector<float> reference;
        std::vector<uint8_t> quantized;
        float scale;
        int zero_point;
        float bound;
        bool ok;
    };
    // Ordered comparisons with NaN are false, and the verdict must then be FAILED rather than OK
    // by default.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<case_t> cases = {
            // Both values dequantize to 0: the error equals the norm, 5.
            {"error equals bound", {3.f, 4.f}, {7, 7}, 1.f, 7, 1.f, true},
            {"error above bound", {3.f, 4.f}, {7, 7}, 1.f, 7, 0.99f, false},
            {"exact", {3.f, 4.f}, {6, 8}, 0.5f, 0, 0.f, true},
            {"zero point subtracted", {-1.f}, {9}, 0.25f, 13, 0.f, true},
            {"not a number", {nan}, {0}, 1.f, 0, 1.f, false},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        // A code stands for scale * (code - zero_point), so code 9 with zero point 13 and scale
        // 0.25 gives -1. The bound is relative to the reference's norm and inclusive.
        const bool ok = check_l2_accuracy(
                c.reference, c.quantized, c.scale, c.zero_point, c.bound);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(ok, c.ok) << "case " << c.name;
        const std::string verdict
                = std::string("Accuracy check: ") + (c.ok ? "OK" : "FAILED");
        EXPECT_NE(out.find(verdict + "\n\n"), std::string::npos)
                << "case " << c.name << ": " << out;
    }
}

} // namespace
