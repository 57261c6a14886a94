// The convolution references: a hand-computed case, the three directions
// tied together by adjointness over shapes with strides, dilation, groups
// and uneven padding, the Winograd paths against the direct loops, and the
// deconvolution weight transposition.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "drivers/conv/conv.hpp"
#include "drivers/deconv/deconv.hpp"

namespace {

// Runs the reference convolution loops on small float tensors and checks them against
// hand-computed values, against each other and against the Winograd paths; the deconvolution
// weight transposition is checked by a round trip. make_tensors allocates the four memories from a
// problem's sizes, fill puts small integers into them, and the tests read the results through
// plain float pointers. That indexing relies on the dense layout chosen in plain_f32. Exact
// comparisons are possible because sums of small integer products carry no rounding; the Winograd
// results are compared under a threshold instead.
struct tensors_t {
    vyx_mem_t src, wei, bia, dst;
};

// The plain tag keeps dimensions in order, with the last one varying fastest, so element offsets
// can be computed by hand.
vyx_mem_t plain_f32(std::vector<int64_t> dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

// Plain memories of a problem, spatial sizes carried as three dimensions.
tensors_t make_tensors(const conv::prb_t &p) {
    tensors_t t;
    t.src = plain_f32({p.mb, p.ic, p.id, p.ih, p.iw});
    // The group dimension is present even for one group, where the shape starts with 1; output
    // channels per group come before input channels.
    t.wei = plain_f32({p.g, p.oc / p.g, p.ic / p.g, p.kd, p.kh, p.kw});
    t.bia = plain_f32({p.oc});
    t.dst = plain_f32({p.mb, p.oc, p.od, p.oh, p.ow});
    return t;
}

// This is a separate void function because ASSERT_EQ returns from the function it stands in.
void fill(vyx_mem_t &m, int kind) {
    vyx_mem_t none;
    ASSERT_EQ(fill_compare::fill_int(none, m, kind, -4, 4, 1.f), OK);
}

double dot(const vyx_mem_t &a, const vyx_mem_t &b) {
    double s = 0;
    // Each product is taken in double, so a long sum of small integers stays exact.
    for (int64_t i = 0; i < a.nelems(); ++i)
        s += (double)((const float *)a)[i] * ((const float *)b)[i];
    return s;
}

conv::desc_t parse(const char *text) {
    conv::desc_t d {};
    EXPECT_EQ(conv::str2desc(&d, text, false), OK) << text;
    return d;
}

// The padding adds a zero on each side of 1, 2, 3. The outputs are 0 * 1 + 1 * 10 + 2 * 100 = 210,
// 1 + 20 + 300 = 321 and 2 + 30 + 0 = 32, each plus the bias 0.5. The distinct powers of ten would
// reveal a flipped kernel.
TEST(ConvReference, HandComputedForward) {
    const conv::prb_t p(parse("mb1ic1oc1iw3kw3pw1"), FWD_B, conv::conf_f32,
            "any", "any", "any", conv::DIRECT, attr_t());
    tensors_t t = make_tensors(p);
    const float x[] = {1, 2, 3}, w[] = {1, 10, 100};
    for (int i = 0; i < 3; ++i) {
        ((float *)t.src)[i] = x[i];
        ((float *)t.wei)[i] = w[i];
    }
    ((float *)t.bia)[0] = 0.5f;
    conv::compute_ref_fwd(&p, nullptr, t.src, t.wei, t.bia, {}, t.dst);
    const float expected[] = {210.5f, 321.5f, 32.5f};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(((float *)t.dst)[i], expected[i]) << "output " << i;
}

// <fwd(x, w), dy> = <x, bwd_d(dy, w)> = <w, bwd_w(x, dy)>.
TEST(ConvReference, DirectionsAreAdjoint) {
    // The uneven shapes test the borders. In pad_above_kernel the first output looks at positions
    // -3 and -2 and sees no input at all. In negative_end_pad two outputs cover rows 0 to 5 of 8,
    // so the gradient of rows 6 and 7 has to come out as zero.
    const struct {
        const char *name, *text;
    } rows[] = {
            {"padded_3x3", "mb2ic3ih6iw5oc4kh3kw3ph1pw1"},
            {"strided_uneven", "mb2ic2ih9iw8oc3kh3kw2sh2sw3ph1pw0"},
            {"dilated", "mb1ic2ih9iw9oc2kh3kw3dh1dw2ph2pw1"},
            {"grouped", "mb2g2ic4ih5iw5oc6kh3kw3ph1pw1"},
            {"depthwise_strided", "mb1g4ic4ih7iw7oc4kh3kw3sh2sw2ph1pw1"},
            {"pad_above_kernel", "mb1ic2ih3iw3oc2oh7ow7kh2kw2ph3pw3"},
            {"negative_end_pad", "mb1ic2ih8iw8oc2kh3kw3sh3sw3ph0pw0"},
            {"3d", "mb1ic2id4ih4iw4oc3kd3kh3kw3pd1ph1pw1"},
            {"1d_large_kernel", "mb1ic2iw40oc2kw17pw8"},
    };
    for (const auto &r : rows) {
        // The identity needs a forward pass that is linear in x and w, so the directions without
        // bias are used and t.bia stays unfilled.
        const conv::prb_t fwd(parse(r.text), FWD_D, conv::conf_f32, "any",
                "any", "any", conv::DIRECT, attr_t());
        const conv::prb_t bwd_d(parse(r.text), BWD_D, conv::conf_f32, "any",
                "any", "any", conv::DIRECT, attr_t());
        const conv::prb_t bwd_w(parse(r.text), BWD_W, conv::conf_f32, "any",
                "any", "any", conv::DIRECT, attr_t());
        tensors_t t = make_tensors(fwd);
        fill(t.src, SRC);
        fill(t.wei, WEI);
        vyx_mem_t y = plain_f32({fwd.mb, fwd.oc, fwd.od, fwd.oh, fwd.ow});
        vyx_mem_t dy = plain_f32({fwd.mb, fwd.oc, fwd.od, fwd.oh, fwd.ow});
        vyx_mem_t dx = plain_f32({fwd.mb, fwd.ic, fwd.id, fwd.ih, fwd.iw});
        vyx_mem_t dw = plain_f32(
                {fwd.g, fwd.oc / fwd.g, fwd.ic / fwd.g, fwd.kd, fwd.kh, fwd.kw});
        fill(dy, DST);
        // The results y and dx start with old values, so a reference that adds to its output
        // instead of overwriting it breaks the equalities.
        fill(y, BIA);
        fill(dx, BIA);
        conv::compute_ref_fwd(&fwd, nullptr, t.src, t.wei, t.bia, {}, y);
        conv::compute_ref_bwd_d(&bwd_d, nullptr, dx, t.wei, t.bia, dy);
        conv::compute_ref_bwd_w(&bwd_w, nullptr, t.src, dw, t.bia, dy);
        const double a = dot(y, dy), b = dot(t.src, dx), c = dot(t.wei, dw);
        EXPECT_EQ(a, b) << r.name << ": forward and backward data disagree";
        EXPECT_EQ(a, c) << r.name << ": forward and backward weights disagree";
        // All three products would also agree if everything were zero.
        EXPECT_NE(a, 0.0) << r.name << ": degenerate data";
    }
}

// The bias has one value per output channel, not per group, and its gradient is the sum over
// minibatch and spatial points. For mb 1 and channel 2 with oc4 and a 4x5 output, the points start
// at (1 * 4 + 2) * 20 = 120.
TEST(ConvReference, BiasGradientSumsEveryPoint) {
    const conv::prb_t p(parse("mb3g2ic2ih4iw5oc4kh1kw1"), BWD_WB,
            conv::conf_f32, "any", "any", "any", conv::DIRECT, attr_t());
    tensors_t t = make_tensors(p);
    fill(t.dst, DST);
    conv::compute_ref_bwd_bias(&p, t.bia, t.dst);
    for (int64_t c = 0; c < p.oc; ++c) {
        double s = 0;
        for (int64_t mb = 0; mb < p.mb; ++mb)
            for (int64_t i = 0; i < p.oh * p.ow; ++i)
                s += ((float *)t.dst)[(mb * p.oc + c) * p.oh * p.ow + i];
        EXPECT_EQ(((float *)t.bia)[c], (float)s) << "channel " << c;
    }
}

// The largest difference of a from b relative to max(|b|, mag), as the
// Winograd compare takes it.
double max_rel_diff(const vyx_mem_t &a, const vyx_mem_t &b, const vyx_mem_t &mag) {
    double m = 0;
    for (int64_t i = 0; i < a.nelems(); ++i) {
        const double x = ((const float *)a)[i], y = ((const float *)b)[i];
        // Large terms can cancel to a small result while their rounding errors remain, so the
        // error is measured against the size of the terms. With y = 0.001, x = 0.002 and a
        // magnitude of 10 the difference counts as 0.0001, not 1.
        const double scale = std::max(std::fabs(y), (double)((const float *)mag)[i]);
        // A scale of 1e-5 or less would inflate the ratio, so the plain difference is taken there.
        const double d = std::fabs(x - y) / (scale > 1e-5 ? scale : 1.0);
        m = std::max(m, d);
    }
    return m;
}

TEST(ConvReference, WinogradMatchesDirect) {
    // The Winograd threshold of the configuration, relative to the terms'
    // magnitudes, covers the rounding of the transforms.
    const double eps = conv::auto_cfg(conv::WINO, conv::conf_f32)[DST].eps;
    for (const char *text :
            {"mb2ic3ih7iw6oc4kh3kw3ph1pw1", "mb1ic2ih8iw9oc3kh3kw3ph0pw0"}) {
        for (const dir_t dir : {FWD_B, BWD_D, BWD_WB}) {
            // The two problems differ in the algorithm alone, and that is what sends the same
            // reference calls down different paths.
            const conv::prb_t wino(parse(text), dir, conv::conf_f32, "any",
                    "any", "any", conv::WINO, attr_t());
            const conv::prb_t direct(parse(text), dir, conv::conf_f32, "any",
                    "any", "any", conv::DIRECT, attr_t());
            tensors_t w = make_tensors(wino), d = make_tensors(direct);
            // Both sets must hold the same data. The fill depends on the kind and the shape, so
            // repeating it is enough.
            for (auto *m : {&w, &d}) {
                fill(m->src, SRC);
                fill(m->wei, WEI);
                fill(m->bia, BIA);
                fill(m->dst, DST);
            }
            if (dir == FWD_B) {
                // The result's memory goes last in this call and its two operands first, so the
                // arguments change places with the direction: backward data passes dst and src
                // where forward passes src and dst.
                const vyx_mem_t mag = conv::wino_magnitudes(
                        &wino, DST, w.src, w.wei, w.bia, w.dst);
                conv::compute_ref_fwd(&wino, nullptr, w.src, w.wei, w.bia, {}, w.dst);
                conv::compute_ref_fwd(&direct, nullptr, d.src, d.wei, d.bia, {}, d.dst);
                EXPECT_LT(max_rel_diff(w.dst, d.dst, mag), eps) << text << " forward";
            } else if (dir == BWD_D) {
                const vyx_mem_t mag = conv::wino_magnitudes(
                        &wino, SRC, w.dst, w.wei, w.bia, w.src);
                conv::compute_ref_bwd_d(&wino, nullptr, w.src, w.wei, w.bia, w.dst);
                conv::compute_ref_bwd_d(&direct, nullptr, d.src, d.wei, d.bia, d.dst);
                EXPECT_LT(max_rel_diff(w.src, d.src, mag), eps) << text << " backward data";
            } else {
                const vyx_mem_t mag = conv::wino_magnitudes(
                        &wino, WEI, w.src, w.dst, w.bia, w.wei);
                conv::compute_ref_bwd_w(&wino, nullptr, w.src, w.wei, w.bia, w.dst);
                conv::compute_ref_bwd_w(&direct, nullptr, d.src, d.wei, d.bia, d.dst);
                EXPECT_LT(max_rel_diff(w.wei, d.wei, mag), eps) << text << " weights";
                // The bias gradient is a plain sum of dst in either algorithm, so no rounding
                // allowance is made for it.
                EXPECT_EQ(max_rel_diff(w.bia, d.bia, d.bia), 0.0) << text << " bias";
            }
        }
    }
}

// Within each group the transposition exchanges output and input channels. With oc / g = 3 and ic
// / g = 2, tr[3] is input 1, output 0, taken from wei[0 * 2 + 1] = 1, and tr[1] is input 0, output
// 1, taken from wei[1 * 2 + 0] = 2.
TEST(DeconvReference, WeightTransposition) {
    conv::desc_t d {};
    ASSERT_EQ(conv::str2desc(&d, "g2ic4oc6ih3kh1", true), OK);
    const conv::prb_t p(d, FWD_B, conv::conf_f32, "any", "any", "any",
            conv::DIRECT, attr_t(), 0, true);
    vyx_mem_t wei = plain_f32({2, 3, 2, 1, 1}), tr = plain_f32({2, 2, 3, 1, 1});
    for (int i = 0; i < 12; ++i)
        ((float *)wei)[i] = (float)i;
    deconv::transpose_data_wei(&p, wei, tr);
    EXPECT_EQ(((float *)tr)[3], 1.f);
    EXPECT_EQ(((float *)tr)[1], 2.f);
    // Transposing back with the transposed channel counts restores it.
    conv::prb_t p_tr(d, FWD_B, conv::conf_f32, "any", "any", "any",
            conv::DIRECT, attr_t(), 0, true);
    // The function takes its loop sizes from the problem, so the way back needs the channel counts
    // exchanged as well.
    std::swap(p_tr.ic, p_tr.oc);
    vyx_mem_t back = plain_f32({2, 3, 2, 1, 1});
    deconv::transpose_data_wei(&p_tr, tr, back);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(((float *)back)[i], (float)i) << "element " << i;
}

} // namespace

namespace {

using WinogradDeath = ::testing::Test;
// The Winograd function is called directly, without a range check in front, so its own check has
// to stop it. Width and paddings fit the shape; kh = 5 alone fails the condition, which evaluates
// to 1 and ends the child process.
TEST(WinogradDeath, KernelOtherThan3x3EndsTheProgram) {
    const conv::prb_t p(parse("mb1ic2ih8iw8oc2kh5kw3ph2pw1"), FWD_B,
            conv::conf_f32, "any", "any", "any", conv::WINO, attr_t());
    tensors_t t = make_tensors(p);
    EXPECT_EXIT(conv::compute_wino_ref_fwd(&p, t.src, t.wei, t.bia, t.dst),
            ::testing::ExitedWithCode(1),
            "compute_wino_ref_fwd.*:301\\]: 'p->kh == 3 \\? 0 : 1' -> 1");
}

} // namespace
