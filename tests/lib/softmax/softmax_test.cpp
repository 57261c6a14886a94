// Softmax, logsoftmax, shuffle and resampling through the flat interface:
// every implementation the iterator offers against a naive loop, over
// plain and channels-last layouts, forward and backward.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <omp.h>

#include "cpu/kernels/eltwise_vec.hpp"
#include "flat_engine.hpp"
#include "vyxl.h"

namespace {

using vyxl_test::engine_t;

engine_t &eng() {
    static engine_t e;
    return e;
}

vyxl_memory_desc_t md_of(const std::vector<vyxl_dim_t> &dims, int tag) {
    vyxl_memory_desc_t md;
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
                      vyxl_f32, (vyxl_format_tag_t)tag),
            vyxl_success);
    return md;
}

// A plain-strided f32 tensor addressed by row-major logical index.
struct tensor_t {
    vyxl_memory_desc_t md;
    std::vector<float> buf;
    explicit tensor_t(const vyxl_memory_desc_t &m)
        : md(m), buf(vyxl_memory_desc_get_size(&m) / sizeof(float)) {}
    int64_t n() const {
        int64_t k = 1;
        for (int d = 0; d < md.ndims; ++d)
            k *= md.dims[d];
        return k;
    }
    float &at(int64_t l) {
        int64_t off = 0;
        for (int d = md.ndims - 1; d >= 0; --d) {
            off += (l % md.dims[d]) * md.blocking.strides[d];
            l /= md.dims[d];
        }
        return buf[off];
    }
};

// Runs every implementation the iterator offers for op_desc (with hint)
// over the arguments; calls check(name) after each execution.
template <typename F>
int run_all(const void *op_desc, const_vyxl_primitive_desc_t hint,
        const std::vector<std::pair<int, tensor_t *>> &args, F check) {
    vyxl_primitive_desc_iterator_t it;
    EXPECT_EQ(vyxl_primitive_desc_iterator_create(
                      &it, op_desc, nullptr, eng().e, hint),
            vyxl_success);
    int count = 0;
    do {
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        vyxl_primitive_t p;
        EXPECT_EQ(vyxl_primitive_create(&p, pd), vyxl_success);
        std::vector<vyxl_memory_t> mems;
        std::vector<vyxl_exec_arg_t> ea;
        for (const auto &a : args) {
            vyxl_memory_t m;
            vyxl_memory_create(&m, &a.second->md, eng().e, a.second->buf.data());
            mems.push_back(m);
            ea.push_back({a.first, m});
        }
        EXPECT_EQ(vyxl_primitive_execute(p, eng().s, (int)ea.size(), ea.data()),
                vyxl_success);
        vyxl_stream_wait(eng().s);
        check(std::string(name));
        for (auto m : mems)
            vyxl_memory_destroy(m);
        vyxl_primitive_destroy(p);
        vyxl_primitive_desc_destroy(pd);
        ++count;
    } while (vyxl_primitive_desc_iterator_next(it) == vyxl_success);
    vyxl_primitive_desc_iterator_destroy(it);
    return count;
}

float value(int64_t i) {
    return (float)((i * 37) % 129 - 64) / 8.f;
}

TEST(Softmax, EveryImplementationAgainstNaiveLoop) {
    const struct {
        const char *name;
        bool log, bwd;
        std::vector<vyxl_dim_t> dims;
        int tag, axis;
        int impls; // implementations offered
    } cases[] = {
            {"rows_last_axis", false, false, {3, 40}, vyxl_ab, 1, 2},
            {"columns_inner", false, false, {2, 19, 5, 3}, vyxl_nchw, 1, 2},
            {"channels_last", true, false, {2, 7, 4, 5}, vyxl_nhwc, 1, 2},
            {"log_outer_axis", true, false, {6, 3, 17}, vyxl_abc, 0, 2},
            {"bwd_rows", false, true, {4, 33}, vyxl_ab, 1, 2},
            {"bwd_log_columns", true, true, {2, 9, 20}, vyxl_abc, 1, 2},
            {"bwd_channels_last", false, true, {2, 5, 3, 4}, vyxl_nhwc, 3, 2},
    };
    for (const auto &c : cases) {
        const vyxl_memory_desc_t md = md_of(c.dims, c.tag);
        tensor_t x(md), y(md), dy(md), dx(md);
        const int64_t n = x.n();
        int64_t outer = 1, inner = 1;
        for (int d = 0; d < c.axis; ++d)
            outer *= c.dims[d];
        for (int d = c.axis + 1; d < (int)c.dims.size(); ++d)
            inner *= c.dims[d];
        const int64_t C = c.dims[c.axis];
        // The expected values in logical order (double sums).
        std::vector<float> exp(n);
        for (int64_t i = 0; i < n; ++i) {
            x.at(i) = value(i);
            y.at(i) = c.log ? -std::fabs(value(i)) : std::fabs(value(i)) / 64.f;
            dy.at(i) = value(i * 5 + 1);
        }
        for (int64_t o = 0; o < outer; ++o)
            for (int64_t in = 0; in < inner; ++in) {
                auto l = [&](int64_t k) { return (o * C + k) * inner + in; };
                double m = -1e30, s = 0;
                for (int64_t k = 0; k < C; ++k)
                    m = std::max<double>(m, x.at(l(k)));
                for (int64_t k = 0; k < C; ++k) {
                    s += c.bwd ? (c.log ? dy.at(l(k)) : dy.at(l(k)) * (double)y.at(l(k)))
                               : std::exp(x.at(l(k)) - m);
                }
                for (int64_t k = 0; k < C; ++k) {
                    const double v = x.at(l(k)) - m;
                    exp[l(k)] = (float)(c.bwd
                                    ? (c.log ? dy.at(l(k)) - std::exp(y.at(l(k))) * s
                                             : (dy.at(l(k)) - s) * y.at(l(k)))
                                    : (c.log ? v - std::log(s) : std::exp(v) / s));
                }
            }
        vyxl_softmax_desc_t fwd_d, op_d;
        auto fwd_init = c.log ? vyxl_logsoftmax_forward_desc_init
                              : vyxl_softmax_forward_desc_init;
        ASSERT_EQ(fwd_init(&fwd_d, vyxl_forward_training, &md, c.axis),
                vyxl_success);
        vyxl_primitive_desc_t hint = nullptr;
        std::vector<std::pair<int, tensor_t *>> args;
        tensor_t *out = &y;
        if (c.bwd) {
            vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, eng().e, nullptr);
            auto bwd_init = c.log ? vyxl_logsoftmax_backward_desc_init
                                  : vyxl_softmax_backward_desc_init;
            ASSERT_EQ(bwd_init(&op_d, &md, &md, c.axis), vyxl_success);
            args = {{VYXL_ARG_DST, &y}, {VYXL_ARG_DIFF_DST, &dy},
                    {VYXL_ARG_DIFF_SRC, &dx}};
            out = &dx;
        } else {
            op_d = fwd_d;
            args = {{VYXL_ARG_SRC, &x}, {VYXL_ARG_DST, &y}};
        }
        const int count = run_all(&op_d, hint, args, [&](const std::string &impl) {
            int bad = 0;
            for (int64_t i = 0; i < n && bad < 3; ++i) {
                const float e = exp[i], g = out->at(i);
                const float tol = 2e-5f * std::max(1.f, std::fabs(e));
                if (!(std::fabs(e - g) <= tol)) {
                    ADD_FAILURE() << c.name << " " << impl << " element " << i
                                  << ": expected " << e << " got " << g;
                    ++bad;
                }
            }
        });
        EXPECT_EQ(count, c.impls) << c.name;
        if (hint) vyxl_primitive_desc_destroy(hint);
    }
}

