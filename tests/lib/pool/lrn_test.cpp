// Local response normalization through the flat interface against a naive
// double-precision reference of this file: forward with its workspace
// (the base term), inference, backward with the forward workspace, in
// place, over plain, channels-last and blocked layouts; and the refusals.
#include <gtest/gtest.h>

#include <functional>

#include "pool_test_util.hpp"

namespace pool_test {
namespace {

// Runs each table row through inference, training and backward execution and compares the results
// with a reference computed in double. lrn_ref_t works on logical N, C, spatial offsets, so one
// reference serves all memory layouts, and its base term feeds both fwd and bwd. The library's
// training workspace is checked against that term and then handed to backward, so training has to
// run first and its source has to stay unchanged. Further tests cover the statuses of descriptor
// creation and an empty batch.
struct lrn_case_t {
    const char *name;
    dims_t dims;
    int alg, tag, dt;
    vyxl_dim_t ls;
    float alpha, beta, k;
    bool in_place;
};

void PrintTo(const lrn_case_t &c, std::ostream *os) {
    *os << c.name;
}

// Reference on logical values: base per point, y, and dx.
struct lrn_ref_t {
    // A reference, not a copy: the case must outlive this object, as the table row behind GetParam
    // does.
    const lrn_case_t &c;
    // Absent spatial dimensions stay 1 and present ones are right-aligned, so {N, C, H, W} gives
    // sp = {1, H, W}.
    vyxl_dim_t N, C, sp[3] = {1, 1, 1}, S;
    double n;
    explicit lrn_ref_t(const lrn_case_t &lc) : c(lc) {
        N = c.dims[0];
        C = c.dims[1];
        const int nsp = (int)c.dims.size() - 2;
        for (int i = 0; i < nsp; ++i)
            sp[3 - nsp + i] = c.dims[2 + i];
        S = sp[0] * sp[1] * sp[2];
        // The divisor is the full window size: ls across channels, or ls to the power of the
        // spatial rank within one, for example 3 * 3 = 9 for ls 3 in two dimensions.
        n = c.alg == vyxl_lrn_across_channels ? (double)c.ls : std::pow((double)c.ls, nsp);
    }
    vyxl_dim_t off(vyxl_dim_t in, vyxl_dim_t ic, const vyxl_dim_t *p) const {
        return ((in * C + ic) * sp[0] + p[0]) * sp[1] * sp[2] + p[1] * sp[2] + p[2];
    }
    // Calls f(offset) for the points of the window of (in, ic, p), or of
    // the windows holding it.
    template <typename F>
    void window(vyxl_dim_t in, vyxl_dim_t ic, const vyxl_dim_t *p, bool holding, F f) const {
        // An even size has one more point after the centre than before it. With ls 4, h is 1 and
        // the window of x is [x - 1, x + 2]; the centres whose window holds x are then [x - 2, x +
        // 1]. For odd sizes both ranges agree.
        const vyxl_dim_t h = (c.ls - 1) / 2;
        auto range = [&](vyxl_dim_t x, vyxl_dim_t e, vyxl_dim_t &lo, vyxl_dim_t &hi) {
            lo = holding ? x - (c.ls - 1 - h) : x - h;
            hi = holding ? x + h : x - h + c.ls - 1;
            // Clipping drops points outside the tensor without shrinking n. With ls 9 over 4
            // channels, every window becomes 0 to 3 and the sum is still divided by 9.
            lo = std::max<vyxl_dim_t>(lo, 0);
            hi = std::min<vyxl_dim_t>(hi, e - 1);
        };
        if (c.alg == vyxl_lrn_across_channels) {
            vyxl_dim_t lo, hi;
            range(ic, C, lo, hi);
            for (vyxl_dim_t q = lo; q <= hi; ++q)
                f(off(in, q, p));
            return;
        }
        // For an absent dimension the range of 0 in an extent of 1 clips to [0, 0], so the triple
        // loop needs no special case.
        vyxl_dim_t lo[3], hi[3];
        for (int i = 0; i < 3; ++i)
            range(p[i], sp[i], lo[i], hi[i]);
        for (vyxl_dim_t d = lo[0]; d <= hi[0]; ++d)
            for (vyxl_dim_t hh = lo[1]; hh <= hi[1]; ++hh)
                for (vyxl_dim_t w = lo[2]; w <= hi[2]; ++w) {
                    const vyxl_dim_t q[3] = {d, hh, w};
                    f(off(in, ic, q));
                }
    }
    template <typename F>
    void for_points(F f) const {
        for (vyxl_dim_t in = 0; in < N; ++in)
            for (vyxl_dim_t ic = 0; ic < C; ++ic)
                for (vyxl_dim_t s = 0; s < S; ++s) {
                    // Splits the flat spatial index s back into depth, row and column, the inverse
                    // of off within one channel.
                    const vyxl_dim_t p[3] = {s / (sp[1] * sp[2]), (s / sp[2]) % sp[1], s % sp[2]};
                    f(in, ic, p);
                }
    }
    std::vector<double> base(const std::vector<float> &x) const {
        std::vector<double> b(x.size());
        for_points([&](vyxl_dim_t in, vyxl_dim_t ic, const vyxl_dim_t *p) {
            double s = 0;
            window(in, ic, p, false, [&](vyxl_dim_t o) { s += (double)x[o] * x[o]; });
            // The table keeps k at 1 or more and alpha positive, so this term is positive and the
            // negative powers taken of it are defined.
            b[off(in, ic, p)] = c.k + c.alpha * s / n;
        });
        return b;
    }
    std::vector<double> fwd(const std::vector<float> &x) const {
        const auto b = base(x);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); ++i)
            y[i] = x[i] * std::pow(b[i], -(double)c.beta);
        return y;
    }
    std::vector<double> bwd(const std::vector<float> &x, const std::vector<float> &dy) const {
        const auto b = base(x);
        std::vector<double> dx(x.size());
        for_points([&](vyxl_dim_t in, vyxl_dim_t ic, const vyxl_dim_t *p) {
            const vyxl_dim_t i = off(in, ic, p);
            double s = 0;
            // A point contributes to the outputs of all windows that hold it, so the sum runs over
            // those. Differentiating x * base^-beta gives the direct term below and, per such
            // output o, -2 * alpha * beta / n * x[i] * dy[o] * x[o] * base[o]^(-beta - 1).
            window(in, ic, p, true, [&](vyxl_dim_t o) {
                s += (double)dy[o] * x[o] * std::pow(b[o], -(double)c.beta - 1);
            });
            dx[i] = dy[i] * std::pow(b[i], -(double)c.beta)
                    - 2. * c.alpha * c.beta / n * x[i] * s;
        });
        return dx;
    }
};

