// The dense element-wise loops of the transcendental kinds (logistic,
// tanh, GELU-tanh, GELU-erf, ELU, swish, soft ReLU, log, pow) through the
// flat interface, at whichever level the library runs: over a sweep of
// the whole float range (every 4096th bit pattern, both signs,
// subnormals, infinities, NaN, the logistic's cut) each result must be
// that of the scalar formula evaluated with the inner function correctly
// rounded (e^x, e^x - 1, tanh x, erf x, ln(1 + y), ln x, x^b from double
// precision), and the same value whatever the length of the run it sits
// in (vector body or tail), in place or not; brain-float results are the
// f32 ones rounded. Where the level has fused multiply-adds (AVX2 with
// FMA and above), the kinds with single-precision loops are held to a
// stated relative error instead of the bits (the backward of the
// logistic and swish at the 512-bit level only).
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "cpu/kernels/eltwise_vec.hpp"
#include "flat_engine.hpp"
#include "vyxl.h"

namespace {

float bits_f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}
uint32_t f_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

// Distance in representable floats (NaN against NaN: 0).
int64_t ulps(float a, float b) {
    if (std::isnan(a) && std::isnan(b)) return 0;
    if (std::isnan(a) || std::isnan(b)) return INT64_MAX;
    auto ordered = [](float f) {
        const int64_t u = f_bits(f);
        return u & 0x80000000 ? 0x80000000 - u : u;
    };
    const int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

float exp_cr(float x) {
    return (float)std::exp((double)x);
}
float expm1_cr(float x) {
    return (float)std::expm1((double)x);
}
float tanh_cr(float x) {
    return (float)std::tanh((double)x);
}
float logistic_cr(float s) {
    return s > -88.72283f ? 1.f / (exp_cr(-s) + 1.f) : 0.f;
}

struct alg_t {
    const char *name;
    int alg;
    float alpha;
    bool fwd;
    float (*ref)(float s, float dd, float alpha);
    float beta = 0.f; // the exponent of pow, which ref spells out
};

float erf_cr(float x) {
    return (float)std::erf((double)x);
}
float log_cr(float x) {
    return (float)std::log((double)x);
}
float pow_cr(float x, double b) {
    return (float)std::pow((double)x, b);
}

// The scalar formulas of the library, operation for operation.
const alg_t algs[] = {
        {"logistic_fwd", vyxl_eltwise_logistic, 0.f, true,
                [](float s, float, float) { return logistic_cr(s); }},
        {"tanh_fwd", vyxl_eltwise_tanh, 0.f, true,
                [](float s, float, float) { return tanh_cr(s); }},
        {"elu_fwd", vyxl_eltwise_elu, 0.75f, true,
                [](float s, float, float a) {
                    return s > 0.f ? s : expm1_cr(s) * a;
                }},
        {"gelu_tanh_fwd", vyxl_eltwise_gelu_tanh, 0.f, true,
                [](float s, float, float) {
                    const float t = tanh_cr(
                            (0.044715f * s * s + 1.f) * (0.7978846f * s));
                    return (float)(((double)t + 1.0) * ((double)s * 0.5));
                }},
        {"swish_fwd", vyxl_eltwise_swish, 1.5f, true,
                [](float s, float, float a) {
                    const float x = a * s;
                    return x > -88.72283f ? (1.f / (exp_cr(-x) + 1.f)) * s
                                          : 0.f * s;
                }},
        {"soft_relu_fwd", vyxl_eltwise_soft_relu, 0.f, true,
                [](float s, float, float) {
                    return s < 88.72283f
                            ? (float)std::log1p((double)exp_cr(s))
                            : s;
                }},
        {"logistic_bwd", vyxl_eltwise_logistic, 0.f, false,
                [](float s, float dd, float) {
                    const float g = logistic_cr(s);
                    return (1.f - g) * (dd * g);
                }},
        {"tanh_bwd", vyxl_eltwise_tanh, 0.f, false,
                [](float s, float dd, float) {
                    const float t = tanh_cr(s);
                    return (t + 1.f) * ((1.f - t) * dd);
                }},
        {"elu_bwd", vyxl_eltwise_elu, 0.75f, false,
                [](float s, float dd, float a) {
                    return s > 0.f ? dd : exp_cr(s) * a * dd;
                }},
        {"gelu_tanh_bwd", vyxl_eltwise_gelu_tanh, 0.f, false,
                [](float s, float dd, float) {
                    const float g = tanh_cr(
                            (0.044715f * s * s + 1.f) * (s * 0.7978846f));
                    const float p = (1.f - g) * s
                            * ((0.134145f * s * s + 1.f) * 0.7978846f);
                    return (float)(((double)p + 1.0)
                            * (((double)g + 1.0) * ((double)dd * 0.5)));
                }},
        {"swish_bwd", vyxl_eltwise_swish, 1.5f, false,
                [](float s, float dd, float a) {
                    const float x = s * a;
                    const float g = logistic_cr(x);
                    return ((1.f - g) * (x * g) + g) * dd;
                }},
        {"soft_relu_bwd", vyxl_eltwise_soft_relu, 0.f, false,
                [](float s, float dd, float) { return logistic_cr(s) * dd; }},
        {"gelu_erf_fwd", vyxl_eltwise_gelu_erf, 0.f, true,
                [](float s, float, float) {
                    return (erf_cr(s * 0.70710677f) + 1.f) * (s * 0.5f);
                }},
        {"gelu_erf_bwd", vyxl_eltwise_gelu_erf, 0.f, false,
                [](float s, float dd, float) {
                    const float u = s * 0.70710677f;
                    return (erf_cr(u) + 1.f
                                   + exp_cr(-u * u) * (1.1283792f * u))
                            * (dd * 0.5f);
                }},
        {"log_fwd", vyxl_eltwise_log, 0.f, true,
                [](float s, float, float) { return log_cr(s); }},
        {"log_bwd", vyxl_eltwise_log, 0.f, false,
                [](float s, float dd, float) { return (1.f / s) * dd; }},
        // pow: each class of exponent (0, whole up to 4 either sign, odd
        // and even whole beyond, halves and others), forward and backward.
        {"pow_0_fwd", vyxl_eltwise_pow, 0.75f, true,
                [](float, float, float a) { return 1.f * a; }, 0.f},
        {"pow_2_fwd", vyxl_eltwise_pow, 0.75f, true,
                [](float s, float, float a) { return pow_cr(s, 2) * a; }, 2.f},
        {"pow_3_fwd", vyxl_eltwise_pow, -1.f, true,
                [](float s, float, float a) { return pow_cr(s, 3) * a; }, 3.f},
        {"pow_minus_1_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) { return pow_cr(s, -1) * a; },
                -1.f},
        {"pow_minus_4_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) { return pow_cr(s, -4) * a; },
                -4.f},
        {"pow_7_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) { return pow_cr(s, 7) * a; }, 7.f},
        {"pow_minus_6_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) { return pow_cr(s, -6) * a; },
                -6.f},
        {"pow_half_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) { return pow_cr(s, 0.5) * a; },
                0.5f},
        {"pow_minus_2_5_fwd", vyxl_eltwise_pow, 2.f, true,
                [](float s, float, float a) { return pow_cr(s, -2.5) * a; },
                -2.5f},
        {"pow_0_3_fwd", vyxl_eltwise_pow, 1.f, true,
                [](float s, float, float a) {
                    return pow_cr(s, (double)0.3f) * a;
                },
                0.3f},
        {"pow_0_bwd", vyxl_eltwise_pow, 0.75f, false,
                [](float, float, float) { return 0.f; }, 0.f},
        {"pow_1_bwd", vyxl_eltwise_pow, 0.75f, false,
                [](float, float dd, float a) { return 1.f * (a * 1.f) * dd; },
                1.f},
        {"pow_3_bwd", vyxl_eltwise_pow, 0.75f, false,
                [](float s, float dd, float a) {
                    return pow_cr(s, 2) * (a * 3.f) * dd;
                },
                3.f},
        {"pow_2_5_bwd", vyxl_eltwise_pow, 0.75f, false,
                [](float s, float dd, float a) {
                    return pow_cr(s, 1.5) * (a * 2.5f) * dd;
                },
                2.5f},
};

// The kinds that run in single precision where the level has fused
// multiply-adds, and their bounds against the correctly rounded formula:
// relative for normal results, absolute in units of the smallest normal
// for subnormal ones (well within the checks of the benchmark driver:
// 1e-5 forward, 5e-5 backward).
bool single_precision_level() {
    const uint32_t avx2 = vyxl_cpu_isa_avx2;
    return ((uint32_t)vyxl_get_effective_cpu_isa() & avx2) == avx2
            && __builtin_cpu_supports("fma");
}

bool wide_level() {
    const uint32_t avx512 = vyxl_cpu_isa_avx512_core;
    return ((uint32_t)vyxl_get_effective_cpu_isa() & avx512) == avx512;
}

bool has_single_loop(const alg_t &a) {
    switch (a.alg) {
        case vyxl_eltwise_elu:
        case vyxl_eltwise_soft_relu: return true;
        case vyxl_eltwise_logistic:
        case vyxl_eltwise_swish: return a.fwd || wide_level();
        case vyxl_eltwise_tanh:
        case vyxl_eltwise_log: return a.fwd;
        default: return false;
    }
}

double single_bound(const alg_t &a) {
    return a.fwd ? 5e-7 : 2.5e-6;
}

// The error of got against want in the bound's terms; infinite where one
// is NaN or infinite and the other not the same.
double single_error(float got, float want) {
    if (std::isnan(got) || std::isnan(want))
        return std::isnan(got) && std::isnan(want) ? 0. : INFINITY;
    if (std::isinf(got) || std::isinf(want)) return got == want ? 0. : INFINITY;
    const double d = std::fabs((double)got - (double)want);
    const double w = std::fabs((double)want);
    return d / (w >= 0x1p-126 ? w : 0x1p-126);
}

// Every 4096th bit pattern, then the edges the formulas cut at.
std::vector<float> sweep() {
    std::vector<float> v;
    for (uint64_t b = 0; b < (1ull << 32); b += 4096)
        v.push_back(bits_f((uint32_t)b + (uint32_t)(b >> 12) % 4096));
    const float edges[] = {0.f, -0.f, INFINITY, -INFINITY, NAN, -88.72283f,
            -88.72284f, 88.72283f, 88.7229f, -103.97f, -104.f, 89.f, 110.f,
            -110.f, 1e-30f, -1e-30f, bits_f(1), bits_f(0x80000001u),
            0.34657359f, -0.34657359f, 9.01f, -9.01f, 1e-4f, -1e-4f};
    for (float e : edges)
        v.push_back(e);
    return v;
}

float diff_dst_of(size_t i) {
    return (float)((int)(i % 13) - 6) * 0.375f + 0.125f;
}

using vyxl_test::engine_t;

// Runs the dense primitive of a over x (and diff_dst dd) as data type dt
// (f32 or bf16, given as raw element bits); in place writes over the
// source (forward) or the gradient (backward); aligned puts every buffer on
// a 64-byte boundary (where the loops may store around the caches), else
// wherever the allocator does. Returns the output bits.
std::vector<uint32_t> run(const engine_t &eng, const alg_t &a, int dt,
        const std::vector<uint32_t> &x, const std::vector<uint32_t> &dd,
        bool in_place, std::string &impl, bool aligned = false) {
    const vyxl_dim_t n = (vyxl_dim_t)x.size();
    const size_t es = dt == vyxl_f32 ? 4 : 2;
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, 1, &n, (vyxl_data_type_t)dt,
                      vyxl_a),
            vyxl_success);
    struct buf_t {
        std::vector<char> store;
        char *p;
        buf_t(size_t bytes, bool aligned) : store(bytes + 64, 0) {
            p = store.data();
            if (aligned) p += (64 - (uintptr_t)p % 64) % 64;
        }
        char *data() { return p; }
    };
    auto pack = [&](const std::vector<uint32_t> &v) {
        buf_t b(v.size() * es, aligned);
        for (size_t i = 0; i < v.size(); ++i)
            std::memcpy(b.p + i * es, &v[i], es); // little-endian: low half
        return b;
    };
    buf_t xb = pack(x), db = pack(dd), out(x.size() * es, aligned);
    vyxl_eltwise_desc_t fd;
    EXPECT_EQ(vyxl_eltwise_forward_desc_init(&fd, vyxl_forward_training,
                      (vyxl_alg_kind_t)a.alg, &md, a.alpha, a.beta),
            vyxl_success);
    vyxl_primitive_desc_t hint = nullptr, pd = nullptr;
    EXPECT_EQ(vyxl_primitive_desc_create(&hint, &fd, nullptr, eng.e, nullptr),
            vyxl_success);
    if (a.fwd) {
        pd = hint;
        hint = nullptr;
    } else {
        vyxl_eltwise_desc_t bd;
        EXPECT_EQ(vyxl_eltwise_backward_desc_init(&bd, (vyxl_alg_kind_t)a.alg,
                          &md, &md, a.alpha, a.beta),
                vyxl_success);
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &bd, nullptr, eng.e, hint),
                vyxl_success);
    }
    const char *name = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
    impl = name ? name : "";
    vyxl_primitive_t prim = nullptr;
    EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
    auto mem = [&](void *p) {
        vyxl_memory_t m = nullptr;
        EXPECT_EQ(vyxl_memory_create(&m, &md, eng.e, p), vyxl_success);
        return m;
    };
    std::vector<vyxl_exec_arg_t> args;
    char *result = in_place ? (a.fwd ? xb.data() : db.data()) : out.data();
    if (a.fwd) {
        args = {{VYXL_ARG_SRC, mem(xb.data())}, {VYXL_ARG_DST, mem(result)}};
    } else {
        args = {{VYXL_ARG_SRC, mem(xb.data())},
                {VYXL_ARG_DIFF_DST, mem(db.data())},
                {VYXL_ARG_DIFF_SRC, mem(result)}};
    }
    EXPECT_EQ(vyxl_primitive_execute(prim, eng.s, (int)args.size(),
                      args.data()),
            vyxl_success);
    for (auto &m : args)
        vyxl_memory_destroy(m.memory);
    vyxl_primitive_destroy(prim);
    vyxl_primitive_desc_destroy(pd);
    vyxl_primitive_desc_destroy(hint);
    std::vector<uint32_t> r(x.size(), 0);
    for (size_t i = 0; i < r.size(); ++i)
        std::memcpy(&r[i], result + i * es, es);
    return r;
}