// Rows of the kinds that break a softmax loop, at lengths around the
// vector width (body and tail) and one long row, along the last axis
// (rows) and the first (columns side by side), forward and backward: every
// implementation within a few ulp of the double-precision formula, scaled
// by the size of the terms it adds.
float row_value(const std::string &kind, int64_t k) {
    const float inf = INFINITY;
    const float mixed = (float)((k * 37) % 161 - 80) / 4.f;
    if (kind == "mixed") return mixed;
    if (kind == "all_equal") return 7.25f;
    // Far beyond e^x's range: only the shift by the maximum keeps it.
    if (kind == "large") return 3.0e4f + (float)(k % 7) * 0.25f;
    if (kind == "minus_inf") return k % 3 == 1 ? -inf : mixed;
    // One term dominates: the logarithm of a sum near 1.
    if (kind == "dominant") return k == 0 ? 0.f : -20.f - (float)(k % 11);
    return 0.f;
}

TEST(Softmax, RowsOfEveryKindAndLength) {
    const char *kinds[] = {"mixed", "all_equal", "large", "minus_inf",
            "dominant"};
    const int64_t lengths[] = {1, 2, 15, 16, 17, 31, 33, 47, 4099};
    for (const bool log : {false, true})
        for (const bool bwd : {false, true})
            for (const int axis : {1, 0})
                for (const char *kind : kinds)
                    for (const int64_t C : lengths) {
                        if (axis == 0 && C > 47) continue;
                        const int64_t others = axis == 1 ? 3 : 19;
                        const std::vector<vyxl_dim_t> dims = axis == 1
                                ? std::vector<vyxl_dim_t> {others, C}
                                : std::vector<vyxl_dim_t> {C, others};
                        const std::string row = std::string(log ? "log" : "")
                                + (bwd ? "softmax bwd " : "softmax fwd ")
                                + kind + " C=" + std::to_string(C) + " axis="
                                + std::to_string(axis);
                        const vyxl_memory_desc_t md = md_of(dims, vyxl_ab);
                        tensor_t x(md), y(md), dy(md), dx(md);
                        auto at = [&](tensor_t &t, int64_t o, int64_t k) -> float & {
                            return t.at(axis == 1 ? o * C + k : k * others + o);
                        };
                        std::vector<double> want(C * others), size(C * others);
                        for (int64_t o = 0; o < others; ++o) {
                            double m = -INFINITY, s = 0;
                            for (int64_t k = 0; k < C; ++k) {
                                const float v = row_value(kind, k + o);
                                at(x, o, k) = v;
                                // A destination of the right sign for
                                // the backward pass.
                                at(y, o, k) = log ? (std::isinf(v) ? v : -std::fabs(v) / 8)
                                                  : (std::isinf(v) ? 0.f : std::fabs(v) / 4096);
                                at(dy, o, k) = row_value("mixed", 3 * k + o + 1) / 16;
                                m = std::max<double>(m, v);
                            }
                            for (int64_t k = 0; k < C; ++k)
                                s += bwd ? (log ? (double)at(dy, o, k)
                                                : (double)at(dy, o, k) * at(y, o, k))
                                         : std::exp(at(x, o, k) - m);
                            for (int64_t k = 0; k < C; ++k) {
                                const double v = at(x, o, k) - m;
                                const double g = at(dy, o, k), w = at(y, o, k);
                                double &e = want[o * C + k], &z = size[o * C + k];
                                if (!bwd && !log) e = std::exp(v) / s, z = e;
                                // The sum is rounded to float before its
                                // logarithm, as the checks of the suite do.
                                const double ls = std::log((double)(float)s);
                                if (!bwd && log)
                                    e = v - ls, z = std::fabs(v) + std::fabs(ls);
                                if (bwd && !log)
                                    e = (g - s) * w, z = (std::fabs(g) + std::fabs(s)) * w;
                                if (bwd && log)
                                    e = g - std::exp(w) * s,
                                    z = std::fabs(g) + std::exp(w) * std::fabs(s);
                            }
                        }
                        vyxl_softmax_desc_t fwd_d, op_d;
                        auto fwd_init = log ? vyxl_logsoftmax_forward_desc_init
                                            : vyxl_softmax_forward_desc_init;
                        ASSERT_EQ(fwd_init(&fwd_d, vyxl_forward_training, &md, axis),
                                vyxl_success);
                        vyxl_primitive_desc_t hint = nullptr;
                        std::vector<std::pair<int, tensor_t *>> args;
                        tensor_t *out = &y;
                        op_d = fwd_d;
                        args = {{VYXL_ARG_SRC, &x}, {VYXL_ARG_DST, &y}};
                        if (bwd) {
                            vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, eng().e, nullptr);
                            auto bwd_init = log ? vyxl_logsoftmax_backward_desc_init
                                                : vyxl_softmax_backward_desc_init;
                            ASSERT_EQ(bwd_init(&op_d, &md, &md, axis), vyxl_success);
                            args = {{VYXL_ARG_DST, &y}, {VYXL_ARG_DIFF_DST, &dy},
                                    {VYXL_ARG_DIFF_SRC, &dx}};
                            out = &dx;
                        }
                        run_all(&op_d, hint, args, [&](const std::string &impl) {
                            int bad = 0;
                            for (int64_t o = 0; o < others && bad < 3; ++o)
                                for (int64_t k = 0; k < C && bad < 3; ++k) {
                                    const double e = want[o * C + k];
                                    const float g = at(*out, o, k);
                                    const double tol = 4e-6 * size[o * C + k] + 1e-37;
                                    if (!(std::fabs(e - g) <= tol || e == g
                                                || (std::isnan(e) && std::isnan(g)))) {
                                        ADD_FAILURE() << row << " " << impl << " row " << o
                                                      << " element " << k << ": expected "
                                                      << e << " got " << g;
                                        ++bad;
                                    }
                                }
                        });
                        if (hint) vyxl_primitive_desc_destroy(hint);
                    }
}

