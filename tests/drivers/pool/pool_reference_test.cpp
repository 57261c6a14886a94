// The pooling reference on small hand-computed tensors (ties, NaN, windows
// in the padding, the lowest value of each type, divisors at the border,
// the workspace sentinel, binary post-op operands), and runs that are fed
// a perturbed copy of the reference's values.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/pool/pool.hpp"
#include "hooked_run.hpp"

namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const int32_t none = INT32_MAX; // the workspace entry of no maximum

vyx_mem_t plain(const dims_t &dims, vyxl_data_type_t dt,
        const std::vector<float> &values) {
    vyx_mem_t m((int)dims.size(), dims.data(), dt, get_abx_tag((int)dims.size()),
            get_test_engine());
    for (int64_t i = 0; i < m.nelems(); ++i)
        m.set_elem(i, values.empty() ? 0.f : values[(size_t)i]);
    return m;
}

pool::prb_t make_prb(const char *text, const char *cfg, pool::alg_t alg,
        dir_t dir, const char *post_ops = "''") {
    pool::desc_t d {};
    EXPECT_EQ(pool::str2desc(&d, text), OK) << text;
    attr_t attr;
    EXPECT_EQ(attr.post_ops.from_str(post_ops), OK) << post_ops;
    return pool::prb_t(d, dir, pool::str2cfg(cfg), "abx", alg, attr);
}

dims_t src_dims(const pool::prb_t &p) {
    const int64_t s[3] = {p.id, p.ih, p.iw};
    dims_t d = {p.mb, p.ic};
    for (int i = 3 - (p.ndims - 2); i < 3; ++i)
        d.push_back(s[i]);
    return d;
}

dims_t dst_dims(const pool::prb_t &p) {
    const int64_t s[3] = {p.od, p.oh, p.ow};
    dims_t d = {p.mb, p.ic};
    for (int i = 3 - (p.ndims - 2); i < 3; ++i)
        d.push_back(s[i]);
    return d;
}

