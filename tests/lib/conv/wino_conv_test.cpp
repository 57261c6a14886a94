// Winograd convolution: the F(4x4, 3x3) kernels of every instruction set
// this machine runs, called directly, against double-precision direct sums
// within a bound taken from the magnitude of the terms of each point; then
// the flat interface, which offers Winograd where the library reports the
// level it needs (f32 by the kernels, the 8-bit form exactly) and refuses
// it everywhere else.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/primitive_desc.hpp"
#include "cpu/conv/conv_pd.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/conv/wino_conv_kernels.hpp"
#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {
namespace {

// Relative to the sum of the magnitudes of a point's terms. The kernels
// measure below 1e-6; a wrong transform constant gives far more.
constexpr double tolerance = 5e-6;

struct shape_t {
    const char *name;
    dim_t mb, ic, oc, ih, iw;
    dim_t pt, pb, pl, pr; // paddings: top, bottom, left, right
    bool bias;
    int stag, wtag, dtag;
    dim_t oh() const { return ih + pt + pb - 2; }
    dim_t ow() const { return iw + pl + pr - 2; }
};

const shape_t shapes[] = {
    { "blocked16_pad1", 1, 16, 16, 8, 8, 1, 1, 1, 1, true, vyxl_aBcd16b,
            vyxl_abcd, vyxl_aBcd16b },
    { "odd_plain_tails", 2, 3, 5, 5, 7, 1, 1, 1, 1, true, vyxl_abcd,
            vyxl_abcd, vyxl_abcd },
    { "pad0_nhwc_channel_tails", 1, 17, 33, 9, 11, 0, 0, 0, 0, false,
            vyxl_acdb, vyxl_acdb, vyxl_acdb },
    { "pad_top_left_blocked8", 2, 20, 24, 10, 6, 1, 0, 1, 0, true,
            vyxl_aBcd8b, vyxl_abcd, vyxl_aBcd16b },
    { "pad_bottom_right", 1, 24, 20, 6, 10, 0, 1, 0, 1, false, vyxl_aBcd16b,
            vyxl_abcd, vyxl_aBcd8b },
    { "pad_top_right_minibatch", 3, 32, 48, 13, 13, 1, 0, 0, 1, true,
            vyxl_aBcd16b, vyxl_abcd, vyxl_aBcd16b },
    { "single_output", 1, 1, 1, 3, 3, 0, 0, 0, 0, true, vyxl_abcd, vyxl_abcd,
            vyxl_abcd },
    { "many_blocks", 4, 32, 48, 20, 20, 1, 1, 1, 1, true, vyxl_aBcd16b,
            vyxl_abcd, vyxl_aBcd16b },
    { "few_tiles_wide_oc", 1, 64, 256, 6, 6, 1, 1, 1, 1, true, vyxl_aBcd16b,
            vyxl_abcd, vyxl_aBcd16b },
};

md_t make_md(const std::vector<dim_t> &dims, int dt, int tag) {
    md_t md;
    std::memset(&md, 0, sizeof(md));
    EXPECT_EQ(md_init_by_tag(md, (int)dims.size(), dims.data(), dt, tag),
            vyxl_success);
    return md;
}

// Deterministic fills: values in [-1, 1] with 2^-10 steps for f32, small
// integers for the 8-bit form.
float fill_value(int dt, int kind, dim_t i) {
    uint64_t x = (uint64_t)i * 0x9E3779B97F4A7C15ull + (uint64_t)kind * 977;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    if (dt == vyxl_u8) return (float)(x % 9);
    if (dt == vyxl_s8) return (float)((int)(x % 9) - 4);
    return (float)((int)(x % 2049) - 1024) / 1024.f;
}

// A tensor with its logical values (mb, c, h, w order, or oc, ic, kh, kw).
struct tensor_t {
    md_t md;
    std::vector<unsigned char> buf;
    std::vector<float> v;
    tensor_t(const std::vector<dim_t> &dims, int dt, int tag, int kind)
        : md(make_md(dims, dt, tag))
        , buf(md_size(md) + 1, 0)
        , v((size_t)md_nelems(md)) {
        for (dim_t l = 0; l < (dim_t)v.size(); ++l) {
            v[l] = fill_value(dt, kind, l);
            store_from_f32(dt, buf.data(), md_off_l(md, l), v[l]);
        }
    }
    std::vector<float> read() const {
        std::vector<float> r(v.size());
        for (dim_t l = 0; l < (dim_t)r.size(); ++l)
            r[l] = load_as_f32(md.data_type, buf.data(), md_off_l(md, l));
        return r;
    }
};

struct problem_t {
    shape_t sh;
    tensor_t src, wei, bia, dst;
    explicit problem_t(const shape_t &s, int sdt = vyxl_f32,
            int wdt = vyxl_f32, int ddt = vyxl_f32)
        : sh(s)
        , src({ s.mb, s.ic, s.ih, s.iw }, sdt, s.stag, 0)
        , wei({ s.oc, s.ic, 3, 3 }, wdt, s.wtag, 1)
        , bia({ s.oc }, vyxl_f32, vyxl_a, 2)
        , dst({ s.mb, s.oc, s.oh(), s.ow() }, ddt, s.dtag, 3) {}