// Logsoftmax forward against the same formula from correctly rounded
// terms (each e^(x - m) rounded to float, added in double, the sum rounded
// to float before its logarithm). Where that sum is below 2 (the largest
// term dominating, so the logarithm is small and one ulp of the sum is a
// large part of it) the result must be those bits exactly; from 2 on,
// within 6e-7 of itself (measured 1.7e-7 at most; the suite's checks allow
// 1e-5; a float core with its 1/6 coefficient 0.1% off fails). Rows of
// three equal terms beside the maximum put sums between 2.1 and 4 with
// every reduced argument of the exponential's polynomial, where an error
// of the float-precision terms shows almost undiluted.
TEST(Softmax, LogsoftmaxForwardBitsBelowTwoBoundAbove) {
    const float inf = INFINITY;
    auto grid = [](int64_t r, int64_t k) {
        const uint64_t h = (uint64_t)(r * 7919 + k) * 0x9E3779B97F4A7C15ull;
        return -8.f + (float)((h >> 40) % 257) / 16.f;
    };
    const struct {
        const char *name;
        int64_t C, rows;
        std::function<float(int64_t, int64_t)> value; // (row, k)
    } cases[] = {
            {"three_equal_terms", 4, 1500,
                    [](int64_t r, int64_t k) {
                        return k == 0 ? 0.f : -1.05f * (float)r / 1500;
                    }},
            {"dominant_tail", 8, 3000,
                    [](int64_t r, int64_t k) {
                        // The other terms add up to 1e-7 ... 0.9.
                        const double t = std::pow(10., -7. + 6.95 * r / 3000);
                        const int64_t top = r % 8;
                        return k == top ? 1.5f
                                        : 1.5f + (float)std::log(t / 7 * (0.6 + 0.1 * ((k + r) % 9)));
                    }},
            {"driver_grid_C1", 1, 8, grid},
            {"driver_grid_C17", 17, 64, grid},
            {"driver_grid_C1000", 1000, 16, grid},
            {"driver_grid_C4099", 4099, 4, grid},
            {"all_equal", 37, 8, [](int64_t, int64_t) { return 7.25f; }},
            {"minus_inf_and_large", 19, 8,
                    [inf](int64_t r, int64_t k) {
                        return (k + r) % 3 == 1 ? -inf : 3.0e4f + (float)(k % 7) * 0.25f;
                    }},
    };
    for (const auto &c : cases)
        for (const int axis : {1, 0}) {
            const std::vector<vyxl_dim_t> dims = axis == 1
                    ? std::vector<vyxl_dim_t> {c.rows, c.C}
                    : std::vector<vyxl_dim_t> {c.C, c.rows};
            const vyxl_memory_desc_t md = md_of(dims, vyxl_ab);
            tensor_t x(md), y(md);
            auto at = [&](tensor_t &t, int64_t r, int64_t k) -> float & {
                return t.at(axis == 1 ? r * c.C + k : k * c.rows + r);
            };
            std::vector<float> want(c.C * c.rows);
            std::vector<char> below_two(c.rows);
            for (int64_t r = 0; r < c.rows; ++r) {
                float m = -inf;
                for (int64_t k = 0; k < c.C; ++k) {
                    at(x, r, k) = c.value(r, k);
                    m = std::max(m, at(x, r, k));
                }
                double s = 0;
                for (int64_t k = 0; k < c.C; ++k)
                    s += (float)std::exp((double)(at(x, r, k) - m));
                below_two[r] = s < 2;
                const float ls = std::log((float)s);
                for (int64_t k = 0; k < c.C; ++k)
                    want[r * c.C + k] = (at(x, r, k) - m) - ls;
            }
            vyxl_softmax_desc_t d;
            ASSERT_EQ(vyxl_logsoftmax_forward_desc_init(
                              &d, vyxl_forward_inference, &md, axis),
                    vyxl_success);
            run_all(&d, nullptr, {{VYXL_ARG_SRC, &x}, {VYXL_ARG_DST, &y}},
                    [&](const std::string &impl) {
                        int bad = 0;
                        for (int64_t r = 0; r < c.rows && bad < 3; ++r)
                            for (int64_t k = 0; k < c.C && bad < 3; ++k) {
                                const float e = want[r * c.C + k], g = at(y, r, k);
                                const bool same = e == g || (std::isnan(e) && std::isnan(g));
                                const double rel = std::fabs((double)g - e) / std::fabs(e);
                                if (same || (!below_two[r] && rel <= 6e-7)) continue;
                                ADD_FAILURE() << c.name << " axis " << axis << " " << impl
                                              << " row " << r << " element " << k
                                              << (below_two[r] ? " (sum below 2: bits)" : "")
                                              << ": expected " << e << " got " << g
                                              << " relative error " << rel;
                                ++bad;
                            }
                    });
        }
}

