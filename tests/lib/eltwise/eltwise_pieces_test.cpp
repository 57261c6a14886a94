// The dense f32 forward and backward over buffers that come from memory, whose
// pieces the threads claim in turn and whose outputs of the cheapest kinds,
// the exponential's backward and GELU-tanh's forward go around the caches: on
// any team size, the bytes one thread gives over pieces too small for those
// loops, for the kinds with streamed, single-precision and blocked loops, at
// lengths around the size where claiming starts and around the pieces'
// 64-element runs, in place, out of place and with the destination off the
// vector boundary, nothing written outside it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "common/parallel.hpp"
#include "cpu/kernels/cvt_avx512.hpp"
#include "cpu/kernels/team_caches.hpp"
#include "flat_engine.hpp"
#include "vyxl.h"

namespace {

// Every element-wise test reaches the loops of data past the caches from
// 32 MiB moved, whatever the machine's caches keep.
struct fixed_caches_t : ::testing::Environment {
    void SetUp() override { vyxl::lib::set_team_cache_bytes(32 << 20); }
    void TearDown() override { vyxl::lib::set_team_cache_bytes(0); }
};
::testing::Environment *const fixed_caches
        = ::testing::AddGlobalTestEnvironment(new fixed_caches_t);

// The machine's figures: at least the last-level cache it lists for the
// first core, growing with the team, the listed caches alone never above
// what the team keeps, and the edge where the element-wise and reorder
// loops go past the caches at the listed caches, not at the larger figure.
TEST(TeamCaches, FollowTheMachine) {
    using namespace vyxl::lib;
    set_team_cache_bytes(0);
    double listed = 0;
    if (FILE *f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "r")) {
        unsigned kib = 0;
        char unit = 0;
        if (std::fscanf(f, "%u%c", &kib, &unit) == 2 && unit == 'K')
            listed = 1024.0 * kib;
        std::fclose(f);
    }
    double prev = 0, prev_listed = 0;
    for (int n = 1; n <= 2 * max_threads(); ++n) {
        const double b = team_cache_bytes(n), l = listed_cache_bytes(n);
        EXPECT_GE(b, prev) << n << " threads";
        EXPECT_GE(l, prev_listed) << n << " threads";
        EXPECT_LE(l, b) << n << " threads";
        prev = b;
        prev_listed = l;
    }
    if (listed > 0) {
        EXPECT_GE(team_cache_bytes(1), listed);
        EXPECT_GE(listed_cache_bytes(1), listed);
    }
    const double edge = listed_cache_bytes(max_threads());
    if (edge < 1e15) {
        EXPECT_FALSE(cvt512::past_caches((size_t)edge - 64));
        EXPECT_TRUE(cvt512::past_caches((size_t)edge + 64));
    }
    set_team_cache_bytes(1000);
    EXPECT_EQ(team_cache_bytes(3), 1000.);
    EXPECT_EQ(listed_cache_bytes(3), 1000.);
    EXPECT_TRUE(cvt512::past_caches(1000));
    set_team_cache_bytes(32 << 20);
}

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

// The forward (dy null) or backward of kind k over n floats: x the source,
// dy the gradients, into dst (may be x forward, dy backward).
void execute(const vyxl_test::engine_t &eng, const kind_t &k, vyxl_dim_t n,
        float *x, float *dy, float *dst, const std::string &row) {
    vyxl_memory_desc_t md;
    ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n, vyxl_f32, vyxl_a),
            vyxl_success);
    vyxl_eltwise_desc_t ed;
    if (dy)
        ASSERT_EQ(vyxl_eltwise_backward_desc_init(&ed, (vyxl_alg_kind_t)k.alg,
                          &md, &md, k.alpha, k.beta),
                vyxl_success);
    else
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
    vyxl_memory_t mx, mdy, mdst;
    vyxl_memory_create(&mx, &md, eng.e, x);
    vyxl_memory_create(&mdy, &md, eng.e, dy ? dy : x);
    vyxl_memory_create(&mdst, &md, eng.e, dst);
    const vyxl_exec_arg_t fargs[2] = {{VYXL_ARG_SRC, mx}, {VYXL_ARG_DST, mdst}};
    // The kinds computed from the forward's destination read it backward.
    const bool from_dst = k.alg == vyxl_eltwise_tanh_use_dst_for_bwd
            || k.alg == vyxl_eltwise_relu_use_dst_for_bwd;
    const vyxl_exec_arg_t bargs[3] = {{from_dst ? VYXL_ARG_DST : VYXL_ARG_SRC, mx},
            {VYXL_ARG_DIFF_DST, mdy}, {VYXL_ARG_DIFF_SRC, mdst}};
    EXPECT_EQ(vyxl_primitive_execute(p, eng.s, dy ? 3 : 2, dy ? bargs : fargs),
            vyxl_success)
            << row;
    vyxl_memory_destroy(mx);
    vyxl_memory_destroy(mdy);
    vyxl_memory_destroy(mdst);
    vyxl_primitive_destroy(p);
    vyxl_primitive_desc_destroy(pd);
}

// 2^22 floats in and out move the 32 MiB from which pieces are claimed;
// the destination at 0 to 7 floats past a 32-byte boundary, or over an
// input.
const int64_t edge = int64_t(1) << 22, small = int64_t(1) << 20;
const int in_place = -1;
const struct {
    const char *name;
    int64_t n;
    int off; // floats past the boundary, or in_place
} rows[] = {{"below the forward's claiming", edge - 1, 0},
        {"whole runs", edge + 64 * 3, in_place},
        {"run and a part", edge + 64 + 17, 2},
        {"part vector", edge + 5, 0},
        {"head of three", edge + 1000, 5},
        {"head of one, part chunk", edge + 1024 * 3 + 7, 7},
        {"head of seven", edge + 3, 1}};

