// The dense element-wise forward loop, vectorised for the formulas that
// are exact arithmetic, against the generic implementation, which applies
// the scalar formula element by element: both must give the same bytes for
// every data type, over a length with a vector tail, on special values
// (NaN with payloads, signed zeros, infinities, subnormals, ties, values
// that saturate), in place and not.
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "vyxl.h"

namespace {

float bits_f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

const float specials[] = {bits_f(0x7fc12345u), bits_f(0xffc00001u),
        bits_f(0x7f800001u), 0.f, -0.f, INFINITY, -INFINITY,
        bits_f(0x00400000u), bits_f(0x80000001u), 2.5f, -2.5f, 0.5f, -0.5f,
        1e30f, -1e30f, 127.5f, 255.5f, -128.5f, 6.f, -1.5f, 2.5000002f,
        16777217.f, 3e9f, -3e9f};

// Element l of the test tensor, as the bytes of data type dt.
void put(int dt, std::vector<char> &buf, int64_t l) {
    const int64_t ns = sizeof(specials) / sizeof(specials[0]);
    const float f = l < ns ? specials[l] : (float)((l * 37) % 97) * 0.75f - 30.f;
    switch (dt) {
        case vyxl_f32: std::memcpy(&buf[l * 4], &f, 4); break;
        case vyxl_bf16: {
            uint32_t u;
            std::memcpy(&u, &f, 4);
            const uint16_t b = (uint16_t)(u >> 16);
            std::memcpy(&buf[l * 2], &b, 2);
            break;
        }
        case vyxl_s32: {
            const int32_t v[] = {INT32_MAX, INT32_MIN, 16777217, -16777219, 0,
                    -1, 7};
            const int32_t x = l < 7 ? v[l] : (int32_t)(l * 2654435761u);
            std::memcpy(&buf[l * 4], &x, 4);
            break;
        }
        default: buf[l] = (char)(l * 29 + 3); break;
    }
}

size_t dt_bytes(int dt) {
    return dt == vyxl_f32 || dt == vyxl_s32 ? 4 : dt == vyxl_bf16 ? 2 : 1;
}

struct alg_case_t {
    const char *name;
    int alg;
    float alpha, beta;
};

const alg_case_t algs[] = {{"relu", vyxl_eltwise_relu, 0.25f, 0.f},
        {"relu_no_slope", vyxl_eltwise_relu, 0.f, 0.f},
        {"relu_dst", vyxl_eltwise_relu_use_dst_for_bwd, -0.5f, 0.f},
        {"abs", vyxl_eltwise_abs, 0.f, 0.f},
        {"bounded_relu", vyxl_eltwise_bounded_relu, 6.f, 0.f},
        {"clip", vyxl_eltwise_clip, -1.5f, 2.5f},
        {"linear", vyxl_eltwise_linear, 0.3f, -1.7f},
        {"round", vyxl_eltwise_round, 0.f, 0.f},
        {"sqrt", vyxl_eltwise_sqrt, 0.f, 0.f},
        {"sqrt_dst", vyxl_eltwise_sqrt_use_dst_for_bwd, 0.f, 0.f},
        {"square", vyxl_eltwise_square, 0.f, 0.f}};

// Runs the pd's primitive over a copy of src (in place or into a separate
// destination) and returns the destination's bytes.
std::vector<char> run(vyxl_primitive_desc_t pd, vyxl_engine_t eng,
        vyxl_stream_t strm, const vyxl_memory_desc_t &md,
        const std::vector<char> &src, bool in_place) {
    std::vector<char> s = src, d(src.size(), 0);
    vyxl_memory_t ms, md_;
    vyxl_memory_create(&ms, &md, eng, s.data());
    vyxl_memory_create(&md_, &md, eng, in_place ? s.data() : d.data());
    vyxl_primitive_t prim;
    EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, ms}, {VYXL_ARG_DST, md_}};
    EXPECT_EQ(vyxl_primitive_execute(prim, strm, 2, args), vyxl_success);
    vyxl_primitive_destroy(prim);
    vyxl_memory_destroy(ms);
    vyxl_memory_destroy(md_);
    return in_place ? s : d;
}

