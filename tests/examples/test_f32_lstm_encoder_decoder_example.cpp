// The 32-bit float LSTM example's attention step, from its own unit: the
// weights over the source positions against a double-precision softmax,
// large scores included, the context written only where it belongs, and the
// copy of the context into the upper layers.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "attention_check.hpp"

#define main f32_lstm_encoder_decoder_example_main
#include "f32_lstm_encoder_decoder_example.cpp"
#undef main

namespace {

struct attention_case_t {
    const char *name;
    float alignment_weight; // every entry of w
    float annotation_spread; // weighted annotations are spread * (s - 1)
};

TEST(F32LstmAttention, WeightsAndContext) {
    const long long S = 3, N = 2, C = 4, L = 2;
    // With weights 40, tanh near +-1 and C = 4, the scores of a row span
    // about -160 to 160: their exponentials overflow unless shifted.
    const std::vector<attention_case_t> cases = {
            {"small scores", 0.1f, 0.3f},
            {"scores above 100", 40.f, 10.f},
    };
    for (const auto &c : cases) {
        std::vector<float> Wx(C * C), input(N * C), annotations(S * N * C);
        std::vector<float> weighted(S * N * C), w(C, c.alignment_weight);
        for (long long k = 0; k < C; ++k)
            for (long long j = 0; j < C; ++j)
                Wx[k * C + j] = 0.01f * float(k - 2 * j);
        for (long long i = 0; i < N * C; ++i)
            input[i] = 0.5f - 0.1f * float(i);
        for (long long s = 0; s < S; ++s)
            for (long long n = 0; n < N; ++n)
                for (long long j = 0; j < C; ++j) {
                    const long long i = (s * N + n) * C + j;
                    annotations[i] = float(i % 5) - 1.5f;
                    // Row 1 prefers the first source position, row 0 the
                    // last.
                    weighted[i] = c.annotation_spread * float(s - 1)
                            * (n == 0 ? 1.f : -1.f);
                }
        const float sentinel = 7.f;
        std::vector<float> context(L * N * 2 * C, sentinel);

        compute_attention(context.data(), S, N, C, Wx.data(), input.data(),
                annotations.data(), weighted.data(), w.data());

        // The reference scores in double precision.
        std::vector<double> scores(S * N, 0.0);
        for (long long s = 0; s < S; ++s)
            for (long long n = 0; n < N; ++n)
                for (long long j = 0; j < C; ++j) {
                    double x = 0;
                    for (long long k = 0; k < C; ++k)
                        x += double(input[n * C + k]) * Wx[k * C + j];
                    scores[s * N + n] += c.alignment_weight
                            * std::tanh(x + weighted[(s * N + n) * C + j]);
                }
        expect_attention(c.name, S, N, C, L, scores,
                std::vector<double>(annotations.begin(), annotations.end()),
                alignments.data(), context, sentinel);
    }
}

TEST(F32LstmAttention, ContextCopiedIntoUpperLayers) {
    const long long L = 3, N = 2, C = 2;
    std::vector<float> state(L * N * 2 * C);
    for (size_t i = 0; i < state.size(); ++i)
        state[i] = float(i);
    const std::vector<float> before = state;
    copy_context(state.data(), L, N, C);
    for (long long l = 0; l < L; ++l)
        for (long long n = 0; n < N; ++n)
            for (long long p = 0; p < 2 * C; ++p) {
                const long long i = (l * N + n) * 2 * C + p;
                const float expect
                        = p < C ? before[i] : before[n * 2 * C + p];
                EXPECT_EQ(state[i], expect) << "layer " << l << ", row " << n
                                            << ", position " << p;
            }
}

TEST(F32LstmAttention, FailingGemmThrows) {
    std::vector<float> buffer(64, 1.f);
    try {
        compute_weighted_annotations(buffer.data(), 2, 2, -1, buffer.data(),
                buffer.data());
        FAIL() << "no error for a GEMM that did not compute";
    } catch (vyxl::error &e) {
        EXPECT_EQ(e.status, vyxl_invalid_arguments);
        EXPECT_STREQ(e.what(),
                "could not compute a matrix product of the attention");
    }
}

} // namespace
