// The layer-normalization driver: rows, columns and bytes of a problem,
// the walk and its reproducer read-back, the backward fill's exact sums,
// the reference and the point-by-point comparison.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "drivers/lnorm/lnorm.hpp"
#include "readback.hpp"

namespace {

using strings_t = std::vector<std::string>;

// Fixes the tags, the attributes and the check algorithm, so that a test names only what it
// varies. By default the result is a forward f32 problem without flags and not in place.
lnorm::prb_t problem(const dims_t &dims, dir_t dir = FWD_D,
        unsigned flags = 0, bool inplace = false,
        vyxl_data_type_t dt = vyxl_f32) {
    return lnorm::prb_t(dims, tag::abx, tag::any, dir, dt, flags, attr_t(),
            inplace, bnorm::check_alg_auto);
}

// The last dimension gives the columns c and the product of the others the rows n. The expected
// ops are bytes of f32 data: 2x3x4 has two tensors of 24 values and two statistics of 6, so 4 *
// (48 + 12) = 240. Scale and shift add 2 * 4 values, or 32 bytes, and their gradient in the BWD_DW
// row another 32, giving 304. The last row has 2^32 rows, which a 32-bit product would lose.
TEST(LnormProblem, RowsColumnsAndBytes) {
    const struct {
        const char *name;
        dims_t dims;
        dir_t dir;
        unsigned flags;
        bool inplace;
        int64_t n, c;
        int ndims;
        double ops;
    } rows[] = {
            {"fwd", {2, 3, 4}, FWD_D, 0, false, 6, 4, 3, 240},
            {"fwd_scale_shift", {2, 3, 4}, FWD_D, 2, false, 6, 4, 3, 272},
            {"bwd_scale_shift_in_place", {2, 3, 4}, BWD_DW, 2, true, 6, 4, 3,
                    304},
            {"one_dimension", {7}, FWD_D, 0, false, 1, 7, 1,
                    4.0 * (7 * 2 + 2)},
            {"rows_beyond_32_bits", {65536, 65536, 2}, FWD_I, 0, false,
                    int64_t(1) << 32, 2, 3, 4.0 * (2.0 * 2 * 4294967296.0 + 2 * 4294967296.0)},
    };
    for (const auto &r : rows) {
        // Only the problem object is built and no tensor is allocated, which is what makes the row
        // with 2^33 elements affordable.
        const lnorm::prb_t p = problem(r.dims, r.dir, r.flags, r.inplace);
        EXPECT_EQ(p.n, r.n) << "row " << r.name;
        EXPECT_EQ(p.c, r.c) << "row " << r.name;
        EXPECT_EQ(p.ndims, r.ndims) << "row " << r.name;
        EXPECT_EQ(p.ops, r.ops) << "row " << r.name;
    }
}

// Returns the lines of the problems that a command line would walk. Settings start fresh on each
// call, and the walk runs inside the callback, at the moment a problem argument is met, so it uses
// the options read up to that point.
strings_t lnorm_runs(const std::vector<const char *> &args) {
    driver_name = "lnorm";
    lnorm::settings_t s;
    return listed_runs([&] {
        read_args(args, s, driver_loop::parse_option<lnorm::settings_t>,
                [&](const char *a) {
                    lnorm::parse_problem(s, a);
                    lnorm::check_correctness(s);
                });
    });
}

struct walk_case_t {
    const char *name;
    std::vector<const char *> args;
    strings_t expected;
};

// Direction is the outermost of the three loops in loop_order, then flags, then in-place, giving 2
// * 2 * 2 = 8 lines. The empty entry in "--flags=,S" stands for no flags. Values equal to the
// default are not printed, and flag letters come out in a fixed order, so RGS is printed as GSR.
const walk_case_t walk_cases[] = {
        {"defaults", {"2x3x4"}, {"--lnorm 2x3x4"}},
        {"loop_order",
                {"--dir=FWD_D,BWD_DW", "--flags=,S", "--inplace=false,true",
                        "8x16"},
                {"--lnorm 8x16", "--lnorm --inplace=true 8x16",
                        "--lnorm --flags=S 8x16",
                        "--lnorm --flags=S --inplace=true 8x16",
                        "--lnorm --dir=BWD_DW 8x16",
                        "--lnorm --dir=BWD_DW --inplace=true 8x16",
                        "--lnorm --dir=BWD_DW --flags=S 8x16",
                        "--lnorm --dir=BWD_DW --flags=S --inplace=true 8x16"}},
        {"tags_and_types",
                {"--dt=bf16", "--tag=axb", "--stat_tag=undef,abx", "2x3x4"},
                {"--lnorm --dt=bf16 --tag=axb --stat_tag=undef 2x3x4",
                        "--lnorm --dt=bf16 --tag=axb --stat_tag=abx 2x3x4"}},
        {"flags_and_scratchpad",
                {"--flags=RGS", "--attr-scratchpad=user", "7"},
                {"--lnorm --flags=GSR --attr-scratchpad=user 7"}},
        {"reset_keeps_nothing", {"--dir=BWD_D", "--reset", "4x4"},
                {"--lnorm 4x4"}},
};

TEST(LnormWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(lnorm_runs(c.args), c.expected) << "row " << c.name;
}

TEST(LnormWalk, ReproducerReadsBack) {
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases)
            for (const auto &line : lnorm_runs(c.args)) {
                // A printed line names one problem, so its words must give exactly one run. The
                // first word is the driver's name, which the option parser doesn't take.
                auto words = split_line(line);
                words.erase(words.begin());
                // The fresh settings in lnorm_runs matter here: an option missing from the printed
                // line falls back to its default and can't be carried over from the first run.
                const strings_t again = lnorm_runs(words);
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
    }
    // The canonical form spells out the defaults as well, including the empty flags, so this
    // literal has to change whenever a default or an option's place in the line does.
    canonical_guard_t guard(true);
    EXPECT_EQ(lnorm_runs({"2x3"}),
            strings_t {"--lnorm --canonical=true --engine=cpu --fast-ref-gpu=true "
                       "--mem-check=true "
                       "--dir=FWD_D --dt=f32 --tag=abx --stat_tag=any "
                       "--flags= --inplace=false 2x3"});
}