    status_t op_desc(vyxl_convolution_desc_t &cd, int alg,
            int prop = vyxl_forward_training) const {
        const dim_t st[2] = { 1, 1 }, dl[2] = { 0, 0 };
        const dim_t pl[2] = { sh.pt, sh.pl }, pr[2] = { sh.pb, sh.pr };
        return vyxl_dilated_convolution_forward_desc_init(&cd,
                (vyxl_prop_kind_t)prop, (vyxl_alg_kind_t)alg, &src.md,
                &wei.md, sh.bias ? &bia.md : nullptr, &dst.md, st, dl, pl, pr);
    }

    // Double-precision direct sums and the magnitudes of their terms.
    void direct(std::vector<double> &out, std::vector<double> &mag) const {
        const shape_t &s = sh;
        const dim_t OH = s.oh(), OW = s.ow();
        out.assign((size_t)(s.mb * s.oc * OH * OW), 0.);
        mag.assign(out.size(), 0.);
        auto x_at = [&](dim_t n, dim_t c, dim_t h, dim_t w) {
            return (double)src.v[((n * s.ic + c) * s.ih + h) * s.iw + w];
        };
        auto w_at = [&](dim_t o, dim_t c, dim_t kh, dim_t kw) {
            return (double)wei.v[((o * s.ic + c) * 3 + kh) * 3 + kw];
        };
        size_t i = 0;
        for (dim_t n = 0; n < s.mb; ++n)
            for (dim_t o = 0; o < s.oc; ++o)
                for (dim_t y = 0; y < OH; ++y)
                    for (dim_t x = 0; x < OW; ++x, ++i) {
                        double acc = s.bias ? bia.v[o] : 0.;
                        double m = std::fabs(acc);
                        for (dim_t c = 0; c < s.ic; ++c)
                            for (dim_t kh = 0; kh < 3; ++kh)
                                for (dim_t kw = 0; kw < 3; ++kw) {
                                    const dim_t h = y - s.pt + kh,
                                                w = x - s.pl + kw;
                                    if (h < 0 || h >= s.ih || w < 0
                                            || w >= s.iw)
                                        continue;
                                    const double t
                                            = x_at(n, c, h, w) * w_at(o, c, kh, kw);
                                    acc += t;
                                    m += std::fabs(t);
                                }
                        out[i] = acc;
                        mag[i] = m;
                    }
    }
};

// The largest error of got against the direct sums, relative to the
// magnitude of each point's terms (absolute where they are all zero).
double max_error(const std::vector<float> &got, const problem_t &pb) {
    std::vector<double> exact, mag;
    pb.direct(exact, mag);
    double worst = 0.;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = std::fabs(got[i] - exact[i]);
        worst = std::max(worst, mag[i] > 0. ? d / mag[i] : d);
    }
    return worst;
}