// Runs every (data type, algorithm, in place) combination over n elements
// through both implementations and compares their bytes.
void check_dense_against_generic(vyxl_dim_t n,
        const std::vector<int> &dts, const std::vector<alg_case_t> &cases,
        void (*fill)(int, std::vector<char> &, int64_t) = put) {
    vyxl_engine_t eng;
    vyxl_stream_t strm;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    ASSERT_EQ(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags),
            vyxl_success);
    for (int dt : dts)
        for (const alg_case_t &a : cases)
            for (bool in_place : {false, true}) {
                const std::string row = std::string(a.name) + " dt "
                        + std::to_string(dt) + (in_place ? " in place" : "");
                vyxl_memory_desc_t md;
                ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n,
                                  (vyxl_data_type_t)dt, vyxl_a),
                        vyxl_success);
                std::vector<char> src(n * dt_bytes(dt));
                for (int64_t l = 0; l < n; ++l)
                    fill(dt, src, l);
                vyxl_eltwise_desc_t ed;
                ASSERT_EQ(vyxl_eltwise_forward_desc_init(&ed,
                                  vyxl_forward_inference,
                                  (vyxl_alg_kind_t)a.alg, &md, a.alpha, a.beta),
                        vyxl_success);
                vyxl_primitive_desc_iterator_t it;
                ASSERT_EQ(vyxl_primitive_desc_iterator_create(
                                  &it, &ed, nullptr, eng, nullptr),
                        vyxl_success);
                std::vector<char> out[2];
                std::string names[2];
                for (int k = 0; k < 2; ++k) {
                    vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
                    const char *name = nullptr;
                    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
                    names[k] = name;
                    out[k] = run(pd, eng, strm, md, src, in_place);
                    vyxl_primitive_desc_destroy(pd);
                    if (k == 0) {
                        ASSERT_EQ(vyxl_primitive_desc_iterator_next(it),
                                vyxl_success);
                    }
                }
                vyxl_primitive_desc_iterator_destroy(it);
                ASSERT_EQ(names[0], "dense_eltwise") << row;
                ASSERT_EQ(names[1], "generic_eltwise") << row;
                const size_t es = dt_bytes(dt);
                int bad = 0;
                for (int64_t l = 0; l < n; ++l)
                    if (std::memcmp(&out[0][l * es], &out[1][l * es], es) != 0
                            && bad++ < 3)
                        ADD_FAILURE() << row << ": element " << l
                                      << " differs between the dense and the "
                                         "generic loop";
            }
    vyxl_stream_destroy(strm);
    vyxl_engine_destroy(eng);
}

TEST(EltwiseVector, DenseMatchesGenericBitForBit) {
    check_dense_against_generic(16 * 6 + 5,
            {vyxl_f32, vyxl_bf16, vyxl_s32, vyxl_s8, vyxl_u8},
            std::vector<alg_case_t>(std::begin(algs), std::end(algs)));
}

// Brain-float ReLU without a slope works on the 16-bit patterns, 32 a
// vector: every pattern (signalling NaNs, -inf, signed zeros, subnormals
// among them), at lengths around the vector and its tail.
void every_pattern(int, std::vector<char> &buf, int64_t l) {
    const uint16_t b = (uint16_t)(l * 40503u);
    std::memcpy(&buf[l * 2], &b, 2);
}

TEST(EltwiseVector, BrainFloatReluEveryPattern) {
    for (vyxl_dim_t n : {1, 31, 32, 33, 63, 64, 65, 65536 + 7})
        check_dense_against_generic(n, {vyxl_bf16},
                {{"relu_no_slope", vyxl_eltwise_relu, 0.f, 0.f},
                        {"relu_dst_no_slope",
                                vyxl_eltwise_relu_use_dst_for_bwd, 0.f, 0.f},
                        {"relu_negative_zero_slope", vyxl_eltwise_relu, -0.f,
                                0.f}},
                every_pattern);
}

// An output larger than the caches, which the dense loop writes around
// them, split between the threads.
TEST(EltwiseVector, LargeOutputMatchesGeneric) {
    check_dense_against_generic((vyxl_dim_t(1) << 23) + 37, {vyxl_f32},
            {{"linear", vyxl_eltwise_linear, 0.3f, -1.7f}});
    // Brain-float ReLU's own loop, every pattern, past the same size.
    check_dense_against_generic((vyxl_dim_t(1) << 24) + 21, {vyxl_bf16},
            {{"relu_no_slope", vyxl_eltwise_relu, 0.f, 0.f}}, every_pattern);
}