std::vector<float> lrn_fill(vyxl_dim_t n, int salt) {
    std::vector<float> v((size_t)n);
    // Steps through 33 values from -2 to 2 in eighths; i = 0 with salt 0 gives (3 - 16) / 8 =
    // -1.625. As 29 and 33 share no factor, a value recurs only after 33 elements. The salt must
    // not be negative, or the remainder could be.
    for (vyxl_dim_t i = 0; i < n; ++i)
        v[i] = (float)((i * 29 + 3 + salt) % 33 - 16) / 8.f;
    return v;
}

// Relative error within eps, values below 1e-5 compared absolutely.
void expect_close(const std::vector<float> &got, const std::vector<double> &want,
        int dt, double eps, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    // bf16 carries 8 significant bits, so neighbouring values differ by up to 1/128 relatively,
    // and about one unit in the last place is allowed.
    const double tol = dt == vyxl_bf16 ? 1. / 128 : eps;
    for (size_t i = 0; i < got.size(); ++i) {
        const double w = round_to(dt, (float)want[i]);
        // The floor of 1e-5 in the divisor keeps a zero reference from dividing by zero; with eps
        // 1e-6 it leaves an absolute slack of 1e-11.
        const double err = std::fabs(got[i] - w) / std::max(std::fabs(w), 1e-5);
        // A failed assertion leaves this helper only; the calling test goes on.
        ASSERT_LE(err, tol) << what << " at " << i << ": " << got[i] << " vs " << w;
    }
}