const char *isa_name(wino_isa_t isa) {
    switch (isa) {
    case wino_isa_t::avx512: return "avx512";
    case wino_isa_t::avx2: return "avx2";
    default: return "baseline";
    }
}

// The kernels of every usable instruction set, on operands addressed the
// way a direct convolution of the same descriptors addresses them.
TEST(WinogradKernels, AgainstDirectSums) {
    for (const shape_t &s : shapes) {
        problem_t pb(s);
        op_desc_t od;
        ASSERT_EQ(pb.op_desc(od.conv, vyxl_convolution_direct), vyxl_success)
                << s.name;
        pd_t *raw = nullptr;
        ASSERT_EQ(direct_conv_create(&raw, od, attr_t(), vyxl_engine(), nullptr),
                vyxl_success)
                << s.name;
        std::unique_ptr<conv_pd_t> pd(static_cast<conv_pd_t *>(raw));
        ASSERT_TRUE(wino_conv_f32_applicable(pd->shape())) << s.name;
        const data_view_t sv(pd->src_md()), dv(pd->dst_md());
        const wei_view_t wv(pd->wei_md(), 4, false);
        epilogue_t ep;
        if (s.bias) epilogue_set_bias(ep, pd->bias_md(), pb.bia.buf.data());
        const wino_conv_plan_t wp = wino_conv_plan(pd->shape());
        std::vector<char> scratch(wp.bytes);
        for (wino_isa_t isa : { wino_isa_t::baseline, wino_isa_t::avx2,
                     wino_isa_t::avx512 }) {
            if (!wino_isa_usable(isa)) continue;
            problem_t run(s);
            conv_pass_t p;
            p.s = &pd->shape();
            p.in_dt = p.wei_dt = p.out_dt = vyxl_f32;
            p.in = run.src.buf.data();
            p.wei = run.wei.buf.data();
            p.out = run.dst.buf.data();
            p.in_v = &sv, p.out_v = &dv, p.wei_v = &wv;
            p.ep = &ep;
            p.wino_plan = &wp;
            p.scratch = scratch.data();
            wino_conv_fwd(p, isa);
            const double err = max_error(run.dst.read(), run);
            EXPECT_LT(err, tolerance)
                    << s.name << " (" << isa_name(isa) << "): error " << err;
        }
    }
}

// Creates and runs a descriptor on pb's tensors through the flat interface:
// the status of the primitive-descriptor creation and the implementation.
struct flat_run_t {
    vyxl_status_t status = vyxl_success;
    std::string impl;
};

flat_run_t run_flat(const vyxl_convolution_desc_t &cd, problem_t &pb) {
    flat_run_t r;
    vyxl_engine_t eng = nullptr;
    EXPECT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    vyxl_primitive_desc_t pd = nullptr;
    r.status = vyxl_primitive_desc_create(&pd, &cd, nullptr, eng, nullptr);
    if (r.status == vyxl_success) {
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        r.impl = name ? name : "";
    }
    if (r.status == vyxl_success) {
        vyxl_primitive_t prim = nullptr;
        vyxl_stream_t stream = nullptr;
        EXPECT_EQ(vyxl_primitive_create(&prim, pd), vyxl_success);
        EXPECT_EQ(vyxl_stream_create(&stream, eng, 1), vyxl_success);
        std::vector<vyxl_exec_arg_t> args;
        std::vector<vyxl_memory_t> mems;
        auto add = [&](int arg, tensor_t &t) {
            vyxl_memory_t m = nullptr;
            EXPECT_EQ(vyxl_memory_create(&m, &t.md, eng, t.buf.data()),
                    vyxl_success);
            mems.push_back(m);
            args.push_back({ arg, m });
        };
        add(VYXL_ARG_SRC, pb.src);
        add(VYXL_ARG_WEIGHTS, pb.wei);
        if (pb.sh.bias) add(VYXL_ARG_BIAS, pb.bia);
        add(VYXL_ARG_DST, pb.dst);
        EXPECT_EQ(vyxl_primitive_execute(
                          prim, stream, (int)args.size(), args.data()),
                vyxl_success);
        EXPECT_EQ(vyxl_stream_wait(stream), vyxl_success);
        for (vyxl_memory_t m : mems)
            vyxl_memory_destroy(m);
        vyxl_stream_destroy(stream);
        vyxl_primitive_destroy(prim);
    }
    if (pd) vyxl_primitive_desc_destroy(pd);
    vyxl_engine_destroy(eng);
    return r;
}