// Brain-float through the f32 loops in chunks, or through a table of
// every pattern's result (tanh, GELU-tanh, GELU-erf, logistic and exp, at
// some levels, from 65536 elements on): every bf16 pattern (NaN,
// infinities, subnormals) widened, the f32 dense result rounded to nearest
// even by the bits (NaN quieted), at lengths around the rounding step
// (32), the chunk (1024) and the table's threshold, on one, three and
// seven threads, in place and not, and large enough that the output is
// written around the caches.
uint16_t round_bf16(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    if ((b & 0x7fffffffu) > 0x7f800000u) return (uint16_t)((b >> 16) | 0x40u);
    return (uint16_t)((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

TEST(EltwiseVector, BrainFloatChunksRoundTheF32Results) {
    vyxl_engine_t eng;
    vyxl_stream_t strm;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    ASSERT_EQ(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags),
            vyxl_success);
    const alg_case_t kinds[] = {{"tanh", vyxl_eltwise_tanh, 0.f, 0.f},
            {"gelu_tanh", vyxl_eltwise_gelu_tanh, 0.f, 0.f},
            {"tanh_dst", vyxl_eltwise_tanh_use_dst_for_bwd, 0.f, 0.f},
            {"exp", vyxl_eltwise_exp, 0.f, 0.f},
            {"gelu_erf", vyxl_eltwise_gelu_erf, 0.f, 0.f},
            {"logistic_dst", vyxl_eltwise_logistic_use_dst_for_bwd, 0.f, 0.f},
            {"linear", vyxl_eltwise_linear, 0.3f, -1.7f}};
    const struct {
        vyxl_dim_t n;
        int kinds; // how many of the kinds run at this length
    } lengths[] = {{1, 7}, {31, 7}, {32, 7}, {33, 7}, {1023, 7}, {1024, 7},
            {1025, 7}, {65535, 7}, {65536, 7}, {65536 + 7, 7},
            {(vyxl_dim_t(1) << 23) + 37, 2}};
    auto dense = [&](vyxl_dim_t n, int dt, const alg_case_t &a,
                         const std::vector<char> &src, bool in_place) {
        vyxl_memory_desc_t md;
        EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n,
                          (vyxl_data_type_t)dt, vyxl_a),
                vyxl_success);
        vyxl_eltwise_desc_t ed;
        EXPECT_EQ(vyxl_eltwise_forward_desc_init(&ed, vyxl_forward_inference,
                          (vyxl_alg_kind_t)a.alg, &md, a.alpha, a.beta),
                vyxl_success);
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &ed, nullptr, eng, nullptr),
                vyxl_success);
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        EXPECT_STREQ(name, "dense_eltwise");
        std::vector<char> out = run(pd, eng, strm, md, src, in_place);
        vyxl_primitive_desc_destroy(pd);
        return out;
    };
    const int saved = omp_get_max_threads();
#if defined(__SANITIZE_THREAD__)
    // The OpenMP runtime is not instrumented: one thread under the race
    // detector.
    const int team_sizes[] = {1};
#else
    const int team_sizes[] = {1, 3, 7};
#endif
    for (const auto &len : lengths)
        for (int k = 0; k < len.kinds; ++k)
            for (const int threads : team_sizes)
                for (const bool in_place : {false, true}) {
                    omp_set_num_threads(threads);
                    const alg_case_t &a = kinds[k];
                    const vyxl_dim_t n = len.n;
                    const std::string row = std::string(a.name) + " n "
                            + std::to_string(n) + " threads "
                            + std::to_string(threads)
                            + (in_place ? " in place" : "");
                    std::vector<char> b(n * 2), f(n * 4);
                    for (int64_t l = 0; l < n; ++l) {
                        every_pattern(vyxl_bf16, b, l);
                        uint16_t h;
                        std::memcpy(&h, &b[l * 2], 2);
                        const uint32_t u = (uint32_t)h << 16;
                        std::memcpy(&f[l * 4], &u, 4);
                    }
                    const std::vector<char> got
                            = dense(n, vyxl_bf16, a, b, in_place);
                    const std::vector<char> wide = dense(n, vyxl_f32, a, f, false);
                    int bad = 0;
                    for (int64_t l = 0; l < n && bad < 3; ++l) {
                        float v;
                        uint16_t g, in;
                        std::memcpy(&v, &wide[l * 4], 4);
                        std::memcpy(&g, &got[l * 2], 2);
                        std::memcpy(&in, &b[l * 2], 2);
                        if (g != round_bf16(v)) {
                            ++bad;
                            ADD_FAILURE() << row << ": element " << l
                                          << " from bits 0x" << std::hex << in
                                          << " gave 0x" << g << ", expected 0x"
                                          << round_bf16(v);
                        }
                    }
                }
    omp_set_num_threads(saved);
    vyxl_stream_destroy(strm);
    vyxl_engine_destroy(eng);
}