// Columns follow lrn_case_t. The names become test names in which other characters turn into
// underscores, so two names must still differ after that.
const lrn_case_t lrn_cases[] = {
        {"across plain f32", {2, 7, 3, 5}, vyxl_lrn_across_channels, vyxl_nchw,
                vyxl_f32, 5, 0.5f, 0.75f, 1.f, false},
        {"across channels-last even window", {2, 9, 4, 3}, vyxl_lrn_across_channels,
                vyxl_nhwc, vyxl_f32, 4, 0.3f, 0.6f, 2.f, false},
        {"across blocked16 padded bf16", {2, 20, 3, 3}, vyxl_lrn_across_channels,
                vyxl_aBcd16b, vyxl_bf16, 5, 0.5f, 0.75f, 1.f, false},
        {"across no spatial dims", {4, 10}, vyxl_lrn_across_channels, vyxl_ab,
                vyxl_f32, 3, 1.f, 0.75f, 1.f, false},
        {"across window wider than the channels", {2, 4, 70}, vyxl_lrn_across_channels,
                vyxl_ncw, vyxl_f32, 9, 0.7f, 0.75f, 1.f, false},
        {"across in place", {2, 8, 5, 5}, vyxl_lrn_across_channels, vyxl_nchw,
                vyxl_f32, 5, 0.5f, 0.75f, 1.f, true},
        {"within plain f32", {2, 3, 6, 7}, vyxl_lrn_within_channel, vyxl_nchw,
                vyxl_f32, 3, 0.5f, 0.75f, 1.f, false},
        {"within 3-D", {1, 2, 4, 5, 3}, vyxl_lrn_within_channel, vyxl_ncdhw,
                vyxl_f32, 3, 0.9f, 0.75f, 1.f, false},
        {"within blocked8 bf16", {1, 8, 5, 6}, vyxl_lrn_within_channel, vyxl_aBcd8b,
                vyxl_bf16, 5, 0.5f, 0.75f, 1.f, false},
        {"within channels-last in place", {2, 5, 4, 6}, vyxl_lrn_within_channel,
                vyxl_nhwc, vyxl_f32, 3, 0.5f, 0.75f, 1.f, true},
};

class Lrn : public ::testing::TestWithParam<lrn_case_t> {};