// Row r of got (rows of C) holds, bit for bit, row r % pattern_rows of
// small; reports the first three elements that differ.
void expect_pattern_rows(const std::string &row, const float *got,
        const float *small, int64_t rows, int64_t C, int64_t pattern_rows) {
    int bad = 0;
    for (int64_t r = 0; r < rows && bad < 3; ++r)
        for (int64_t k = 0; k < C && bad < 3; ++k) {
            const float e = small[(r % pattern_rows) * C + k], g = got[r * C + k];
            if (std::memcmp(&e, &g, sizeof(e)) != 0) {
                ADD_FAILURE() << row << " row " << r << " element " << k
                              << ": expected " << e << " got " << g;
                ++bad;
            }
        }
}

// The primitive of the first implementation offered for op_desc, or null.
vyxl_primitive_t first_primitive(const void *op_desc) {
    vyxl_primitive_desc_t pd;
    if (vyxl_primitive_desc_create(&pd, op_desc, nullptr, eng().e, nullptr)
            != vyxl_success)
        return nullptr;
    vyxl_primitive_t p = nullptr;
    if (vyxl_primitive_create(&p, pd) != vyxl_success) p = nullptr;
    vyxl_primitive_desc_destroy(pd);
    return p;
}

// Forward along the rows of a plain f32 tensor through the first
// implementation offered.
void forward_rows(bool log, const std::vector<vyxl_dim_t> &dims,
        float *src, float *dst) {
    const vyxl_memory_desc_t md = md_of(dims, vyxl_ab);
    vyxl_softmax_desc_t d;
    auto init = log ? vyxl_logsoftmax_forward_desc_init
                    : vyxl_softmax_forward_desc_init;
    ASSERT_EQ(init(&d, vyxl_forward_inference, &md, (int)dims.size() - 1),
            vyxl_success);
    vyxl_primitive_t p = first_primitive(&d);
    ASSERT_NE(p, nullptr);
    vyxl_memory_t ms, mdst;
    vyxl_memory_create(&ms, &md, eng().e, src);
    vyxl_memory_create(&mdst, &md, eng().e, dst);
    const vyxl_exec_arg_t a[2] = {{VYXL_ARG_SRC, ms}, {VYXL_ARG_DST, mdst}};
    EXPECT_EQ(vyxl_primitive_execute(p, eng().s, 2, a), vyxl_success);
    vyxl_stream_wait(eng().s);
    vyxl_memory_destroy(ms);
    vyxl_memory_destroy(mdst);
    vyxl_primitive_destroy(p);
}

// Forward over a tensor large enough (over 32 MiB moved, 4 threads) that
// its rows take the loop reading the next row ahead (and for logsoftmax,
// and softmax on AVX2, writing around the caches): every row bit for bit
// what the same row gives in a small tensor, out of place, in place, and
// with the destination one float off the vector boundary, for row lengths
// up to that loop's bound and beyond.
TEST(Softmax, LargeTensorRowsSameBitsAsSmall) {
    const char *kinds[] = {"mixed", "minus_inf", "dominant", "large"};
    const int nk = 4, pattern_rows = 32;
    const int threads = omp_get_max_threads();
#if !defined(__SANITIZE_THREAD__)
    // The thread sanitizer does not see the OpenMP runtime's barriers: its
    // build keeps the one thread it runs with (the rows then take the
    // read-ahead loop only).
    omp_set_num_threads(4);
#endif
    for (const int64_t C : {4096, 1000, 4097})
        for (const bool log : {false, true})
            for (const char *mode : {"out of place", "in place", "dst off"}) {
                const int64_t rows = (int64_t(9) << 20) / (2 * C) + 3;
                const std::string row = std::string(log ? "log" : "")
                        + "softmax C=" + std::to_string(C) + " " + mode;
                // Row r repeats pattern row r % pattern_rows.
                auto at = [&](int64_t r, int64_t k) {
                    const int64_t p = r % pattern_rows;
                    return row_value(kinds[p % nk], k + p);
                };
                std::vector<float> small_x(pattern_rows * C), small_y(pattern_rows * C);
                for (int64_t r = 0; r < pattern_rows; ++r)
                    for (int64_t k = 0; k < C; ++k)
                        small_x[r * C + k] = at(r, k);
                forward_rows(log, {pattern_rows, C}, small_x.data(), small_y.data());
                std::vector<float> x(rows * C + 16), y(rows * C + 16);
                for (int64_t r = 0; r < rows; ++r)
                    for (int64_t k = 0; k < C; ++k)
                        x[r * C + k] = at(r, k);
                const std::string m = mode;
                float *dst = m == "in place" ? x.data()
                        : y.data() + (m == "dst off" ? 1 : 0);
                forward_rows(log, {rows, C}, x.data(), dst);
                expect_pattern_rows(row, dst, small_y.data(), rows, C, pattern_rows);
            }
    omp_set_num_threads(threads);
}

