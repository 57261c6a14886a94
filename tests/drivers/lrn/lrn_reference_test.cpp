// The LRN reference: hand-computed forward values across and within
// channels, the backward pass against central differences of the forward
// one and bounded by its magnitudes, and runs that are fed a perturbed
// copy of the reference's values.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/lrn/lrn.hpp"
#include "eltwise/eltfam_checks.hpp"

namespace {

lrn::prb_t make_prb(const char *text, lrn::alg_t alg, dir_t dir) {
    lrn::desc_t d {};
    EXPECT_EQ(lrn::str2desc(&d, text), OK) << text;
    return lrn::prb_t(d, dir, vyxl_f32, "abx", alg, attr_t());
}

dims_t dims_of(const lrn::prb_t &p) {
    const int64_t s[3] = {p.id, p.ih, p.iw};
    dims_t d = {p.mb, p.ic};
    for (int i = 3 - (p.ndims - 2); i < 3; ++i)
        d.push_back(s[i]);
    return d;
}

vyx_mem_t filled(const lrn::prb_t &p, int kind) {
    vyx_mem_t m = run_road::make_fp(dims_of(p));
    vyx_mem_t empty;
    EXPECT_EQ(fill_compare::fill_int(empty, m, kind, -4, 4, 1.f), OK);
    return m;
}

TEST(LrnReference, ForwardByHand) {
    // x = 1, 2, 3 along the window's dimension, alpha = beta = k = 1 and a
    // window of 3: base = 1 + sum(x^2) / n.
    const struct {
        const char *name, *text;
        lrn::alg_t alg;
        std::vector<float> expected;
    } rows[] = {
            {"across", "mb1ic3ls3alpha1beta1k1", lrn::ACROSS,
                    {1.f * 3 / 8, 2.f * 3 / 17, 3.f * 3 / 16}},
            {"within", "mb1ic1iw3ls3alpha1beta1k1", lrn::WITHIN,
                    {1.f * 3 / 8, 2.f * 3 / 17, 3.f * 3 / 16}},
            // An even window reaches one point further forward than back.
            {"across_even", "mb1ic3ls2alpha1beta1k1", lrn::ACROSS,
                    {1.f * 2 / 7, 2.f * 2 / 15, 3.f * 2 / 11}},
            // Within a plane the window is 3x3, n = 9.
            {"within_2d", "mb1ic1ih1iw3ls3alpha1beta1k1", lrn::WITHIN,
                    {1.f * 9 / 14, 2.f * 9 / 23, 3.f * 9 / 22}},
    };
    for (const auto &r : rows) {
        const lrn::prb_t p = make_prb(r.text, r.alg, FWD_D);
        vyx_mem_t src = run_road::make_fp(dims_of(p));
        vyx_mem_t dst = run_road::make_fp(dims_of(p));
        for (int64_t i = 0; i < 3; ++i)
            src.set_elem(i, (float)(i + 1));
        lrn::compute_ref_fwd(&p, src, dst);
        for (int64_t i = 0; i < 3; ++i)
            EXPECT_NEAR(dst.get_elem(i), r.expected[(size_t)i], 1e-6)
                    << "row " << r.name << ", point " << i;
    }
}

// dx is the gradient of sum(dy * y) in x: checked against central
// differences of the forward reference, in windows that clip at the
// borders, of odd and even sizes, across and within.
TEST(LrnReference, BackwardIsTheForwardGradient) {
    const struct {
        const char *name, *text;
        lrn::alg_t alg;
    } rows[] = {
            {"across", "mb1ic6iw2ls3alpha0.5beta0.75k1", lrn::ACROSS},
            {"across_even", "mb1ic5ls4alpha1beta1.5k2", lrn::ACROSS},
            {"within_2d", "mb1ic2ih3iw4ls3alpha2beta0.75k1", lrn::WITHIN},
            {"within_3d", "mb1ic1id3ih2iw3ls2alpha1beta0.5k1", lrn::WITHIN},
    };
    for (const auto &r : rows) {
        const lrn::prb_t p = make_prb(r.text, r.alg, BWD_D);
        const vyx_mem_t x = filled(p, SRC), dy = filled(p, DST);
        vyx_mem_t dx = run_road::make_fp(dims_of(p));
        vyx_mem_t mag = run_road::make_fp(dims_of(p));
        lrn::compute_ref_bwd(&p, x, dy, dx, &mag);
        for (int64_t i = 0; i < dx.nelems(); ++i)
            EXPECT_LE(std::fabs(dx.get_elem(i)), mag.get_elem(i) * (1 + 1e-6f))
                    << "row " << r.name << ", magnitude of point " << i;

        // Forward on a copy of x moved at one point, in double sums of
        // dy * y.
        vyx_mem_t xs = run_road::make_fp(dims_of(p));
        vyx_mem_t y = run_road::make_fp(dims_of(p));
        const int64_t n = x.nelems();
        auto loss = [&](int64_t at, float h) {
            for (int64_t i = 0; i < n; ++i)
                xs.set_elem(i, x.get_elem(i) + (i == at ? h : 0.f));
            lrn::compute_ref_fwd(&p, xs, y);
            double l = 0;
            for (int64_t i = 0; i < n; ++i)
                l += (double)dy.get_elem(i) * y.get_elem(i);
            return l;
        };
        const float h = 1.f / 64;
        for (int64_t i = 0; i < n; ++i) {
            const double numeric = (loss(i, h) - loss(i, -h)) / (2. * h);
            EXPECT_NEAR(dx.get_elem(i), numeric, 2e-3 * (1 + std::fabs(numeric)))
                    << "row " << r.name << ", point " << i;
        }
    }
}

// A run reports every expected value moved off, in each direction and
// algorithm.
TEST(LrnDoit, PerturbedExpectedValuesFail) {
    const struct {
        const char *name;
        lrn::alg_t alg;
        dir_t dir;
        vyxl_data_type_t dt;
        const char *tag;
    } rows[] = {
            {"forward_across", lrn::ACROSS, FWD_D, vyxl_f32, "abx"},
            {"inference_within", lrn::WITHIN, FWD_I, vyxl_f32, "axb"},
            {"backward_across", lrn::ACROSS, BWD_D, vyxl_f32, "aBx8b"},
            {"backward_within", lrn::WITHIN, BWD_D, vyxl_f32, "abx"},
    };
    for (const auto &r : rows) {
        lrn::desc_t d {};
        ASSERT_EQ(lrn::str2desc(&d, "mb2ic5ih4iw3ls3alpha0.5"), OK);
        const lrn::prb_t p(d, r.dir, r.dt, r.tag, r.alg, attr_t());
        expect_perturbed_fails(r.name, p, lrn::doit, 7);
    }
}

} // namespace