std::vector<uint32_t> bits_of(const std::vector<float> &v) {
    std::vector<uint32_t> b(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        b[i] = f_bits(v[i]);
    return b;
}

class transcendental_t : public ::testing::TestWithParam<alg_t> {};

TEST_P(transcendental_t, sweep_matches_correctly_rounded_formula) {
    const alg_t &a = GetParam();
    engine_t eng;
    const std::vector<float> x = sweep();
    std::vector<float> dd(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        dd[i] = diff_dst_of(i);
    std::string impl;
    const std::vector<uint32_t> got
            = run(eng, a, vyxl_f32, bits_of(x), bits_of(dd), false, impl);
    ASSERT_EQ(impl, "dense_eltwise") << a.name;
    if (single_precision_level() && has_single_loop(a)) {
        double worst = 0;
        size_t worst_i = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const double e
                    = single_error(bits_f(got[i]), a.ref(x[i], dd[i], a.alpha));
            if (e > worst) {
                worst = e;
                worst_i = i;
            }
        }
        RecordProperty("worst_error", std::to_string(worst));
        EXPECT_LE(worst, single_bound(a))
                << a.name << ": worst at x=" << x[worst_i] << " got "
                << bits_f(got[worst_i]) << " want "
                << a.ref(x[worst_i], dd[worst_i], a.alpha);
        return;
    }
    // The inner function differs from the correctly rounded one only where
    // the exact value lies within about 1e-15 of a rounding boundary: a
    // handful of a million. Everything else is bit for bit.
    size_t differ = 0;
    int64_t worst = 0;
    size_t worst_i = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const float want = a.ref(x[i], dd[i], a.alpha);
        const int64_t u = ulps(bits_f(got[i]), want);
        if (u != 0) ++differ;
        if (u > worst) {
            worst = u;
            worst_i = i;
        }
    }
    RecordProperty("differ", (int)differ);
    RecordProperty("worst_ulp", (int)std::min<int64_t>(worst, INT32_MAX));
    EXPECT_LE(differ, 4u) << a.name << ": " << differ << " of " << x.size()
                          << " differ; worst " << worst << " ulp at x="
                          << x[worst_i] << " got " << bits_f(got[worst_i])
                          << " want " << a.ref(x[worst_i], dd[worst_i], a.alpha);
}

