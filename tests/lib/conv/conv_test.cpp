// Convolution and deconvolution implementations against a naive reference:
// every direction, 1-D to 3-D, groups, strides, dilation, padding, data
// types, layouts and attributes; integer-valued data, so results are exact.
// Then the refusals and the layouts chosen for "any".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "common/work_team.hpp"
#include "cpu/conv/conv_pd.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/gemm_lowp.hpp"
#include "lib_tester.hpp"

namespace vyxl {
namespace lib {
namespace {

using test::prim_tester_t;
using test::tensor_t;

enum impl_t { GEMM, DIRECT, DECONV, GEMM_DECONV, WINO, BLOCKED };
const int ANY = vyxl_format_tag_any;

struct conv_case_t {
    const char *name;
    impl_t impl;
    int prop;
    int ndims;
    dim_t g, mb, ic, oc;
    dim_t in[3], k[3], s[3], dil[3], pl[3], pr[3]; // ndims - 2 entries used
    int sdt, wdt, bdt, ddt;                        // bdt 0: no bias
    int stag, wtag, dtag;
    struct {
        int oscale = 0; // 0 none, 1 common, 2 per channel
        bool rt_scale = false;
        int zp_src = 0, zp_dst = 0;
        bool rt_zp = false;
        float sum = 0.f; // sum post-op scale, 0: none
        bool relu = false;
        bool bin_add = false; // per-channel binary add
    } a;
};

// Deterministic integer fill in [lo, hi].
float gen(int kind, dim_t i, int lo, int hi) {
    uint64_t x = (uint64_t)i * 2654435761u + (uint64_t)kind * 40503u + 17;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return (float)(lo + (int)(x % (uint64_t)(hi - lo + 1)));
}

float round_dt(int dt, float v) {
    unsigned char buf[8];
    store_from_f32(dt, buf, 0, v);
    return load_as_f32(dt, buf, 0);
}

int lo_of(int dt, int kind) {
    if (dt == vyxl_u8) return 0;
    return kind == 1 ? -4 : kind == 3 ? -8 : -4;
}
int hi_of(int dt, int kind) {
    if (dt == vyxl_u8) return kind == 3 ? 16 : 8;
    return kind == 1 ? 4 : kind == 3 ? 8 : 4;
}

struct problem_t {
    const conv_case_t &c;
    bool deconv;
    int nsp;
    dim_t isp[3]{ 1, 1, 1 }, osp[3]{ 1, 1, 1 }, K[3]{ 1, 1, 1 },
            S[3]{ 1, 1, 1 }, D[3]{ 1, 1, 1 }, P[3]{ 0, 0, 0 };
    std::vector<dim_t> src_dims, wei_dims, dst_dims;

    explicit problem_t(const conv_case_t &cc)
        : c(cc)
        , deconv(cc.impl == DECONV || cc.impl == GEMM_DECONV)
        , nsp(cc.ndims - 2) {
        src_dims = { c.mb, c.ic };
        dst_dims = { c.mb, c.oc };
        if (c.g > 1) wei_dims.push_back(c.g);
        wei_dims.push_back(c.oc / c.g);
        wei_dims.push_back(c.ic / c.g);
        for (int i = 0; i < nsp; ++i) {
            const int j = 3 - nsp + i;
            const dim_t ext = (c.k[i] - 1) * (c.dil[i] + 1) + 1;
            const dim_t o = deconv
                    ? (c.in[i] - 1) * c.s[i] + ext - c.pl[i] - c.pr[i]
                    : (c.in[i] - ext + c.pl[i] + c.pr[i]) / c.s[i] + 1;
            isp[j] = c.in[i];
            osp[j] = o;
            K[j] = c.k[i];
            S[j] = c.s[i];
            D[j] = c.dil[i] + 1;
            P[j] = c.pl[i];
            src_dims.push_back(c.in[i]);
            dst_dims.push_back(o);
            wei_dims.push_back(c.k[i]);
        }
    }
    dim_t spn(const dim_t *sp) const { return sp[0] * sp[1] * sp[2]; }
};

md_t make_md(const std::vector<dim_t> &dims, int dt, int tag) {
    return test::tag_md(dims, dt, tag);
}

status_t make_od(
        const conv_case_t &c, const problem_t &pb, op_desc_t &od, int alg) {
    const md_t src = make_md(pb.src_dims, c.sdt, c.stag);
    const md_t wei = make_md(pb.wei_dims, c.wdt, c.wtag);
    const md_t dst = make_md(pb.dst_dims, c.ddt, c.dtag);
    const md_t bia = c.bdt ? make_md({ c.oc }, c.bdt, ANY) : zero_md();
    dim_t st[3], dl[3], pl[3], pr[3];
    for (int i = 0; i < pb.nsp; ++i)
        st[i] = c.s[i], dl[i] = c.dil[i], pl[i] = c.pl[i], pr[i] = c.pr[i];
    vyxl_convolution_desc_t cd;
    const bool dc = pb.deconv;
    if (alg == 0) alg = dc ? vyxl_deconvolution_direct : vyxl_convolution_auto;
    const auto a = (vyxl_alg_kind_t)alg;
    status_t st_ = vyxl_success;
    const md_t *pb_ = c.bdt ? &bia : nullptr;
    if (c.prop == vyxl_backward_data)
        st_ = dc ? vyxl_dilated_deconvolution_backward_data_desc_init(
                      &cd, a, &src, &wei, &dst, st, dl, pl, pr)
                 : vyxl_dilated_convolution_backward_data_desc_init(
                         &cd, a, &src, &wei, &dst, st, dl, pl, pr);
    else if (c.prop == vyxl_backward_weights)
        st_ = dc ? vyxl_dilated_deconvolution_backward_weights_desc_init(
                      &cd, a, &src, &wei, pb_, &dst, st, dl, pl, pr)
                 : vyxl_dilated_convolution_backward_weights_desc_init(
                         &cd, a, &src, &wei, pb_, &dst, st, dl, pl, pr);
    else
        st_ = dc ? vyxl_dilated_deconvolution_forward_desc_init(&cd,
                      (vyxl_prop_kind_t)c.prop, a, &src, &wei, pb_, &dst, st,
                      dl, pl, pr)
                 : vyxl_dilated_convolution_forward_desc_init(&cd,
                         (vyxl_prop_kind_t)c.prop, a, &src, &wei, pb_, &dst, st,
                         dl, pl, pr);
    if (st_ != vyxl_success) return st_;
    od.conv = cd;
    return vyxl_success;
}

attr_t make_attr(const conv_case_t &c, const problem_t &pb) {
    attr_t attr;
    if (c.a.oscale) {
        attr.output_scales.mask = c.a.oscale == 2 ? 2 : 0;
        if (c.a.rt_scale) {
            attr.output_scales.runtime = true;
            attr.output_scales.count = 1;
        } else {
            attr.output_scales.values.clear();
            const dim_t n = c.a.oscale == 2 ? c.oc : 1;
            for (dim_t i = 0; i < n; ++i)
                attr.output_scales.values.push_back(0.5f * (float)(1 + i % 3));
            attr.output_scales.count = n;
        }
    }
    auto zp = [&](int arg, int v) {
        if (!v) return;
        zero_points_t z;
        z.values = { v };
        z.runtime = c.a.rt_zp;
        attr.zero_points[arg] = z;
    };
    zp(VYXL_ARG_SRC, c.a.zp_src);
    zp(VYXL_ARG_DST, c.a.zp_dst);
    if (c.a.sum != 0.f) {
        post_op_t e;
        e.kind = vyxl_sum;
        e.sum.scale = c.a.sum;
        attr.post_ops.entries.push_back(e);
    }
    if (c.a.relu) {
        post_op_t e;
        e.kind = vyxl_eltwise;
        e.eltwise.alg = vyxl_eltwise_relu;
        attr.post_ops.entries.push_back(e);
    }
    if (c.a.bin_add) {
        post_op_t e;
        e.kind = vyxl_binary;
        e.binary.alg = vyxl_binary_add;
        std::vector<dim_t> d(pb.dst_dims.size(), 1);
        d[1] = c.oc;
        e.binary.src1_desc = make_md(d, vyxl_f32, plain_tag((int)d.size()));
        attr.post_ops.entries.push_back(e);
    }
    return attr;
}

pd_create_f create_f(impl_t impl) {
    switch (impl) {
    case GEMM: return gemm_conv_create;
    case DIRECT: return direct_conv_create;
    case WINO: return wino_conv_create;
    case BLOCKED: return blocked_conv_create;
    case GEMM_DECONV: return gemm_deconv_create;
    default: return direct_deconv_create;
    }
}

status_t create(impl_t impl, const op_desc_t &od, const attr_t &attr,
        std::unique_ptr<pd_t> &pd, const pd_t *hint = nullptr) {
    return test::make_pd(create_f(impl), &od, attr, pd, hint);
}

// The case's pd in a tester.
status_t create(const conv_case_t &c, const problem_t &pb, prim_tester_t &t,
        const attr_t *attr = nullptr) {
    op_desc_t od;
    VYXL_CHECK(make_od(c, pb, od, 0));
    return t.create(create_f(c.impl), &od, attr ? *attr : make_attr(c, pb));
}

status_t make_pd(const conv_case_t &c, const problem_t &pb,
        std::unique_ptr<pd_t> &pd, int alg = 0) {
    op_desc_t od;
    VYXL_CHECK(make_od(c, pb, od, alg));
    return create(c.impl, od, make_attr(c, pb), pd);
}

// Naive reference. Points x of the small side (conv destination, deconv
// source) meet points y = x * S - P + k * D of the large side (conv source,
// deconv destination) through tap k.
struct reference_t {
    const problem_t &pb;
    const conv_case_t &c;
    std::vector<float> src, wei, bia, dst_old, bin;
    std::vector<float> out; // the direction's output, logical order
    std::vector<float> bias_out;

    dim_t didx(dim_t mb, dim_t C, dim_t ch, const dim_t *sp, const dim_t *p) {
        return (((mb * C + ch) * sp[0] + p[0]) * sp[1] + p[1]) * sp[2] + p[2];
    }
    dim_t widx(dim_t g, dim_t oc, dim_t ic, const dim_t *k) {
        const dim_t OCG = c.oc / c.g, ICG = c.ic / c.g;
        return ((((g * OCG + oc) * ICG + ic) * pb.K[0] + k[0]) * pb.K[1] + k[1])
                * pb.K[2]
                + k[2];
    }

    explicit reference_t(const problem_t &p)
        : pb(p)
        , c(p.c) {}

