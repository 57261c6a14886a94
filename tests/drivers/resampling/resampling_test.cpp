// The resampling driver: descriptor grammar and printer, reproducer lines
// and their read-back, the reference taps and fault detection of its run
// unit.
#include <algorithm>
#include <cmath>

#include "core/fill_compare.hpp"
#include "drivers/resampling/resampling.hpp"
#include "eltwise/eltfam_checks.hpp"
#include "hooked_run.hpp"

namespace {

// Checks the resampling driver from its text form down to its numbers. Descriptors and option
// lines are parsed and printed back, the reference is compared with hand-computed taps, and whole
// runs are then given altered expected values through a hook. Those values come either from a
// second linear implementation, which must pass, or from the reference with a point moved, which
// must fail. The function below is the callback that turns the problem word of a reproducer line
// into a checked descriptor.
void problem(resampling::settings_t &s, const char *a) {
    // A failed ASSERT returns from this function only, so check_correctness is not reached with an
    // unparsed descriptor.
    ASSERT_EQ(resampling::str2desc(&s.desc, a), OK) << a;
    resampling::check_correctness(s);
}

// The sizes may come in any order, but the printer puts the input sizes before the output sizes,
// each as depth, height, width. An explicit mb0 is printed, whereas an omitted mb is not.
TEST(ResamplingDesc, Grammar) {
    const struct {
        const char *text;
        bool ok;
        const char *printed; // null: not checked
    } cases[] = {
            {"ic16ih8oh16iw8ow16", true, "ic16ih8iw8oh16ow16"},
            {"ic16iw5ow10", true, "ic16iw5ow10"},
            {"ih8oh16iw8ow16ic16", true, "ic16ih8iw8oh16ow16"},
            {"mb0ic16ih8oh16iw8ow16", true, "mb0ic16ih8iw8oh16ow16"},
            {"ic8id2od4ih3oh6iw3ow6_ndecoder", true,
                    "ic8id2ih3iw3od4oh6ow6ndecoder"},
            {"ic16iw8ow16n", true, "ic16iw8ow16n"},
            {"ic16ih8", false, nullptr},
            {"ic16oh16", false, nullptr},
            {"ic16", false, nullptr},
            {"iw8ow16", false, nullptr},
            {"ic-1iw8ow16", false, nullptr},
            {"_ic16iw8ow16", false, nullptr},
            {"ic16__iw8ow16", false, nullptr},
            {"ic16iw8ow16x", false, nullptr},
            {"ic99999999999999999999iw8ow16", false, nullptr},
            {"", false, nullptr},
    };
    for (const auto &c : cases) {
        resampling::desc_t d {};
        // A marker value that no row uses, so a parse that fails after writing part of its result
        // shows up.
        d.ic = 77;
        const int st = resampling::str2desc(&d, c.text);
        EXPECT_EQ(st == OK, c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(d.ic, 77) << c.text << ": target changed on failure";
            // Rejected rows have a null printed text, which must not reach the string comparison
            // below.
            continue;
        }
        std::stringstream ss;
        ss << d;
        EXPECT_EQ(ss.str(), c.printed) << c.text;
    }
}

// Options equal to their defaults are left out of the line. That is why --alg=cubic, read as
// nearest, prints no --alg at all, and why --mb=32 shows up only as the mb of the descriptor.
TEST(ResamplingProblem, ReproducerLines) {
    const readback_case_t cases[] = {
            {"defaults", {"ic16ih8oh16iw8ow16"},
                    "--resampling ic16ih8iw8oh16ow16"},
            {"mb_replaces_minibatch", {"--mb=32", "mb4ic16iw8ow16"},
                    "--resampling mb32ic16iw8ow16"},
            {"words_read_any_case", {"--alg=LINEAR", "ic16iw8ow16"},
                    "--resampling --alg=linear ic16iw8ow16"},
            {"unknown_word_is_nearest", {"--alg=cubic", "ic16iw8ow16"},
                    "--resampling ic16iw8ow16"},
            {"options_in_order",
                    {"--dir=BWD_D", "--dt=bf16", "--tag=axb", "--alg=linear",
                            "ic3id2od4ih3oh6iw3ow6nup"},
                    "--resampling --dir=BWD_D --dt=bf16 --tag=axb "
                    "--alg=linear ic3id2ih3iw3od4oh6ow6nup"},
    };
    for (const auto &c : cases) {
        const auto lines = lines_of<resampling::settings_t>(c.args, problem);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.expected) << c.name;
        expect_read_back<resampling::settings_t>(c.name, c.args, problem);
    }
}