// The dense backward loops of the f32 formulas against the generic loop,
// bit for bit, in f32 and in brain-float (computed through f32 chunks):
// data and gradients both over the special values (the data sign picks the
// slope, so NaN, signed zeros and subnormals on either side matter), with a
// length that leaves a vector tail.
TEST(EltwiseVector, DenseBackwardMatchesGenericBitForBit) {
    vyxl_engine_t eng;
    vyxl_stream_t strm;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    ASSERT_EQ(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags),
            vyxl_success);
    const vyxl_dim_t n = 16 * 6 + 5;
    for (const int dt : {vyxl_f32, vyxl_bf16}) {
        const size_t es = dt_bytes(dt);
        vyxl_memory_desc_t md;
        ASSERT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n, (vyxl_data_type_t)dt,
                          vyxl_a),
                vyxl_success);
        std::vector<char> data(n * es), diff(n * es);
        for (int64_t l = 0; l < n; ++l) {
            put(dt, data, l);
            put(dt, diff, (l + 5) % n);
        }
        const alg_case_t cases[] = {{"relu", vyxl_eltwise_relu, 0.25f, 0.f},
                {"relu_no_slope", vyxl_eltwise_relu, 0.f, 0.f},
                {"relu_dst", vyxl_eltwise_relu_use_dst_for_bwd, -0.5f, 0.f},
                {"exp_dst", vyxl_eltwise_exp_use_dst_for_bwd, 0.f, 0.f}};
        for (const alg_case_t &a : cases) {
            const std::string row = std::string(a.name) + " dt " + std::to_string(dt);
            vyxl_eltwise_desc_t fd, bd;
            ASSERT_EQ(vyxl_eltwise_forward_desc_init(&fd, vyxl_forward_training,
                              (vyxl_alg_kind_t)a.alg, &md, a.alpha, a.beta),
                    vyxl_success);
            vyxl_primitive_desc_t hint;
            ASSERT_EQ(vyxl_primitive_desc_create(&hint, &fd, nullptr, eng, nullptr),
                    vyxl_success);
            ASSERT_EQ(vyxl_eltwise_backward_desc_init(&bd, (vyxl_alg_kind_t)a.alg,
                              &md, &md, a.alpha, a.beta),
                    vyxl_success);
            vyxl_primitive_desc_iterator_t it;
            ASSERT_EQ(vyxl_primitive_desc_iterator_create(&it, &bd, nullptr, eng, hint),
                    vyxl_success);
            const int data_arg = a.alg == vyxl_eltwise_relu ? VYXL_ARG_SRC : VYXL_ARG_DST;
            std::vector<char> out[2];
            std::string names[2];
            for (int k = 0; k < 2; ++k) {
                vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
                const char *name = nullptr;
                vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
                names[k] = name;
                std::vector<char> x = data, g = diff;
                out[k].assign(n * es, 0);
                vyxl_memory_t mx, mg, mo;
                vyxl_memory_create(&mx, &md, eng, x.data());
                vyxl_memory_create(&mg, &md, eng, g.data());
                vyxl_memory_create(&mo, &md, eng, out[k].data());
                vyxl_primitive_t prim;
                EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
                vyxl_exec_arg_t args[] = {{data_arg, mx}, {VYXL_ARG_DIFF_DST, mg},
                        {VYXL_ARG_DIFF_SRC, mo}};
                EXPECT_EQ(vyxl_primitive_execute(prim, strm, 3, args), vyxl_success)
                        << row;
                vyxl_primitive_destroy(prim);
                vyxl_memory_destroy(mx);
                vyxl_memory_destroy(mg);
                vyxl_memory_destroy(mo);
                vyxl_primitive_desc_destroy(pd);
                if (k == 0) {
                    ASSERT_EQ(vyxl_primitive_desc_iterator_next(it), vyxl_success);
                }
            }
            vyxl_primitive_desc_iterator_destroy(it);
            vyxl_primitive_desc_destroy(hint);
            ASSERT_EQ(names[0], "dense_eltwise") << row;
            ASSERT_EQ(names[1], "generic_eltwise") << row;
            int bad = 0;
            for (int64_t l = 0; l < n; ++l)
                if (std::memcmp(&out[0][l * es], &out[1][l * es], es) != 0
                        && bad++ < 3)
                    ADD_FAILURE() << row << ": gradient element " << l
                                  << " differs between the dense and the generic loop";
        }
    }
    vyxl_stream_destroy(strm);
    vyxl_engine_destroy(eng);
}

} // namespace