// Uses the plain order so that flat index i * c + j is column j of row i, which the tests below
// rely on. Callers fill in the values.
vyx_mem_t plain_f32(const dims_t &dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

// The backward fill: the line it prints, which rows are dense, and the two
// scale-weighted sums of every dense row.
TEST(LnormFill, BackwardRowsHaveExactSums) {
    // In every fitting row the column count is P times 2^k: 2 = 1 * 2, 48 = 3 * 16, 96 = 6 * 16
    // and 75 = 75 * 1. log2P is rounded up, so 3 gives 2 and 75 gives 7. A single column can't be
    // filled and prints nothing. Of the two 40x96 problems only the one with scale and shift is
    // thinned to a density of 0.25.
    const struct {
        const char *name;
        dims_t dims;
        unsigned flags;
        vyxl_data_type_t dt;
        bool fit;
        int64_t P; // the target factor of the row sums
        const char *line; // the prep_bwd line at verbose 5
    } rows[] = {
            {"one_column", {4, 1}, 0, vyxl_f32, false, 0, ""},
            {"two_columns", {3, 2}, 0, vyxl_f32, true, 1,
                    "prep_bwd: k:1, P:1 log2P:0, density = 1\n"},
            {"c48", {5, 48}, 2, vyxl_f32, true, 3,
                    "prep_bwd: k:4, P:3 log2P:2, density = 1\n"},
            {"c96_rescaled", {40, 96}, 2, vyxl_f32, true, 6,
                    "prep_bwd: k:4, P:6 log2P:3, density = 0.25\n"},
            {"no_scale_shift_dense", {40, 96}, 0, vyxl_f32, true, 6,
                    "prep_bwd: k:4, P:6 log2P:3, density = 1\n"},
            {"odd_columns_bf16", {6, 75}, 2, vyxl_bf16, true, 75,
                    "prep_bwd: k:0, P:75 log2P:7, density = 1\n"},
    };
    for (const auto &r : rows) {
        const lnorm::prb_t p = problem(r.dims, BWD_DW, r.flags, false, r.dt);
        vyx_mem_t src = plain_f32(r.dims), d_dst = plain_f32(r.dims),
                  mean = plain_f32({p.n}), var = plain_f32({p.n}),
                  ss = plain_f32({2, p.c});
        const int saved = verbose;
        // The prep_bwd line is captured at this level. The old level is put back before the first
        // ASSERT, which would otherwise leave the function with the global still changed.
        verbose = 5;
        testing::internal::CaptureStdout();
        const bool fit = lnorm::prepare_bwd(&p, src, mean, var, ss, d_dst);
        const std::string out = testing::internal::GetCapturedStdout();
        verbose = saved;
        ASSERT_EQ(fit, r.fit) << "row " << r.name;
        EXPECT_EQ(out, r.line) << "row " << r.name;
        if (!fit) continue;
        const float *x = (const float *)src, *dy = (const float *)d_dst,
                    *g = (const float *)ss;
        const int64_t P = r.P;
        for (int64_t i = 0; i < p.n; ++i) {
            const float mu = mean.get_elem(i);
            // Variance plus epsilon cycles through 4, 1 and 0.25, so its square root is 2, 1 or
            // 0.5 and the reciprocal is again a power of two. Multiplying by it then loses no
            // bits.
            EXPECT_EQ(var.get_elem(i) + p.eps, 4.f / std::pow(4.f, i % 3))
                    << "row " << r.name << " row " << i;
            double s1 = 0, s2 = 0;
            bool dense = false;
            // The first c values of ss are the scales. Problems without scale and shift read them
            // here too, so these sums rely on the fill setting ss for them as well.
            for (int64_t j = 0; j < p.c; ++j) {
                s1 += (double)g[j] * dy[i * p.c + j];
                s2 += (double)g[j] * dy[i * p.c + j] * (x[i * p.c + j] - mu);
                dense = dense || dy[i * p.c + j] != 0;
            }
            // However low the density, the first and the last row must carry a gradient; rows
            // between them may be all zero.
            if (i == 0 || i == p.n - 1) {
                EXPECT_TRUE(dense) << "row " << r.name;
            }
            // A zero row has no target sum, and the bf16 problem is held only to the variance and
            // density checks.
            if (!dense || r.dt == vyxl_bf16) continue;
            // Since 127 leaves 1 when divided by 7, the exponent is simply i % 7. For row 3 of the
            // c48 problem, b is 1/8, so the sums are 3/8 and 2 * 3/8 = 3/4. Equality is exact
            // because the fill is meant to leave no rounding error.
            const double b = std::ldexp(1.0, -(int)((127 * i) % 7));
            EXPECT_EQ(s1, b * P) << "row " << r.name << " row " << i;
            EXPECT_EQ(s2, 2 * b * P) << "row " << r.name << " row " << i;
        }
    }
}

// The source 1, 3, 5, 7 has mean 4 and variance 5, and deviations -3, -1, 1, 3. The expected
// values divide by 2.25, the root of 5.0625, so they depend on an epsilon of 0.0625. The
// scale_shift row writes each value as (2 / 2.25) * deviation + 1 to round in the same steps as
// the reference, because the comparison is exact.
TEST(LnormReference, Forward) {
    const struct {
        const char *name;
        unsigned flags;
        float y[4];
    } rows[] = {
            {"plain", 0, {-4.f / 3, -4.f / 9, 4.f / 9, 4.f / 3}},
            {"scale_shift", 2,
                    {(2.f / 2.25f) * -3.f + 1.f, (2.f / 2.25f) * -1.f + 1.f,
                            (2.f / 2.25f) * 1.f + 1.f,
                            (2.f / 2.25f) * 3.f + 1.f}},
    };
    for (const auto &r : rows) {
        const lnorm::prb_t p = problem({1, 4}, FWD_D, r.flags);
        vyx_mem_t src = plain_f32({1, 4}), mean = plain_f32({1}),
                  var = plain_f32({1}), ss = plain_f32({2, 4});
        for (int j = 0; j < 4; ++j) {
            src.set_elem(j, 1.f + 2 * j);
            ss.set_elem(j, 2.f);
            ss.set_elem(4 + j, 1.f);
        }
        mean.set_elem(0, 4.f);
        var.set_elem(0, 5.f);
        // The source is also the destination, so the reference has to read each element before it
        // overwrites it.
        lnorm::compute_ref_fwd(&p, src, mean, var, ss, src);
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(src.get_elem(j), r.y[j]) << "row " << r.name << " " << j;
    }
}

// Variance plus epsilon is 4 here, so the factor on each gradient is 0.5. A uniform gradient of 1
// equals its own mean, and the deviations sum to 0, so both corrections leave (1 - 4/4) * 0.5 = 0.
// With global statistics there is no correction and 0.5 remains.
TEST(LnormReference, Backward) {
    const struct {
        const char *name;
        dir_t dir;
        unsigned flags;
        float dy;
        float dx[4]; // NAN: not checked
        bool d_ss_written;
    } rows[] = {
            {"uniform_gradient_cancels", BWD_D, 0, 1.f, {0, 0, 0, 0}, false},
            {"global_stats", BWD_D, 1, 1.f, {0.5f, 0.5f, 0.5f, 0.5f}, false},
            {"zero_gradient", BWD_DW, 2, 0.f, {0, 0, 0, 0}, true},
            {"data_only_keeps_d_ss", BWD_D, 2, 1.f, {NAN, NAN, NAN, NAN}, false},
    };
    for (const auto &r : rows) {
        const lnorm::prb_t p = problem({1, 4}, r.dir, r.flags);
        vyx_mem_t src = plain_f32({1, 4}), mean = plain_f32({1}),
                  var = plain_f32({1}), ss = plain_f32({2, 4}),
                  dd = plain_f32({1, 4}), ds = plain_f32({1, 4}),
                  dss = plain_f32({2, 4});
        for (int j = 0; j < 4; ++j) {
            src.set_elem(j, 1.f + 2 * j);
            dd.set_elem(j, r.dy);
            ss.set_elem(j, 1.f);
        }
        // The marker 42 tells a gradient that was written, even as zero, from one that was left
        // alone. BWD_D must leave it although the problem has scale and shift.
        for (int j = 0; j < 8; ++j)
            dss.set_elem(j, 42.f);
        mean.set_elem(0, 4.f);
        // Taking epsilon off first makes the sum inside the reference exactly 4.
        var.set_elem(0, 4.f - p.eps);
        // The separate output has to come first, because the second call writes its result over
        // dd, the gradient both calls read.
        lnorm::compute_ref_bwd(&p, src, mean, var, dd, ss, ds, dss);
        lnorm::compute_ref_bwd(&p, src, mean, var, dd, ss, dd, dss);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(dd.get_elem(j), ds.get_elem(j))
                    << "row " << r.name << ": in place at " << j;
            // NAN marks a value with no expectation, and it could never compare equal anyway. The
            // in-place comparison above still covers it.
            if (!std::isnan(r.dx[j])) {
                EXPECT_EQ(ds.get_elem(j), r.dx[j]) << "row " << r.name << " " << j;
            }
        }
        EXPECT_EQ(dss.get_elem(0) != 42.f, r.d_ss_written) << "row " << r.name;
    }
}