TEST_P(Lrn, ForwardAndBackward) {
    const lrn_case_t &lc = GetParam();
    const lrn_ref_t ref(lc);
    const auto md = md_tag(lc.dims, lc.dt, lc.tag);
    const vyxl_dim_t n = nelems(md);

    // Inference: no workspace.
    vyxl_lrn_desc_t d;
    ASSERT_EQ(vyxl_lrn_forward_desc_init(&d, vyxl_forward_inference,
                      (vyxl_alg_kind_t)lc.alg, &md, lc.ls, lc.alpha, lc.beta, lc.k),
            vyxl_success);
    EXPECT_EQ(impl_names(&d), std::vector<std::string> {"generic_lrn"});
    vyxl_primitive_desc_t ipd;
    ASSERT_EQ(vyxl_primitive_desc_create(&ipd, &d, nullptr, eng().e, nullptr), vyxl_success);
    // A descriptor without dimensions means that inference asks for no workspace.
    EXPECT_EQ(vyxl_primitive_desc_query_md(ipd, vyxl_query_workspace_md, 0)->ndims, 0);

    mem_t src(md), dst(md);
    src.set(lrn_fill(n, 0));
    // Read back so that the reference sees the values as stored in the tested type.
    const std::vector<float> x = src.read();
    const auto y_ref = ref.fwd(x);
    // An in-place run writes y over src, so x has to be taken before it.
    ASSERT_EQ(execute(ipd, {{VYXL_ARG_SRC, src.get()},
                               {VYXL_ARG_DST, lc.in_place ? src.get() : dst.get()}}),
            vyxl_success);
    expect_close((lc.in_place ? src : dst).read(), y_ref, lc.dt, 1e-6,
            std::string(lc.name) + " inference");
    vyxl_primitive_desc_destroy(ipd);

    // Training: the workspace holds the base term in the data's layout.
    src.set(x);
    // The source was written again above because an in-place inference has replaced it with y.
    // Training itself writes to a separate memory, since backward reads src once more.
    ASSERT_EQ(vyxl_lrn_forward_desc_init(&d, vyxl_forward_training,
                      (vyxl_alg_kind_t)lc.alg, &md, lc.ls, lc.alpha, lc.beta, lc.k),
            vyxl_success);
    vyxl_primitive_desc_t fpd;
    ASSERT_EQ(vyxl_primitive_desc_create(&fpd, &d, nullptr, eng().e, nullptr), vyxl_success);
    const auto ws_md = *vyxl_primitive_desc_query_md(fpd, vyxl_query_workspace_md, 0);
    // f32 even when the data is bf16, hence the tight bound on the workspace check further down.
    const auto want_ws = md_tag(lc.dims, vyxl_f32, lc.tag);
    EXPECT_TRUE(vyxl_memory_desc_equal(&ws_md, &want_ws)) << lc.name;
    mem_t ws(ws_md), y(md);
    ASSERT_EQ(execute(fpd, {{VYXL_ARG_SRC, src.get()}, {VYXL_ARG_DST, y.get()},
                               {VYXL_ARG_WORKSPACE, ws.get()}}),
            vyxl_success);
    expect_close(y.read(), y_ref, lc.dt, 1e-6, std::string(lc.name) + " training");
    // A layout with blocks of 16 rounds 20 channels up to 32; the 12 spare lanes must hold zeros.
    EXPECT_TRUE(padding_is_zero(y) && padding_is_zero(ws)) << lc.name;
    expect_close(ws.read(), ref.base(x), vyxl_f32, 1e-6, std::string(lc.name) + " workspace");

    // Backward with the forward pd as hint and the "any" gradient layout.
    const auto diff_any = md_tag(lc.dims, lc.dt, vyxl_format_tag_any);
    ASSERT_EQ(vyxl_lrn_backward_desc_init(&d, (vyxl_alg_kind_t)lc.alg, &diff_any,
                      &md, lc.ls, lc.alpha, lc.beta, lc.k),
            vyxl_success);
    vyxl_primitive_desc_t bpd;
    // The forward descriptor serves as the hint, so it is released only after this call.
    ASSERT_EQ(vyxl_primitive_desc_create(&bpd, &d, nullptr, eng().e, fpd), vyxl_success);
    const auto diff_md = *vyxl_primitive_desc_query_md(bpd, vyxl_query_diff_src_md, 0);
    EXPECT_TRUE(vyxl_memory_desc_equal(&diff_md, &md)) << lc.name;
    mem_t diff_dst(diff_md), diff_src(diff_md);
    diff_dst.set(lrn_fill(n, 5));
    // Taken before execution, because in place the source gradient overwrites diff_dst.
    const std::vector<float> dy = diff_dst.read();
    vyxl_memory_t dx_mem = lc.in_place ? diff_dst.get() : diff_src.get();
    ASSERT_EQ(execute(bpd, {{VYXL_ARG_SRC, src.get()}, {VYXL_ARG_DIFF_DST, diff_dst.get()},
                               {VYXL_ARG_WORKSPACE, ws.get()}, {VYXL_ARG_DIFF_SRC, dx_mem}}),
            vyxl_success);
    // The gradient is a difference of two terms, so cancellation can enlarge the relative error;
    // the bound is five times that of the forward results.
    expect_close((lc.in_place ? diff_dst : diff_src).read(), ref.bwd(x, dy), lc.dt, 5e-6,
            std::string(lc.name) + " backward");
    EXPECT_TRUE(padding_is_zero(lc.in_place ? diff_dst : diff_src)) << lc.name;
    vyxl_primitive_desc_destroy(bpd);
    vyxl_primitive_desc_destroy(fpd);
}

INSTANTIATE_TEST_SUITE_P(Table, Lrn, ::testing::ValuesIn(lrn_cases),
        [](const ::testing::TestParamInfo<lrn_case_t> &i) {
            std::string s = i.param.name;
            // isalnum is undefined for negative char values, hence the cast.
            for (char &ch : s)
                if (!std::isalnum((unsigned char)ch)) ch = '_';
            return s;
        });

