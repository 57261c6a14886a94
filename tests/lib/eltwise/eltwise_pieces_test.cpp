// The dense f32 forward over buffers that come from memory, whose pieces
// the threads claim in turn: on any team size, the bytes one thread gives
// (one call over the whole buffer), for the kinds with single-precision and
// blocked loops, at lengths around the size where claiming starts and
// around the pieces' 64-element runs, in place, out of place and with the
// destination one float off the vector boundary.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "flat_engine.hpp"
#include "vyxl.h"

namespace {

// Floats of every class (one in three from scattered bits: NaN payloads,
// infinities, subnormals) between a sweep of ordinary arguments.
float value(int64_t l) {
    if (l % 3 == 0) {
        const uint32_t u = (uint32_t)l * 2654435761u;
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
    return (float)(l % 7919) * 0.023f - 91.f;
}

struct kind_t {
    const char *name;
    int alg;
    float alpha, beta;
};

// The forward of kind k over n floats at src into dst (may be src).
void forward(const vyxl_test::engine_t &eng, const kind_t &k, vyxl_dim_t n,
        float *src, float *dst, const std::string &row) {
    vyxl_memory_desc_t md;
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n, vyxl_f32, vyxl_a),
            vyxl_success);
    vyxl_eltwise_desc_t ed;
    ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                      (vyxl_alg_kind_t)k.alg, &md, k.alpha, k.beta),
            vyxl_success);
    vyxl_primitive_desc_t pd;
    ASSERT_EQ(vyxl_primitive_desc_create(&pd, &ed, nullptr, eng.e, nullptr),
            vyxl_success);
    const char *name = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
    EXPECT_STREQ(name, "dense_eltwise") << row;
    vyxl_primitive_t p;
    ASSERT_EQ(vyxl_primitive_create(&p, pd), vyxl_success);
    vyxl_memory_t ms, mdst;
    vyxl_memory_create(&ms, &md, eng.e, src);
    vyxl_memory_create(&mdst, &md, eng.e, dst);
    const vyxl_exec_arg_t args[2] = {{VYXL_ARG_SRC, ms}, {VYXL_ARG_DST, mdst}};
    EXPECT_EQ(vyxl_primitive_execute(p, eng.s, 2, args), vyxl_success) << row;
    vyxl_memory_destroy(ms);
    vyxl_memory_destroy(mdst);
    vyxl_primitive_destroy(p);
    vyxl_primitive_desc_destroy(pd);
}

TEST(EltwisePieces, ClaimedPiecesGiveOneThreadsBytes) {
    const vyxl_test::engine_t eng;
    const kind_t kinds[] = {{"exp", vyxl_eltwise_exp, 0.f, 0.f},
            {"tanh", vyxl_eltwise_tanh, 0.f, 0.f},
            {"elu", vyxl_eltwise_elu, 0.7f, 0.f},
            {"swish", vyxl_eltwise_swish, 1.5f, 0.f},
            {"log", vyxl_eltwise_log, 0.f, 0.f},
            {"soft_relu", vyxl_eltwise_soft_relu, 0.f, 0.f},
            {"gelu_erf", vyxl_eltwise_gelu_erf, 0.f, 0.f},
            {"pow 3", vyxl_eltwise_pow, 0.5f, 3.f},
            {"linear", vyxl_eltwise_linear, 0.3f, -1.7f}};
    // 2^22 floats in and out move the 32 MiB from which pieces are claimed.
    const int64_t edge = int64_t(1) << 22;
    const struct {
        const char *name;
        int64_t n;
        const char *mode;
    } rows[] = {{"just below claiming", edge - 1, "out of place"},
            {"whole runs", edge + 64 * 3, "in place"},
            {"run and a part", edge + 64 + 17, "dst off"},
            {"part vector", edge + 5, "out of place"}};
    const int saved = omp_get_max_threads();
#if defined(__SANITIZE_THREAD__)
    // The OpenMP runtime is not instrumented: one thread under the race
    // detector (the claiming loop itself then runs as one call).
    const int teams[] = {1};
#else
    const int teams[] = {3, 16};
#endif
    for (const auto &k : kinds)
        for (const auto &r : rows) {
            const int64_t n = r.n;
            const std::string m = r.mode;
            std::vector<float> x(n), want(n + 1);
            for (int64_t l = 0; l < n; ++l)
                x[l] = value(l);
            omp_set_num_threads(1);
            {
                std::vector<float> xs = x;
                forward(eng, k, n, xs.data(), want.data(),
                        std::string(k.name) + " one thread");
            }
            for (const int threads : teams) {
                omp_set_num_threads(threads);
                const std::string row = std::string(k.name) + ", "
                        + r.name + " (" + std::to_string(n) + "), "
                        + r.mode + ", " + std::to_string(threads)
                        + " threads";
                std::vector<float> xs = x, y(n + 1, 0.f);
                float *dst = m == "in place" ? xs.data()
                        : y.data() + (m == "dst off" ? 1 : 0);
                forward(eng, k, n, xs.data(), dst, row);
                int bad = 0;
                for (int64_t l = 0; l < n && bad < 3; ++l)
                    if (std::memcmp(&dst[l], &want[l], 4) != 0) {
                        ++bad;
                        uint32_t g, w, in;
                        std::memcpy(&g, &dst[l], 4);
                        std::memcpy(&w, &want[l], 4);
                        std::memcpy(&in, &x[l], 4);
                        ADD_FAILURE() << row << ": element " << l
                                      << " of 0x" << std::hex << in
                                      << " gave 0x" << g
                                      << ", one thread gave 0x" << w;
                    }
            }
        }
    omp_set_num_threads(saved);
}

} // namespace