// The double sum of float terms e in `lanes` lanes: lane j adds the terms
// j, j + lanes, ... of the whole groups of `lanes`, the rest go onto lane
// 0, then the lanes in turn onto 0.
double lane_sum(const std::vector<float> &e, size_t lanes) {
    std::vector<double> s(lanes, 0.);
    const size_t body = e.size() / lanes * lanes;
    for (size_t k = 0; k < e.size(); ++k)
        s[k < body ? k % lanes : 0] += e[k];
    double sum = 0;
    for (const double v : s)
        sum += v;
    return sum;
}

// Float rows at AVX2 add their exponentials (the float core, vec_exp) in
// double in eight lanes (lane_sum), the order the compiler's vectors of
// one element loop give there, kept bit for bit by the loops that add
// the terms as they compute them. Each row here holds two maxima (terms
// 1), a term t and fill terms in lane 3 that bring the sum just below the
// float midpoint 2 + 2^-23, and terms below half an ulp of 1 either in
// lane 4 (eight lanes add them up and round the sum up; four lanes put
// them onto a 1 and lose them) or in lane 0 of eight (lost; sixteen lanes
// add them up). Softmax and logsoftmax (a sum from 2 on keeps the float
// terms), rows of up to 4096 floats and longer: every output
// bit for bit the formula from those terms.
TEST(Softmax, Avx2RowsAddTheirTermsInEightLanes) {
    if (vyxl_get_effective_cpu_isa() != vyxl_cpu_isa_avx2)
        GTEST_SKIP() << "the order of the AVX2 level";
    const float mid = 0x1p-23f, tiny = -37.f, fill = -34.f;
    const float e_fill = vyxl::lib::vec_exp(fill);
    // The largest term not above 2^-23.
    float v_t = -15.9f;
    while (vyxl::lib::vec_exp(v_t) > mid)
        v_t = std::nextafter(v_t, -INFINITY);
    const double gap = (double)mid - vyxl::lib::vec_exp(v_t);
    const int n_fill = (int)((gap - 1e-15) / e_fill);
    const struct {
        const char *name;
        int64_t period, phase; // where the tiny terms sit
        bool up; // the float sum rounds up
    } rows[] = {{"tiny terms in lane 4", 8, 4, true},
            {"tiny terms in lane 0", 16, 8, false}};
    for (const auto &r : rows)
        for (const int64_t C : {4096, 1000, 8200}) {
            std::vector<float> x(C, -INFINITY);
            x[0] = x[1] = 0.f;
            x[2] = v_t;
            for (int i = 0; i < n_fill; ++i)
                x[3 + 8 * i] = fill;
            for (int64_t k = r.phase; k < C; k += r.period)
                x[k] = tiny;
            std::vector<float> e(C);
            for (int64_t k = 0; k < C; ++k)
                e[k] = vyxl::lib::vec_exp(x[k]);
            const float sf = (float)lane_sum(e, 8);
            const std::string row = std::string(r.name) + " C=" + std::to_string(C);
            // The row tells the orders apart.
            ASSERT_EQ(sf > 2.f, r.up) << row;
            ASSERT_EQ((float)lane_sum(e, 4) > 2.f, false) << row;
            ASSERT_EQ((float)lane_sum(e, 16) > 2.f, true) << row;
            for (const bool log : {false, true}) {
                std::vector<float> y(C), want(C);
                forward_rows(log, {1, C}, x.data(), y.data());
                for (int64_t k = 0; k < C; ++k)
                    want[k] = log ? x[k] - std::log(sf) : e[k] / sf;
                expect_pattern_rows(std::string(log ? "log" : "") + "softmax " + row,
                        y.data(), want.data(), 1, C, 1);
            }
        }
}

// Softmax backward over a tensor large enough (over 32 MiB moved, 4
// threads) that its rows ask for the next row ahead (and on AVX2 write
// around the caches): every row bit for bit what the same row gives in a
// small tensor, out of place, in place, and with the destination 1 or 3
// floats off the vector boundary, the floats on either side untouched.
TEST(Softmax, BackwardLargeTensorRowsSameBitsAsSmall) {
    const int threads = omp_get_max_threads();
#if !defined(__SANITIZE_THREAD__)
    omp_set_num_threads(4); // see LargeTensorRowsSameBitsAsSmall
#endif
    const int pattern_rows = 16;
    auto run = [&](const std::vector<vyxl_dim_t> &dims, float *y, float *dy,
                       float *dx) {
        const vyxl_memory_desc_t md = md_of(dims, vyxl_ab);
        vyxl_softmax_desc_t d;
        ASSERT_EQ(vyxl_softmax_backward_desc_init(&d, &md, &md, 1), vyxl_success);
        vyxl_primitive_desc_t pd;
        ASSERT_EQ(vyxl_primitive_desc_create(&pd, &d, nullptr, eng().e, nullptr),
                vyxl_success);
        vyxl_primitive_t p;
        ASSERT_EQ(vyxl_primitive_create(&p, pd), vyxl_success);
        vyxl_memory_t m[3];
        float *bufs[3] = {y, dy, dx};
        for (int i = 0; i < 3; ++i)
            vyxl_memory_create(&m[i], &md, eng().e, bufs[i]);
        const vyxl_exec_arg_t a[3] = {{VYXL_ARG_DST, m[0]},
                {VYXL_ARG_DIFF_DST, m[1]}, {VYXL_ARG_DIFF_SRC, m[2]}};
        EXPECT_EQ(vyxl_primitive_execute(p, eng().s, 3, a), vyxl_success);
        vyxl_stream_wait(eng().s);
        for (auto &mi : m)
            vyxl_memory_destroy(mi);
        vyxl_primitive_destroy(p);
        vyxl_primitive_desc_destroy(pd);
    };
    for (const int64_t C : {4096, 1000, 4097})
        for (const int off : {0, -1, 1, 3}) { // -1: in place
            const bool in_place = off < 0;
            const int64_t rows = (int64_t(12) << 20) / (4 * C) + 3;
            const std::string row = "softmax bwd C=" + std::to_string(C)
                    + (in_place ? " in place"
                                : " dst " + std::to_string(off) + " floats off");
            auto yv = [&](int64_t r, int64_t k) {
                return std::fabs(row_value("mixed", k + r % pattern_rows)) / 4096;
            };
            auto gv = [&](int64_t r, int64_t k) {
                return row_value("mixed", 3 * k + r % pattern_rows + 1) / 16;
            };
            std::vector<float> sy(pattern_rows * C), sg(pattern_rows * C),
                    sx(pattern_rows * C);
            for (int64_t r = 0; r < pattern_rows; ++r)
                for (int64_t k = 0; k < C; ++k)
                    sy[r * C + k] = yv(r, k), sg[r * C + k] = gv(r, k);
            run({pattern_rows, C}, sy.data(), sg.data(), sx.data());
            const float guard = -77.f;
            std::vector<float> y(rows * C), g(rows * C), x(rows * C + 8, guard);
            for (int64_t r = 0; r < rows; ++r)
                for (int64_t k = 0; k < C; ++k)
                    y[r * C + k] = yv(r, k), g[r * C + k] = gv(r, k);
            float *out = in_place ? g.data() : x.data() + off;
            run({rows, C}, y.data(), g.data(), out);
            expect_pattern_rows(row, out, sx.data(), rows, C, pattern_rows);
            if (!in_place) {
                for (int i = 0; i < off; ++i)
                    EXPECT_EQ(x[i], guard) << row << ": written before";
                for (int64_t i = off + rows * C; i < rows * C + 8; ++i)
                    EXPECT_EQ(x[i], guard) << row << ": written after";
            }
        }
    omp_set_num_threads(threads);
}