// Points of every kind are judged one by one, in both directions.
TEST(LnormCompare, Points) {
    // Here fp is the reference's value and dt the one under test. The backward data check lets one
    // float step above 1 pass (1 + 1.2e-7) but not about eight (1.000001), while the mean fails at
    // a single step. All points of a row hold the same pair, so a failing row counts every point
    // as an error.
    const struct {
        const char *name;
        dir_t dir;
        int kind;
        float fp, dt;
        int64_t errors, total;
        const char *first_line; // start of the first point line, "" none
    } rows[] = {
            {"fwd_data_exact", FWD_D, DATA, 1.f, 1.f, 0, 12, ""},
            {"fwd_data_off", FWD_D, DATA, 1.f, 1.001f, 12, 12, "[   0][DATA][0,0,0]"},
            {"bwd_data_off", BWD_D, DATA, 1.f, 1.000001f, 12, 12,
                    "[   0][D_DATA][0,0,0]"},
            {"bwd_data_within", BWD_D, DATA, 1.f, 1.f + 1.2e-7f, 0, 12, ""},
            {"mean_off_by_ulp", FWD_D, MEAN, 1.f, 1.0000001f, 6, 6, "[   0][MEAN][0,0]"},
            {"d_ss_off", BWD_DW, SS, 2.f, 2.001f, 4, 4, "[   0][D_SS][0,0]"},
    };
    for (const auto &r : rows) {
        const lnorm::prb_t p = problem({2, 3, 2}, r.dir, 2);
        // The shape follows the kind: 2 * 3 * 2 = 12 data points, 2 * 3 = 6 statistics with one
        // per row, and 2 * 2 = 4 values for a scale and a shift per column.
        const int64_t n = r.kind == DATA ? 12 : r.kind == SS ? 4 : 6;
        const dims_t dims = r.kind == DATA ? dims_t {2, 3, 2}
                : r.kind == SS              ? dims_t {2, 2}
                                            : dims_t {2, 3};
        vyx_mem_t fp = plain_f32(dims), dt = plain_f32(dims);
        for (int64_t i = 0; i < n; ++i) {
            fp.set_elem(i, r.fp);
            dt.set_elem(i, r.dt);
        }
        res_t res;
        testing::internal::CaptureStdout();
        lnorm::compare(&p, r.kind, fp, dt, &res);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(res.errors, r.errors) << "row " << r.name;
        EXPECT_EQ(res.total, r.total) << "row " << r.name;
        EXPECT_EQ(res.state, r.errors ? FAILED : PASSED) << "row " << r.name;
        // rfind at position 0 asks whether the output starts with the text. An empty first_line
        // matches any output, so those rows check nothing about what was printed.
        EXPECT_EQ(out.rfind(r.first_line, 0), 0u) << "row " << r.name << ":\n" << out;
    }
}