    void run() {
        const bool dc = pb.deconv;
        const dim_t G = c.g, OCG = c.oc / G, ICG = c.ic / G;
        // Small side: conv dst / deconv src; large: conv src / deconv dst.
        const dim_t *xsp = dc ? pb.isp : pb.osp, *ysp = dc ? pb.osp : pb.isp;
        const dim_t XG = dc ? ICG : OCG, YG = dc ? OCG : ICG;
        const dim_t XC = XG * G, YC = YG * G;
        const std::vector<float> &xv = dc ? src : dst_old;
        const std::vector<float> &yv = dc ? dst_old : src;
        const int p = c.prop;
        const bool fwd =
                p == vyxl_forward_training || p == vyxl_forward_inference;
        const bool out_is_x = (fwd && !dc) || (p == vyxl_backward_data && dc);
        std::vector<double> acc;
        if (p == vyxl_backward_weights)
            acc.assign(wei.size(), 0.0);
        else
            acc.assign(
                    (size_t)(c.mb
                            * (out_is_x ? XC * pb.spn(xsp) : YC * pb.spn(ysp))),
                    0.0);
        // dst_old holds the destination-side data (the old destination
        // forward, the destination gradient backward), src the source side.
        const dim_t nx = pb.spn(xsp), nk = pb.spn(pb.K);
        auto unflat = [](dim_t l, const dim_t *n, dim_t *v) {
            v[2] = l % n[2];
            v[1] = l / n[2] % n[1];
            v[0] = l / (n[1] * n[2]);
        };
        for (dim_t mb = 0; mb < c.mb; ++mb)
            for (dim_t g = 0; g < G; ++g)
                for (dim_t xl = 0; xl < nx * nk; ++xl) {
                    dim_t x[3], k[3], y[3];
                    unflat(xl / nk, xsp, x);
                    unflat(xl % nk, pb.K, k);
                    bool in = true;
                    for (int d = 0; d < 3; ++d) {
                        y[d] = x[d] * pb.S[d] - pb.P[d] + k[d] * pb.D[d];
                        in = in && y[d] >= 0 && y[d] < ysp[d];
                    }
                    if (!in) continue;
                    for (dim_t cx = 0; cx < XG; ++cx)
                        for (dim_t cy = 0; cy < YG; ++cy) {
                            const dim_t wi = dc ? widx(g, cy, cx, k)
                                                : widx(g, cx, cy, k);
                            const dim_t xi = didx(mb, XC, g * XG + cx, xsp, x);
                            const dim_t yi = didx(mb, YC, g * YG + cy, ysp, y);
                            if (p == vyxl_backward_weights)
                                acc[wi] += (double)xv[xi] * yv[yi];
                            else if (out_is_x)
                                acc[xi] +=
                                        ((double)yv[yi] - c.a.zp_src) * wei[wi];
                            else
                                acc[yi] += (double)xv[xi] * wei[wi];
                        }
                }
        out.assign(acc.size(), 0.f);
        if (!fwd) {
            for (size_t i = 0; i < acc.size(); ++i)
                out[i] = (float)acc[i];
            if (p == vyxl_backward_weights && c.bdt) {
                const std::vector<float> &dd = dc ? yv : xv;
                const dim_t *sp = dc ? ysp : xsp;
                bias_out.assign((size_t)c.oc, 0.f);
                for (dim_t oc = 0; oc < c.oc; ++oc) {
                    double s = 0;
                    for (dim_t mb = 0; mb < c.mb; ++mb)
                        for (dim_t i = 0; i < pb.spn(sp); ++i)
                            s += dd[(mb * c.oc + oc) * pb.spn(sp) + i];
                    bias_out[oc] = (float)s;
                }
            }
            return;
        }
        const dim_t sp = pb.spn(pb.osp);
        for (size_t i = 0; i < acc.size(); ++i) {
            const dim_t oc = (dim_t)i / sp % c.oc;
            float v = (float)acc[i];
            if (c.bdt) v += bia[oc];
            if (c.a.oscale)
                v *= 0.5f * (float)(1 + (c.a.oscale == 2 ? oc % 3 : 0));
            if (c.a.sum != 0.f) v = c.a.sum * dst_old[i] + v;
            if (c.a.relu) v = v > 0.f ? v : 0.f * v;
            if (c.a.bin_add) v = v + bin[oc];
            v += (float)c.a.zp_dst;
            out[i] = round_dt(c.ddt, v);
        }
    }
};

std::vector<float> gen_vec(const md_t &md, int kind, int dt) {
    std::vector<float> v((size_t)md_nelems(md));
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = round_dt(
                dt, gen(kind, (dim_t)i, lo_of(dt, kind), hi_of(dt, kind)));
    return v;
}

void run_case(const conv_case_t &c) {
    SCOPED_TRACE(c.name);
    problem_t pb(c);
    prim_tester_t t;
    ASSERT_EQ(create(c, pb, t), vyxl_success) << c.name << ": pd creation";

    const int p = c.prop;
    const bool fwd = p == vyxl_forward_training || p == vyxl_forward_inference;
    const int src_arg =
            p == vyxl_backward_data ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC;
    const int wei_arg = p == vyxl_backward_weights ? VYXL_ARG_DIFF_WEIGHTS
                                                   : VYXL_ARG_WEIGHTS;
    const int dst_arg = fwd ? VYXL_ARG_DST : VYXL_ARG_DIFF_DST;
    const int bia_arg =
            p == vyxl_backward_weights ? VYXL_ARG_DIFF_BIAS : VYXL_ARG_BIAS;
    reference_t ref(pb);
    auto gen_arg = [&](int arg, int kind, int dt) {
        return t.fill(arg, gen_vec(t.arg(arg).md(), kind, dt));
    };
    ref.src = gen_arg(src_arg, 0, c.sdt);
    ref.wei = gen_arg(wei_arg, 1, c.wdt);
    ref.dst_old = gen_arg(dst_arg, 3, c.ddt);
    if (c.bdt) ref.bia = gen_arg(bia_arg, 2, c.bdt);
    if (c.a.bin_add) {
        const int idx = (c.a.sum != 0.f) + c.a.relu;
        const int arg = VYXL_ARG_ATTR_MULTIPLE_POST_OP(idx) | VYXL_ARG_SRC_1;
        ASSERT_EQ(t.arg(arg).nelems(), c.oc);
        ref.bin = gen_arg(arg, 4, vyxl_f32);
    }
    if (c.a.rt_scale) {
        const dim_t n = c.a.oscale == 2 ? c.oc : 1;
        std::vector<float> v;
        for (dim_t i = 0; i < n; ++i)
            v.push_back(0.5f * (float)(1 + i % 3));
        t.arg(VYXL_ARG_ATTR_OUTPUT_SCALES, make_md({ n }, vyxl_f32, vyxl_a))
                .fill(v);
    }
    if (c.a.rt_zp) {
        const md_t one = make_md({ 1 }, vyxl_s32, vyxl_a);
        t.arg(VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC, one)
                .fill({ (float)c.a.zp_src });
        t.arg(VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST, one)
                .fill({ (float)c.a.zp_dst });
    }
    ASSERT_EQ(t.execute(), vyxl_success);

    ref.run();
    const int out_arg =
            p == vyxl_backward_weights ? wei_arg : (fwd ? dst_arg : src_arg);
    const int out_dt = t.arg(out_arg).md().data_type;
    // A constant expected output would hide most faults.
    bool varies = false;
    for (size_t i = 1; i < ref.out.size() && !varies; ++i)
        varies = ref.out[i] != ref.out[0];
    EXPECT_TRUE(varies) << c.name << ": degenerate expected output";
    std::vector<float> expect = ref.out;
    if (!fwd)
        for (float &v : expect)
            v = round_dt(out_dt, v);
    t.compare(out_arg, expect, c.name);
    // Blocked outputs keep their padding at zero.
    EXPECT_TRUE(t.arg(out_arg).padding_is_zero())
            << c.name << ": padding written";
    if (p == vyxl_backward_weights && c.bdt) {
        for (float &v : ref.bias_out)
            v = round_dt(c.bdt, v);
        t.compare(bia_arg, ref.bias_out, std::string(c.name) + " bias");
    }
}

const int F = vyxl_f32, B = vyxl_bf16, U8 = vyxl_u8, S8 = vyxl_s8,
          S32 = vyxl_s32;
const int FWD = vyxl_forward_training, INF = vyxl_forward_inference,
          BWD_D = vyxl_backward_data, BWD_W = vyxl_backward_weights;

conv_case_t mk(const char *name, impl_t impl, int prop, int nd, dim_t g,
        dim_t mb, dim_t ic, dim_t oc, std::vector<dim_t> in,
        std::vector<dim_t> k, std::vector<dim_t> s, std::vector<dim_t> dil,
        std::vector<dim_t> pl, std::vector<dim_t> pr, int sdt, int wdt, int bdt,
        int ddt, int stag = ANY, int wtag = ANY, int dtag = ANY) {
    conv_case_t c{};
    c.name = name;
    c.impl = impl;
    c.prop = prop;
    c.ndims = nd;
    c.g = g, c.mb = mb, c.ic = ic, c.oc = oc;
    for (int i = 0; i < nd - 2 && i < (int)in.size(); ++i) {
        c.in[i] = in[i], c.k[i] = k[i], c.s[i] = s[i], c.dil[i] = dil[i];
        c.pl[i] = pl[i], c.pr[i] = pr[i];
    }
    c.sdt = sdt, c.wdt = wdt, c.bdt = bdt, c.ddt = ddt;
    c.stag = stag, c.wtag = wtag, c.dtag = dtag;
    return c;
}

// Appending rows to a table: as they are, or with their attributes set.
auto case_adder(std::vector<conv_case_t> &v) {
    return [&v](conv_case_t c) { v.push_back(c); };
}
auto case_modifier(std::vector<conv_case_t> &v) {
    return [&v](conv_case_t c, auto f) {
        f(c.a);
        v.push_back(c);
    };
}

std::vector<conv_case_t> cases() {
    std::vector<conv_case_t> v;
    const auto add = case_adder(v);
    const auto with = case_modifier(v);
    using A = decltype(conv_case_t::a) &;
    // f32 forward.
    add(mk("direct_2d_plain_bias", DIRECT, FWD, 4, 1, 2, 3, 5, { 6, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F,
            vyxl_abcd, vyxl_abcd, vyxl_abcd));
    add(mk("gemm_2d_plain_bias", GEMM, FWD, 4, 1, 2, 3, 5, { 6, 7 }, { 3, 3 },
            { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F, vyxl_abcd,
            vyxl_abcd, vyxl_abcd));
    with(mk("gemm_2d_any16_postops", GEMM, INF, 4, 1, 2, 16, 32, { 5, 5 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true, a.bin_add = true; });
    with(mk("direct_2d_any8_groups_postops", DIRECT, FWD, 4, 2, 1, 16, 16,
                 { 4, 5 }, { 2, 3 }, { 1, 2 }, { 0, 0 }, { 0, 1 }, { 1, 0 }, F,
                 F, F, F),
            [](A a) { a.sum = 1.f, a.bin_add = true; });
    add(mk("gemm_2d_nhwc_to_blocked", GEMM, FWD, 4, 1, 2, 8, 16, { 5, 4 },
            { 3, 1 }, { 2, 1 }, { 0, 0 }, { 1, 0 }, { 1, 0 }, F, F, 0, F,
            vyxl_acdb, vyxl_abcd, vyxl_aBcd8b));
    with(mk("gemm_padded_blocks_postops", GEMM, FWD, 4, 1, 2, 5, 5, { 4, 4 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F,
                 vyxl_aBcd8b, vyxl_abcd, vyxl_aBcd16b),
            [](A a) { a.sum = 1.f, a.relu = true; });
    add(mk("direct_bwd_d_padded_blocks", DIRECT, BWD_D, 4, 1, 2, 5, 3, { 4, 4 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F,
            vyxl_aBcd16b, vyxl_abcd, vyxl_aBcd8b));
    add(mk("gemm_1d_stride_dil_neg_end_pad", GEMM, FWD, 3, 1, 3, 4, 6, { 7 },
            { 3 }, { 2 }, { 1 }, { 2 }, { -1 }, F, F, F, F, vyxl_abc, vyxl_abc,
            vyxl_abc));
    add(mk("gemm_3d_groups", GEMM, FWD, 5, 2, 2, 8, 12, { 3, 4, 4 },
            { 2, 3, 3 }, { 1, 2, 1 }, { 0, 0, 1 }, { 0, 1, 1 }, { 1, 1, 0 }, F,
            F, F, F));
    // Products stored row by row through the output's channel runs, with
    // and without bias.
    add(mk("gemm_bias_store_nhwc", GEMM, FWD, 4, 1, 2, 24, 100,
            { 12, 12 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F, ANY, ANY, vyxl_acdb));
    add(mk("gemm_1x1_store_blocked", GEMM, FWD, 4, 1, 2, 16, 80,
            { 12, 12 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            0, F, ANY, ANY, vyxl_aBcd16b));
    // Few rows and wide products: the columns are split into blocks too.
    with(mk("gemm_column_blocks_postops", GEMM, FWD, 4, 1, 1, 24, 200,
                 { 4, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
                 F, F, F),
            [](A a) { a.sum = 1.f, a.relu = true; });
    add(mk("gemm_column_blocks_u8_bias", GEMM, FWD, 4, 1, 1, 24, 168,
            { 4, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8,
            F, F));
    add(mk("direct_3d_groups", DIRECT, FWD, 5, 2, 2, 8, 12, { 3, 4, 4 },
            { 2, 3, 3 }, { 1, 2, 1 }, { 0, 0, 1 }, { 0, 1, 1 }, { 1, 1, 0 }, F,
            F, F, F));
    add(mk("direct_padding_beyond_kernel", DIRECT, FWD, 4, 1, 1, 2, 3, { 2, 3 },
            { 1, 2 }, { 1, 1 }, { 0, 0 }, { 2, 3 }, { 2, 1 }, F, F, F, F,
            vyxl_abcd, vyxl_abcd, vyxl_abcd));
    add(mk("direct_depthwise_s2", DIRECT, FWD, 4, 8, 2, 8, 8, { 7, 6 },
            { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 0 }, F, F, F, F));
    // f32 backward data.
    add(mk("gemm_bwd_d_stride_dil", GEMM, BWD_D, 4, 1, 2, 6, 8, { 7, 8 },
            { 3, 2 }, { 2, 1 }, { 1, 0 }, { 1, 0 }, { 0, 1 }, F, F, 0, F,
            vyxl_abcd, vyxl_abcd, vyxl_acdb));
    add(mk("gemm_bwd_d_store_plain", GEMM, BWD_D, 4, 1, 2, 100, 24,
            { 12, 12 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F, vyxl_abcd, ANY, ANY));
    add(mk("gemm_1x1_bwd_d_wide_blocked", GEMM, BWD_D, 4, 1, 3, 272, 24,
            { 12, 12 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            0, F, vyxl_aBcd16b, ANY, ANY));
    add(mk("gemm_bwd_d_column_blocks", GEMM, BWD_D, 4, 1, 1, 200, 24,
            { 4, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F, vyxl_aBcd16b, ANY, ANY));
    add(mk("direct_bwd_d_stride_dil", DIRECT, BWD_D, 4, 1, 2, 6, 8, { 7, 8 },
            { 3, 2 }, { 2, 1 }, { 1, 0 }, { 1, 0 }, { 0, 1 }, F, F, 0, F));
    add(mk("direct_bwd_d_3d_groups", DIRECT, BWD_D, 5, 3, 1, 6, 9, { 3, 3, 4 },
            { 2, 2, 3 }, { 1, 1, 2 }, { 0, 0, 0 }, { 1, 0, 1 }, { 0, 1, 1 }, F,
            F, 0, F));
    add(mk("gemm_bwd_d_groups_any", GEMM, BWD_D, 4, 2, 2, 16, 16, { 5, 5 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    // f32 backward weights.
    add(mk("gemm_bwd_w_bias_stride", GEMM, BWD_W, 4, 1, 3, 5, 7, { 7, 6 },
            { 3, 3 }, { 2, 1 }, { 0, 1 }, { 1, 1 }, { 1, 0 }, F, F, F, F));
    add(mk("direct_bwd_w_bias_stride", DIRECT, BWD_W, 4, 1, 3, 5, 7, { 7, 6 },
            { 3, 3 }, { 2, 1 }, { 0, 1 }, { 1, 1 }, { 1, 0 }, F, F, F, F));
    add(mk("direct_bwd_w_1d_groups_dil", DIRECT, BWD_W, 3, 2, 2, 4, 6, { 9 },
            { 3 }, { 1 }, { 2 }, { 3 }, { 0 }, F, F, 0, F));
    add(mk("gemm_bwd_w_3d_groups", GEMM, BWD_W, 5, 2, 2, 8, 8, { 3, 4, 5 },
            { 2, 2, 3 }, { 1, 1, 2 }, { 0, 1, 0 }, { 1, 0, 1 }, { 0, 0, 1 }, F,
            F, F, F));
    // A gradient large enough to be split into per-thread blocks.
    add(mk("gemm_bwd_w_blocked_split", GEMM, BWD_W, 4, 1, 1, 256, 130,
            { 22, 22 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    add(mk("direct_bwd_w_large_pad", DIRECT, BWD_W, 4, 1, 1, 2, 2, { 2, 2 },
            { 3, 3 }, { 1, 1 }, { 1, 1 }, { 3, 3 }, { 3, 3 }, F, F, F, F));
    // bf16.
    add(mk("bf16_fwd_bf16_dst_bias", DIRECT, FWD, 4, 1, 2, 4, 8, { 5, 5 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, B, B));
    with(mk("bf16_fwd_f32_dst_relu", DIRECT, FWD, 3, 1, 2, 16, 4, { 9 }, { 3 },
                 { 2 }, { 0 }, { 0 }, { 0 }, B, B, F, F),
            [](A a) { a.relu = true; });
    with(mk("gemm_bf16_fwd_blocked_postops", GEMM, FWD, 4, 1, 2, 16, 16,
                 { 5, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B,
                 B, F, B),
            [](A a) { a.sum = 1.f, a.relu = true; });
    // Patch rows longer than a k block of the brain-float and 8-bit GEMMs
    // (256 and 512 values) and more output channels than a micro-tile.
    add(mk("gemm_bf16_fwd_k_blocks", GEMM, FWD, 4, 1, 2, 32, 70, { 6, 6 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, B, F));
    add(mk("gemm_s8s8s32_fwd_k_blocks", GEMM, INF, 4, 1, 2, 64, 70, { 5, 6 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, S8, S8, S32,
            S32));
    add(mk("gemm_deconv_bf16_bwd_d", GEMM_DECONV, BWD_D, 4, 1, 2, 8, 16,
            { 3, 4 }, { 2, 2 }, { 2, 2 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, B, 0,
            B));
    add(mk("bf16_bwd_d_f32_diff_src", DIRECT, BWD_D, 4, 1, 2, 4, 8, { 5, 6 },
            { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, B, 0, B));
    add(mk("bf16_bwd_w_f32_wei_bf16_bias", DIRECT, BWD_W, 4, 1, 2, 4, 8,
            { 5, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, F, B,
            B));
    // Brain-float training with f32 tensors on either side.
    add(mk("bf16_bwd_d_f32_diff_dst", DIRECT, BWD_D, 4, 1, 2, 4, 8, { 5, 6 },
            { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, 0, F));
    add(mk("bf16_bwd_w_f32_diff_dst_f32_bias", DIRECT, BWD_W, 4, 1, 2, 4, 8,
            { 5, 6 }, { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, F,
            F));
    add(mk("bf16_bwd_w_strided_bf16_all", DIRECT, BWD_W, 4, 1, 1, 3, 8,
            { 13, 13 }, { 5, 5 }, { 4, 4 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, B, B,
            B, B));
    // The same backward passes on the GEMM loops, which take brain-float
    // tensors where the brain-float GEMM is absent (with it they stay with
    // the direct loops): backward data scattered (few input channels) and
    // gathered, weight gradients per thread and in blocks.
    if (!gemm_bf16_native()) {
        add(mk("gemm_bf16_bwd_d_scattered_f32_diff_src", GEMM, BWD_D, 4, 1, 2,
                4, 8, { 5, 6 }, { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 },
                { 1, 1 }, F, B, 0, B));
        add(mk("gemm_bf16_bwd_d_gathered_f32_diff_dst", GEMM, BWD_D, 4, 1, 2,
                16, 8, { 5, 6 }, { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 },
                { 1, 1 }, B, B, 0, F));
        add(mk("gemm_bf16_bwd_d_gathered_bf16_all", GEMM, BWD_D, 4, 1, 2, 24,
                16, { 7, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
                B, B, 0, B));
        add(mk("gemm_bf16_bwd_w_f32_wei_bf16_bias", GEMM, BWD_W, 4, 1, 2, 4, 8,
                { 5, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B,
                F, B, B));
        add(mk("gemm_bf16_bwd_w_f32_diff_dst_f32_bias", GEMM, BWD_W, 4, 1, 2,
                4, 8, { 5, 6 }, { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 },
                { 1, 1 }, B, B, F, F));
        add(mk("gemm_bf16_bwd_w_strided_bf16_all", GEMM, BWD_W, 4, 1, 1, 3, 8,
                { 13, 13 }, { 5, 5 }, { 4, 4 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, B,
                B, B, B));
        add(mk("gemm_deconv_bf16_bwd_w_f32_diff_dst", GEMM_DECONV, BWD_W, 3, 1,
                2, 4, 6, { 5 }, { 3 }, { 2 }, { 0 }, { 1 }, { 1 }, B, B, F, F));
        add(mk("gemm_bf16_bwd_w_blocked_split", GEMM, BWD_W, 4, 1, 1, 256,
                130, { 22, 22 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
                { 1, 1 }, B, B, F, B));
    }
    add(mk("deconv_bf16_bwd_d_f32_diff_dst", DECONV, BWD_D, 4, 1, 2, 4, 6,
            { 3, 4 }, { 3, 2 }, { 2, 1 }, { 0, 0 }, { 1, 0 }, { 0, 0 }, B, B, 0,
            F));
    add(mk("deconv_bf16_bwd_w_f32_diff_dst", DECONV, BWD_W, 3, 2, 2, 4, 6,
            { 5 }, { 3 }, { 2 }, { 0 }, { 1 }, { 1 }, B, B, F, F));
    // int8.
    with(mk("gemm_u8s8u8_per_oc_scale_dst_zp", GEMM, INF, 4, 1, 2, 8, 6,
                 { 5, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8,
                 S8, F, U8),
            [](A a) { a.oscale = 2, a.zp_dst = 100; });
    add(mk("gemm_u8s8f32_store", GEMM, FWD, 4, 1, 2, 16, 96,
            { 12, 12 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8,
            S8, F, F));
    with(mk("gemm_s8s8f32_groups_rt_scale_binary", GEMM, FWD, 4, 2, 2, 16, 12,
                 { 4, 5 }, { 3, 2 }, { 2, 1 }, { 0, 0 }, { 1, 0 }, { 1, 0 }, S8,
                 S8, S32, F, vyxl_acdb, ANY, vyxl_abcd),
            [](A a) {
                a.oscale = 1, a.rt_scale = true, a.bin_add = true;
                a.sum = 1.f;
            });
    with(mk("u8s8u8_per_oc_scale_zp", DIRECT, INF, 4, 1, 2, 8, 6, { 5, 5 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8, F,
                 U8),
            [](A a) { a.oscale = 2, a.zp_src = 3, a.zp_dst = 100; });
    with(mk("s8s8f32_runtime_scale_zp", DIRECT, FWD, 4, 2, 2, 8, 6, { 4, 5 },
                 { 3, 2 }, { 2, 1 }, { 0, 0 }, { 1, 0 }, { 1, 0 }, S8, S8, S32,
                 F),
            [](A a) {
                a.oscale = 1, a.rt_scale = true, a.zp_src = -2, a.zp_dst = 5;
                a.rt_zp = true;
            });
    with(mk("u8s8s32_sum_relu", DIRECT, FWD, 3, 1, 2, 5, 4, { 8 }, { 3 }, { 1 },
                 { 1 }, { 1 }, { 1 }, U8, S8, S8, S32),
            [](A a) { a.sum = 2.f, a.relu = true; });
    with(mk("s8s8s8_binary_saturate", DIRECT, FWD, 5, 1, 1, 4, 4, { 3, 3, 3 },
                 { 2, 2, 2 }, { 1, 1, 1 }, { 0, 0, 0 }, { 0, 0, 0 },
                 { 0, 0, 0 }, S8, S8, U8, S8),
            [](A a) { a.oscale = 2, a.rt_scale = true, a.bin_add = true; });
    // The GEMM loops' vector epilogue: destinations of each type through
    // runs of 8, 16 and more channels with tails (channels not a multiple
    // of 8, per group), biases of each type, scales common and per channel,
    // in-place sums, ReLU and destination zero points.
    with(mk("gemm_bf16_fwd_nhwc_tail_bf16_bias_sum", GEMM, FWD, 4, 1, 2, 16,
                 21, { 5, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
                 { 1, 1 }, B, B, B, B, vyxl_acdb, ANY, vyxl_acdb),
            [](A a) { a.sum = 1.f, a.relu = true; });
    with(mk("gemm_bf16_fwd_blocked8_f32_dst_relu", GEMM, FWD, 4, 1, 2, 16, 19,
                 { 5, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B,
                 B, F, F, vyxl_acdb, ANY, vyxl_aBcd8b),
            [](A a) { a.relu = true; });
    with(mk("gemm_u8s8s8_nhwc_tail_common_scale_sum_zp", GEMM, INF, 4, 1, 2,
                 16, 27, { 5, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
                 { 1, 1 }, U8, S8, S32, S8, vyxl_acdb, ANY, vyxl_acdb),
            [](A a) { a.oscale = 1, a.sum = 1.f, a.zp_dst = -3; });
    with(mk("gemm_u8s8u8_blocked8_u8_bias_sum_relu", GEMM, INF, 4, 1, 2, 16,
                 20, { 5, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
                 U8, S8, U8, U8, vyxl_acdb, ANY, vyxl_aBcd8b),
            [](A a) { a.oscale = 2, a.sum = 0.5f, a.relu = true; });
    with(mk("gemm_s8s8f32_blocked16_s32_bias_scale", GEMM, FWD, 4, 1, 2, 16,
                 40, { 4, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
                 S8, S8, S32, F, vyxl_acdb, ANY, vyxl_aBcd16b),
            [](A a) { a.oscale = 2, a.relu = true; });
    with(mk("gemm_u8s8u8_groups_nhwc_s8_bias_zp", GEMM, INF, 4, 2, 2, 16, 26,
                 { 5, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8,
                 S8, S8, U8, vyxl_acdb, ANY, vyxl_acdb),
            [](A a) { a.oscale = 2, a.zp_dst = 100; });
    with(mk("gemm_s8s8s8_nhwc_f32_bias_sum_scale", GEMM, INF, 4, 1, 2, 8, 37,
                 { 4, 4 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, S8,
                 S8, F, S8, vyxl_acdb, ANY, vyxl_acdb),
            [](A a) { a.oscale = 2, a.sum = 2.f; });
    // Deconvolution.
    add(mk("deconv_fwd_2d_stride_bias", DECONV, FWD, 4, 1, 2, 3, 5, { 4, 5 },
            { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 0 }, { 0, 1 }, F, F, F, F));
    with(mk("deconv_fwd_3d_groups_sum", DECONV, INF, 5, 2, 1, 4, 6, { 2, 3, 3 },
                 { 2, 2, 3 }, { 2, 1, 1 }, { 0, 1, 0 }, { 0, 0, 1 },
                 { 1, 0, 0 }, F, F, 0, F),
            [](A a) { a.sum = 1.f, a.bin_add = true; });
    add(mk("deconv_bwd_d_stride_dil", DECONV, BWD_D, 4, 1, 2, 4, 3, { 4, 3 },
            { 3, 2 }, { 2, 1 }, { 1, 0 }, { 1, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("deconv_bwd_w_groups_bias", DECONV, BWD_W, 3, 2, 2, 4, 6, { 5 },
            { 3 }, { 2 }, { 0 }, { 1 }, { 1 }, F, F, F, F));
    with(mk("gemm_deconv_fwd_groups_postops", GEMM_DECONV, FWD, 4, 2, 2, 16, 12,
                 { 4, 5 }, { 3, 2 }, { 2, 1 }, { 1, 0 }, { 1, 0 }, { 0, 1 }, F,
                 F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true, a.bin_add = true; });
    add(mk("gemm_deconv_bwd_d_stride", GEMM_DECONV, BWD_D, 3, 1, 2, 8, 6, { 6 },
            { 3 }, { 2 }, { 0 }, { 1 }, { 0 }, F, F, 0, F));
    add(mk("gemm_deconv_bwd_w_bias", GEMM_DECONV, BWD_W, 5, 1, 1, 6, 4,
            { 2, 3, 3 }, { 2, 3, 2 }, { 1, 2, 1 }, { 0, 0, 1 }, { 0, 1, 1 },
            { 1, 0, 0 }, F, F, F, F));
    with(mk("deconv_u8s8f32_per_oc_scale", DECONV, FWD, 4, 1, 2, 4, 3, { 3, 4 },
                 { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 }, { 0, 1 }, U8, S8, F,
                 F),
            [](A a) { a.oscale = 2; });
    with(mk("deconv_u8s8s8_runtime_per_oc_scale", DECONV, FWD, 4, 1, 2, 4, 6,
                 { 3, 4 }, { 3, 3 }, { 2, 1 }, { 0, 0 }, { 1, 1 }, { 0, 1 }, U8,
                 S8, F, S8),
            [](A a) { a.oscale = 2, a.rt_scale = true; });
    add(mk("deconv_bf16_fwd", DECONV, FWD, 4, 1, 1, 4, 4, { 3, 3 }, { 2, 2 },
            { 2, 2 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, B, B, F, B));
    return v;
}

TEST(Convolution, MatchesReference) {
    for (const conv_case_t &c : cases())
        run_case(c);
}

// The blocked loops around their tile edges: widths that are no multiple of
// a tile, channel blocks of 8 and 16 (and mixed), strides, dilation,
// padding (copied rows, rows wholly in the padding), 1x1 to 7x7, 1-D to
// 3-D, groups, a sum split over input-channel ranges, post-ops, weights in
// the kernel layout and in others. The AVX2-limited twin runs the 256-bit
// kernels on the same rows.
std::vector<conv_case_t> blocked_cases() {
    const int P = vyxl_abcd, P16 = vyxl_aBcd16b, P8 = vyxl_aBcd8b;
    std::vector<conv_case_t> v;
    const auto add = case_adder(v);
    const auto with = case_modifier(v);
    using A = decltype(conv_case_t::a) &;
    add(mk("fwd_3x3_pad_w9_bias", BLOCKED, FWD, 4, 1, 2, 32, 64, { 9, 9 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    // Seven points by four vectors: more registers than the 512-bit level
    // has, one weight vector read from memory.
    add(mk("fwd_7x7_out_64_channels", BLOCKED, FWD, 4, 1, 2, 32, 64, { 7, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("fwd_1x1_w15_mb1", BLOCKED, INF, 4, 1, 1, 48, 32, { 14, 15 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("fwd_1x1_w31_plain_wei", BLOCKED, FWD, 4, 1, 2, 16, 16, { 2, 31 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, F, F, ANY,
            P, ANY));
    add(mk("fwd_7x7_s2_pad3", BLOCKED, FWD, 4, 1, 2, 16, 16, { 12, 13 },
            { 7, 7 }, { 2, 2 }, { 0, 0 }, { 3, 3 }, { 3, 3 }, F, F, F, F));
    add(mk("fwd_3x3_s2_no_pad_w29", BLOCKED, FWD, 4, 1, 1, 16, 32, { 5, 59 },
            { 3, 3 }, { 2, 2 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("fwd_blocks8_3x3", BLOCKED, FWD, 4, 1, 3, 24, 40, { 6, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("fwd_blocks8_to_16", BLOCKED, FWD, 4, 1, 2, 24, 32, { 5, 6 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F, P8,
            ANY, P16));
    add(mk("fwd_blocks16_to_8", BLOCKED, FWD, 4, 1, 2, 32, 8, { 5, 6 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F, P16,
            ANY, P8));
    add(mk("fwd_groups_dil2_asym_pad", BLOCKED, FWD, 4, 2, 2, 32, 64,
            { 7, 8 }, { 3, 3 }, { 1, 1 }, { 1, 1 }, { 2, 1 }, { 1, 2 }, F, F, F,
            F));
    add(mk("fwd_3d_groups", BLOCKED, FWD, 5, 2, 2, 32, 32, { 3, 4, 5 },
            { 3, 2, 3 }, { 1, 2, 1 }, { 0, 0, 0 }, { 1, 0, 1 }, { 1, 1, 1 }, F,
            F, F, F));
    add(mk("fwd_3d_1x1x1", BLOCKED, FWD, 5, 1, 1, 16, 48, { 2, 3, 9 },
            { 1, 1, 1 }, { 1, 1, 1 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, F,
            F, F, F));
    add(mk("fwd_1d_s2_neg_end_pad", BLOCKED, FWD, 3, 1, 2, 16, 48, { 17 },
            { 3 }, { 2 }, { 0 }, { 1 }, { -1 }, F, F, F, F));
    add(mk("fwd_rows_all_padding", BLOCKED, FWD, 4, 1, 1, 16, 16, { 2, 3 },
            { 1, 2 }, { 1, 1 }, { 0, 0 }, { 2, 3 }, { 2, 1 }, F, F, F, F));
    add(mk("fwd_neg_begin_pad", BLOCKED, FWD, 4, 1, 1, 16, 16, { 6, 9 },
            { 2, 3 }, { 1, 1 }, { 0, 0 }, { -1, -2 }, { 0, 1 }, F, F, F, F));
    // Enough input channels that the sum runs over several ranges at both
    // levels.
    add(mk("fwd_input_channel_ranges", BLOCKED, FWD, 4, 1, 1, 512, 32,
            { 4, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F,
            F));
    with(mk("fwd_postops_w29", BLOCKED, FWD, 4, 1, 2, 16, 32, { 3, 29 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true, a.bin_add = true; });
    with(mk("fwd_postops_channel_ranges", BLOCKED, INF, 4, 1, 1, 512, 16,
                 { 3, 3 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
                 F, 0, F),
            [](A a) { a.sum = 1.f; });
    // Weights of a tile outweigh an image's input: the rows of a thread
    // run over several images per tile, groups of rows across images.
    add(mk("fwd_images_inside_tiles", BLOCKED, FWD, 4, 1, 3, 32, 128, { 3, 4 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    with(mk("fwd_images_inside_tiles_postops", BLOCKED, INF, 4, 1, 3, 32, 128,
                 { 3, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
                 F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true; });
    // Rows of 7 points, at 256 bits one tile of two vectors that reads a
    // weight vector from memory: edge taps left out on both sides, blocks
    // of 8 (the vectors in two blocks), several ranges of input blocks,
    // post-ops, backward data.
    add(mk("fwd_row7_3x3_edge_taps_bias", BLOCKED, FWD, 4, 1, 2, 32, 32,
            { 5, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    add(mk("fwd_row7_1x1_blocks8", BLOCKED, FWD, 4, 1, 2, 16, 32, { 3, 7 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F, P8,
            ANY, P8));
    add(mk("fwd_row7_channel_ranges", BLOCKED, FWD, 4, 1, 1, 512, 16,
            { 3, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F));
    with(mk("fwd_row7_postops", BLOCKED, INF, 4, 1, 2, 32, 16, { 4, 7 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true; });
    add(mk("bwd_d_row7_3x3", BLOCKED, BWD_D, 4, 1, 2, 32, 48, { 5, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    // Planes of rows of 7 points under a 3x3 kernel at unit strides, whose
    // 256-bit tiles of 5 and 6 points run across the rows (on teams where
    // that keeps the threads busy; the same bits as rows of 7): tiles from
    // every column, rows of taps that only the points in a tile's first or
    // last output row take (padding above, below, uneven, dilated), a
    // bias, several ranges of input blocks, images inside tiles, width
    // parts of a plane on few threads, and backward data.
    add(mk("fwd_flat_rows7_bias", BLOCKED, FWD, 4, 1, 2, 32, 32, { 7, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("fwd_flat_rows7_pad_above_only", BLOCKED, FWD, 4, 1, 1, 16, 32,
            { 5, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 2, 1 }, { 0, 1 }, F, F,
            F, F));
    add(mk("fwd_flat_rows7_dilated_rows", BLOCKED, FWD, 4, 1, 1, 32, 16,
            { 6, 7 }, { 3, 3 }, { 1, 1 }, { 1, 0 }, { 2, 1 }, { 2, 1 }, F, F,
            0, F));
    add(mk("fwd_flat_rows7_channel_ranges", BLOCKED, FWD, 4, 1, 1, 512, 16,
            { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    add(mk("fwd_flat_rows7_images_inside_tiles", BLOCKED, FWD, 4, 1, 3, 64,
            64, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
            F, F, F));
    add(mk("bwd_d_flat_rows7", BLOCKED, BWD_D, 4, 1, 2, 32, 48, { 7, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    // Rows shorter than half the longest tile: tiles of whole rows over
    // two to four rows (the last group of a plane shorter), widths 1 to 5,
    // with copied windows of rows (padding, strides, dilation, depth) and
    // without (1x1, negative padding).
    add(mk("fwd_rows_w1_groups_of_3_and_2", BLOCKED, FWD, 4, 1, 2, 16, 64,
            { 5, 1 }, { 3, 1 }, { 1, 1 }, { 0, 0 }, { 1, 0 }, { 1, 0 }, F, F,
            F, F));
    add(mk("fwd_rows_w2_pad_mb3", BLOCKED, FWD, 4, 1, 3, 32, 64, { 3, 2 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("fwd_rows_w3_s2", BLOCKED, FWD, 4, 1, 2, 48, 32, { 7, 6 },
            { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("fwd_rows_w4_1x1_blocks8", BLOCKED, FWD, 4, 1, 2, 16, 8, { 5, 4 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, F, F, P8,
            ANY, P8));
    add(mk("fwd_rows_w5_1x1_oc16", BLOCKED, FWD, 4, 1, 1, 32, 16, { 7, 5 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("fwd_rows_w3_neg_pad", BLOCKED, FWD, 4, 1, 2, 16, 64, { 6, 3 },
            { 2, 1 }, { 1, 1 }, { 0, 0 }, { -1, 0 }, { 0, 0 }, F, F, F, F));
    add(mk("fwd_rows_w3_dil2_plain_wei", BLOCKED, FWD, 4, 1, 2, 16, 64,
            { 7, 3 }, { 3, 3 }, { 1, 1 }, { 1, 0 }, { 2, 1 }, { 2, 1 }, F, F,
            F, F, ANY, P, ANY));
    add(mk("fwd_rows_3d_w2", BLOCKED, FWD, 5, 1, 2, 16, 32, { 3, 3, 2 },
            { 3, 3, 3 }, { 1, 1, 1 }, { 0, 0, 0 }, { 1, 1, 1 }, { 1, 1, 1 }, F,
            F, F, F));
    add(mk("fwd_rows_images_inside_tiles", BLOCKED, FWD, 4, 1, 3, 32, 128,
            { 3, 3 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    add(mk("fwd_rows_channel_ranges", BLOCKED, FWD, 4, 1, 1, 512, 64,
            { 2, 2 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    with(mk("fwd_rows_postops_w2", BLOCKED, INF, 4, 1, 2, 16, 64, { 5, 2 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
            [](A a) { a.sum = 0.5f, a.relu = true, a.bin_add = true; });
    add(mk("bwd_d_rows_w3", BLOCKED, BWD_D, 4, 1, 2, 64, 32, { 3, 3 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    add(mk("bwd_d_rows_1x1_w2", BLOCKED, BWD_D, 4, 1, 2, 64, 16, { 4, 2 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    // Tiles that read the tensor itself although the width is padded: the
    // only taps on padding are the first point's first and the last
    // point's last, which the tiles leave out (right padding alone, a
    // stride of 2 over an odd width, a 5-wide kernel, tiles over several
    // rows, backward data with padding on one side).
    add(mk("fwd_edge_taps_right_pad_only", BLOCKED, FWD, 4, 1, 2, 16, 32,
            { 5, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 1, 1 }, F, F,
            F, F));
    add(mk("fwd_edge_taps_s2_odd_width", BLOCKED, FWD, 4, 1, 2, 32, 16,
            { 7, 15 }, { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    add(mk("fwd_edge_taps_5x5_pad1_w23", BLOCKED, FWD, 4, 1, 1, 16, 64,
            { 6, 23 }, { 5, 5 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F));
    add(mk("fwd_edge_taps_rows_w3", BLOCKED, FWD, 4, 1, 2, 16, 64, { 5, 3 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 0, 1 }, { 0, 1 }, F, F, F, F));
    add(mk("bwd_d_edge_taps_one_side", BLOCKED, BWD_D, 4, 1, 2, 32, 16,
            { 6, 9 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 0, 0 }, F, F, 0,
            F));
    // 16-channel input blocks run unrolled through the 256-bit tiles of two
    // vectors: the edge tiles' taps left out on both sides with the weights
    // asked for ahead (tiles of 4 and 5 points), and two output blocks of 8
    // channels per tile.
    add(mk("fwd_3x3_unrolled_blocks_edge_taps_wei_ahead", BLOCKED, FWD, 4, 1,
            1, 64, 32, { 4, 14 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, F, F, P16, ANY, P16));
    add(mk("fwd_1x1_unrolled_blocks16_to_8", BLOCKED, FWD, 4, 1, 2, 32, 16,
            { 3, 11 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            F, F, P16, ANY, P8));
    // 8-channel input blocks at a unit stride run unrolled through the same
    // tiles: edge taps left out on both sides with the weights asked for
    // ahead (tiles of 4 and 5 points), several ranges of input blocks, 8 to
    // 16 channels, and backward by data over regrouped 1x1 rows.
    add(mk("fwd_3x3_unrolled_blocks8_edge_taps_wei_ahead", BLOCKED, FWD, 4, 1,
            1, 64, 32, { 4, 9 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, F, F, P8, ANY, P8));
    add(mk("fwd_3x3_unrolled_blocks8_channel_ranges", BLOCKED, FWD, 4, 1, 1,
            512, 16, { 3, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, 0, F, P8, ANY, P8));
    add(mk("fwd_1x1_unrolled_blocks8_to_16", BLOCKED, FWD, 4, 1, 2, 24, 32,
            { 2, 13 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            F, F, P8, ANY, P16));
    add(mk("bwd_d_1x1_unrolled_blocks8", BLOCKED, BWD_D, 4, 1, 2, 16, 48,
            { 5, 12 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            0, F, P8, ANY, P8));
    // Backward data.
    add(mk("bwd_d_images_inside_tiles", BLOCKED, BWD_D, 4, 1, 3, 128, 32,
            { 3, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0,
            F));
    add(mk("bwd_d_3x3_pad", BLOCKED, BWD_D, 4, 1, 2, 32, 48, { 9, 10 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    add(mk("bwd_d_1x1_blocks8", BLOCKED, BWD_D, 4, 1, 2, 8, 24, { 5, 13 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("bwd_d_dil2_pad_beyond", BLOCKED, BWD_D, 4, 1, 1, 16, 16,
            { 6, 7 }, { 2, 3 }, { 1, 1 }, { 1, 2 }, { 3, 4 }, { 1, 2 }, F, F, 0,
            F));
    // Weights transposed by each thread for the input-channel range its
    // tiles read next: several ranges, and groups.
    add(mk("bwd_d_output_channel_ranges", BLOCKED, BWD_D, 4, 1, 2, 32, 256,
            { 4, 5 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0,
            F));
    add(mk("bwd_d_groups_native_wei", BLOCKED, BWD_D, 4, 2, 2, 32, 64,
            { 5, 6 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0,
            F));
    add(mk("bwd_d_3d_groups_plain_wei", BLOCKED, BWD_D, 5, 2, 1, 32, 32,
            { 3, 3, 4 }, { 2, 2, 3 }, { 1, 1, 1 }, { 0, 0, 0 }, { 1, 0, 1 },
            { 0, 1, 1 }, F, F, 0, F, ANY, vyxl_abcdef, ANY));
    // 1x1 layers of unit strides over dense planes, whose rows go in longer
    // rows at 256 bits (the tiles then run across the rows): rows of 14 in
    // rows of 28 with a bias, rows of 10 across the depth in rows of 12, in
    // groups of 8-channel blocks, and backward by data.
    add(mk("fwd_1x1_longer_rows_bias", BLOCKED, FWD, 4, 1, 2, 32, 32,
            { 14, 14 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            F, F));
    add(mk("fwd_1x1x1_longer_rows_across_depth", BLOCKED, FWD, 5, 1, 1, 16,
            32, { 3, 4, 10 }, { 1, 1, 1 }, { 1, 1, 1 }, { 0, 0, 0 },
            { 0, 0, 0 }, { 0, 0, 0 }, F, F, F, F));
    add(mk("fwd_1x1_longer_rows_groups_blocks8", BLOCKED, FWD, 4, 2, 2, 32,
            32, { 6, 10 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F,
            F, F, F, P8, ANY, P8));
    add(mk("bwd_d_1x1_longer_rows", BLOCKED, BWD_D, 4, 1, 2, 48, 32,
            { 14, 14 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            0, F));
    // Weight gradient.
    add(mk("bwd_w_3x3_pad_bias", BLOCKED, BWD_W, 4, 1, 3, 32, 64, { 9, 10 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("bwd_w_s2_dil_plain_wei", BLOCKED, BWD_W, 4, 1, 2, 16, 32,
            { 9, 11 }, { 3, 3 }, { 2, 2 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, F, F,
            0, F, ANY, P, ANY));
    add(mk("bwd_w_blocks8_groups", BLOCKED, BWD_W, 4, 3, 2, 24, 48, { 6, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F));
    add(mk("bwd_w_1d_7tap", BLOCKED, BWD_W, 3, 1, 2, 16, 16, { 20 }, { 7 },
            { 1 }, { 0 }, { 3 }, { 3 }, F, F, 0, F));
    add(mk("bwd_w_3d", BLOCKED, BWD_W, 5, 1, 1, 16, 32, { 3, 4, 5 },
            { 2, 3, 3 }, { 1, 1, 2 }, { 0, 0, 0 }, { 0, 1, 1 }, { 1, 1, 1 }, F,
            F, F, F));
    // A gradient too large for a partial copy per thread.
    add(mk("bwd_w_large_gradient", BLOCKED, BWD_W, 4, 1, 1, 256, 256, { 4, 4 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F));
    // Rows wide enough that a chunk is a row or a few: the next chunk's
    // rows are asked for ahead, within one image and across images, with
    // the width stride and without.
    add(mk("bwd_w_1x1_wide_rows", BLOCKED, BWD_W, 4, 1, 2, 32, 64, { 7, 70 },
            { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F));
    add(mk("bwd_w_3x3_s2_wide_rows", BLOCKED, BWD_W, 4, 1, 2, 16, 64,
            { 14, 141 }, { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
            F, F, F));
    // Small images: a chunk of rows spans several images, the last chunk
    // fewer.
    add(mk("bwd_w_chunks_across_images", BLOCKED, BWD_W, 4, 1, 8, 16, 64,
            { 3, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    // A gradient larger than all partial copies together: the threads
    // share it out by input-channel ranges of its tiles (a thread's share
    // may begin or end inside a tile) and pass over their rows once per
    // group of tiles.
    add(mk("bwd_w_gradient_shared_by_ranges", BLOCKED, BWD_W, 4, 1, 1, 512,
            640, { 4, 4 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
            F, 0, F));
    // Source rows of a chunk over all input blocks beyond 192 KiB: at 256
    // bits each tile goes through all its taps before the next, over two
    // chunks of rows; in blocks of 16 and of 8, and in 3-D groups whose
    // first and last taps in depth lie wholly in the padding.
    add(mk("bwd_w_tiles_through_taps_7x7", BLOCKED, BWD_W, 4, 1, 8, 256, 64,
            { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F));
    add(mk("bwd_w_tiles_through_taps_blocks8", BLOCKED, BWD_W, 4, 1, 8, 256,
            32, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F,
            F, 0, F, P8, ANY, P8));
    add(mk("bwd_w_tiles_through_taps_3d_groups_padding_taps", BLOCKED, BWD_W,
            5, 2, 4, 320, 32, { 1, 6, 20 }, { 3, 3, 3 }, { 1, 1, 1 },
            { 0, 0, 0 }, { 1, 1, 1 }, { 1, 1, 1 }, F, F, 0, F));
    // Layers whose source rows over all input blocks take more than twice
    // the room of their destination-gradient rows over all output tiles:
    // at 256 bits the output tiles of one input block follow each other.
    // 1x1 over several chunks with a bias, at a width stride of two, and in
    // groups of 8-channel blocks.
    add(mk("bwd_w_narrowing_1x1_bias", BLOCKED, BWD_W, 4, 1, 3, 128, 32,
            { 9, 20 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            F, F));
    add(mk("bwd_w_narrowing_1x1_s2", BLOCKED, BWD_W, 4, 1, 2, 128, 32,
            { 10, 30 }, { 1, 1 }, { 2, 2 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F,
            0, F));
    add(mk("bwd_w_narrowing_groups_blocks8", BLOCKED, BWD_W, 4, 2, 2, 192, 64,
            { 6, 11 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F, P8, ANY, P8));
    return v;
}

TEST(Convolution, BlockedMatchesReference) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
    for (const conv_case_t &c : blocked_cases())
        run_case(c);
}

// Tensors larger than the caches: tiles that read the input in place ask
// for the next tile's input as they go (1x1, and 3x3 with a stride of two
// whose edge taps are left out), final sums over 16 MiB are stored past
// the caches at 512 bits (forward with a bias, and backward data), and
// 1x1 layers whose images exceed a core's caches take each row through
// every output-channel tile in turn (with a bias, with post-ops, and
// backward data).
TEST(Convolution, BlockedTensorsBeyondCaches) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
    conv_case_t rows_postops = mk("fwd_1x1_rows_through_tiles_postops",
            BLOCKED, INF, 4, 1, 8, 256, 32, { 48, 48 }, { 1, 1 }, { 1, 1 },
            { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, F, F);
    rows_postops.a.sum = 0.5f, rows_postops.a.relu = true;
    const conv_case_t rows[] = {
        mk("fwd_1x1_rows_through_tiles_bias", BLOCKED, FWD, 4, 1, 8, 256, 32,
                { 48, 48 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 },
                F, F, F, F),
        rows_postops,
        mk("bwd_d_1x1_rows_through_tiles", BLOCKED, BWD_D, 4, 1, 8, 32, 256,
                { 48, 48 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 },
                F, F, 0, F),
        mk("fwd_1x1_input_beyond_caches", BLOCKED, FWD, 4, 1, 1, 256, 16,
                { 130, 128 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, 0, F),
        mk("fwd_3x3_s2_input_beyond_caches", BLOCKED, FWD, 4, 1, 1, 64, 16,
                { 260, 256 }, { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 },
                { 1, 1 }, F, F, 0, F),
        mk("fwd_1x1_output_beyond_caches_bias", BLOCKED, FWD, 4, 1, 1, 16,
                256, { 130, 128 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, F, F),
        mk("bwd_d_1x1_output_beyond_caches", BLOCKED, BWD_D, 4, 1, 1, 256,
                16, { 130, 128 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, 0, F),
    };
    for (const conv_case_t &c : rows)
        run_case(c);
}

// The same rows on teams of one to five threads: a thread then walks
// through several images, groups and output-channel tiles in turn, reusing
// its copied rows and buffers from one to the next, and rows are cut into
// width parts where whole rows would leave threads idle.
TEST(Convolution, BlockedMatchesReferenceOnFewThreads) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    // The OpenMP runtime is not instrumented: the race detector does not
    // see its barriers, so teams of several threads report false races.
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    const int was = omp_get_max_threads();
    for (int nthr : {1, 2, 3, 5}) {
        omp_set_num_threads(nthr);
        SCOPED_TRACE("threads " + std::to_string(nthr));
        for (const conv_case_t &c : blocked_cases())
            run_case(c);
    }
    omp_set_num_threads(was);
}

// The blocked outputs of one case (the weight gradient for backward by
// weights), one per execution of one primitive on each of nthrs threads in
// turn, from fractional data: every sum then rounds, so a change in the
// order any output adds its terms shows. team: the calls may run on the
// work team (no OpenMP region counts as recent), else they run on OpenMP's.
std::vector<std::vector<float>> blocked_outputs(
        const conv_case_t &c, const std::vector<int> &nthrs, bool team) {
    problem_t pb(c);
    prim_tester_t t;
    const status_t st = create(c, pb, t);
    EXPECT_EQ(st, vyxl_success) << c.name << ": pd creation";
    if (st != vyxl_success) return {};
    const bool bwd_d = c.prop == vyxl_backward_data;
    std::map<int, vyxl_memory *> args;
    const auto frac = [&](int arg, int kind) {
        const md_t &md = t.arg(arg).md();
        std::vector<float> v((size_t)md_nelems(md));
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = gen(kind, (dim_t)i, -64, 64) * 0.0371f + 0.013f;
        t.fill(arg, v);
        args[arg] = t.arg(arg).mem();
    };
    const bool bwd_w = c.prop == vyxl_backward_weights;
    const int out_arg = bwd_w ? VYXL_ARG_DIFF_WEIGHTS
            : bwd_d           ? VYXL_ARG_DIFF_SRC
                              : VYXL_ARG_DST;
    if (bwd_w) {
        frac(VYXL_ARG_SRC, 0);
        frac(VYXL_ARG_DIFF_DST, 1);
    } else {
        frac(bwd_d ? VYXL_ARG_DIFF_DST : VYXL_ARG_SRC, 0);
        frac(VYXL_ARG_WEIGHTS, 1);
        if (c.bdt && !bwd_d) frac(VYXL_ARG_BIAS, 2);
        if (c.a.bin_add) {
            const int idx = (c.a.sum != 0.f) + c.a.relu;
            frac(VYXL_ARG_ATTR_MULTIPLE_POST_OP(idx) | VYXL_ARG_SRC_1, 4);
        }
    }
    std::shared_ptr<primitive_t> prim;
    EXPECT_EQ(t.pd().create_primitive(prim), vyxl_success) << c.name;
    if (!prim) return {};
    std::vector<char> scratch(t.pd().scratchpad_size());
    // Each execution of the one primitive on its thread count, on the team
    // asked for, from the same output values (a sum post-op reads them).
    std::vector<std::vector<float>> outs;
    for (int nthr : nthrs) {
        frac(out_arg, 3);
        omp_set_num_threads(nthr);
        if (team)
            work_team_forget_openmp();
        else
            work_team_note_openmp();
        exec_ctx_t ctx(nullptr, args);
        ctx.set_scratchpad(scratch.empty() ? nullptr : scratch.data());
        EXPECT_EQ(prim->execute(ctx), vyxl_success) << c.name;
        outs.push_back(t.arg(out_arg).read());
    }
    return outs;
}

std::vector<float> blocked_output(
        const conv_case_t &c, int nthr, bool team = false) {
    std::vector<std::vector<float>> outs = blocked_outputs(c, {nthr}, team);
    return outs.empty() ? std::vector<float>() : outs[0];
}

// "" where got and want hold the same bits, else how many outputs differ
// and the first of them.
std::string bits_differing(
        const std::vector<float> &got, const std::vector<float> &want) {
    size_t diff = 0, first = 0;
    for (size_t i = got.size(); i-- > 0;)
        if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0)
            ++diff, first = i;
    if (diff == 0) return "";
    std::ostringstream os;
    os << diff << " outputs differ, the first at " << first
       << " (" << got[first] << " vs " << want[first] << ")";
    return os.str();
}

// Every output point is computed by one thread in one order whatever the
// team, and whichever thread takes the last chunks of a share: the results
// are the same bits on any count of threads. Besides
// the forward and backward-data rows above, layers with many rows per
// thread, where threads take rows in chunks of several sizes, and 56x56
// layers of 64 output channels whose plans change with the team (the 1x1
// plane goes in rows of other lengths on one, three, seven and fifteen
// threads).
TEST(Convolution, BlockedBitIdenticalAcrossThreadCounts) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    std::vector<conv_case_t> rows;
    for (const conv_case_t &c : blocked_cases())
        if (c.prop != vyxl_backward_weights) rows.push_back(c);
    rows.push_back(mk("fwd_many_rows_3x3", BLOCKED, FWD, 4, 1, 3, 32, 64,
            { 40, 24 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    rows.push_back(mk("fwd_many_rows_1x1_channel_ranges", BLOCKED, INF, 4, 1,
            2, 512, 64, { 30, 9 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
            { 0, 0 }, F, F, 0, F));
    rows.push_back(mk("fwd_many_rows_images_inside_tiles", BLOCKED, FWD, 4, 1,
            8, 64, 256, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, F, F));
    rows.push_back(mk("bwd_d_many_rows_3x3", BLOCKED, BWD_D, 4, 1, 3, 64, 32,
            { 36, 20 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            0, F));
    // Weights of a tile beyond the second-level cache: the last chunks of
    // a share keep several rows.
    rows.push_back(mk("bwd_d_large_tile_weights_7x7", BLOCKED, BWD_D, 4, 1, 1,
            64, 512, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, 0, F));
    rows.push_back(mk("fwd_large_tile_weights_7x7_mb2", BLOCKED, FWD, 4, 1, 2,
            512, 64, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, F, F));
    rows.push_back(mk("fwd_56x56_3x3_64_mb1", BLOCKED, FWD, 4, 1, 1, 64, 64,
            { 56, 56 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
            F, F));
    rows.push_back(mk("fwd_56x56_1x1_256_to_64_mb1", BLOCKED, FWD, 4, 1, 1,
            256, 64, { 56, 56 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
            { 0, 0 }, F, F, F, F));
    const int was = omp_get_max_threads();
    for (const conv_case_t &c : rows) {
        SCOPED_TRACE(c.name);
        const std::vector<float> one = blocked_output(c, 1);
        ASSERT_FALSE(one.empty()) << c.name;
        for (int nthr : {2, 3, 5, 7, 15, was}) {
            if (nthr == 15 && was == 15) continue;
            const std::vector<float> got = blocked_output(c, nthr);
            ASSERT_EQ(got.size(), one.size()) << c.name;
            EXPECT_EQ(bits_differing(got, one), "")
                    << c.name << " on " << nthr << " threads against one";
        }
    }
    omp_set_num_threads(was);
}

// Each row against the reference on ref_thr threads, and its outputs on
// each of nthrs threads against one thread's bits.
template <size_t N>
void reference_and_team_bits(const conv_case_t (&rows)[N], int ref_thr,
        std::initializer_list<int> nthrs) {
    const int was = omp_get_max_threads();
    for (const conv_case_t &c : rows) {
        SCOPED_TRACE(c.name);
        omp_set_num_threads(ref_thr);
        run_case(c);
        const std::vector<float> one = blocked_output(c, 1);
        ASSERT_FALSE(one.empty()) << c.name;
        for (int nthr : nthrs) {
            const std::vector<float> got = blocked_output(c, nthr);
            ASSERT_EQ(got.size(), one.size()) << c.name;
            EXPECT_EQ(bits_differing(got, one), "")
                    << c.name << " on " << nthr << " threads against one";
        }
    }
    omp_set_num_threads(was);
}

// Final sums over 16 MiB in 16-channel blocks go past the caches at 256 bits
// on teams of four threads or more (at 512 bits on any team), a point's
// block in two vector stores: on four threads the outputs match the
// reference, and on four and seven they are one thread's bits (forward with
// a bias, widths that end in shorter tiles; backward by data).
TEST(Convolution, BlockedStreamedOutputsOnTeams) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    const conv_case_t rows[] = {
        mk("fwd_1x1_32_to_256_streamed", BLOCKED, FWD, 4, 1, 1, 32, 256,
                { 129, 130 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, F, F),
        mk("bwd_d_1x1_32_to_256_streamed", BLOCKED, BWD_D, 4, 1, 1, 256, 32,
                { 128, 131 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, 0, F),
    };
    reference_and_team_bits(rows, 4, {4, 7});
}

// Inputs beyond the caches whose images the caches hold go through every
// output-channel tile of an image in turn, and the later tiles read the rows
// again from the caches of the thread that ran them through the tile before
// (which then asks for no input ahead; a thread that takes rows from another
// one's share inside such a pass does): the outputs match the reference on
// three threads and are one thread's bits on 2, 3, 4 and 7 (forward with a
// bias, and backward by data).
TEST(Convolution, BlockedRowsAgainThroughTiles) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    const conv_case_t rows[] = {
        mk("fwd_1x1_images_through_tiles_bias", BLOCKED, FWD, 4, 1, 14, 32,
                48, { 100, 100 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, F, F),
        mk("bwd_d_1x1_images_through_tiles", BLOCKED, BWD_D, 4, 1, 14, 48,
                32, { 100, 100 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                { 0, 0 }, F, F, 0, F),
    };
    reference_and_team_bits(rows, 3, {2, 3, 4, 7});
}

// One forward or backward-data primitive executed again and again while the
// thread count changes: each execution plans for its count or reuses the
// plan of the one before (rows regrouped for it included), and every one
// gives the bits of the first.
TEST(Convolution, BlockedRepeatedCallsSameBits) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    const std::vector<int> nthrs = {1, 1, 3, 3, 2, 2, 1};
    const int was = omp_get_max_threads();
    for (const conv_case_t &c : blocked_cases()) {
        if (c.prop == vyxl_backward_weights) continue;
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<float>> outs
                = blocked_outputs(c, nthrs, false);
        ASSERT_EQ(outs.size(), nthrs.size()) << c.name;
        for (size_t i = 1; i < outs.size(); ++i) {
            ASSERT_EQ(outs[i].size(), outs[0].size()) << c.name;
            EXPECT_EQ(bits_differing(outs[i], outs[0]), "")
                    << c.name << ": execution " << i << " on " << nthrs[i]
                    << " threads against the first";
        }
    }
    omp_set_num_threads(was);
}

// Minibatch-1 layers on the work team, whose calls end when the units are
// done whether or not every slot ran: the same bits as on one thread and on
// OpenMP's team, for the forward and backward-data rows above and layers
// of the shapes that take 0.1 ms on 15 threads.
TEST(Convolution, BlockedOnWorkTeamSameBits) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
    std::vector<conv_case_t> rows;
#if !defined(__SANITIZE_THREAD__)
    // Under the race detector only the rows below, which run on the work
    // team alone: the others may meet OpenMP regions (the work team falls
    // back to them), which it does not see.
    for (const conv_case_t &c : blocked_cases())
        if (c.prop != vyxl_backward_weights) rows.push_back(c);
#endif
    rows.push_back(mk("fwd_mb1_3x3_rows_in_parts", BLOCKED, FWD, 4, 1, 1, 64,
            64, { 28, 28 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
            F, F, F, F));
    rows.push_back(mk("fwd_mb1_1x1_channel_ranges", BLOCKED, INF, 4, 1, 1,
            512, 64, { 14, 14 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
            { 0, 0 }, F, F, 0, F));
    rows.push_back(mk("fwd_mb1_7x7_large_tile_weights", BLOCKED, FWD, 4, 1, 1,
            256, 256, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, F, F));
    rows.push_back(mk("bwd_d_mb1_7x7_threads_transpose", BLOCKED, BWD_D, 4, 1,
            1, 256, 256, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
            { 1, 1 }, F, F, 0, F));
    const int was = omp_get_max_threads();
    const int nthr = std::max(3, was);
    const unsigned long served0 = work_team_served();
    for (const conv_case_t &c : rows) {
        SCOPED_TRACE(c.name);
        const std::vector<float> one = blocked_output(c, 1);
        ASSERT_FALSE(one.empty()) << c.name;
        for (bool team : {true, false}) {
#if defined(__SANITIZE_THREAD__)
            // OpenMP's team is not instrumented for the race detector.
            if (!team) continue;
#endif
            const std::vector<float> got = blocked_output(c, nthr, team);
            ASSERT_EQ(got.size(), one.size()) << c.name;
            EXPECT_EQ(bits_differing(got, one), "")
                    << c.name << " on " << nthr << " threads, "
                    << (team ? "work team" : "OpenMP") << " against one";
        }
    }
    omp_set_num_threads(was);
    // The rows whose weights need no packing run on the team, unless
    // threads are bound to cores.
    if (omp_get_proc_bind() == omp_proc_bind_false) {
        EXPECT_GE(work_team_served() - served0, 4u);
    }
}

// Backward by data with weights transposed before the frame (many groups
// of rows a thread): the transposes run on the work team, and the frame
// after them then runs there as well; an OpenMP region for them sent every
// such call to OpenMP's team, whose barriers wait for every thread.
TEST(Convolution, BlockedBackwardDataTransposesOnWorkTeam) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
    if (omp_get_proc_bind() != omp_proc_bind_false)
        GTEST_SKIP() << "threads bound to cores stay on OpenMP's team";
    const int was = omp_get_max_threads();
    for (const conv_case_t &c :
            {mk("bwd_d_mb8_transposed_first", BLOCKED, BWD_D, 4, 1, 8, 32, 32,
                     { 56, 56 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
                     { 1, 1 }, F, F, 0, F),
                    mk("bwd_d_mb8_plain_weights_packed_first", BLOCKED,
                            BWD_D, 4, 1, 8, 32, 32, { 56, 56 }, { 3, 3 },
                            { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0,
                            F, ANY, vyxl_oihw, ANY)}) {
        const unsigned long served0 = work_team_served();
        const std::vector<float> got = blocked_output(c, 3, true);
        EXPECT_FALSE(got.empty()) << c.name;
        // The transposes and the frame: two calls on the team.
        EXPECT_GE(work_team_served() - served0, 2u) << c.name;
    }
    omp_set_num_threads(was);
}

// Weight gradients are cut into pieces (blocks of rows by ranges of
// tiles) that threads take first from ranges of their own, then from
// each other's: whichever thread sums a piece, and however the tiles of a
// block are cut, the results are the same bits run after run on one team;
// where the gradient is too large for partial copies, all rows form one
// block on any team, so every team gives the bits of one thread.
TEST(Convolution, BlockedWeightGradientPiecesSameBits) {
    if (!mayiuse(cpu_isa_t::avx2)) GTEST_SKIP() << "no AVX2";
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "OpenMP teams under the race detector";
#endif
    struct row_t {
        conv_case_t c;
        bool one_block; // the same bits on every team as on one thread
    };
    const row_t rows[] = {
        // Few rows: a block per thread, its tiles cut into ranges.
        {mk("bwd_w_blocks_cut_by_tiles", BLOCKED, BWD_W, 4, 1, 3, 32, 64,
                 { 9, 10 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
                 F, F, 0, F),
                false},
        // Many rows, small gradient: several blocks a thread.
        {mk("bwd_w_many_blocks", BLOCKED, BWD_W, 4, 1, 4, 16, 32, { 20, 21 },
                 { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F),
                false},
        // A gradient beyond the partials: one block, ranges of tiles.
        {mk("bwd_w_one_block_7x7", BLOCKED, BWD_W, 4, 1, 1, 512, 512,
                 { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 },
                 F, F, 0, F),
                true},
        // The same over chunks whose source rows exceed 192 KiB: at 256
        // bits each tile through all its taps at once.
        {mk("bwd_w_one_block_tiles_through_taps", BLOCKED, BWD_W, 4, 1, 6,
                 512, 512, { 7, 7 }, { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 },
                 { 1, 1 }, F, F, 0, F),
                true},
        // A one-block 1x1 layer that narrows its channels: at 256 bits the
        // output tiles of one input block follow each other.
        {mk("bwd_w_one_block_narrowing_1x1", BLOCKED, BWD_W, 4, 1, 2, 4096,
                 1024, { 2, 3 }, { 1, 1 }, { 1, 1 }, { 0, 0 }, { 0, 0 },
                 { 0, 0 }, F, F, 0, F),
                true},
    };
    const int was = omp_get_max_threads();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.c.name);
        const std::vector<float> one = blocked_output(r.c, 1);
        ASSERT_FALSE(one.empty()) << r.c.name;
        for (int nthr : {2, 3, 5, 15, was}) {
            if (nthr == 15 && was == 15) continue;
            const std::vector<float> first = blocked_output(r.c, nthr);
            ASSERT_EQ(first.size(), one.size()) << r.c.name;
            const auto count = [](const std::vector<float> &a,
                                       const std::vector<float> &b) {
                size_t diff = 0;
                for (size_t i = 0; i < a.size(); ++i)
                    diff += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
                return diff;
            };
            if (r.one_block) {
                EXPECT_EQ(count(first, one), 0u)
                        << r.c.name << " on " << nthr
                        << " threads: outputs differ from one thread's";
            }
            EXPECT_EQ(count(blocked_output(r.c, nthr), first), 0u)
                    << r.c.name << " on " << nthr
                    << " threads: outputs differ between runs";
            // On the work team, whichever slots run: the bits of OpenMP's
            // team of the same size.
            EXPECT_EQ(bits_differing(blocked_output(r.c, nthr, true), first),
                    "")
                    << r.c.name << " on " << nthr
                    << " threads, work team against OpenMP";
        }
    }
    omp_set_num_threads(was);
}

struct dw_case_t {
    const char *name;
    conv_case_t c; // the first convolution, forward
    int stride, dw_bias_dt, dw_dst_dt;
    bool dw_scales, pre_relu, post_relu;
    float post_sum;
};

TEST(Convolution, FusedDepthwiseMatchesChain) {
    conv_case_t u8 = mk("", DIRECT, INF, 4, 1, 2, 8, 16, { 7, 6 }, { 1, 1 },
            { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, U8, S8, F, U8);
    u8.a.oscale = 2;
    conv_case_t u8_rt = u8;
    u8_rt.a.rt_scale = true;
    const dw_case_t rows[] = {
        { "u8_stride2_scales_relu", u8, 2, F, S8, true, false, true, 0.f },
        { "u8_runtime_scales_stride1", u8_rt, 1, 0, U8, true, true, false,
                0.f },
        { "f32_stride1_pre_relu_sum",
                mk("", GEMM, FWD, 4, 1, 1, 8, 16, { 5, 7 }, { 3, 3 }, { 1, 1 },
                        { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F, ANY, ANY,
                        vyxl_acdb),
                1, 0, F, false, true, false, 1.f },
        { "f32_1d_stride2",
                mk("", DIRECT, FWD, 3, 2, 1, 4, 8, { 9 }, { 3 }, { 1 }, { 0 },
                        { 1 }, { 1 }, F, F, 0, F),
                2, F, F, false, false, true, 0.f },
    };
    for (const dw_case_t &r : rows) {
        SCOPED_TRACE(r.name);
        const conv_case_t &c = r.c;
        problem_t pb(c);
        conv_case_t d = mk(r.name, DIRECT, c.prop, c.ndims, c.oc, c.mb, c.oc,
                c.oc, {}, {}, {}, {}, {}, {}, c.ddt, c.wdt, r.dw_bias_dt,
                r.dw_dst_dt, ANY, ANY, c.dtag);
        for (int i = 0; i < pb.nsp; ++i) {
            const dim_t in = pb.osp[3 - pb.nsp + i];
            const dim_t out = (in + r.stride - 1) / r.stride;
            d.in[i] = in, d.k[i] = 3, d.s[i] = r.stride, d.pl[i] = 1;
            d.pr[i] = (out - 1) * r.stride + 2 - in;
        }
        d.a.oscale = r.dw_scales ? 2 : 0;
        d.a.relu = r.post_relu;
        d.a.sum = r.post_sum;
        problem_t pd_dw(d);

        attr_t first_attr = make_attr(c, pb);
        if (r.pre_relu) {
            post_op_t e;
            e.kind = vyxl_eltwise;
            e.eltwise.alg = vyxl_eltwise_relu;
            first_attr.post_ops.entries.push_back(e);
        }
        attr_t fused_attr = first_attr;
        post_op_t e;
        e.kind = vyxl_convolution;
        e.dw.stride = r.stride;
        e.dw.wei_dt = c.wdt, e.dw.bias_dt = r.dw_bias_dt;
        e.dw.dst_dt = r.dw_dst_dt;
        if (r.dw_scales) {
            e.dw.count = c.oc, e.dw.mask = 2;
            for (dim_t i = 0; i < c.oc; ++i)
                e.dw.scales.push_back(0.5f * (float)(1 + i % 3));
        }
        fused_attr.post_ops.entries.push_back(e);
        const attr_t dw_attr = make_attr(d, pd_dw);
        for (const post_op_t &x : dw_attr.post_ops.entries)
            fused_attr.post_ops.entries.push_back(x);

        prim_tester_t first, dw, fused;
        ASSERT_EQ(create(c, pb, first, &first_attr), vyxl_success);
        ASSERT_EQ(create(d, pd_dw, dw), vyxl_success);
        ASSERT_EQ(create(c, pb, fused, &fused_attr), vyxl_success);
        const md_t &fused_dst = *fused.pd().arg_md(VYXL_ARG_DST);
        EXPECT_EQ(fused_dst.data_type, r.dw_dst_dt);
        for (int i = 0; i < pd_dw.nsp + 2; ++i)
            EXPECT_EQ(fused_dst.dims[i], dw.pd().arg_md(VYXL_ARG_DST)->dims[i])
                    << "fused destination dim " << i;

        auto gen_into = [](prim_tester_t &t, int arg, int kind) {
            const md_t &md = t.arg(arg).md();
            t.fill(arg, gen_vec(md, kind, md.data_type));
        };
        // Run-time output scales of the first convolution, one per channel.
        auto rt_scales = [&](prim_tester_t &t) {
            if (!c.a.rt_scale) return;
            std::vector<float> v;
            for (dim_t i = 0; i < c.oc; ++i)
                v.push_back(0.5f * (float)(1 + i % 3));
            t.arg(VYXL_ARG_ATTR_OUTPUT_SCALES, make_md({ c.oc }, F, vyxl_a))
                    .fill(v);
        };
        gen_into(first, VYXL_ARG_SRC, 0);
        gen_into(first, VYXL_ARG_WEIGHTS, 1);
        gen_into(first, VYXL_ARG_DST, 3);
        if (c.bdt) gen_into(first, VYXL_ARG_BIAS, 2);
        rt_scales(first);
        ASSERT_EQ(first.execute(), vyxl_success);
        dw.fill(VYXL_ARG_SRC, first.arg(VYXL_ARG_DST).read());
        gen_into(dw, VYXL_ARG_WEIGHTS, 5);
        gen_into(dw, VYXL_ARG_DST, 6);
        if (r.dw_bias_dt) gen_into(dw, VYXL_ARG_BIAS, 7);
        ASSERT_EQ(dw.execute(), vyxl_success);

        const int dw_w = VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_WEIGHTS;
        const int dw_b = VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_BIAS;
        gen_into(fused, VYXL_ARG_SRC, 0);
        gen_into(fused, VYXL_ARG_WEIGHTS, 1);
        if (c.bdt) gen_into(fused, VYXL_ARG_BIAS, 2);
        gen_into(fused, dw_w, 5);
        if (r.dw_bias_dt) gen_into(fused, dw_b, 7);
        gen_into(fused, VYXL_ARG_DST, 6);
        rt_scales(fused);
        ASSERT_EQ(fused.execute(), vyxl_success);
        fused.compare(VYXL_ARG_DST, dw.arg(VYXL_ARG_DST).read(),
                std::string(r.name) + ": fused against chained");
    }
}

TEST(Convolution, ZeroSizeIsNoOp) {
    // Minibatch 0: nothing to write forward; the weight gradient is zero.
    const impl_t impls[] = { GEMM, DIRECT };
    for (impl_t impl : impls)
        for (int prop : { FWD, BWD_D, BWD_W }) {
            const conv_case_t c = mk("mb0", impl, prop, 4, 1, 0, 8, 8, { 4, 4 },
                    { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F,
                    prop == BWD_D ? 0 : F, F);
            problem_t pb(c);
            prim_tester_t x;
            ASSERT_EQ(create(c, pb, x), vyxl_success) << "prop " << prop;
            const int wei_arg =
                    prop == BWD_W ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_WEIGHTS;
            const md_t &wmd = x.arg(wei_arg).md();
            x.fill(wei_arg, std::vector<float>((size_t)md_nelems(wmd), 3.f));
            if (prop == BWD_W)
                x.fill(VYXL_ARG_DIFF_BIAS, std::vector<float>(8, 3.f));
            x.arg(prop == BWD_D ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC);
            x.arg(prop == FWD ? VYXL_ARG_DST : VYXL_ARG_DIFF_DST);
            if (prop == FWD) x.arg(VYXL_ARG_BIAS);
            ASSERT_EQ(x.execute(), vyxl_success) << "prop " << prop;
            if (prop == BWD_W) {
                for (float v : x.arg(wei_arg).read())
                    ASSERT_EQ(v, 0.f) << "impl " << impl;
                for (float v : x.arg(VYXL_ARG_DIFF_BIAS).read())
                    ASSERT_EQ(v, 0.f) << "impl " << impl;
            }
        }
}

TEST(Convolution, RuntimeValuesChecked) {
    // Run-time scales must come one per channel or one for all, and must
    // be given; otherwise execution fails with 2.
    conv_case_t c = mk("rt", DIRECT, FWD, 4, 1, 1, 4, 6, { 3, 3 }, { 1, 1 },
            { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, S8, S8, 0, F);
    c.a.oscale = 2;
    c.a.rt_scale = true;
    problem_t pb(c);
    for (dim_t n : { 0, 3, 1, 6 }) {
        prim_tester_t x;
        ASSERT_EQ(create(c, pb, x), vyxl_success);
        x.arg(VYXL_ARG_SRC);
        x.arg(VYXL_ARG_WEIGHTS);
        x.arg(VYXL_ARG_DST);
        if (n > 0)
            x.arg(VYXL_ARG_ATTR_OUTPUT_SCALES, make_md({ n }, F, vyxl_a))
                    .fill(std::vector<float>((size_t)n, 1.f));
        const status_t expect =
                n == 1 || n == 6 ? vyxl_success : vyxl_invalid_arguments;
        EXPECT_EQ(x.execute(), expect) << n << " run-time scales";
    }
}

TEST(Convolution, BackwardTakesHintLayouts) {
    // "any" in a backward request takes the forward descriptor's layouts.
    const conv_case_t f = mk("fwd", DIRECT, FWD, 4, 1, 2, 16, 16, { 5, 5 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F,
            vyxl_acdb, vyxl_acdb, vyxl_aBcd8b);
    problem_t pf(f);
    std::unique_ptr<pd_t> fwd;
    ASSERT_EQ(make_pd(f, pf, fwd), vyxl_success);
    for (int prop : { BWD_D, BWD_W }) {
        conv_case_t b = f;
        b.prop = prop;
        b.stag = b.wtag = b.dtag = ANY;
        problem_t pb(b);
        op_desc_t od;
        ASSERT_EQ(make_od(b, pb, od, 0), vyxl_success);
        std::unique_ptr<pd_t> bwd;
        ASSERT_EQ(create(DIRECT, od, attr_t(), bwd, fwd.get()), vyxl_success);
        const int src_arg = prop == BWD_D ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC;
        const int wei_arg =
                prop == BWD_D ? VYXL_ARG_WEIGHTS : VYXL_ARG_DIFF_WEIGHTS;
        EXPECT_TRUE(md_matches_tag(*bwd->arg_md(src_arg), vyxl_acdb))
                << "prop " << prop;
        EXPECT_TRUE(md_matches_tag(*bwd->arg_md(wei_arg), vyxl_acdb))
                << "prop " << prop;
        EXPECT_TRUE(
                md_matches_tag(*bwd->arg_md(VYXL_ARG_DIFF_DST), vyxl_aBcd8b))
                << "prop " << prop;
    }
}

struct refusal_t {
    const char *name;
    conv_case_t c;
    int alg;
    status_t expect;
};

TEST(Convolution, Refusals) {
    const conv_case_t f32 = mk("f32", DIRECT, FWD, 4, 1, 1, 16, 32, { 7, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F);
    const conv_case_t u8 = mk("u8", DIRECT, FWD, 4, 1, 1, 16, 32, { 7, 7 },
            { 3, 3 }, { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8, 0, U8);
    auto mod = [](conv_case_t c, auto f) {
        f(c);
        return c;
    };
    const status_t U = vyxl_unimplemented;
    // Winograd is offered where the library reports the level it needs.
    const status_t wino_f32
            = mayiuse(cpu_isa_t::avx512_common) ? vyxl_success : U;
    const status_t wino_u8
            = mayiuse(cpu_isa_t::avx512_core) ? vyxl_success : U;
    auto wino = [](conv_case_t &c) { c.impl = WINO; };
    // Brain-float backward passes on the GEMM loops where the brain-float
    // GEMM is absent.
    const status_t bf16_bwd = gemm_bf16_native() ? U : vyxl_success;
    const refusal_t rows[] = {
        { "f32_output_scales", mod(f32, [](conv_case_t &c) { c.a.oscale = 1; }),
                0, U },
        { "f32_zero_point", mod(f32, [](conv_case_t &c) { c.a.zp_dst = 1; }), 0,
                U },
        { "winograd_f32", mod(f32, wino), vyxl_convolution_winograd,
                wino_f32 },
        { "winograd_u8", mod(u8, wino), vyxl_convolution_winograd, wino_u8 },
        { "winograd_direct_alg", mod(f32, wino), vyxl_convolution_direct, U },
        { "direct_winograd", f32, vyxl_convolution_winograd, U },
        { "gemm_winograd", mod(f32, [](conv_case_t &c) { c.impl = GEMM; }),
                vyxl_convolution_winograd, U },
        { "f16",
                mod(f32,
                        [](conv_case_t &c) {
                            c.sdt = c.wdt = c.ddt = vyxl_f16;
                        }),
                0, U },
        { "bwd_d_post_op",
                mod(f32,
                        [](conv_case_t &c) {
                            c.prop = BWD_D;
                            c.a.relu = true;
                        }),
                0, U },
        { "bwd_w_int8_scale",
                mod(f32,
                        [](conv_case_t &c) {
                            c.prop = BWD_W;
                            c.a.oscale = 1;
                        }),
                0, U },
        { "int8_bwd_d", mod(u8, [](conv_case_t &c) { c.prop = BWD_D; }), 0, U },
        { "gemm_int8_src_zero_point",
                mod(u8,
                        [](conv_case_t &c) {
                            c.impl = GEMM;
                            c.a.zp_src = 2;
                        }),
                0, U },
        { "gemm_bf16_bwd_w",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = GEMM;
                            c.prop = BWD_W;
                            c.sdt = c.ddt = B;
                        }),
                0, bf16_bwd },
        { "gemm_int8_deconv_fwd",
                mod(u8,
                        [](conv_case_t &c) {
                            c.impl = GEMM_DECONV;
                            c.in[0] = c.in[1] = 5;
                        }),
                0, U },
        { "gemm_depthwise",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = GEMM;
                            c.g = c.ic = c.oc = 16;
                        }),
                0, U },
        { "mixed_types", mod(f32, [](conv_case_t &c) { c.wdt = B; }), 0, U },
        { "deconv_zero_point",
                mod(u8,
                        [](conv_case_t &c) {
                            c.impl = DECONV;
                            c.in[0] = c.in[1] = 5;
                            c.a.zp_src = 1;
                        }),
                0, U },
        { "gemm_bwd_w_bf16_diff_dst",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = GEMM;
                            c.prop = BWD_W;
                            c.ddt = B;
                        }),
                0, bf16_bwd },
        { "gemm_bwd_d_bf16_diff_src",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = GEMM;
                            c.prop = BWD_D;
                            c.sdt = B;
                        }),
                0, bf16_bwd },
        { "deconv_f32_scale",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = DECONV;
                            c.in[0] = c.in[1] = 5;
                            c.a.oscale = 2;
                        }),
                0, U },
        { "deconv_winograd",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = DECONV;
                            c.in[0] = c.in[1] = 5;
                        }),
                vyxl_deconvolution_winograd, U },
        { "gemm_deconv_int8",
                mod(u8,
                        [](conv_case_t &c) {
                            c.impl = GEMM_DECONV;
                            c.in[0] = c.in[1] = 5;
                        }),
                0, U },
        { "deconv_int8_bwd_w",
                mod(u8,
                        [](conv_case_t &c) {
                            c.impl = DECONV;
                            c.prop = BWD_W;
                            c.in[0] = c.in[1] = 5;
                        }),
                0, U },
        // The blocked loops: f32 on channel blocks only, whole blocks per
        // group, unit strides backward by data.
        { "blocked_plain_data",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.stag = c.dtag = vyxl_abcd;
                        }),
                0, U },
        { "blocked_bf16",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.sdt = c.wdt = c.ddt = B;
                        }),
                0, U },
        { "blocked_partial_block",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.oc = 24;
                            c.dtag = vyxl_aBcd16b;
                        }),
                0, U },
        { "blocked_depthwise",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.g = c.ic = c.oc = 16;
                        }),
                0, U },
        { "blocked_bwd_d_strided",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.prop = BWD_D;
                            c.s[0] = c.s[1] = 2;
                        }),
                0, U },
        // Large weights with few points backward by data stay blocked (their
        // rearrangement runs in memory order), wherever the blocked loops
        // run at all.
        { "blocked_bwd_d_heavy_weights",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.prop = BWD_D;
                            c.ic = c.oc = 512;
                        }),
                0, mayiuse(cpu_isa_t::avx2) ? vyxl_success : U },
        { "blocked_bwd_d_heavy_weights_mb4",
                mod(f32,
                        [](conv_case_t &c) {
                            c.impl = BLOCKED;
                            c.prop = BWD_D;
                            c.ic = c.oc = 512;
                            c.mb = 4;
                        }),
                0, mayiuse(cpu_isa_t::avx2) ? vyxl_success : U },
    };
    for (const refusal_t &r : rows) {
        problem_t pb(r.c);
        std::unique_ptr<pd_t> pd;
        EXPECT_EQ(make_pd(r.c, pb, pd, r.alg), r.expect) << r.name;
    }
    // Fused depthwise chains the depthwise stage cannot take.
    struct dw_refusal_t {
        const char *name;
        conv_case_t c;
        bool sum_before;
        int dw_dst_dt;
        dim_t count;
    };
    const dw_refusal_t dw_rows[] = {
        { "dw_sum_before", f32, true, F, 0 },
        { "dw_f32_scales", f32, false, F, 1 },
        { "dw_backward", mod(f32, [](conv_case_t &c) { c.prop = BWD_D; }),
                false, F, 0 },
        { "dw_s32_intermediate", mod(u8, [](conv_case_t &c) { c.ddt = S32; }),
                false, U8, 0 },
    };
    for (const dw_refusal_t &r : dw_rows) {
        problem_t pb(r.c);
        op_desc_t od;
        ASSERT_EQ(make_od(r.c, pb, od, 0), vyxl_success) << r.name;
        attr_t attr = make_attr(r.c, pb);
        post_op_t e;
        if (r.sum_before) {
            e.kind = vyxl_sum;
            attr.post_ops.entries.push_back(e);
        }
        e.kind = vyxl_convolution;
        e.dw.wei_dt = r.c.wdt, e.dw.dst_dt = r.dw_dst_dt;
        e.dw.count = r.count;
        e.dw.scales = { 2.f };
        attr.post_ops.entries.push_back(e);
        std::unique_ptr<pd_t> pd;
        EXPECT_EQ(create(r.c.impl, od, attr, pd), U) << r.name;
    }
}

// Requests through the flat interface as a user makes them: the library's
// choice, and the operation descriptor that query 66 answers for either
// kind.
TEST(Convolution, FlatInterfaceRequests) {
    const float rt = VYXL_RUNTIME_F32_VAL_REP.f;
    struct row_t {
        const char *name;
        conv_case_t c;
        bool rt_scales, dw;
        const char *impl;
    };
    const row_t rows[] = {
        { "bf16_bwd_d_f32_diff_dst",
                mk("", DIRECT, BWD_D, 4, 1, 2, 16, 16, { 7, 7 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, 0, F),
                false, false,
                gemm_bf16_native() ? "direct_conv" : "gemm_conv" },
        { "bf16_bwd_w_f32_diff_dst",
                mk("", DIRECT, BWD_W, 4, 1, 2, 16, 16, { 7, 7 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, B, B, F, F),
                false, false,
                gemm_bf16_native() ? "direct_conv" : "gemm_conv" },
        { "deconv_f32", mk("", DECONV, FWD, 4, 1, 2, 16, 16, { 4, 4 },
                                { 3, 3 }, { 2, 2 }, { 0, 0 }, { 1, 1 },
                                { 1, 1 }, F, F, F, F),
                false, false, "gemm_deconv" },
        { "deconv_u8_runtime_scales",
                mk("", DECONV, FWD, 4, 1, 2, 16, 16, { 4, 4 }, { 3, 3 },
                        { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8, F, U8),
                true, false, "direct_deconv" },
        { "fused_dw_runtime_scales",
                mk("", DIRECT, FWD, 4, 1, 2, 16, 16, { 8, 8 }, { 1, 1 },
                        { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, U8, S8, F, U8),
                true, true, "gemm_conv" },
    };
    for (const row_t &r : rows) {
        problem_t pb(r.c);
        op_desc_t od;
        ASSERT_EQ(make_od(r.c, pb, od, 0), vyxl_success) << r.name;
        test::attr_builder_t ab;
        if (r.rt_scales) ab.oscales(1, 2, &rt);
        vyxl_post_ops *po = nullptr;
        vyxl_primitive_attr *attr = nullptr;
        ASSERT_EQ(vyxl_primitive_attr_clone(&attr, ab.handle()), vyxl_success);
        if (r.dw) {
            vyxl_post_ops_create(&po);
            vyxl_post_ops_append_dw_k3s1p1(po, vyxl_s8, vyxl_f32, vyxl_u8, 0, 0,
                    nullptr);
            vyxl_primitive_attr_set_post_ops(attr, po);
        }
        vyxl_primitive_desc *pd = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pd, &od.conv, attr,
                          const_cast<vyxl_engine *>(&test::engine()), nullptr),
                vyxl_success)
                << r.name;
        vyxl_post_ops_destroy(po);
        vyxl_primitive_attr_destroy(attr);
        if (pd == nullptr) continue;
        const char *impl = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &impl);
        EXPECT_STREQ(impl, r.impl) << r.name;
        const int kind = r.c.impl == DECONV ? vyxl_deconvolution
                                            : vyxl_convolution;
        for (int q : { (int)vyxl_query_convolution_d, vyxl_query_some_d + kind }) {
            const vyxl_convolution_desc_t *cd = nullptr;
            EXPECT_EQ(vyxl_primitive_desc_query(pd, (vyxl_query_t)q, 0, &cd),
                    vyxl_success)
                    << r.name << ": query " << q;
            if (cd == nullptr) continue;
            EXPECT_EQ(cd->primitive_kind, kind) << r.name << ": query " << q;
            EXPECT_EQ(cd->prop_kind, r.c.prop) << r.name << ": query " << q;
        }
        vyxl_primitive_desc_destroy(pd);
    }
}

// The work buffers of the GEMM loops and the fused intermediate are the
// primitive's scratchpad: reported in library mode as the memory it uses
// (query 6), in user mode as argument 80 that execution requires and
// writes within its size; both modes give the same results.
TEST(Convolution, ScratchpadThroughFlatInterface) {
    struct row_t {
        const char *name;
        conv_case_t c;
        bool dw, has_scratch;
        const char *impl;
        int alg;
    };
    const row_t rows[] = {
        { "gemm_fwd_f32",
                mk("", GEMM, FWD, 4, 1, 2, 16, 24, { 9, 9 }, { 3, 3 }, { 1, 1 },
                        { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
                false, true, "gemm_conv", 0 },
        { "wino_fwd_f32",
                mk("", DIRECT, FWD, 4, 1, 2, 16, 24, { 9, 9 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
                false, true, "wino_conv", vyxl_convolution_winograd },
        { "wino_fwd_u8",
                mk("", DIRECT, FWD, 4, 1, 2, 16, 24, { 9, 9 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8, F, U8),
                false, true, "wino_conv", vyxl_convolution_winograd },
        { "gemm_fwd_u8",
                mk("", GEMM, FWD, 4, 2, 2, 16, 32, { 7, 7 }, { 3, 3 }, { 2, 2 },
                        { 0, 0 }, { 1, 1 }, { 1, 1 }, U8, S8, F, U8),
                false, true, "gemm_conv", 0 },
        { "gemm_bwd_d_scatter",
                mk("", GEMM, BWD_D, 4, 1, 2, 3, 24, { 9, 9 }, { 3, 3 },
                        { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F),
                false, true, "gemm_conv", 0 },
        { "gemm_bwd_d_tiles",
                mk("", GEMM, BWD_D, 4, 1, 2, 24, 16, { 9, 9 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, 0, F),
                false, true, "gemm_conv", 0 },
        { "gemm_bwd_w_partials",
                mk("", GEMM, BWD_W, 4, 1, 2, 16, 24, { 9, 9 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
                false, true, "gemm_conv", 0 },
        { "gemm_deconv_fwd",
                mk("", GEMM_DECONV, FWD, 4, 1, 2, 16, 16, { 5, 5 }, { 3, 3 },
                        { 2, 2 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
                false, true, "gemm_deconv", 0 },
        { "direct_fused_dw_intermediate",
                mk("", DIRECT, FWD, 4, 1, 2, 8, 16, { 8, 8 }, { 1, 1 },
                        { 1, 1 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, U8, S8, F, U8),
                true, true, "direct_conv", 0 },
        { "direct_none",
                mk("", DIRECT, FWD, 4, 8, 2, 8, 8, { 6, 6 }, { 3, 3 },
                        { 1, 1 }, { 0, 0 }, { 1, 1 }, { 1, 1 }, F, F, F, F),
                false, false, "direct_conv", 0 },
    };
    for (const row_t &r : rows) {
        problem_t pb(r.c);
        op_desc_t od;
        ASSERT_EQ(make_od(r.c, pb, od, r.alg), vyxl_success) << r.name;
        vyxl_post_ops *po = nullptr;
        if (r.dw) {
            vyxl_post_ops_create(&po);
            vyxl_post_ops_append_dw_k3s2p1(
                    po, vyxl_s8, vyxl_data_type_undef, vyxl_u8, 0, 0, nullptr);
        }
        const int p = r.c.prop;
        const int out = p == BWD_W ? VYXL_ARG_DIFF_WEIGHTS
                : p == BWD_D       ? VYXL_ARG_DIFF_SRC
                                   : VYXL_ARG_DST;
        test::check_scratchpad_modes(
                { r.name, &od.conv, po, r.impl, out, r.has_scratch },
                r.alg == vyxl_convolution_winograd);
        vyxl_post_ops_destroy(po);
    }
}

TEST(Convolution, FormatAnyChoices) {
    struct row_t {
        const char *name;
        conv_case_t c;
        int src_tag, dst_tag, wei_tag;
    };
    const row_t rows[] = {
        { "ic3_plain_src_blocked_dst",
                mk("", DIRECT, FWD, 4, 1, 2, 3, 96, { 27, 27 }, { 11, 11 },
                        { 4, 4 }, { 0, 0 }, { 0, 0 }, { 0, 0 }, F, F, 0, F),
                vyxl_abcd, vyxl_aBcd16b, vyxl_abcd },
        { "groups2_blocked",
                mk("", GEMM, FWD, 4, 2, 2, 96, 256, { 27, 27 }, { 5, 5 },
                        { 1, 1 }, { 0, 0 }, { 2, 2 }, { 2, 2 }, F, F, 0, F),
                vyxl_aBcd16b, vyxl_aBcd16b, vyxl_abcde },
        { "per_group_8",
                mk("", DIRECT, FWD, 5, 2, 1, 16, 48, { 3, 3, 3 }, { 1, 1, 1 },
                        { 1, 1, 1 }, { 0, 0, 0 }, { 0, 0, 0 }, { 0, 0, 0 }, B,
                        B, 0, B),
                vyxl_aBcde8b, vyxl_aBcde8b, vyxl_abcdef },
        { "int8_channels_last_f32_dst",
                mk("", DIRECT, FWD, 3, 1, 1, 16, 16, { 5 }, { 3 }, { 1 }, { 0 },
                        { 0 }, { 0 }, U8, S8, 0, F),
                vyxl_acb, vyxl_acb, vyxl_abc },
    };
    for (const row_t &r : rows) {
        problem_t pb(r.c);
        std::unique_ptr<pd_t> pd;
        ASSERT_EQ(make_pd(r.c, pb, pd), vyxl_success) << r.name;
        EXPECT_TRUE(md_matches_tag(*pd->arg_md(VYXL_ARG_SRC), r.src_tag))
                << r.name << ": src";
        EXPECT_TRUE(md_matches_tag(*pd->arg_md(VYXL_ARG_DST), r.dst_tag))
                << r.name << ": dst";
        EXPECT_TRUE(md_matches_tag(*pd->arg_md(VYXL_ARG_WEIGHTS), r.wei_tag))
                << r.name << ": weights";
        EXPECT_EQ(pd->op_desc().conv.alg_kind, vyxl_convolution_direct)
                << r.name << ": auto resolves to direct";
    }
}

} // namespace
} // namespace lib
} // namespace vyxl