// Logsoftmax backward of float rows, dy - e^y s, against the same formula
// from correctly rounded exponentials (each e^y rounded to float, the
// product and the difference rounded to float, s the float of the sum of
// dy, exact here: dy is a multiple of 2^-12). Where the result cancels
// (|e^y s| > 9 |result|), and wherever y lies outside [-87, 88] or a value
// is not finite, the result must be those bits exactly; elsewhere within
// 2.1e-6 of itself (the float exponential, at most one ulp off, bounds it
// by 17 2^-23; the suite's checks allow 5e-5). Every row holds elements
// built to cancel, about one in five, or (sparse) one every `sparse`
// from a place that moves from row to row, so that some stretches settled
// together hold none and the others their first anywhere; row lengths
// around the vector widths and beyond those stretches, out of place and
// in place, and tensors large enough (4 threads) that their outputs go
// around the caches.
TEST(Softmax, LogsoftmaxBackwardRowsBoundAndCancellationBits) {
    const int threads = omp_get_max_threads();
    const float inf = INFINITY;
    const struct {
        const char *name;
        int64_t rows, C;
        bool in_place;
        int extremes; // every extremes-th element is out of range (0: none)
        int sparse; // 0: about a fifth of the elements cancel
    } cases[] = {
            {"C2", 8, 2, false, 0, 0},
            {"C15", 16, 15, false, 0, 0},
            {"C16", 16, 16, false, 0, 0},
            {"C17_in_place", 16, 17, true, 0, 0},
            {"C1000", 8, 1000, false, 0, 0},
            {"C1500_in_place", 8, 1500, true, 0, 0},
            {"C4099_extremes", 8, 4099, false, 37, 0},
            {"C4099_extremes_in_place", 8, 4099, true, 41, 0},
            {"C4099_sparse", 64, 4099, false, 0, 2000},
            {"C4099_sparse_in_place", 64, 4099, true, 0, 1500},
            {"large_streamed", 700, 4099, false, 53, 0},
            {"large_streamed_sparse", 700, 4099, false, 0, 2000},
    };
    for (const auto &c : cases) {
#if !defined(__SANITIZE_THREAD__)
        // See LargeTensorRowsSameBitsAsSmall.
        omp_set_num_threads(
                std::string(c.name).rfind("large", 0) == 0 ? 4 : threads);
#endif
        const int64_t n = c.rows * c.C;
        std::vector<float> y(n), dy(n), dx(n, 0.f), want(n);
        std::vector<char> exact(n);
        for (int64_t r = 0; r < c.rows; ++r) {
            float *yr = &y[r * c.C], *gr = &dy[r * c.C];
            double s = 0;
            for (int64_t k = 0; k < c.C; ++k) {
                const uint64_t h = (uint64_t)(r * 7919 + k + 1) * 0x9E3779B97F4A7C15ull;
                gr[k] = (float)((int64_t)(h >> 40) % 8193 - 4096) / 4096.f;
                yr[k] = -9.f + (float)((h >> 20) % 10001) / 1000.f;
                s += gr[k];
            }
            const float sf = (float)s;
            for (int64_t k = 0; k < c.C; ++k) {
                const uint64_t h = (uint64_t)(r * 131 + k) * 0xD1B54A32D192ED03ull;
                // e^y s within a few ulp to a few percent of dy.
                const bool cancel = c.sparse ? k % c.sparse == r * 37 % c.sparse
                                             : (h >> 60) < 3;
                if (cancel && gr[k] / sf > 0) {
                    const double t = std::log((double)gr[k] / sf)
                            + (double)((int64_t)(h >> 32) % 2001 - 1000) * 1e-7
                                    * (double)((h >> 50) % 3);
                    yr[k] = (float)t;
                }
                if (c.extremes && k % c.extremes == 7) {
                    const float ex[] = {-100.f, -87.5f, 88.5f, 95.f, -inf, inf, NAN};
                    yr[k] = ex[(r + k / c.extremes) % 7];
                }
            }
            for (int64_t k = 0; k < c.C; ++k) {
                const float e = (float)std::exp((double)yr[k]);
                const float p = e * sf;
                const float d = gr[k] - p;
                want[r * c.C + k] = d;
                exact[r * c.C + k] = !(yr[k] >= -87.f && yr[k] <= 88.f)
                        || !std::isfinite(d) || !std::isfinite(p)
                        || std::fabs(p) > 9.f * std::fabs(d);
            }
        }
        const vyxl_memory_desc_t md = md_of({c.rows, c.C}, vyxl_ab);
        vyxl_softmax_desc_t d;
        ASSERT_EQ(vyxl_logsoftmax_backward_desc_init(&d, &md, &md, 1), vyxl_success);
        vyxl_primitive_desc_t pd;
        ASSERT_EQ(vyxl_primitive_desc_create(&pd, &d, nullptr, eng().e, nullptr),
                vyxl_success);
        const char *impl = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &impl);
        EXPECT_STREQ(impl, "dense_logsoftmax") << c.name;
        vyxl_primitive_t p;
        ASSERT_EQ(vyxl_primitive_create(&p, pd), vyxl_success);
        float *out = c.in_place ? dy.data() : dx.data();
        vyxl_memory_t my, mg, mx;
        vyxl_memory_create(&my, &md, eng().e, y.data());
        vyxl_memory_create(&mg, &md, eng().e, dy.data());
        vyxl_memory_create(&mx, &md, eng().e, out);
        const vyxl_exec_arg_t a[3] = {{VYXL_ARG_DST, my}, {VYXL_ARG_DIFF_DST, mg},
                {VYXL_ARG_DIFF_SRC, mx}};
        EXPECT_EQ(vyxl_primitive_execute(p, eng().s, 3, a), vyxl_success);
        vyxl_stream_wait(eng().s);
        int bad = 0;
        int64_t cancelling = 0;
        for (int64_t i = 0; i < n && bad < 3; ++i) {
            const float e = want[i], g = out[i];
            cancelling += exact[i];
            const bool same = std::memcmp(&e, &g, sizeof(e)) == 0
                    || (std::isnan(e) && std::isnan(g));
            const double rel = std::fabs((double)g - e) / std::fabs(e);
            if (same || (!exact[i] && rel <= 2.1e-6)) continue;
            ADD_FAILURE() << c.name << " row " << i / c.C << " element " << i % c.C
                          << (exact[i] ? " (cancels or out of range: bits)" : "")
                          << ": y " << y[i] << " expected " << e << " got " << g
                          << " relative error " << rel;
            ++bad;
        }
        EXPECT_GT(cancelling, c.sparse ? c.rows / 4 : n / 50)
                << c.name << ": too few cancelling elements";
        vyxl_memory_destroy(my);
        vyxl_memory_destroy(mg);
        vyxl_memory_destroy(mx);
        vyxl_primitive_destroy(p);
        vyxl_primitive_desc_destroy(pd);
    }
    omp_set_num_threads(threads);
}