TEST(Lrn, Refusals) {
    const auto md4 = md_tag({2, 16, 4, 4}, vyxl_f32, vyxl_nchw);
    const auto md2 = md_tag({2, 16}, vyxl_f32, vyxl_ab);
    const auto s8 = md_tag({2, 16, 4, 4}, vyxl_s8, vyxl_nchw);
    const auto f16 = md_tag({2, 16, 4, 4}, vyxl_f16, vyxl_nchw);
    const auto any = md_tag({2, 16, 4, 4}, vyxl_f32, vyxl_format_tag_any);
    const auto diff3 = md_tag({2, 16, 4}, vyxl_f32, vyxl_ncw);
    const vyxl_dim_t rt = VYXL_RUNTIME_DIM_VAL;
    const auto md_rt = md_tag({rt, 16, 4, 4}, vyxl_f32, vyxl_nchw);
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    vyxl_post_ops_t po;
    vyxl_post_ops_create(&po);
    vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_relu, 0.f, 0.f);
    vyxl_primitive_attr_set_post_ops(attr, po);
    vyxl_post_ops_destroy(po);

    const auto F = vyxl_forward_training;
    const auto A = vyxl_lrn_across_channels, Wi = vyxl_lrn_within_channel;
    // Shared by the rows through reference captures: init fills it and the creation that follows
    // reads it, so the two must run back to back.
    vyxl_lrn_desc_t d;
    // Rows with a descriptor that initialises; pd creation gives `expect`.
    struct row_t {
        const char *name;
        std::function<vyxl_status_t()> init;
        vyxl_primitive_attr_t attr;
        vyxl_status_t expect;
    } rows[] = {
            {"within without a spatial dimension", [&] { return vyxl_lrn_forward_desc_init(&d, F, Wi, &md2, 3, 1.f, 0.75f, 1.f); }, nullptr, vyxl_unimplemented},
            {"across without a spatial dimension", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &md2, 3, 1.f, 0.75f, 1.f); }, nullptr, vyxl_success},
            {"s8 data", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &s8, 5, 1.f, 0.75f, 1.f); }, nullptr, vyxl_unimplemented},
            {"f16 data", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &f16, 5, 1.f, 0.75f, 1.f); }, nullptr, vyxl_unimplemented},
            {"data layout any", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &any, 5, 1.f, 0.75f, 1.f); }, nullptr, vyxl_unimplemented},
            {"a post-op", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &md4, 5, 1.f, 0.75f, 1.f); }, attr, vyxl_unimplemented},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(r.init(), vyxl_success) << r.name;
        // Starts null for each row, so a refusal that leaves it untouched releases nothing.
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &d, r.attr, eng().e, nullptr), r.expect)
                << r.name;
        if (pd) vyxl_primitive_desc_destroy(pd);
    }
    // Descriptor initialisation.
    struct init_row_t {
        const char *name;
        std::function<vyxl_status_t()> call;
        // Status of the initialiser itself, so nothing reads d after these calls.
        vyxl_status_t expect;
    } inits[] = {
            {"local size 0", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &md4, 0, 1.f, 0.75f, 1.f); }, vyxl_invalid_arguments},
            {"pooling algorithm", [&] { return vyxl_lrn_forward_desc_init(&d, F, vyxl_pooling_max, &md4, 5, 1.f, 0.75f, 1.f); }, vyxl_invalid_arguments},
            {"backward propagation on forward", [&] { return vyxl_lrn_forward_desc_init(&d, vyxl_backward_data, A, &md4, 5, 1.f, 0.75f, 1.f); }, vyxl_invalid_arguments},
            {"gradient dims differ", [&] { return vyxl_lrn_backward_desc_init(&d, A, &diff3, &md4, 5, 1.f, 0.75f, 1.f); }, vyxl_invalid_arguments},
            {"run-time batch forward", [&] { return vyxl_lrn_forward_desc_init(&d, F, A, &md_rt, 5, 1.f, 0.75f, 1.f); }, vyxl_unimplemented},
            {"run-time batch backward", [&] { return vyxl_lrn_backward_desc_init(&d, A, &md_rt, &md_rt, 5, 1.f, 0.75f, 1.f); }, vyxl_unimplemented},
    };
    for (const auto &r : inits)
        EXPECT_EQ(r.call(), r.expect) << r.name;
    vyxl_primitive_attr_destroy(attr);
}

// A zero minibatch is a no-op success.
TEST(Lrn, ZeroMinibatch) {
    const auto md = md_tag({0, 16, 4, 4}, vyxl_f32, vyxl_aBcd16b);
    vyxl_lrn_desc_t d;
    ASSERT_EQ(vyxl_lrn_forward_desc_init(&d, vyxl_forward_training,
                      vyxl_lrn_across_channels, &md, 5, 1.f, 0.75f, 1.f),
            vyxl_success);
    vyxl_primitive_desc_t pd;
    ASSERT_EQ(vyxl_primitive_desc_create(&pd, &d, nullptr, eng().e, nullptr), vyxl_success);
    // No memories are passed: with zero elements none may be required.
    EXPECT_EQ(execute(pd, {}), vyxl_success);
    vyxl_primitive_desc_destroy(pd);
}

} // namespace
} // namespace pool_test