// Each element keeps its value whether it falls in a vector body or a
// tail, and in place.
TEST_P(transcendental_t, same_value_at_every_length_and_in_place) {
    const alg_t &a = GetParam();
    engine_t eng;
    const std::vector<float> all = sweep();
    // A stretch of ordinary and special values, from the middle of the
    // sweep (arguments near 0) and its edges.
    std::vector<float> x(all.begin() + 1040000, all.begin() + 1040200);
    x.insert(x.end(), all.end() - 24, all.end());
    std::vector<float> dd(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        dd[i] = diff_dst_of(i);
    std::string impl;
    const std::vector<uint32_t> whole
            = run(eng, a, vyxl_f32, bits_of(x), bits_of(dd), false, impl);
    for (size_t len : {1, 15, 16, 17, 63, 64, 65, 127, 223}) {
        for (size_t off : {size_t(0), size_t(1), x.size() - len}) {
            if (off + len > x.size()) continue;
            const std::vector<float> xs(x.begin() + off, x.begin() + off + len);
            const std::vector<float> ds(dd.begin() + off,
                    dd.begin() + off + len);
            for (bool ip : {false, true}) {
                const std::vector<uint32_t> part = run(eng, a, vyxl_f32,
                        bits_of(xs), bits_of(ds), ip, impl);
                for (size_t i = 0; i < len; ++i)
                    ASSERT_EQ(part[i], whole[off + i])
                            << a.name << " length " << len << " offset " << off
                            << (ip ? " in place" : "") << " element " << i
                            << " (x=" << xs[i] << ")";
            }
        }
    }
}

// Brain-float runs the f32 loop on the widened values and rounds each
// result to nearest even, NaN kept NaN.
TEST_P(transcendental_t, brain_float_is_rounded_f32) {
    const alg_t &a = GetParam();
    engine_t eng;
    std::vector<uint32_t> x16, d16, x32, d32;
    for (uint32_t b = 0; b < 0x10000; b += 7) {
        x16.push_back(b);
        x32.push_back(b << 16);
        const uint32_t g = f_bits(diff_dst_of(b)) >> 16;
        d16.push_back(g);
        d32.push_back(g << 16);
    }
    std::string impl;
    const std::vector<uint32_t> r16
            = run(eng, a, vyxl_bf16, x16, d16, false, impl);
    ASSERT_EQ(impl, "dense_eltwise") << a.name;
    const std::vector<uint32_t> r32
            = run(eng, a, vyxl_f32, x32, d32, false, impl);
    for (size_t i = 0; i < x16.size(); ++i) {
        const uint32_t f = r32[i];
        const uint32_t want = std::isnan(bits_f(f))
                ? ((f >> 16) | 0x40)
                : (f + 0x7fffu + ((f >> 16) & 1u)) >> 16;
        ASSERT_EQ(r16[i], want) << a.name << " bf16 bits 0x" << std::hex
                                << x16[i];
    }
}

// Runs a over x (and dd) in runs of each length of lens, one after the
// other (single elements only up to offset `singles`), in place and not,
// and expects every result to be the formula's bits.
void expect_formula_bits(const engine_t &eng, const alg_t &a,
        const std::vector<float> &x, const std::vector<float> &dd,
        std::initializer_list<size_t> lens, size_t singles) {
    for (size_t len : lens) {
        for (size_t off = 0; off + len <= x.size(); off += len) {
            const std::vector<float> xs(x.begin() + off, x.begin() + off + len);
            const std::vector<float> ds(dd.begin() + off,
                    dd.begin() + off + len);
            for (bool ip : {false, true}) {
                std::string impl;
                const std::vector<uint32_t> got = run(eng, a, vyxl_f32,
                        bits_of(xs), bits_of(ds), ip, impl);
                for (size_t i = 0; i < len; ++i)
                    ASSERT_EQ(got[i], f_bits(a.ref(xs[i], ds[i], a.alpha)))
                            << a.name << " length " << len << " offset "
                            << off << (ip ? " in place" : "") << " x=0x"
                            << std::hex << f_bits(xs[i]);
            }
            if (len == 1 && off >= singles) break;
        }
    }
}

// GELU-erf arguments whose erf lies so near a rounding boundary of the float
// that the fast erf cannot vouch for its rounding, and the block that holds
// one is redone by the exact one: each sits among ordinary values, blocks and
// tails, in place and not, and every result must still be the correctly
// rounded formula's. Then blocks of 64 small arguments, one holding
// +-2.82842731 (erf argument 2, the largest the short series takes), one
// +-2.82842755 (the next float: the whole series), one +-4 (the largest
// argument of the near erf core at AVX2) and one the float after 4.
TEST(transcendental, gelu_erf_near_rounding_boundaries) {
    const uint32_t hard[] = {0x35c366b8u, 0x3667a297u, 0x38cddb53u,
            0x39cce580u, 0x3a4aa5b2u, 0x3af467d6u, 0x3b924375u, 0x3cf390b7u,
            0x3d8683feu, 0x3e1cf704u, 0x3ed8b3c2u, 0x3f9a3a1fu, 0x407be335u,
            0xb5f463e7u, 0xb7277d9cu, 0xb7dc3585u, 0xb8551826u, 0xb91f9649u,
            0xb9f6b0cdu, 0xbb142d6au, 0xbb9f7428u, 0xbc527671u, 0xbd021ac9u,
            0xbd8fdb72u, 0xbe61fd2eu, 0xbf1b04a3u, 0xc0009c9au, 0xc09bea70u,
            0x0dea684cu, 0x1cea684cu};
    std::vector<float> x;
    for (size_t i = 0; i < 1000; ++i)
        x.push_back(i % 37 == 5 ? bits_f(hard[(i / 37) % (sizeof(hard) / 4)])
                                : (float)((int)i - 500) * 0.0173f);
    for (uint32_t h : hard)
        x.push_back(bits_f(h));
    while (x.size() % 64)
        x.push_back(0.25f);
    for (uint32_t edge : {0x403504f4u, 0x403504f5u, 0x40800000u, 0x40800001u})
        for (size_t i = 0; i < 64; ++i)
            x.push_back(i == 9 ? bits_f(edge)
                               : i == 50 ? -bits_f(edge)
                                         : (float)((int)i - 32) * 0.03f);
    std::vector<float> dd(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        dd[i] = diff_dst_of(i);
    engine_t eng;
    for (const alg_t &a : algs)
        if (a.alg == vyxl_eltwise_gelu_erf)
            expect_formula_bits(eng, a, x, dd, {1, 63, 64, 65, x.size()}, 40);
}

// The logistic's backward beyond s = 2.5, where its single-precision loop
// must give the formula's bits: arguments whose single-precision e^-s
// makes e + 1 round otherwise than the correctly rounded e does (found
// over every float in (2.5, 89]; the loop must send them to the
// double-precision form), each among ordinary arguments of that range, in
// blocks, tails and lists of every length around the loop's stretch of
// 1024, in place and not.
TEST(transcendental, logistic_backward_near_rounding_boundaries) {
    const uint32_t hard[] = {0x40200021u, 0x40226058u, 0x4025b709u,
            0x4029b056u, 0x40381995u, 0x403d6f83u, 0x40421d8au, 0x40455388u,
            0x4047afd6u, 0x404c39eau, 0x4051fd65u, 0x40661e78u, 0x406f9530u,
            0x407501f4u, 0x40809ca8u, 0x4097b66bu, 0x40a0021au, 0x40c0069du,
            0x40e035a3u, 0x41014348u, 0x41142ca9u, 0x4124551fu, 0x413489eeu,
            0x41414e76u, 0x414b4262u};
    const size_t nh = sizeof(hard) / sizeof(hard[0]);
    std::vector<float> x;
    for (size_t i = 0; i < 2100; ++i)
        x.push_back(i % 29 == 3 ? bits_f(hard[(i / 29) % nh])
                                : 2.5f + (float)(i % 211) * 0.05f);
    for (uint32_t h : hard)
        x.push_back(bits_f(h));
    std::vector<float> dd(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        dd[i] = diff_dst_of(i);
    const alg_t *a = nullptr;
    for (const alg_t &k : algs)
        if (k.alg == vyxl_eltwise_logistic && !k.fwd) a = &k;
    ASSERT_NE(a, nullptr);
    engine_t eng;
    expect_formula_bits(eng, *a, x, dd, {1, 17, 1023, 1024, 1025, x.size()},
            120);
}

// Swish's backward where it crosses zero (x = a s near -1.2785): the sum
// cancels, so there its single-precision loop must give the formula's bits
// (it sends x in [-1.45, -1.12] to double precision): arguments across
// that stretch, in every run length.
TEST(transcendental, swish_backward_near_its_zero) {
    const alg_t *a = nullptr;
    for (const alg_t &k : algs)
        if (k.alg == vyxl_eltwise_swish && !k.fwd) a = &k;
    ASSERT_NE(a, nullptr);
    std::vector<float> x;
    const uint32_t from = f_bits(-1.13f / a->alpha);
    const uint32_t to = f_bits(-1.44f / a->alpha);
    for (uint32_t b = from; b <= to; b += (to - from) / 2500)
        x.push_back(bits_f(b));
    std::vector<float> dd(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        dd[i] = diff_dst_of(i);
    engine_t eng;
    expect_formula_bits(eng, *a, x, dd, {1, 17, 1024, 1025, x.size()}, 120);
}

// The single-precision loops at the arguments where they are most likely
// to go wrong, each row a run of arguments around its edge (and the same
// negated), against the correctly rounded formula with the stated bounds:
// near 0 and among the subnormals, where tanh and the logistic saturate,
// the logistic's cut and tails (where swish's logistic is subnormal), ln
// near 1 and near the ends of its reduced range.
TEST(transcendental, single_precision_hard_arguments) {
    struct row_t {
        const char *name;
        float from, to; // a run of arguments, every step-th float between
        uint32_t step;
    };
    const row_t rows[] = {{"subnormals", 0.f, 0x1p-120f, 1u << 16},
            {"near_zero", 0x1p-30f, 0.02f, 1u << 10},
            {"small", 0.02f, 0.8f, 1u << 8},
            {"middle", 0.8f, 3.5f, 1u << 7},
            {"tails", 3.5f, 20.f, 1u << 8},
            {"saturation", 8.5f, 9.5f, 1u << 2},
            {"logistic_cut", 86.f, 89.f, 1u << 6},
            {"swish_subnormal_logistic", 57.f, 60.f, 1u << 4},
            {"beyond", 89.f, 200.f, 1u << 12},
            {"near_one", 0.99f, 1.01f, 1u << 3},
            {"reduced_range_ends", 0.70f, 0.72f, 1u << 4},
            {"reduced_range_ends_up", 1.40f, 1.43f, 1u << 4}};
    if (!single_precision_level())
        GTEST_SKIP() << "no single-precision loops at this level";
    engine_t eng;
    for (const row_t &row : rows) {
        std::vector<float> x;
        for (uint32_t b = f_bits(row.from); b <= f_bits(row.to); b += row.step) {
            x.push_back(bits_f(b));
            x.push_back(-bits_f(b));
        }
        std::vector<float> dd(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            dd[i] = diff_dst_of(i);
        for (const alg_t &a : algs) {
            if (!has_single_loop(a)) continue;
            std::string impl;
            const std::vector<uint32_t> got
                    = run(eng, a, vyxl_f32, bits_of(x), bits_of(dd), false, impl);
            const double bound = single_bound(a);
            double worst = 0;
            size_t worst_i = 0;
            for (size_t i = 0; i < x.size(); ++i) {
                const double e = single_error(
                        bits_f(got[i]), a.ref(x[i], dd[i], a.alpha));
                if (e > worst) {
                    worst = e;
                    worst_i = i;
                }
            }
            EXPECT_LE(worst, bound)
                    << "row " << row.name << ", " << a.name << ": x="
                    << x[worst_i] << " got " << bits_f(got[worst_i])
                    << " want " << a.ref(x[worst_i], dd[worst_i], a.alpha);
        }
    }
}

// The checked fast forms of some levels (the powers whose exponent is an
// odd multiple of 1/2: a Newton square root in double; GELU-tanh:
// a shorter tanh in double; GELU-erf: a shorter erf in double), their
// roundings checked, the exact core where they cannot be vouched for,
// forward and, for GELU-tanh, GELU-erf and the powers where b - 1 is such
// a multiple, backward: every level must give the exact core's bits. The
// core here is the library's own header, compiled into the test. Each
// row's arguments: the sweep of the whole float range, then arguments
// whose fast form rounds otherwise than the exact core (the powers' found
// over every 7th float, GELU-tanh's and GELU-erf's over every float; the
// fast form must hand them on), each alone and among ordinary ones, in
// runs of several lengths (around the AVX2 loops' packs of 16 and 32 and
// blocks of 64), in place and not. NaN arguments must give NaN
// (GELU-erf: the positive quiet NaN, as every NaN result of it).
template <int H>
float halfpow_core(float s, float, float a) {
    return vyxl::lib::pow_f32(s, H * 0.5, 0u, ~0u) * a;
}
template <int H>
float halfpow_bwd_core(float s, float dd, float a) {
    return vyxl::lib::pow_f32(s, (H - 2) * 0.5, 0u, ~0u) * (a * (H * 0.5f))
            * dd;
}
float gelu_tanh_core(float s, float, float) {
    const float t
            = vyxl::lib::tanh_f32((0.044715f * s * s + 1.f) * (0.7978846f * s));
    return (float)(((double)t + 1.0) * ((double)s * 0.5));
}
float gelu_tanh_bwd_core(float s, float dd, float) {
    const float t
            = vyxl::lib::tanh_f32((0.044715f * s * s + 1.f) * (s * 0.7978846f));
    const float p = (1.f - t) * s * ((0.134145f * s * s + 1.f) * 0.7978846f);
    return (float)(((double)p + 1.0)
            * (((double)t + 1.0) * ((double)dd * 0.5)));
}

float gelu_erf_core(float s, float, float) {
    return (vyxl::lib::erf_f32(s * 0.70710677f) + 1.f) * (s * 0.5f);
}
float gelu_erf_bwd_core(float s, float dd, float) {
    const float u = s * 0.70710677f;
    return (vyxl::lib::erf_f32(u) + 1.f
                   + vyxl::lib::exp_f32(-u * u) * (1.1283792f * u))
            * (dd * 0.5f);
}

// Arguments x whose (2 b)-th power's fast forms round otherwise: first
// halfpow_f64's (found over every 7th float), then those of the AVX2
// loop's shorter chain (found over every float; many more, among them
// powers on the midpoints of the float subnormals' spacing).
std::vector<uint32_t> halfpow_hard(int h) {
    switch (h) {
        case 1:
            return {0x03800001u, 0x237fffffu, 0x647fffffu, 0x002b4cdbu,
                    0x006e9599u};
        case 3:
            return {0x11610000u, 0x26b0f480u, 0x3c810080u, 0x52892880u,
                    0x689f99acu, 0x1444bea7u, 0x1502d100u};
        case 5:
            return {0x23c80000u, 0x3b524000u, 0x52524000u, 0x26282224u,
                    0x266835fdu};
        case 7: return {0x31791065u, 0x48f20000u, 0x2d787532u, 0x2dc72467u};
        case 9: return {0x4d6c92fbu, 0x31861ac0u, 0x31af53fdu};
        case -1:
            return {0x0044f81cu, 0x1a3a18e3u, 0x4d3a18e3u, 0x6b3a18e3u,
                    0x0034de7eu, 0x00767c5cu};
        case -3:
            return {0x1a42a7e1u, 0x3502ce82u, 0x4c02ce82u, 0x14f254c3u,
                    0x15263b53u};
        case -5: return {0x33471424u, 0x4a471424u, 0x2602aa73u, 0x2630103au};
        case -7: return {0x32923afdu, 0x49923afdu, 0x2d52d034u, 0x2d88f501u};
        case -9: return {0x3160b252u, 0x3190cf9eu};
        default: return {};
    }
}

// GELU arguments x whose GELU-erf, forward or backward, comes out
// otherwise through a shorter erf core unchecked than through the exact
// one (found over every float): the first four are the only ones of the
// core for any argument (erf_short_f64; other arguments whose erf rounds
// apart are tiny, where erf u + 1 is 1 either way), the others some of
// the near core's, for blocks of arguments up to 4 (erf_near_f64).
// GELU-tanh arguments x whose backward comes out otherwise through the
// shorter tanh core unchecked than through the exact one (found over every
// float, with a few dd; the forward's four are its only ones), among the
// 52 whose tanh argument's tanh rounds otherwise (the backward takes the
// argument's products in another order).
const std::vector<uint32_t> gelu_tanh_bwd_hard = {0x3d93c1a2u, 0x3db78483u,
        0x3db78484u, 0x3dd46f08u, 0x3e2ca37au, 0x3e696ef3u, 0x3e6e2f40u,
        0x3e8dd4d5u, 0xbd93c1a2u, 0xbda19147u, 0xbda19148u, 0xbdb78484u,
        0xbdd46f08u, 0xbe2ca37au, 0xbe2ca37bu, 0xbe696ef3u, 0xbe696ef4u,
        0xbe6e2f40u, 0xbe90ccaau};

const std::vector<uint32_t> gelu_erf_hard = {0x3ed6d024u, 0x3ed6d025u,
        0xbed6d024u, 0xbed6d025u, 0xbc6c586du, 0xbd3f0ddeu, 0xbdadbe17u,
        0x3eb43ef5u, 0xbeb43ef5u, 0x3f3c5f21u, 0x3f8f327fu, 0xbf9a3a1fu,
        0x40102ea7u, 0xc01d2f27u, 0x407092deu, 0xc07be335u};

TEST(transcendental, checked_fast_forms_give_the_exact_cores_bits) {
    struct row_t {
        const char *name;
        int alg;
        float beta, alpha;
        float (*fwd)(float, float, float);
        float (*bwd)(float, float, float);
        std::vector<uint32_t> hard_fwd, hard_bwd;
        // Every NaN result is the positive quiet NaN.
        bool canon_nan = false;
    };
    auto pow_row = [](const char *name, int h, float alpha,
                           float (*fwd)(float, float, float),
                           float (*bwd)(float, float, float)) {
        return row_t {name, vyxl_eltwise_pow, h * 0.5f, alpha, fwd, bwd,
                halfpow_hard(h), halfpow_hard(h - 2)};
    };
    const row_t rows[] = {
            pow_row("b_0_5", 1, 1.f, halfpow_core<1>, halfpow_bwd_core<1>),
            pow_row("b_1_5", 3, -0.75f, halfpow_core<3>, halfpow_bwd_core<3>),
            pow_row("b_2_5", 5, 1.f, halfpow_core<5>, halfpow_bwd_core<5>),
            pow_row("b_3_5", 7, 2.f, halfpow_core<7>, halfpow_bwd_core<7>),
            pow_row("b_4_5", 9, 1.f, halfpow_core<9>, halfpow_bwd_core<9>),
            pow_row("b_minus_0_5", -1, 1.f, halfpow_core<-1>,
                    halfpow_bwd_core<-1>),
            pow_row("b_minus_1_5", -3, 0.5f, halfpow_core<-3>,
                    halfpow_bwd_core<-3>),
            pow_row("b_minus_2_5", -5, 1.f, halfpow_core<-5>,
                    halfpow_bwd_core<-5>),
            pow_row("b_minus_3_5", -7, 1.f, halfpow_core<-7>,
                    halfpow_bwd_core<-7>),
            pow_row("b_minus_4_5", -9, -1.f, halfpow_core<-9>, nullptr),
            {"gelu_tanh", vyxl_eltwise_gelu_tanh, 0.f, 0.f, gelu_tanh_core,
                    gelu_tanh_bwd_core,
                    {0x3db78484u, 0xbdb78484u, 0xbe90ccaau, 0x3e6e2f40u},
                    gelu_tanh_bwd_hard},
            {"gelu_erf", vyxl_eltwise_gelu_erf, 0.f, 0.f, gelu_erf_core,
                    gelu_erf_bwd_core, gelu_erf_hard, gelu_erf_hard, true},
    };
    // The GELU-tanh arguments are hard: their tanh through the shorter
    // core, rounded unchecked, is another float than the exact core's; so
    // are the GELU-erf ones through the short erf core or, up to its
    // bound, the near one.
    for (uint32_t h : gelu_erf_hard) {
        const float u = bits_f(h) * 0.70710677f;
        const uint32_t want = f_bits(vyxl::lib::erf_f32(u));
        EXPECT_TRUE(f_bits((float)vyxl::lib::erf_short_f64(u)) != want
                || (std::fabs(u) <= vyxl::lib::erf_near_bound
                        && f_bits((float)vyxl::lib::erf_near_f64(u)) != want))
                << std::hex << h;
    }
    for (const row_t &row : rows)
        for (uint32_t h : row.alg == vyxl_eltwise_gelu_tanh
                        ? row.hard_bwd
                        : std::vector<uint32_t>()) {
            const float v = bits_f(h);
            const float a0 = (0.044715f * v * v + 1.f) * (0.7978846f * v);
            const float a1 = (0.044715f * v * v + 1.f) * (v * 0.7978846f);
            auto hard_at = [](float a) {
                return f_bits((float)vyxl::lib::tanh_short_f64(a))
                        != f_bits(vyxl::lib::tanh_f32(a));
            };
            EXPECT_TRUE(hard_at(a0) || hard_at(a1)) << std::hex << h;
        }
    engine_t eng;
    const std::vector<float> all = sweep();
    for (const row_t &row : rows)
        for (bool fwd : {true, false}) {
            if (!fwd && !row.bwd) continue;
            const alg_t a {row.name, row.alg, row.alpha, fwd,
                    fwd ? row.fwd : row.bwd, row.beta};
            const std::vector<uint32_t> &hard
                    = fwd ? row.hard_fwd : row.hard_bwd;
            std::vector<float> x;
            for (size_t i = 0; i < 700; ++i)
                x.push_back(i % 31 == 7 && !hard.empty()
                                ? bits_f(hard[(i / 31) % hard.size()])
                                : (float)((int)i - 350) * 0.0371f);
            for (uint32_t h : hard)
                x.push_back(bits_f(h));
            std::vector<float> xs = all;
            xs.insert(xs.end(), x.begin(), x.end());
            std::vector<float> dd(x.size()), dds(xs.size());
            for (size_t i = 0; i < dds.size(); ++i)
                dds[i] = diff_dst_of(i);
            for (size_t i = 0; i < dd.size(); ++i)
                dd[i] = diff_dst_of(i);
            std::string impl;
            const std::vector<uint32_t> got = run(
                    eng, a, vyxl_f32, bits_of(xs), bits_of(dds), false, impl);
            ASSERT_EQ(impl, "dense_eltwise") << row.name;
            for (size_t i = 0; i < xs.size(); ++i) {
                const float want = a.ref(xs[i], dds[i], row.alpha);
                if (std::isnan(xs[i]) && !row.canon_nan) {
                    ASSERT_TRUE(std::isnan(bits_f(got[i]))) << row.name;
                    continue;
                }
                ASSERT_EQ(got[i],
                        row.canon_nan && std::isnan(want) ? 0x7fc00000u
                                                          : f_bits(want))
                        << row.name << (fwd ? " forward" : " backward")
                        << " x=0x" << std::hex << f_bits(xs[i]) << " got "
                        << bits_f(got[i]) << " want " << want;
            }
            expect_formula_bits(eng, a, x, dd,
                    {1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                            x.size()},
                    40);
        }
}

// The forward kinds with single-precision loops where the level has fused
// multiply-adds: the header's single-precision formulas (NaN given as the
// positive quiet NaN), compiled into the test, bit for bit, wherever an
// element falls (and soft ReLU's backward, and the exponential's loop,
// forward and backward, whose NaN results are their NaN argument
// quieted): the sweep as one run, then a stretch of arguments across
// the formulas' ranges (the exponential's cuts, 1 + e^x rounding to 1,
// tanh's cut at 2|x| = 20, swish's double-precision logistic below
// a x = -87.33, the logarithm's reduced range) and the sweep's
// edges (zeros, infinities, NaN, subnormals) in runs of lengths around the
// AVX2 loop's packs of 32 and its blocks of 16, in place and not.
float quiet(float r) {
    return r == r ? r : __builtin_nanf("");
}
// Swish: below a s = -87.33 the logistic in double precision.
float swish_single(float s, float, float a) {
    using namespace vyxl::lib;
    const float x = a * s;
    const float e = x < -87.33f ? exp_f32(-x) : fexp(-x);
    return quiet(x > -88.72283f ? (1.f / (e + 1.f)) * s : 0.f * s);
}
const alg_t single_forward[] = {
        {"soft_relu_single", vyxl_eltwise_soft_relu, 0.f, true,
                [](float s, float, float) {
                    using namespace vyxl::lib;
                    return quiet(s < 88.72283f ? flog1p(fexp(s)) : s);
                }},
        {"tanh_single", vyxl_eltwise_tanh, 0.f, true,
                [](float s, float, float) {
                    return quiet(vyxl::lib::ftanh(s));
                }},
        {"tanh_dst_single", vyxl_eltwise_tanh_use_dst_for_bwd, 0.f, true,
                [](float s, float, float) {
                    return quiet(vyxl::lib::ftanh(s));
                }},
        {"logistic_single", vyxl_eltwise_logistic, 0.f, true,
                [](float s, float, float) {
                    return quiet(vyxl::lib::flogistic(s));
                }},
        {"elu_single", vyxl_eltwise_elu, 0.75f, true,
                [](float s, float, float a) {
                    return quiet(s > 0.f ? s : vyxl::lib::fexpm1(s) * a);
                }},
        {"elu_dst_single", vyxl_eltwise_elu_use_dst_for_bwd, 1.5f, true,
                [](float s, float, float a) {
                    return quiet(s > 0.f ? s : vyxl::lib::fexpm1(s) * a);
                }},
        {"swish_single", vyxl_eltwise_swish, 1.f, true, swish_single},
        {"swish_half_single", vyxl_eltwise_swish, 0.5f, true, swish_single},
        {"log_single", vyxl_eltwise_log, 0.f, true,
                [](float s, float, float) {
                    return quiet(vyxl::lib::flog(s));
                }},
        {"soft_relu_backward_single", vyxl_eltwise_soft_relu, 0.f, false,
                [](float s, float dd, float) {
                    return quiet(vyxl::lib::flogistic(s) * dd);
                }},
        {"exp_loop", vyxl_eltwise_exp, 0.f, true,
                [](float s, float, float) { return vyxl::lib::vec_exp(s); }},
        {"exp_dst_loop", vyxl_eltwise_exp_use_dst_for_bwd, 0.f, true,
                [](float s, float, float) { return vyxl::lib::vec_exp(s); }},
        {"exp_backward_loop", vyxl_eltwise_exp, 0.f, false,
                [](float s, float dd, float) {
                    return vyxl::lib::vec_exp(s) * dd;
                }},
};

TEST(transcendental, single_precision_forward_bits) {
    if (!single_precision_level())
        GTEST_SKIP() << "no single-precision loops at this level";
    engine_t eng;
    const std::vector<float> all = sweep();
    std::vector<float> x;
    for (int i = 0; i < 1500; ++i)
        x.push_back((float)(i - 750) * 0.1337f + (float)(i % 7) * 1e-3f);
    x.insert(x.end(), all.end() - 24, all.end());
    auto grads = [](size_t n) {
        std::vector<float> dd(n);
        for (size_t i = 0; i < n; ++i)
            dd[i] = diff_dst_of(i);
        return dd;
    };
    for (const alg_t &a : single_forward) {
        expect_formula_bits(eng, a, all, grads(all.size()), {all.size()}, 0);
        expect_formula_bits(eng, a, x, grads(x.size()),
                {1, 15, 16, 17, 31, 32, 33, 63, 64, 65}, 40);
    }
}

// The same kinds over more than 32 MiB of output, 64-byte aligned, on four
// threads: the loops store around the caches there (only there), in place
// and not, and the results must still be the formula's bits.
TEST(transcendental, single_precision_forward_streamed_bits) {
    if (!single_precision_level())
        GTEST_SKIP() << "no single-precision loops at this level";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs an OpenMP team of four, which the race detector "
                    "cannot follow";
#else
    engine_t eng;
    const std::vector<float> all = sweep();
    const size_t n = (size_t(1) << 22) + 37;
    std::vector<uint32_t> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = f_bits(all[i % all.size()]);
    const int saved = omp_get_max_threads();
    omp_set_num_threads(4);
    for (const alg_t &a : single_forward)
        for (bool ip : {false, true}) {
            std::string impl;
            const std::vector<uint32_t> got
                    = run(eng, a, vyxl_f32, x, x, ip, impl, true);
            size_t bad = 0;
            for (size_t i = 0; i < n && bad < 3; ++i) {
                const float v = bits_f(x[i]);
                if (got[i] != f_bits(a.ref(v, v, a.alpha))) {
                    ++bad;
                    ADD_FAILURE() << a.name << (ip ? " in place" : "")
                                  << " element " << i << " x=0x" << std::hex
                                  << x[i];
                }
            }
        }
    omp_set_num_threads(saved);
#endif
}

// GELU-tanh forward in brain-float at every input pattern: the rounding
// of the f32 formula (double-precision tanh, the library's header compiled
// into the test) bit for bit, whichever form the level takes (at AVX2 a
// single-precision one that brackets the f32 result and hands on what it
// cannot decide: zeros' neighbours, infinities, NaN; and from 65536
// elements on a table of every pattern's result), in place too, and in a
// run that starts off a block boundary (one element short of the table).
TEST(transcendental, gelu_tanh_brain_float_every_pattern) {
    std::vector<uint32_t> x16;
    for (uint32_t b = 0; b < 0x10000; ++b)
        x16.push_back(b);
    const alg_t a {"gelu_tanh_fwd", vyxl_eltwise_gelu_tanh, 0.f, true,
            nullptr};
    auto want = [](uint32_t b16) {
        const float v = bits_f(b16 << 16);
        const float t = vyxl::lib::tanh_f32(
                (0.044715f * v * v + 1.f) * (0.7978846f * v));
        const uint32_t f
                = f_bits((float)(((double)t + 1.0) * ((double)v * 0.5)));
        return std::isnan(bits_f(f)) ? ((f >> 16) | 0x40)
                                     : (f + 0x7fffu + ((f >> 16) & 1u)) >> 16;
    };
    engine_t eng;
    for (size_t off : {size_t(0), size_t(5)})
        for (bool ip : {false, true}) {
            const std::vector<uint32_t> xs(x16.begin() + off, x16.end());
            std::string impl;
            const std::vector<uint32_t> got
                    = run(eng, a, vyxl_bf16, xs, xs, ip, impl);
            ASSERT_EQ(impl, "dense_eltwise");
            for (size_t i = 0; i < xs.size(); ++i)
                ASSERT_EQ(got[i], want(xs[i]))
                        << "bf16 bits 0x" << std::hex << xs[i] << " offset "
                        << std::dec << off << (ip ? " in place" : "");
        }
}

INSTANTIATE_TEST_SUITE_P(kinds, transcendental_t, ::testing::ValuesIn(algs),
        [](const ::testing::TestParamInfo<alg_t> &i) {
            return std::string(i.param.name);
        });

} // namespace