// Rows of a tensor this large (over 32 MiB moved) are claimed by the
// threads in pieces, and from four threads logsoftmax writes around the
// caches, its rows' first elements up to a vector boundary apart: forward
// and backward, softmax and logsoftmax, give the bytes of one thread on
// teams of 3 and 16, for rows of 1000 floats (no row starts on a line
// boundary).
TEST(Softmax, LargeTensorSameBitsOnEveryTeam) {
    const int threads = omp_get_max_threads();
    const int64_t C = 1000, rows = (int64_t(12) << 20) / (4 * C) + 5;
    const vyxl_memory_desc_t md = md_of({rows, C}, vyxl_ab);
    std::vector<float> y(rows * C), g(rows * C);
    for (int64_t i = 0; i < rows * C; ++i) {
        y[i] = row_value(i % 7 == 0 ? "dominant" : "mixed", i % 4099);
        g[i] = row_value("mixed", 3 * i + 1) / 16;
    }
    auto run = [&](bool log, bool fwd, std::vector<float> &out) {
        vyxl_softmax_desc_t d;
        if (fwd)
            ASSERT_EQ((log ? vyxl_logsoftmax_forward_desc_init
                           : vyxl_softmax_forward_desc_init)(
                              &d, vyxl_forward_inference, &md, 1),
                    vyxl_success);
        else
            ASSERT_EQ((log ? vyxl_logsoftmax_backward_desc_init
                           : vyxl_softmax_backward_desc_init)(&d, &md, &md, 1),
                    vyxl_success);
        vyxl_primitive_t p = first_primitive(&d);
        ASSERT_NE(p, nullptr);
        // Backward reads the forward inputs as a destination in (0, 1].
        std::vector<float> yb(y);
        if (!fwd)
            for (float &v : yb)
                v = std::fabs(v) / 4096 + 0x1p-20f;
        vyxl_memory_t m[3];
        float *bufs[3] = {yb.data(), g.data(), out.data()};
        for (int i = 0; i < 3; ++i)
            vyxl_memory_create(&m[i], &md, eng().e, bufs[i]);
        const vyxl_exec_arg_t fa[2] = {{VYXL_ARG_SRC, m[0]}, {VYXL_ARG_DST, m[2]}};
        const vyxl_exec_arg_t ba[3] = {{VYXL_ARG_DST, m[0]},
                {VYXL_ARG_DIFF_DST, m[1]}, {VYXL_ARG_DIFF_SRC, m[2]}};
        EXPECT_EQ(vyxl_primitive_execute(p, eng().s, fwd ? 2 : 3, fwd ? fa : ba),
                vyxl_success);
        vyxl_stream_wait(eng().s);
        for (auto &mi : m)
            vyxl_memory_destroy(mi);
        vyxl_primitive_destroy(p);
    };
#if defined(__SANITIZE_THREAD__)
    const int teams[] = {1}; // see LargeTensorRowsSameBitsAsSmall
#else
    const int teams[] = {3, 16};
#endif
    for (const bool fwd : {true, false})
        for (const bool log : {false, true}) {
            std::vector<float> want(rows * C);
            omp_set_num_threads(1);
            run(log, fwd, want);
            for (const int team : teams) {
                omp_set_num_threads(team);
                const std::string row = std::string(log ? "log" : "") + "softmax "
                        + (fwd ? "forward" : "backward") + " on "
                        + std::to_string(team) + " threads";
                std::vector<float> got(rows * C);
                run(log, fwd, got);
                expect_pattern_rows(row, got.data(), want.data(), rows, C, rows);
            }
        }
    omp_set_num_threads(threads);
}