TEST(ResamplingReference, Taps) {
    const struct {
        const char *name;
        resampling::alg_t alg;
        int64_t iw, ow;
        std::vector<float> out; // for the input 0, 1, 2, ...
    } cases[] = {
            {"nearest_up", resampling::nearest, 2, 4, {0, 0, 1, 1}},
            {"nearest_down", resampling::nearest, 4, 2, {1, 3}},
            {"nearest_fraction", resampling::nearest, 3, 2, {0, 2}},
            {"linear_up_clamped", resampling::linear, 2, 4,
                    {0, 0.25f, 0.75f, 1}},
            {"linear_down", resampling::linear, 4, 2, {0.5f, 2.5f}},
    };
    for (const auto &c : cases) {
        resampling::desc_t d {};
        d.mb = 1;
        d.ic = 1;
        d.iw = c.iw;
        d.ow = c.ow;
        // The descriptor is filled by hand instead of by str2desc, so the dimensions the case does
        // not use are set to 1 here.
        d.id = d.od = d.ih = d.oh = 1;
        d.ndims = 3;
        const resampling::prb_t prb(d, FWD_D, vyxl_f32, "abx", c.alg, attr_t());
        vyx_mem_t src = run_road::make_fp({1, 1, c.iw});
        vyx_mem_t dst = run_road::make_fp({1, 1, c.ow});
        for (int k = 0; k < c.iw; ++k)
            src.set_elem(k, (float)k);
        resampling::compute_ref_fwd(&prb, src, dst);
        for (int k = 0; k < c.ow; ++k)
            EXPECT_FLOAT_EQ(dst.get_elem(k), c.out[k])
                    << c.name << " position " << k;
        // Backward scatters the same weights: the sum of diff_src is the
        // sum of diff_dst when every weight set sums to 1.
        vyx_mem_t ds = run_road::make_fp({1, 1, c.iw});
        // dst has been checked by now and is reused as the destination gradient, one for each
        // output, which makes the expected total equal to ow.
        for (int k = 0; k < c.ow; ++k)
            dst.set_elem(k, 1.f);
        resampling::compute_ref_bwd(&prb, dst, ds);
        float total = 0;
        for (int k = 0; k < c.iw; ++k)
            total += ds.get_elem(k);
        EXPECT_FLOAT_EQ(total, (float)c.ow) << c.name;
    }
}

// The one descriptor enlarges the height (4 to 7) and shrinks the width (6 to 3), so both kinds of
// scaling are covered in each direction and algorithm.
TEST(ResamplingRun, PerturbedExpectedValuesFail) {
    resampling::desc_t d {};
    ASSERT_EQ(resampling::str2desc(&d, "mb2ic5ih4oh7iw6ow3"), OK);
    for (const dir_t dir : {FWD_D, BWD_D})
        for (const auto alg : {resampling::nearest, resampling::linear}) {
            const resampling::prb_t prb(d, dir, vyxl_f32, "abx", alg, attr_t());
            expect_perturbed_fails(resampling::alg2str(alg), prb,
                    resampling::doit, 2);
        }
}

// Linear resampling as another correct library might make it, in f32: the
// coordinates computed in single precision, the weights multiplied and
// the taps added in reverse order (forward), the outputs scattered in
// reverse (backward); on the run's own fill.
std::vector<float> other_linear(const resampling::prb_t &p) {
    const bool bwd = p.dir & DIR_FLAG_BWD;
    const int64_t in[3] = {p.id, p.ih, p.iw}, out[3] = {p.od, p.oh, p.ow};
    int64_t I[3], O[3];
    for (int k = 0; k < 3; ++k) {
        // With ndims 3 only k = 2 (width) is present, with 4 also height, with 5 also depth.
        // Absent dimensions get size 1, so the loops below need no special cases.
        const bool present = 5 - p.ndims <= k;
        I[k] = present ? in[k] : 1;
        O[k] = present ? out[k] : 1;
    }
    const int64_t isp = I[0] * I[1] * I[2], osp = O[0] * O[1] * O[2];
    const int64_t planes = p.mb * p.ic;
    // Backward yields a source gradient of isp points per plane, forward a destination of osp
    // points. It starts at zero because backward accumulates into it.
    std::vector<float> res(planes * (bwd ? isp : osp), 0.f);
    // This must reproduce the run's own input by flat index, or the two results would belong to
    // different problems. Both directions use the SRC fill, the backward one for the destination
    // gradient.
    auto value = [&](int64_t i) {
        return fill_compare::grid_value(SRC, i, -8.f, 8.f, 0.125f);
    };
    for (int64_t pl = planes - 1; pl >= 0; --pl)
        for (int64_t o = osp - 1; o >= 0; --o) {
            // Splits the flat index into depth, height and width: with O = {1, 7, 13}, o = 20
            // gives {0, 1, 7}.
            const int64_t oi[3] = {o / (O[1] * O[2]), o / O[2] % O[1], o % O[2]};
            int64_t i0[3], i1[3];
            float w1[3];
            for (int k = 0; k < 3; ++k) {
                // For 6 to 13, output 6 maps to 6.5 * 6 / 13 - 0.5 = 2.5, so taps 2 and 3 at
                // weight 0.5 each. Output 12 maps to about 5.27 and is clamped to 5, where both
                // taps are point 5 and the upper weight is 0.
                const float pos = (oi[k] + 0.5f) * (float)I[k] / (float)O[k];
                const float x = std::min(std::max(pos - 0.5f, 0.f),
                        (float)(I[k] - 1));
                i0[k] = (int64_t)std::floor(x);
                i1[k] = std::min(i0[k] + 1, I[k] - 1);
                w1[k] = x - (float)i0[k];
            }
            float acc = 0.f;
            // Bit k of t picks the upper tap in dimension k, so t = 5 is upper depth, lower
            // height, upper width.
            for (int t = 7; t >= 0; --t) {
                int64_t off = 0;
                float w = 1.f;
                for (int k = 2; k >= 0; --k) {
                    const bool hi = (t >> k) & 1;
                    w *= hi ? w1[k] : 1.f - w1[k];
                }
                // A dimension of size 1 has upper weight 0, so corners that pick its upper tap
                // drop out here. In a width-only problem just t = 0 and t = 4 can remain.
                if (w == 0.f) continue;
                for (int k = 0; k < 3; ++k)
                    off = off * I[k] + (((t >> k) & 1) ? i1[k] : i0[k]);
                // Backward adds each output's gradient to the source points it reads, and
                // neighbouring outputs can share such points, so the order of outputs affects
                // rounding. Forward gathers into acc and stores once per output.
                if (bwd)
                    res[pl * isp + off] += value(pl * osp + o) * w;
                else
                    acc += w * value(pl * isp + off);
            }
            if (!bwd) res[pl * osp + o] = acc;
        }
    return res;
}