// Runs the kinds over every row on teams of several sizes and compares
// each result with what one thread gives over small pieces of the buffer,
// and the floats around the destination with what they held.
void check_teams(const kind_t *kinds, size_t nkinds, bool bwd) {
    const vyxl_test::engine_t eng;
    const int saved = omp_get_max_threads();
#if defined(__SANITIZE_THREAD__)
    // The OpenMP runtime is not instrumented: one thread under the race
    // detector (the claiming loop itself then runs as one call).
    const int teams[] = {1};
#else
    const int teams[] = {3, 16};
#endif
    const float guard = -1234.5f;
    for (size_t ki = 0; ki < nkinds; ++ki)
        for (const auto &r : rows) {
            const kind_t &k = kinds[ki];
            const int64_t n = r.n;
            std::vector<float> x(n), g(n), want(n);
            for (int64_t l = 0; l < n; ++l) {
                x[l] = value(l);
                g[l] = (float)(l % 89) * 0.37f - 15.f;
            }
            // One thread over pieces too small to take the loops of buffers
            // from memory, each a whole number of 64-element runs.
            omp_set_num_threads(1);
            for (int64_t l = 0; l < n; l += small) {
                std::vector<float> xs = x, gs = g;
                execute(eng, k, std::min(small, n - l), xs.data() + l,
                        bwd ? gs.data() + l : nullptr, want.data() + l,
                        std::string(k.name) + " small pieces");
            }
            for (const int threads : teams) {
                omp_set_num_threads(threads);
                const std::string row = std::string(k.name)
                        + (bwd ? " backward, " : " forward, ") + r.name + " ("
                        + std::to_string(n) + "), "
                        + (r.off == in_place ? std::string("in place")
                                             : "dst " + std::to_string(r.off)
                                               + " floats off")
                        + ", " + std::to_string(threads) + " threads";
                // 8 floats of guard on either side of the destination.
                std::vector<float> xs = x, gs = g, y(n + 32, guard);
                float *y0 = y.data()
                        + (32 - (reinterpret_cast<uintptr_t>(y.data()) & 31))
                                / 4 % 8 + 8;
                float *dst = r.off == in_place ? (bwd ? gs.data() : xs.data())
                                               : y0 + r.off;
                execute(eng, k, n, xs.data(), bwd ? gs.data() : nullptr, dst,
                        row);
                int bad = 0;
                for (int64_t l = 0; l < n && bad < 3; ++l)
                    if (std::memcmp(&dst[l], &want[l], 4) != 0) {
                        ++bad;
                        uint32_t got, w, in;
                        std::memcpy(&got, &dst[l], 4);
                        std::memcpy(&w, &want[l], 4);
                        std::memcpy(&in, &x[l], 4);
                        ADD_FAILURE() << row << ": element " << l
                                      << " of 0x" << std::hex << in
                                      << " gave 0x" << got
                                      << ", small pieces gave 0x" << w;
                    }
                if (r.off != in_place)
                    for (int64_t l = 0; l < 8; ++l) {
                        EXPECT_EQ(dst[-1 - l], guard)
                                << row << ": written " << l + 1 << " before";
                        EXPECT_EQ(dst[n + l], guard)
                                << row << ": written " << l + 1 << " after";
                    }
            }
        }
    omp_set_num_threads(saved);
}

TEST(EltwisePieces, ClaimedPiecesGiveOneThreadsBytes) {
    const kind_t kinds[] = {{"relu", vyxl_eltwise_relu, 0.25f, 0.f},
            {"exp", vyxl_eltwise_exp, 0.f, 0.f},
            {"tanh", vyxl_eltwise_tanh, 0.f, 0.f},
            {"elu", vyxl_eltwise_elu, 0.7f, 0.f},
            {"swish", vyxl_eltwise_swish, 1.5f, 0.f},
            {"log", vyxl_eltwise_log, 0.f, 0.f},
            {"soft_relu", vyxl_eltwise_soft_relu, 0.f, 0.f},
            {"gelu_erf", vyxl_eltwise_gelu_erf, 0.f, 0.f},
            {"gelu_tanh", vyxl_eltwise_gelu_tanh, 0.f, 0.f},
            {"pow 3", vyxl_eltwise_pow, 0.5f, 3.f},
            {"linear", vyxl_eltwise_linear, 0.3f, -1.7f}};
    check_teams(kinds, sizeof(kinds) / sizeof(kinds[0]), false);
}

// The backward's kinds of the streamed, single-precision, blocked and plain
// loops.
TEST(EltwisePieces, BackwardClaimedPiecesGiveOneThreadsBytes) {
    const kind_t kinds[] = {{"relu", vyxl_eltwise_relu, 0.25f, 0.f},
            {"exp", vyxl_eltwise_exp, 0.f, 0.f},
            {"tanh", vyxl_eltwise_tanh, 0.f, 0.f},
            {"elu", vyxl_eltwise_elu, 0.7f, 0.f},
            {"soft_relu", vyxl_eltwise_soft_relu, 0.f, 0.f},
            {"gelu_erf", vyxl_eltwise_gelu_erf, 0.f, 0.f},
            {"swish", vyxl_eltwise_swish, 1.5f, 0.f},
            {"pow 2.5", vyxl_eltwise_pow, 0.5f, 2.5f},
            {"pow 3", vyxl_eltwise_pow, 0.5f, 3.f},
            {"tanh from dst", vyxl_eltwise_tanh_use_dst_for_bwd, 0.f, 0.f}};
    check_teams(kinds, sizeof(kinds) / sizeof(kinds[0]), true);
}

} // namespace