bool same(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

struct fwd_case_t {
    const char *name, *text, *cfg;
    pool::alg_t alg;
    dir_t dir;
    std::vector<float> src, dst;
    std::vector<int32_t> ws; // -1: left untouched
};

const float lowest_f32 = -3.4028235e38f;
const float lowest_bf16 = -3.3895314e38f;

const fwd_case_t fwd_cases[] = {
        {"tie_keeps_first", "mb1ic1iw3ow1kw3pw0", "f32", pool::MAX, FWD_D,
                {3, 5, 5}, {5}, {1}},
        {"nan_never_wins", "mb1ic1iw3ow1kw3pw0", "f32", pool::MAX, FWD_D,
                {nan_f, 2, 1}, {2}, {1}},
        {"nan_makes_average_nan", "mb1ic1iw3ow1kw3pw0", "f32", pool::AVG_P,
                FWD_D, {nan_f, 2, 1}, {nan_f}, {-1}},
        {"inference_leaves_workspace", "mb1ic1iw3ow1kw3pw0", "f32", pool::MAX,
                FWD_I, {3, 5, 5}, {5}, {-1}},
        {"max_window_in_padding", "mb1ic1iw2ow3kw2sw2pw2", "f32", pool::MAX,
                FWD_D, {1, 7}, {lowest_f32, 7, lowest_f32}, {none, 1, none}},
        {"bf16_lowest", "mb1ic1iw2ow3kw2sw2pw2", "bf16", pool::MAX, FWD_D, {1, 7},
                {lowest_bf16, 7, lowest_bf16}, {none, 1, none}},
        {"s8_lowest", "mb1ic1iw2ow3kw2sw2pw2", "f32s8", pool::MAX, FWD_D, {1, 7},
                {-128, 7, -128}, {none, 1, none}},
        {"avg_np_window_in_padding", "mb1ic1iw2ow3kw2sw2pw2", "f32",
                pool::AVG_NP, FWD_D, {1, 7}, {nan_f, 4, nan_f}, {-1, -1, -1}},
        {"avg_p_window_in_padding", "mb1ic1iw2ow3kw2sw2pw2", "f32", pool::AVG_P,
                FWD_D, {1, 7}, {0, 4, 0}, {-1, -1, -1}},
        {"u8_zeros_keep_sentinel", "mb1ic1iw3ow1kw3pw0", "u8", pool::MAX,
                FWD_D, {0, 0, 0}, {0}, {none}},
        {"max_2d_indices", "mb1ic1ih3iw3oh3ow3kh3kw3ph1pw1", "f32", pool::MAX,
                FWD_D, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                {5, 6, 6, 8, 9, 9, 8, 9, 9}, {8, 8, 7, 8, 8, 7, 5, 5, 4}},
        {"avg_np_border", "mb1ic1ih3iw3oh3ow3kh3kw3ph1pw1", "f32",
                pool::AVG_NP, FWD_D, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                {3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7},
                {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
        {"avg_p_border", "mb1ic1ih3iw3oh3ow3kh3kw3ph1pw1", "f32", pool::AVG_P,
                FWD_D, {1, 2, 3, 4, 5, 6, 7, 8, 9},
                {12.f / 9, 21.f / 9, 16.f / 9, 27.f / 9, 45.f / 9, 33.f / 9,
                        24.f / 9, 39.f / 9, 28.f / 9},
                {-1, -1, -1, -1, -1, -1, -1, -1, -1}},
};

TEST(PoolReference, Forward) {
    for (const auto &c : fwd_cases) {
        const pool::prb_t p = make_prb(c.text, c.cfg, c.alg, c.dir);
        vyx_mem_t src = plain(src_dims(p), vyxl_f32, c.src);
        vyx_mem_t dst = plain(dst_dims(p), vyxl_f32, {});
        vyx_mem_t ws = plain(dst_dims(p), vyxl_s32,
                std::vector<float>(c.dst.size(), -1.f));
        pool::compute_ref_fwd(&p, src, {}, dst, ws);
        for (size_t i = 0; i < c.dst.size(); ++i) {
            EXPECT_TRUE(same(dst.get_elem((int64_t)i), c.dst[i]))
                    << "row " << c.name << ", point " << i << ": "
                    << dst.get_elem((int64_t)i) << ", expected " << c.dst[i];
            // Read back as the backward pass does: the sentinel saturates.
            EXPECT_EQ(f32_to_s32_trunc_sat(ws.get_elem((int64_t)i)), c.ws[i])
                    << "row " << c.name << ", workspace " << i;
        }
    }
}

struct bwd_case_t {
    const char *name, *text;
    pool::alg_t alg;
    std::vector<float> src, diff_dst, diff_src;
};

const bwd_case_t bwd_cases[] = {
        {"max_tie_routes_to_first", "mb1ic1iw3ow1kw3pw0", pool::MAX,
                {3, 5, 5}, {2}, {0, 2, 0}},
        {"max_window_in_padding_adds_nothing", "mb1ic1iw2ow3kw2sw2pw2",
                pool::MAX, {1, 7}, {5, 3, 9}, {0, 3}},
        {"max_overlapping_windows", "mb1ic1iw4ow3kw2pw0", pool::MAX,
                {1, 3, 2, 4}, {1, 2, 4}, {0, 3, 0, 4}},
        {"avg_np_border", "mb1ic1iw3ow3kw3pw1", pool::AVG_NP, {0, 0, 0},
                {1, 1, 1},
                {0.5f + 1.f / 3, 0.5f + 1.f / 3 + 0.5f, 1.f / 3 + 0.5f}},
        {"avg_p_border", "mb1ic1iw3ow3kw3pw1", pool::AVG_P, {0, 0, 0},
                {3, 3, 3}, {2, 3, 2}},
};

TEST(PoolReference, Backward) {
    for (const auto &c : bwd_cases) {
        const pool::prb_t p = make_prb(c.text, "f32", c.alg, BWD_D);
        vyx_mem_t src = plain(src_dims(p), vyxl_f32, c.src);
        vyx_mem_t dst = plain(dst_dims(p), vyxl_f32, {});
        vyx_mem_t ws = plain(dst_dims(p), vyxl_s32, {});
        vyx_mem_t diff_dst = plain(dst_dims(p), vyxl_f32, c.diff_dst);
        // Stale values: the pass overwrites the whole gradient.
        vyx_mem_t diff_src = plain(src_dims(p), vyxl_f32,
                std::vector<float>(c.diff_src.size(), 100.f));
        pool::compute_ref_fwd(&p, src, {}, dst, ws);
        pool::compute_ref_bwd(&p, diff_src, diff_dst, ws);
        for (size_t i = 0; i < c.diff_src.size(); ++i)
            EXPECT_EQ(diff_src.get_elem((int64_t)i), c.diff_src[i])
                    << "row " << c.name << ", point " << i;
    }
}

// A per-channel operand is read at the channel of each point, a common one
// at index 0.
TEST(PoolReference, BinaryPostOpOperands) {
    const struct {
        const char *name, *post_ops;
        dims_t operand_dims;
        std::vector<float> operand, dst;
    } rows[] = {
            {"per_channel", "'add:f32:per_oc'", {1, 2, 1}, {10, 20},
                    {11, 12, 23, 24}},
            {"common", "'add:f32'", {1, 1, 1}, {7}, {8, 9, 10, 11}},
            {"per_channel_then_relu", "'mul:f32:per_oc;relu'", {1, 2, 1},
                    {-1, 2}, {0, 0, 6, 8}},
    };
    for (const auto &r : rows) {
        const pool::prb_t p = make_prb(
                "mb1ic2iw2ow2kw1pw0", "f32", pool::MAX, FWD_I, r.post_ops);
        vyx_mem_t src = plain(src_dims(p), vyxl_f32, {1, 2, 3, 4});
        vyx_mem_t dst = plain(dst_dims(p), vyxl_f32, {});
        vyx_mem_t ws;
        std::vector<vyx_mem_t> operands;
        operands.push_back(plain(r.operand_dims, vyxl_f32, r.operand));
        pool::compute_ref_fwd(&p, src, operands, dst, ws);
        for (size_t i = 0; i < r.dst.size(); ++i)
            EXPECT_EQ(dst.get_elem((int64_t)i), r.dst[i])
                    << "row " << r.name << ", point " << i;
    }
}

// doit with every fifth expected value moved by delta relative to it, or
// by delta itself where the comparison is absolute (below 1e-5) or when
// additive: the status and the result, and the number of values moved.
int perturbed_doit(const pool::prb_t &p, float delta, bool additive,
        res_t &res, int64_t &moved) {
    const int saved_mode = bench_mode, saved_verbose = verbose;
    bench_mode = MODE_CORRECTNESS;
    verbose = -1;
    moved = 0;
    run_road::expected_hook = [&](vyx_mem_t &exp) {
        float *v = (float *)exp;
        for (int64_t i = 0; i < exp.nelems(); i += 5, ++moved)
            v[i] = additive || std::fabs(v[i]) < 1e-5f ? v[i] + delta
                                                       : v[i] * (1 + delta);
    };
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int st = pool::doit(&p, &res);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    run_road::expected_hook = nullptr;
    bench_mode = saved_mode;
    verbose = saved_verbose;
    return st;
}

// A run reports every expected value moved beyond the threshold of its
// problem, and none moved within it: max pooling compares exactly,
// averages within the rounding of one division.
TEST(PoolDoit, PerturbedExpectedValues) {
    const struct {
        const char *name, *cfg;
        pool::alg_t alg;
        dir_t dir;
        const char *tag;
        float delta;
        bool additive, fails;
    } rows[] = {
            {"max_forward", "f32", pool::MAX, FWD_D, "abx", 1e-3f, false,
                    true},
            {"max_forward_one_ulp", "f32", pool::MAX, FWD_I, "axb", 1e-7f,
                    false, true},
            // Integer outputs compare after rounding to nearest even:
            // codes off (two keep a tie's parity).
            {"max_blocked_s8", "s8", pool::MAX, FWD_D, "aBx16b", 1.f, true,
                    true},
            {"avg_forward", "f32", pool::AVG_NP, FWD_D, "abx", 1e-4f, false,
                    true},
            {"avg_forward_within", "f32", pool::AVG_NP, FWD_I, "abx", 1e-7f,
                    false, false},
            {"avg_u8_forward", "u8", pool::AVG_P, FWD_D, "axb", 2.f, true,
                    true},
            {"max_backward", "f32", pool::MAX, BWD_D, "aBx8b", 1e-3f, false,
                    true},
            {"avg_backward", "f32", pool::AVG_P, BWD_D, "abx", 1e-4f, false,
                    true},
            {"avg_backward_within", "f32", pool::AVG_P, BWD_D, "abx", 1e-7f,
                    false, false},
    };
    for (const auto &r : rows) {
        pool::desc_t d {};
        ASSERT_EQ(pool::str2desc(&d, "mb2ic3ih6iw7kh3kw2sh2ph1pw1"), OK);
        const pool::prb_t p(
                d, r.dir, pool::str2cfg(r.cfg), r.tag, r.alg, attr_t());
        res_t res;
        int64_t moved = 0;
        const int st = perturbed_doit(p, r.delta, r.additive, res, moved);
        const int64_t n = (r.dir & DIR_FLAG_BWD) ? 2 * 3 * 6 * 7 : 2 * 3 * 3 * 8;
        EXPECT_EQ(st, r.fails ? FAIL : OK) << "row " << r.name;
        EXPECT_EQ(res.state, r.fails ? FAILED : PASSED) << "row " << r.name;
        EXPECT_EQ(res.errors, r.fails ? moved : 0) << "row " << r.name;
        EXPECT_EQ(res.total, n) << "row " << r.name;
    }
}

// The average backward pass as another correct library might make it, on
// the run's own destination gradient: the outputs in reverse order, each
// share g * (1 / divisor); or, with the common divisor of AVG_P, the
// gradients added before one division. largest gets each point's largest
// share.
std::vector<float> other_avg_bwd(
        const pool::prb_t &p, bool add_first, std::vector<float> &largest) {
    const dt_conf_entry_t e = make_dt_conf_entry(p.cfg[DST].dt, SRC);
    const int64_t n_dst = p.mb * p.ic * p.od * p.oh * p.ow;
    std::vector<float> ds(p.mb * p.ic * p.id * p.ih * p.iw, 0.f);
    largest.assign(ds.size(), 0.f);
    auto inside = [](int64_t o, int64_t s, int64_t pad, int64_t k, int64_t i) {
        const int64_t start = o * s - pad;
        return std::min(start + k, i) - std::max<int64_t>(start, 0);
    };
    for (int64_t k = n_dst - 1; k >= 0; --k) {
        const int64_t ow = k % p.ow, oh = k / p.ow % p.oh,
                      od = k / (p.ow * p.oh) % p.od,
                      mc = k / (p.ow * p.oh * p.od);
        const float g = fill_compare::fill_value(DST, k, e.f_min, e.f_max, 1.f);
        const int64_t div = p.alg == pool::AVG_P ? p.kd * p.kh * p.kw
                : inside(od, p.sd, p.pd, p.kd, p.id)
                        * inside(oh, p.sh, p.ph, p.kh, p.ih)
                        * inside(ow, p.sw, p.pw, p.kw, p.iw);
        for (int64_t kd = 0; kd < p.kd; ++kd)
            for (int64_t kh = 0; kh < p.kh; ++kh)
                for (int64_t kw = 0; kw < p.kw; ++kw) {
                    const int64_t id = od * p.sd - p.pd + kd,
                                  ih = oh * p.sh - p.ph + kh,
                                  iw = ow * p.sw - p.pw + kw;
                    if (id < 0 || id >= p.id || ih < 0 || ih >= p.ih
                            || iw < 0 || iw >= p.iw)
                        continue;
                    const int64_t s = ((mc * p.id + id) * p.ih + ih) * p.iw + iw;
                    ds[s] += add_first ? g : g * (1.f / (float)div);
                    largest[s] = std::max(largest[s], std::fabs(g / div));
                }
    }
    if (add_first)
        for (float &d : ds)
            d /= (float)(p.kd * p.kh * p.kw);
    return ds;
}

// A correct average backward pass that adds its shares in another order
// passes where they cancel; the reference's values with one point a few
// ulps of its largest share off fail (points of one window, and of four).
TEST(PoolDoit, AverageBackwardInOtherOrders) {
    const struct {
        const char *name, *text;
        pool::alg_t alg;
        bool add_first;
        int ulps; // > 0: the reference, one point this many ulps off
        int64_t windows; // of the point made wrong
        bool fails;
    } rows[] = {
            {"add_then_divide", "mb2ic4ih9iw9kh3kw3ph1pw1", pool::AVG_P, true,
                    0, 0, false},
            {"reversed_reciprocal", "mb2ic4ih9iw9kh3kw3ph1pw1", pool::AVG_NP,
                    false, 0, 0, false},
            {"reversed_reciprocal_strided", "mb2ic5ih9iw10kh3kw3sh2sw2ph1pw1",
                    pool::AVG_P, false, 0, 0, false},
            {"one_window_point_ulps", "mb2ic5ih9iw10kh3kw3sh2sw2ph1pw1",
                    pool::AVG_P, false, 6, 1, true},
            {"four_window_point_ulps", "mb2ic5ih9iw10kh3kw3sh2sw2ph1pw1",
                    pool::AVG_NP, false, 12, 4, true},
    };
    for (const auto &r : rows) {
        pool::desc_t d {};
        ASSERT_EQ(pool::str2desc(&d, r.text), OK) << r.name;
        const pool::prb_t p(d, BWD_D, pool::str2cfg("f32"), "abx", r.alg,
                attr_t());
        std::vector<float> largest;
        const std::vector<float> other = other_avg_bwd(p, r.add_first, largest);
        std::function<void(vyx_mem_t &)> hook = replace_expected(other);
        if (r.ulps) hook = [&](vyx_mem_t &exp) {
            float *v = (float *)exp;
            // The point at (h, w) = (1, 1) lies in the four windows about
            // it with stride 2; (0, 0) in one.
            const int64_t at = r.windows == 4 ? p.iw + 1 : 0;
            const float share = largest[(size_t)at];
            const float ulp = std::nextafter(share, INFINITY) - share;
            v[at] += r.ulps * ulp;
        };
        expect_hooked_verdict(r.name, p, pool::doit, hook, r.fails ? 1 : 0);
    }
}

} // namespace