// The flat answer against the offer: 3 when not offered, else created by
// the Winograd implementation. True when it ran.
bool ran_as_offered(const flat_run_t &r, bool offered, const char *name) {
    if (!offered) {
        EXPECT_EQ(r.status, vyxl_unimplemented) << name;
        return false;
    }
    EXPECT_EQ(r.status, vyxl_success) << name;
    EXPECT_EQ(r.impl, "wino_conv") << name;
    return r.status == vyxl_success;
}

// f32 through the flat interface: offered with the Winograd implementation
// exactly where the library reports AVX512F usable, refused (3) elsewhere.
TEST(WinogradFlat, F32WhereTheLevelIsUsable) {
    const bool offered = mayiuse(cpu_isa_t::avx512_common);
    for (const shape_t &s : shapes) {
        problem_t pb(s);
        vyxl_convolution_desc_t cd;
        ASSERT_EQ(pb.op_desc(cd, vyxl_convolution_winograd), vyxl_success);
        if (!ran_as_offered(run_flat(cd, pb), offered, s.name)) continue;
        const double err = max_error(pb.dst.read(), pb);
        EXPECT_LT(err, tolerance) << s.name << ": error " << err;
    }
}

// The 8-bit form reports the Winograd implementation and equals the
// direct convolution bit for bit.
TEST(WinogradFlat, Int8IsExact) {
    const bool offered = mayiuse(cpu_isa_t::avx512_core);
    for (const shape_t &s : { shapes[0], shapes[3], shapes[5] }) {
        problem_t wino(s, vyxl_u8, vyxl_s8, vyxl_u8),
                direct(s, vyxl_u8, vyxl_s8, vyxl_u8);
        vyxl_convolution_desc_t cw, cdir;
        ASSERT_EQ(wino.op_desc(cw, vyxl_convolution_winograd), vyxl_success);
        ASSERT_EQ(direct.op_desc(cdir, vyxl_convolution_direct), vyxl_success);
        if (!ran_as_offered(run_flat(cw, wino), offered, s.name)) continue;
        ASSERT_EQ(run_flat(cdir, direct).status, vyxl_success);
        const std::vector<float> a = wino.dst.read(), b = direct.dst.read();
        bool varies = false;
        for (size_t i = 0; i < a.size(); ++i) {
            varies = varies || a[i] != a[0];
            ASSERT_EQ(a[i], b[i]) << s.name << ": element " << i;
        }
        EXPECT_TRUE(varies) << s.name << ": degenerate output";
    }
}