// The data gradient of a row as another correct library might evaluate it:
// the sums in reverse, the mean correction in two divisions or by the
// reciprocal of C.
enum lnorm_way_t { SAME, REVERSED_SPLIT, RECIPROCAL };

// With h = x - mean, rho = 1 / sqrt(var + eps), B the sum of g * dy and A the sum of h * g * dy
// over a row, each way computes rho * (g * dy - (h * rho^2 * A + B) / C). The ways differ only in
// the order of operations, so a difference in the results is rounding.
void other_bwd(const lnorm::prb_t &p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &dd,
        const vyx_mem_t &ss, lnorm_way_t way, vyx_mem_t &ds) {
    const int64_t C = p.c;
    for (int64_t i = 0; i < p.n; ++i) {
        const float mu = mean.get_elem(i);
        const float rho = 1.f / std::sqrt(var.get_elem(i) + p.eps);
        // Without scale and shift the factor is 1 and ss isn't read.
        auto gdy = [&](int64_t j) {
            const float g = p.scale_shift() ? ss.get_elem(j) : 1.f;
            return g * dd.get_elem(i * C + j);
        };
        auto h = [&](int64_t j) { return src.get_elem(i * C + j) - mu; };
        // The sums are kept in float, so an inexact term would make the reversed order give other
        // bits.
        float A = 0.f, B = 0.f;
        for (int64_t k = 0; k < C; ++k) {
            const int64_t j = way == REVERSED_SPLIT ? C - 1 - k : k;
            A += h(j) * gdy(j);
            B += gdy(j);
        }
        for (int64_t j = 0; j < C; ++j) {
            float v;
            // Global statistics are constants that don't depend on the source, so the correction
            // through mean and variance drops out.
            if (p.global_stats())
                v = gdy(j);
            else if (way == REVERSED_SPLIT)
                v = gdy(j) - h(j) * rho * rho * A / (float)C - B / (float)C;
            else if (way == RECIPROCAL)
                v = gdy(j) - (h(j) * rho * A * rho + B) * (1.f / (float)C);
            else
                v = gdy(j) - ((h(j) * (rho * A)) * rho + B) / (float)C;
            ds.set_elem(i * C + j, v * rho);
        }
    }
}