// Another correct linear resampling passes, both ways, where the taps
// cancel; the reference's values with one point off fail: nearest by one
// ulp, linear by a multiple of its bound.
TEST(ResamplingRun, OtherWaysAndWrongPoints) {
    const struct {
        const char *name, *text;
        dir_t dir;
        resampling::alg_t alg;
        int ulps; // > 0: the reference, one point this many ulps off
        bool fails;
    } rows[] = {
            {"linear_up", "mb2ic5ih4oh7iw6ow13", FWD_D, resampling::linear, 0,
                    false},
            {"linear_down_3d", "ic3id5od3ih4oh2iw9ow5", FWD_D,
                    resampling::linear, 0, false},
            {"linear_long_down", "ic2ih388oh97iw301ow75", FWD_D,
                    resampling::linear, 0, false},
            {"linear_long_odd", "ic2ih1000oh999iw3ow7", FWD_D,
                    resampling::linear, 0, false},
            {"linear_up_backward", "mb2ic5ih4oh7iw6ow13", BWD_D,
                    resampling::linear, 0, false},
            {"linear_3d_backward", "ic3id3od6ih4oh2iw5ow7", BWD_D,
                    resampling::linear, 0, false},
            {"linear_point_off", "mb2ic5ih4oh7iw6ow13", FWD_D,
                    resampling::linear, 256, true},
            {"linear_backward_point_off", "mb2ic5ih4oh7iw6ow13", BWD_D,
                    resampling::linear, 256, true},
            {"nearest_point_one_ulp", "mb2ic5ih4oh7iw6ow13", FWD_D,
                    resampling::nearest, 1, true},
            {"nearest_backward_point_one_ulp", "mb2ic5ih4oh7iw6ow13", BWD_D,
                    resampling::nearest, 1, true},
    };
    for (const auto &r : rows) {
        resampling::desc_t d {};
        ASSERT_EQ(resampling::str2desc(&d, r.text), OK) << r.name;
        const resampling::prb_t p(d, r.dir, vyxl_f32, "abx", r.alg, attr_t());
        // Rows with ulps keep the reference's values, so the second implementation is not computed
        // and the hook built from the empty vector is replaced below.
        const std::vector<float> other
                = r.ulps ? std::vector<float>() : other_linear(p);
        std::function<void(vyx_mem_t &)> hook = replace_expected(other);
        if (r.ulps) hook = [&](vyx_mem_t &exp) {
            float *v = (float *)exp;
            // The point of the largest value.
            int64_t at = 0;
            for (int64_t i = 0; i < exp.nelems(); ++i)
                if (std::fabs(v[i]) > std::fabs(v[at])) at = i;
            // The step is taken from the magnitude because the largest value may be negative. For
            // a magnitude of 8 one ulp is 2^-20, so 256 of them move the point by 2^-12, about
            // 0.00024.
            const float ulp = std::nextafter(std::fabs(v[at]), INFINITY)
                    - std::fabs(v[at]);
            v[at] += r.ulps * ulp;
        };
        // The hook holds references to the row and is called within this iteration. The last
        // argument is 1 where a single point was moved and 0 where the run must pass.
        expect_hooked_verdict(
                r.name, p, resampling::doit, hook, r.fails ? 1 : 0);
    }
}

} // namespace
