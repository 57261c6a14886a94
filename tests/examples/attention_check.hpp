// The check of an attention step's results against a double-precision
// reference, shared by the tests of both LSTM examples: the weights of each
// batch row (a softmax of the scores over the source positions), the
// context the weights give, and the parts of the state that must not move.
#ifndef ATTENTION_CHECK_HPP
#define ATTENTION_CHECK_HPP

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

// scores[s * N + n] and annotations[(s * N + n) * C + c] are the reference
// scores and the real values of the annotations; context holds L layers of
// N rows of 2C values, all sentinel before the step.
inline void expect_attention(const char *name, long long S, long long N,
        long long C, long long L, const std::vector<double> &scores,
        const std::vector<double> &annotations, const float *alignments,
        const std::vector<float> &context, float sentinel) {
    for (long long n = 0; n < N; ++n) {
        double max_score = -INFINITY, sum = 0, weight_sum = 0;
        for (long long s = 0; s < S; ++s)
            max_score = std::max(max_score, scores[s * N + n]);
        for (long long s = 0; s < S; ++s)
            sum += std::exp(scores[s * N + n] - max_score);
        for (long long s = 0; s < S; ++s) {
            const float a = alignments[s * N + n];
            ASSERT_TRUE(std::isfinite(a)) << name << ": row " << n;
            EXPECT_NEAR(a, std::exp(scores[s * N + n] - max_score) / sum, 1e-4)
                    << name << ": row " << n << ", position " << s;
            weight_sum += a;
        }
        EXPECT_NEAR(weight_sum, 1.0, 1e-5) << name << ": row " << n;

        for (long long c = 0; c < C; ++c) {
            double expect = 0;
            for (long long s = 0; s < S; ++s)
                expect += double(alignments[s * N + n])
                        * annotations[(s * N + n) * C + c];
            EXPECT_NEAR(context[n * 2 * C + C + c], expect, 1e-5)
                    << name << ": context of row " << n << ", feature " << c;
            EXPECT_EQ(context[n * 2 * C + c], sentinel)
                    << name << ": hidden state of row " << n;
        }
    }
    for (long long i = N * 2 * C; i < L * N * 2 * C; ++i)
        ASSERT_EQ(context[i], sentinel) << name << ": an upper layer changed";
}

#endif