// The backward fill makes every sum and the division by C exact, so the
// data gradient's point-wise check holds for any correct evaluation: the
// other ways give the reference's bits, and one element a few ulps off its
// largest term fails.
TEST(LnormCompare, BackwardDataPoints) {
    // For 48 columns P is 3, so in a dense row B is 3b and A is 6b, with b a power of two.
    // Dividing by 48 gives b/16 and b/8, again powers of two. The flags value 3 combines global
    // statistics with scale and shift.
    const struct {
        const char *name;
        dims_t dims;
        unsigned flags;
        lnorm_way_t way;
        int ulps; // > 0: the element of the largest term this many ulps off
        bool fails;
    } rows[] = {
            {"same_way", {6, 48}, 2, SAME, 0, false},
            {"reversed_split", {6, 48}, 2, REVERSED_SPLIT, 0, false},
            {"reciprocal", {3, 5, 24}, 0, RECIPROCAL, 0, false},
            {"reciprocal_odd_columns", {4, 2, 75}, 2, RECIPROCAL, 0, false},
            {"global_stats", {6, 48}, 3, RECIPROCAL, 0, false},
            {"largest_term_ulps", {6, 48}, 2, SAME, 4, true},
            {"largest_term_ulps_no_scale", {3, 5, 24}, 0, SAME, 4, true},
    };
    for (const auto &r : rows) {
        const lnorm::prb_t p = problem(r.dims, BWD_D, r.flags);
        vyx_mem_t src = plain_f32(r.dims), dd = plain_f32(r.dims),
                  mean = plain_f32({p.n}), var = plain_f32({p.n}),
                  ss = plain_f32({2, p.c}), dss = plain_f32({2, p.c}),
                  ds = plain_f32(r.dims), got = plain_f32(r.dims);
        // Without a successful fill the sums aren't exact, and the comparisons below would judge
        // rounding.
        ASSERT_TRUE(lnorm::prepare_bwd(&p, src, mean, var, ss, dd)) << r.name;
        lnorm::compute_ref_bwd(&p, src, mean, var, dd, ss, ds, dss);
        other_bwd(p, src, mean, var, dd, ss, r.way, got);
        // Looks for the element whose uncorrected term |g * dy * rho| is largest. The flat index
        // splits into row i / c for the variance and column i % c for the scale, and a tie keeps
        // the first element.
        if (r.ulps) {
            int64_t at = 0;
            float largest = 0.f;
            for (int64_t i = 0; i < dd.nelems(); ++i) {
                const float g = p.scale_shift() ? ss.get_elem(i % p.c) : 1.f;
                const float rho = 1.f
                        / std::sqrt(var.get_elem(i / p.c) + p.eps);
                const float term = std::fabs(g * dd.get_elem(i) * rho);
                if (term > largest) {
                    largest = term;
                    at = i;
                }
            }
            // The step is taken at the size of the largest term, not of the final gradient, which
            // cancellation may have made much smaller. For a largest term of 1 the step is 2^-23,
            // so 4 of them move the element by 2^-21.
            const float ulp = std::nextafter(largest, INFINITY) - largest;
            got.set_elem(at, got.get_elem(at) + r.ulps * ulp);
        }
        res_t res;
        const int saved = verbose;
        verbose = -1;
        const int st = lnorm::compare(&p, DATA, ds, got, &res);
        verbose = saved;
        EXPECT_EQ(st, r.fails ? FAIL : OK) << "row " << r.name;
        // Only the shifted element may fail, while the total still counts every element, also
        // those in rows whose gradient is zero.
        EXPECT_EQ(res.errors, r.fails ? 1 : 0) << "row " << r.name;
        EXPECT_EQ(res.total, dd.nelems()) << "row " << r.name;
    }
}

} // namespace
