// The 8-bit LSTM example's own helpers, from its unit: the compensation
// vector (sums over the rows, one per column), the quantization of the
// annotations, and the 8-bit attention step against a double-precision
// reference on weights that are not symmetric, large scores included.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attention_check.hpp"

// Compiles the example's source into the test under a renamed entry point, so that its helpers can
// be called directly. Tables of hand-computed results check the column sums and the quantization.
// The attention test then chains the helpers: the column sums of the weights become the
// compensation handed to compute_attention, whose results are compared with a reference built from
// the dequantized operands. Besides context, those results are alignment_model and alignments,
// shared state that is read after the call.
#define main int8_lstm_encoder_decoder_example_main
#include "int8_lstm_encoder_decoder_example.cpp"
#undef main

namespace {

TEST(Int8LstmExample, SumOfRows) {
    struct case_t {
        const char *name;
        std::vector<signed char> matrix;
        long long width, height;
        std::vector<int> sums; // every entry the helper may write
    };
    // An entry still holding -99 was not written. No rows must leave everything alone, while width
    // 0 with height 3 must still give three zeros.
    const int untouched = -99;
    const std::vector<case_t> cases = {
            // Rows {1, 2}, {3, 4}, {5, -6}: column sums 9 and 0 (the row
            // sums would be 3, 7 and -1).
            {"3x2", {1, 2, 3, 4, 5, -6}, 2, 3, {9, 0, untouched}},
            {"no rows", {1, 2}, 2, 0, {untouched, untouched}},
            {"no columns", {}, 0, 3, {0, 0, 0, untouched}},
            {"extremes", {-128, 127, -128, 127}, 2, 2, {-256, 254}},
    };
    for (const auto &c : cases) {
        std::vector<int> sums(c.sums.size(), untouched);
        std::vector<signed char> matrix = c.matrix;
        compute_sum_of_rows(matrix.data(), c.width, c.height, sums.data());
        EXPECT_EQ(sums, c.sums) << c.name;
    }
    // The sums start at 1, not 0: a helper that added to the old contents would give 1025 instead
    // of 1024.
    std::vector<signed char> ones(1024 * 1024, 1);
    std::vector<int> sums(1024, 1);
    compute_sum_of_rows(ones.data(), 1024, 1024, sums.data());
    EXPECT_EQ(sums, std::vector<int>(1024, 1024)) << "all ones";
}

TEST(Int8LstmExample, QuantizedAnnotations) {
    struct case_t {
        const char *name;
        float value;
        unsigned char code;
    };
    // The expected code is value * 63 + 64, rounded and clamped to 0..255: 1.5 / 63 gives 65.5 and
    // so 66, 4 gives 316 and so 255, -2 gives -62 and so 0.
    const std::vector<case_t> cases = {
            {"zero", 0.f, 64},
            {"one", 1.f, 127},
            {"minus one", -1.f, 1},
            {"half a step rounds to even", 0.5f / 63.f, 64},
            {"one and a half steps", 1.5f / 63.f, 66},
            {"largest", 191.f / 63.f, 255},
            {"above the range", 4.f, 255},
            {"below the range", -2.f, 0},
            {"not a number", std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto &c : cases) {
        // No case expects 17, so a skipped write cannot pass.
        unsigned char code = 17;
        quantize_annotations(&c.value, &code, 1, 63.f, 64.f);
        EXPECT_EQ(int(code), int(c.code)) << c.name;
    }
}

struct attention_case_t {
    const char *name;
    float alignment_weight; // every entry of w
    float annotation_spread; // weighted annotations are spread * (s - 1)
};

TEST(Int8LstmExample, Attention) {
    const long long S = 3, N = 2, C = 4, L = 2;
    const float scale = 63.f, shift = 64.f, weights_scale = 127.f;
    const std::vector<attention_case_t> cases = {
            {"small scores", 0.1f, 0.3f},
            {"scores above 100", 40.f, 10.f},
    };
    for (const auto &c : cases) {
        // Weights whose rows and columns have different sums.
        std::vector<signed char> Wx(C * C);
        // Column sums are 60, 52, 52, 60 and row sums -4, 36, 76, 116, so mixing up the axes
        // changes the result.
        for (long long k = 0; k < C; ++k)
            for (long long j = 0; j < C; ++j)
                Wx[k * C + j] = static_cast<signed char>(10 * k - 3 * j + j * j);
        // Subtracting shift from each input code takes shift times the column sum off the product,
        // 64 * 60 = 3840 for column 0, so these sums must be ready before the attention step.
        std::vector<int> compensation(C, 1);
        compute_sum_of_rows(Wx.data(), C, C, compensation.data());

        std::vector<unsigned char> input(N * C), annotations(S * N * C);
        std::vector<float> weighted(S * N * C), w(C, c.alignment_weight);
        for (long long i = 0; i < N * C; ++i)
            input[i] = static_cast<unsigned char>(30 + 17 * i);
        for (long long s = 0; s < S; ++s)
            for (long long n = 0; n < N; ++n)
                for (long long j = 0; j < C; ++j) {
                    // The largest i is 23, so the codes run from 40 to 247 and none wraps.
                    const long long i = (s * N + n) * C + j;
                    annotations[i] = static_cast<unsigned char>(40 + 9 * i);
                    // The sign flips for the second row, so the highest score falls on the last
                    // position for row 0 and on the first for row 1.
                    weighted[i] = c.annotation_spread * float(s - 1)
                            * (n == 0 ? 1.f : -1.f);
                }
        const float sentinel = 7.f;
        std::vector<float> context(L * N * 2 * C, sentinel);

        compute_attention(context.data(), S, N, C, Wx.data(), weights_scale,
                compensation.data(), input.data(), scale, shift,
                annotations.data(), weighted.data(), w.data());

        // The reference in double precision, on the real values that the
        // 8-bit operands stand for.
        std::vector<double> scores(S * N, 0.0), real_annotations(S * N * C);
        for (long long s = 0; s < S; ++s)
            for (long long n = 0; n < N; ++n)
                for (long long j = 0; j < C; ++j) {
                    const long long i = (s * N + n) * C + j;
                    double x = 0;
                    // For row 0 and feature 0 this gives 17 * (30 - 10) / (63 * 127), about
                    // 0.0425.
                    for (long long k = 0; k < C; ++k)
                        x += (input[n * C + k] - shift) / scale
                                * (Wx[k * C + j] / weights_scale);
                    const double m = std::tanh(x + weighted[i]);
                    EXPECT_NEAR(alignment_model[i], m, 1e-5)
                            << c.name << ": alignment model at row " << n
                            << ", position " << s << ", feature " << j;
                    scores[s * N + n] += c.alignment_weight * m;
                    real_annotations[i] = (annotations[i] - shift) / scale;
                }
        expect_attention(c.name, S, N, C, L, scores, real_annotations,
                alignments.data(), context, sentinel);
    }
}

TEST(Int8LstmExample, FailingGemmThrows) {
    std::vector<float> context(64, 0.f), f(64, 1.f);
    std::vector<signed char> s8(64, 1);
    std::vector<unsigned char> u8(64, 64);
    std::vector<int> comp(64, 1);
    try {
        // The feature count of -1 makes the matrix product fail; the error must carry both the
        // status and the text naming the step.
        compute_attention(context.data(), 1, 2, -1, s8.data(), 127.f,
                comp.data(), u8.data(), 63.f, 64.f, u8.data(), f.data(),
                f.data());
        FAIL() << "no error for a GEMM that did not compute";
    } catch (vyxl::error &e) {
        EXPECT_EQ(e.status, vyxl_invalid_arguments);
        EXPECT_STREQ(e.what(),
                "could not compute a matrix product of the attention");
    }
}

} // namespace