// Requests outside the Winograd offer, refused (3) on every machine.
TEST(WinogradFlat, Refusals) {
    const shape_t base = { "base", 1, 16, 32, 7, 7, 1, 1, 1, 1, false,
        vyxl_format_tag_any, vyxl_format_tag_any, vyxl_format_tag_any };
    struct row_t {
        const char *name;
        dim_t kernel, stride, dilation, pad;
        int prop;
        int groups; // weights with a groups dimension
        int attr; // 0 none, 1 relu post-op, 2 sum post-op, 3 output scale
        int sdt, wdt, ddt;
    };
    const int F = vyxl_f32, U8 = vyxl_u8, S8 = vyxl_s8;
    const int FWD = vyxl_forward_training;
    const row_t rows[] = {
        { "padding2_f32", 3, 1, 0, 2, FWD, 0, 0, F, F, F },
        { "padding2_u8", 3, 1, 0, 2, FWD, 0, 0, U8, S8, U8 },
        { "kernel2_f32", 2, 1, 0, 1, FWD, 0, 0, F, F, F },
        { "kernel2_u8", 2, 1, 0, 1, FWD, 0, 0, U8, S8, U8 },
        { "kernel5", 5, 1, 0, 1, FWD, 0, 0, F, F, F },
        { "stride2", 3, 2, 0, 1, FWD, 0, 0, F, F, F },
        { "dilation", 3, 1, 1, 1, FWD, 0, 0, F, F, F },
        { "groups", 3, 1, 0, 1, FWD, 2, 0, F, F, F },
        { "inference", 3, 1, 0, 1, vyxl_forward_inference, 0, 0, F, F, F },
        { "relu_post_op", 3, 1, 0, 1, FWD, 0, 1, F, F, F },
        { "sum_post_op", 3, 1, 0, 1, FWD, 0, 2, F, F, F },
        { "u8_output_scale", 3, 1, 0, 1, FWD, 0, 3, U8, S8, U8 },
        { "u8_f32_dst", 3, 1, 0, 1, FWD, 0, 0, U8, S8, F },
        { "bf16", 3, 1, 0, 1, FWD, 0, 0, vyxl_bf16, vyxl_bf16, vyxl_bf16 },
    };
    vyxl_engine_t eng = nullptr;
    ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
    for (const row_t &r : rows) {
        const dim_t ext = (r.kernel - 1) * (r.dilation + 1) + 1;
        const dim_t o = (base.ih + 2 * r.pad - ext) / r.stride + 1;
        const md_t src = make_md({ 1, 16, 7, 7 }, r.sdt, base.stag);
        const md_t wei = r.groups
                ? make_md({ 2, 16, 8, r.kernel, r.kernel }, r.wdt, vyxl_abcde)
                : make_md({ 32, 16, r.kernel, r.kernel }, r.wdt, vyxl_abcd);
        const md_t dst = make_md({ 1, 32, o, o }, r.ddt, base.dtag);
        const dim_t st[2] = { r.stride, r.stride },
                    dl[2] = { r.dilation, r.dilation }, pd[2] = { r.pad, r.pad };
        vyxl_convolution_desc_t cd;
        ASSERT_EQ(vyxl_dilated_convolution_forward_desc_init(&cd,
                          (vyxl_prop_kind_t)r.prop, vyxl_convolution_winograd,
                          &src, &wei, nullptr, &dst, st, dl, pd, pd),
                vyxl_success)
                << r.name;
        vyxl_primitive_attr_t attr = nullptr;
        ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
        if (r.attr == 1 || r.attr == 2) {
            vyxl_post_ops_t po = nullptr;
            ASSERT_EQ(vyxl_post_ops_create(&po), vyxl_success);
            if (r.attr == 1)
                vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_relu, 0, 0);
            else
                vyxl_post_ops_append_sum(po, 1.f);
            vyxl_primitive_attr_set_post_ops(attr, po);
            vyxl_post_ops_destroy(po);
        } else if (r.attr == 3) {
            const float scale = 0.5f;
            vyxl_primitive_attr_set_output_scales(attr, 1, 0, &scale);
        }
        vyxl_primitive_desc_t pdesc = nullptr;
        EXPECT_EQ(vyxl_primitive_desc_create(&pdesc, &cd, attr, eng, nullptr),
                vyxl_unimplemented)
                << r.name;
        if (pdesc) vyxl_primitive_desc_destroy(pdesc);
        vyxl_primitive_attr_destroy(attr);
    }
    vyxl_engine_destroy(eng);
}

} // namespace
} // namespace lib
} // namespace vyxl