TEST(Shuffle, BackwardUndoesForward) {
    const struct {
        const char *name;
        std::vector<vyxl_dim_t> dims;
        int tag, axis;
        vyxl_dim_t group;
    } cases[] = {
            {"channels_g3", {2, 12, 3, 2}, vyxl_nchw, 1, 3},
            {"channels_last_g4", {2, 8, 3, 5}, vyxl_nhwc, 1, 4},
            {"width_g2", {2, 3, 4, 6}, vyxl_nchw, 3, 2},
    };
    for (const auto &c : cases) {
        const vyxl_memory_desc_t md = md_of(c.dims, c.tag);
        tensor_t x(md), y(md), back(md);
        const int64_t n = x.n();
        for (int64_t i = 0; i < n; ++i)
            x.at(i) = (float)i;
        vyxl_shuffle_desc_t fwd_d, bwd_d;
        ASSERT_EQ(vyxl_shuffle_forward_desc_init(&fwd_d, vyxl_forward_training,
                          &md, c.axis, c.group),
                vyxl_success);
        ASSERT_EQ(vyxl_shuffle_backward_desc_init(&bwd_d, &md, c.axis, c.group),
                vyxl_success);
        // Forward: output position b * G + a holds input position a * K + b.
        const int64_t C = c.dims[c.axis], K = C / c.group;
        int64_t inner = 1;
        for (int d = c.axis + 1; d < 4; ++d)
            inner *= c.dims[d];
        run_all(&fwd_d, nullptr, {{VYXL_ARG_SRC, &x}, {VYXL_ARG_DST, &y}},
                [&](const std::string &impl) {
                    for (int64_t i = 0; i < n; ++i) {
                        const int64_t q = i / inner % C;
                        const int64_t from = i + ((q % c.group) * K + q / c.group - q) * inner;
                        ASSERT_EQ(y.at(i), (float)from) << c.name << " " << impl;
                    }
                    run_all(&bwd_d, nullptr,
                            {{VYXL_ARG_DIFF_DST, &y}, {VYXL_ARG_DIFF_SRC, &back}},
                            [&](const std::string &bimpl) {
                                for (int64_t i = 0; i < n; ++i)
                                    ASSERT_EQ(back.at(i), (float)i)
                                            << c.name << " " << bimpl;
                            });
                });
        int64_t refused;
        refused = vyxl_shuffle_forward_desc_init(&fwd_d, vyxl_forward_training,
                &md, c.axis, C + 1);
        EXPECT_EQ(refused, vyxl_invalid_arguments) << c.name;
    }
}

TEST(Resampling, NearestAndLinearTaps) {
    const struct {
        const char *name;
        int alg;
        vyxl_dim_t iw, ow;
        std::vector<float> out; // of the input 0, 1, 2, ...
    } cases[] = {
            {"nearest_up", vyxl_resampling_nearest, 3, 6, {0, 0, 1, 1, 2, 2}},
            {"nearest_down", vyxl_resampling_nearest, 4, 2, {1, 3}},
            {"linear_up", vyxl_resampling_linear, 2, 4, {0, 0.25f, 0.75f, 1}},
            {"linear_down", vyxl_resampling_linear, 4, 2, {0.5f, 2.5f}},
    };
    for (const auto &c : cases) {
        const vyxl_memory_desc_t smd = md_of({1, 2, c.iw}, vyxl_abc);
        const vyxl_memory_desc_t dmd = md_of({1, 2, c.ow}, vyxl_acb);
        tensor_t x(smd), y(dmd), dx(smd);
        for (int64_t i = 0; i < x.n(); ++i)
            x.at(i) = (float)(i % c.iw);
        vyxl_resampling_desc_t d;
        ASSERT_EQ(vyxl_resampling_forward_desc_init(&d, vyxl_forward_training,
                          (vyxl_alg_kind_t)c.alg, nullptr, &smd, &dmd),
                vyxl_success);
        run_all(&d, nullptr, {{VYXL_ARG_SRC, &x}, {VYXL_ARG_DST, &y}},
                [&](const std::string &impl) {
                    for (int64_t i = 0; i < y.n(); ++i)
                        EXPECT_FLOAT_EQ(y.at(i), c.out[i % c.ow])
                                << c.name << " " << impl << " " << i;
                });
        // Backward: the gradient sums stay whole.
        ASSERT_EQ(vyxl_resampling_backward_desc_init(&d, (vyxl_alg_kind_t)c.alg,
                          nullptr, &smd, &dmd),
                vyxl_success);
        for (int64_t i = 0; i < y.n(); ++i)
            y.at(i) = 1.f;
        run_all(&d, nullptr, {{VYXL_ARG_DIFF_DST, &y}, {VYXL_ARG_DIFF_SRC, &dx}},
                [&](const std::string &impl) {
                    double total = 0;
                    for (int64_t i = 0; i < dx.n(); ++i)
                        total += dx.at(i);
                    EXPECT_DOUBLE_EQ(total, 2.0 * c.ow) << c.name << " " << impl;
                });
    }
}

} // namespace
