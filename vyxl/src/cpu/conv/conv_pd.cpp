// Convolution and deconvolution descriptors and their primitive: what each
// implementation accepts, the layouts it settles, and the dispatch of one
// execution to the frame's forward, backward-data or weight-gradient loops.
#include "cpu/conv/conv_pd.hpp"

#include "cpu/conv/direct_conv_kernels.hpp"
#include "cpu/conv/gemm_conv_kernels.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/conv/wino_conv_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

const status_t unimpl = vyxl_unimplemented;

// Forward data types: f32; bf16 with f32 or bf16 destination and bias;
// u8/s8 sources with s8 weights.
bool fwd_types_ok(int s, int w, int b, int d) {
    if (s == vyxl_f32)
        return w == vyxl_f32 && d == vyxl_f32 && one_of(b, { 0, vyxl_f32 });
    if (s == vyxl_bf16)
        return w == vyxl_bf16 && one_of(d, { vyxl_f32, vyxl_bf16 })
                && one_of(b, { 0, vyxl_f32, vyxl_bf16 });
    if (is_int8(s))
        return w == vyxl_s8
                && one_of(d, { vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8 })
                && one_of(b, { 0, vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8 });
    return false;
}

// The tag of an explicit data layout, among those a convolution offers.
int data_tag_of(const md_t &md) {
    static const int tags[3][5] = {
        { vyxl_abc, vyxl_acb, vyxl_aBc4b, vyxl_aBc8b, vyxl_aBc16b },
        { vyxl_abcd, vyxl_acdb, vyxl_aBcd4b, vyxl_aBcd8b, vyxl_aBcd16b },
        { vyxl_abcde, vyxl_acdeb, vyxl_aBcde4b, vyxl_aBcde8b, vyxl_aBcde16b },
    };
    if (md.ndims < 3 || md.ndims > 5) return vyxl_format_tag_undef;
    for (int t : tags[md.ndims - 3])
        if (md_matches_tag(md, t)) return t;
    return vyxl_format_tag_undef;
}

} // namespace

conv_pd_t::conv_pd_t(const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, conv_impl_t impl)
    : pd_t(od.kind(), &od, &attr, engine)
    , impl_(impl) {}

const char *conv_pd_t::name() const {
    if (impl_ == conv_impl_t::wino) return "wino_conv";
    if (impl_ == conv_impl_t::blocked) return "blocked_conv";
    if (impl_ == conv_impl_t::gemm)
        return deconv() ? "gemm_deconv" : "gemm_conv";
    return deconv() ? "direct_deconv" : "direct_conv";
}

// Backward directions take f32 and brain-float tensors in any mix: a
// brain-float training pass keeps its data in brain float and may keep
// gradients in f32. They compute in f32.
status_t conv_pd_t::check_data_types() const {
    const int s = src_md_.data_type, w = wei_md_.data_type,
              d = dst_md_.data_type;
    const int b = md_is_zero(bias_md_) ? 0 : bias_md_.data_type;
    const int p = prop();
    if (is_fwd(p)) return fwd_types_ok(s, w, b, d) ? vyxl_success : unimpl;
    auto fp = [](int dt) { return one_of(dt, { vyxl_f32, vyxl_bf16 }); };
    const bool bias_ok = p == vyxl_backward_data || b == 0 || fp(b);
    return fp(s) && fp(w) && fp(d) && bias_ok ? vyxl_success : unimpl;
}

// Forward only: post-op chains, with a fused depthwise stage for a
// convolution; 8-bit integer requests also take output scales, static or
// given at run time, and, for a convolution, source and destination zero
// points.
uint32_t conv_pd_t::accepted_attrs() const {
    if (!is_fwd(prop())) return 0;
    uint32_t m = attr_po_chain;
    if (!deconv()) m |= attr_po_dw;
    if (is_int8(src_md_.data_type)) {
        m |= attr_oscale_any;
        if (!deconv()) m |= attr_zp_src | attr_zp_dst;
    }
    return m;
}

// Scales and zero points come one for all (mask 0) or one per channel
// (mask 2).
status_t conv_pd_t::check_attr() const {
    const attr_t &a = attr_;
    VYXL_CHECK(attr_check(a, accepted_attrs()));
    const dim_t OC = dst_md_.dims[1];
    const scales_t &os = a.output_scales;
    if (!os.is_default()) {
        if (os.mask != 0 && os.mask != 2) return unimpl;
        if (!os.runtime && os.values.size() != 1
                && (dim_t)os.values.size() != OC)
            return unimpl;
    }
    for (const auto &z : a.zero_points) {
        if (z.second.is_default()) continue;
        if (z.second.mask != 0 && z.second.mask != 2) return unimpl;
        const dim_t C = z.first == VYXL_ARG_SRC ? src_md_.dims[1] : OC;
        if (!z.second.runtime && z.second.values.size() != 1
                && (dim_t)z.second.values.size() != C)
            return unimpl;
    }
    // A chain with a depthwise entry is checked with the fusion.
    if (a.post_ops.find(vyxl_convolution) >= 0) return vyxl_success;
    return post_ops_check(a.post_ops, dst_md_);
}

// The depthwise stage is the 3x3 convolution of the intermediate with
// groups = channels, stride 1 or 2, padding 1 at the start and whatever
// end padding gives ceil(I / S) outputs. Only element-wise entries may come
// before it (there is no intermediate destination to sum into), element-wise
// and sum entries after it. The first convolution's output scales may
// come at run time; the depthwise stage's own scales are static.
status_t conv_pd_t::init_dw_fusion() {
    const post_ops_t &chain = attr_.post_ops;
    dw_idx_ = chain.find(vyxl_convolution);
    if (chain.find(vyxl_convolution, dw_idx_ + 1) >= 0
            || chain.find(vyxl_binary) >= 0)
        return unimpl;
    const post_op_t &dw = chain.entries[dw_idx_];
    const int nd = src_md_.ndims;
    const dim_t OC = dst_md_.dims[1];

    conv_po_.entries.assign(
            chain.entries.begin(), chain.entries.begin() + dw_idx_);
    dw_po_.entries.assign(
            chain.entries.begin() + dw_idx_ + 1, chain.entries.end());

    mid_md_ = zero_md();
    VYXL_CHECK(md_init_by_tag(
            mid_md_, nd, dst_md_.dims, dst_md_.data_type, plain_tag(nd)));
    VYXL_CHECK(post_ops_check(conv_po_, mid_md_, attr_po_eltwise));

    const int mid_dt = mid_md_.data_type;
    if (dw.dw.wei_dt != wei_md_.data_type
            || !fwd_types_ok(mid_dt, dw.dw.wei_dt, dw.dw.bias_dt, dw.dw.dst_dt))
        return unimpl;
    if (dw.dw.count > 0) {
        if (!is_int8(mid_dt) || (dw.dw.mask != 0 && dw.dw.mask != 2))
            return unimpl;
        if (dw.dw.scales.size() != 1 && (dim_t)dw.dw.scales.size() != OC)
            return unimpl;
    }

    conv_shape_t &d = dw_shape_;
    d = conv_shape_t();
    d.ndims = nd;
    d.with_groups = true;
    d.G = d.IC = d.OC = OC;
    d.ICG = d.OCG = 1;
    d.MB = shape_.MB;
    dim_t out_dims[VYXL_MAX_NDIMS] = { shape_.MB, OC };
    dim_t wei_dims[VYXL_MAX_NDIMS] = { OC, 1, 1 };
    for (int i = 0; i < nd - 2; ++i) {
        const int j = 3 - (nd - 2) + i;
        d.I[j] = shape_.O[j];
        d.K[j] = 3;
        d.S[j] = dw.dw.stride;
        d.P[j] = 1;
        d.O[j] = (d.I[j] + d.S[j] - 1) / d.S[j];
        out_dims[2 + i] = d.O[j];
        wei_dims[3 + i] = 3;
    }

    // The fused destination keeps the layout asked for the descriptor's.
    int tag = md_is_any(dst_md_) ? conv_data_tag(nd, src_md_.data_type, OC)
                                 : data_tag_of(dst_md_);
    if (tag == vyxl_format_tag_undef) return unimpl;
    md_t out = zero_md();
    VYXL_CHECK(md_init_by_tag(out, nd, out_dims, dw.dw.dst_dt, tag));
    VYXL_CHECK(post_ops_check(dw_po_, out, attr_po_eltwise | attr_po_sum));
    dst_md_ = out;

    dw_wei_md_ = zero_md();
    VYXL_CHECK(md_init_by_tag(
            dw_wei_md_, nd + 1, wei_dims, dw.dw.wei_dt, plain_tag(nd + 1)));
    dw_bias_md_ = zero_md();
    if (dw.dw.bias_dt != 0) {
        const dim_t bd[1] = { OC };
        VYXL_CHECK(md_init_by_tag(dw_bias_md_, 1, bd, dw.dw.bias_dt, vyxl_a));
    }
    return vyxl_success;
}

// Winograd is offered for a 2-D 3x3 stride-1 forward-training convolution
// with paddings of at most 1 and no attributes, where the processor level
// it needs is usable: f32 by the Winograd kernels, the 8-bit form exactly.
status_t conv_pd_t::check_winograd() const {
    const auto &cd = op_desc_.conv;
    const int s = src_md_.data_type, w = wei_md_.data_type,
              d = dst_md_.data_type;
    bool level_ok = false;
    if (s == vyxl_f32 && w == vyxl_f32 && d == vyxl_f32)
        level_ok = mayiuse(cpu_isa_t::avx512_common);
    else if (s == vyxl_u8 && w == vyxl_s8 && d == vyxl_u8)
        level_ok = mayiuse(cpu_isa_t::avx512_core);
    if (!level_ok) return unimpl;
    if (cd.prop_kind != vyxl_forward_training || src_md_.ndims != 4
            || wei_md_.ndims != 4 || !attr_.has_default_values())
        return unimpl;
    for (int i = 0; i < 2; ++i) {
        if (wei_md_.dims[2 + i] != 3 || cd.strides[i] != 1 || cd.dilates[i] != 0
                || cd.padding[0][i] < 0 || cd.padding[0][i] > 1
                || cd.padding[1][i] < 0 || cd.padding[1][i] > 1)
            return unimpl;
    }
    return vyxl_success;
}

status_t conv_pd_t::settle_layouts(const pd_t *hint) {
    auto settle = [&](md_t &md, int hint_arg, int tag) -> status_t {
        if (!md_is_any(md) || settle_from_hint(md, hint, kind_, hint_arg))
            return vyxl_success;
        return md_init_by_tag(md, md.ndims, md.dims, md.data_type, tag);
    };
    const dim_t G = shape_.G;
    const int nd = src_md_.ndims;
    VYXL_CHECK(settle(src_md_, VYXL_ARG_SRC,
            conv_data_tag(nd, src_md_.data_type, src_md_.dims[1] / G)));
    VYXL_CHECK(settle(dst_md_, VYXL_ARG_DST,
            conv_data_tag(nd, src_md_.data_type, dst_md_.dims[1] / G)));
    const int wei_tag = impl_ == conv_impl_t::blocked
            ? blocked_conv_any_wei_tag(src_md_, wei_md_, dst_md_, shape_.with_groups)
            : plain_tag(wei_md_.ndims);
    VYXL_CHECK(settle(wei_md_, VYXL_ARG_WEIGHTS, wei_tag));
    if (!md_is_zero(bias_md_))
        VYXL_CHECK(settle(bias_md_, VYXL_ARG_BIAS, vyxl_a));
    return vyxl_success;
}

status_t conv_pd_t::init(const pd_t *hint) {
    const auto &cd = op_desc_.conv;
    if (kind_ != vyxl_convolution && kind_ != vyxl_deconvolution) return unimpl;
    const int p = prop();
    if (!is_fwd(p) && p != vyxl_backward_data && p != vyxl_backward_weights)
        return unimpl;
    dir_mds(cd, p, src_md_, wei_md_, bias_md_, dst_md_);
    if (!md_usable(src_md_) || !md_usable(wei_md_) || !md_usable(dst_md_)
            || (!md_is_zero(bias_md_) && !md_usable(bias_md_)))
        return unimpl;
    VYXL_CHECK(check_data_types());
    VYXL_CHECK(check_attr());
    if (deconv()) {
        if (cd.alg_kind != vyxl_deconvolution_direct) return unimpl;
        // Integer deconvolution is offered forward only.
        if (!is_fwd(p) && is_int8(src_md_.data_type)) return unimpl;
    } else if (cd.alg_kind == vyxl_convolution_winograd) {
        if (impl_ != conv_impl_t::wino) return unimpl;
        VYXL_CHECK(check_winograd());
    } else if (cd.alg_kind != vyxl_convolution_direct
            || impl_ == conv_impl_t::wino) {
        return unimpl;
    }
    conv_shape_init(shape_, cd, deconv());
    if (impl_ == conv_impl_t::wino) {
        // f32 runs the Winograd kernels, the 8-bit form the GEMM loops.
        if (src_md_.data_type == vyxl_f32 && wino_conv_f32_applicable(shape_))
            wino_plan_ = wino_conv_plan(shape_);
        else
            plan_ = gemm_conv_plan(
                    conv_pass_kind_t::fwd, shape_, src_md_.data_type);
    }
    if (impl_ == conv_impl_t::gemm) {
        // The frame's forward pass runs for forward convolution and
        // backward-data deconvolution; its input is the source side of
        // forward convolution and of every weight gradient of a convolution.
        const bool frame_fwd = is_fwd(p) != deconv();
        const bool in_is_src = deconv() ? false : p != vyxl_backward_data;
        const int in_dt = (in_is_src ? src_md_ : dst_md_).data_type;
        const bool fwd_pass = frame_fwd && p != vyxl_backward_weights;
        if (!gemm_conv_applicable(shape_, in_dt, wei_md_.data_type, fwd_pass))
            return unimpl;
        plan_ = gemm_conv_plan(fwd_pass ? conv_pass_kind_t::fwd
                        : p == vyxl_backward_weights ? conv_pass_kind_t::bwd_w
                                                     : conv_pass_kind_t::bwd_d,
                shape_, in_dt);
        // The backward passes of a convolution and the weight gradient of a
        // deconvolution take the types gemm_conv_bwd_types allows; the
        // frame's backward-data loops of a deconvolution's forward pass read
        // and write f32 only: brain-float tensors there stay with the direct
        // loops.
        const int bias_dt = md_is_zero(bias_md_) ? 0 : bias_md_.data_type;
        const bool bwd = p == vyxl_backward_weights
                || (p == vyxl_backward_data && !deconv());
        if (bwd
                && !gemm_conv_bwd_types(src_md_.data_type, dst_md_.data_type,
                        wei_md_.data_type, bias_dt))
            return unimpl;
        if (!fwd_pass && !bwd
                && !(src_md_.data_type == vyxl_f32
                        && wei_md_.data_type == vyxl_f32
                        && dst_md_.data_type == vyxl_f32
                        && (bias_dt == 0 || bias_dt == vyxl_f32)))
            return unimpl;
        // Patches hold zeros in the padding, where a source zero point
        // must not apply: such requests stay with the direct loops.
        auto zp = attr_.zero_points.find(VYXL_ARG_SRC);
        if (zp != attr_.zero_points.end() && !zp->second.is_default())
            return unimpl;
    }
    if (impl_ == conv_impl_t::blocked) {
        // f32 convolution without a fused depthwise stage.
        if (deconv() || src_md_.data_type != vyxl_f32
                || attr_.post_ops.find(vyxl_convolution) >= 0)
            return unimpl;
    }
    VYXL_CHECK(settle_layouts(hint));
    if (impl_ == conv_impl_t::blocked
            && !blocked_conv_init(bconf_, shape_, p, src_md_, wei_md_, dst_md_))
        return unimpl;
    conv_po_ = attr_.post_ops;
    if (attr_.post_ops.find(vyxl_convolution) >= 0)
        VYXL_CHECK(init_dw_fusion());

    const dir_args_t r = dir_args(p);
    add_arg(r.src, src_md_, r.src_use);
    add_arg(r.wei, wei_md_, r.wei_use);
    if (!md_is_zero(bias_md_)) add_arg(r.bias, bias_md_, r.bias_use);
    add_arg(r.dst, dst_md_, r.dst_use);
    if (fused_dw()) {
        add_arg(VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_WEIGHTS, dw_wei_md_,
                arg_usage_t::input);
        if (!md_is_zero(dw_bias_md_))
            add_arg(VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_BIAS, dw_bias_md_,
                    arg_usage_t::input);
    }
    add_binary_post_op_args();
    set_scratchpad_size(loop_scratch_offset() + plan_.bytes + wino_plan_.bytes);
    return vyxl_success;
}

size_t conv_pd_t::loop_scratch_offset() const {
    return fused_dw() ? (md_size(mid_md_) + 63) / 64 * 64 : 0;
}

namespace {

class conv_primitive_t : public primitive_t {
public:
    explicit conv_primitive_t(const conv_pd_t &pd)
        : primitive_t(pd)
        , src_v_(pd.src_md())
        , dst_v_(pd.dst_md())
        , wei_v_(pd.wei_md(), pd.src_md().ndims, pd.deconv()) {
        if (pd.fused_dw()) {
            mid_v_ = data_view_t(pd.mid_md());
            dw_wei_v_ = wei_view_t(pd.dw_wei_md(), pd.src_md().ndims, false);
        }
    }

    // Work buffers come from the scratchpad; running out of memory
    // elsewhere is reported, not fatal.
    status_t execute(const exec_ctx_t &ctx) const override {
        try {
            return run_all(ctx);
        } catch (const std::bad_alloc &) {
            return vyxl_out_of_memory;
        }
    }

private:
    status_t run_all(const exec_ctx_t &ctx) const;
    const conv_pd_t &cpd() const {
        return *static_cast<const conv_pd_t *>(pd());
    }
    void run(int pass, const conv_pass_t &p) const;
    status_t run_dw(const exec_ctx_t &ctx, const void *mid, void *dst) const;

    data_view_t src_v_, dst_v_, mid_v_;
    wei_view_t wei_v_, dw_wei_v_;
    mutable bconv_workspace_t ws_; // the blocked loops' work memory
};

// The depthwise stage of a fused chain: direct loops over the intermediate.
status_t conv_primitive_t::run_dw(
        const exec_ctx_t &ctx, const void *mid, void *dst) const {
    const conv_pd_t &pd = cpd();
    const post_op_t &dw = pd.dw_op();
    const int wei_arg = VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_WEIGHTS;
    const int bias_arg = VYXL_ARG_ATTR_POST_OP_DW | VYXL_ARG_BIAS;
    const void *wei = ctx.data(wei_arg), *bias = ctx.data(bias_arg);
    const bool has_bias = !md_is_zero(pd.dw_bias_md());
    if (wei == nullptr || (has_bias && bias == nullptr))
        return vyxl_invalid_arguments;
    post_ops_exec_t po(pd.dw_post_ops(), pd.dst_md(), {});
    epilogue_t ep;
    if (has_bias) epilogue_set_bias(ep, pd.dw_bias_md(), bias);
    if (dw.dw.count > 0) {
        ep.scales = dw.dw.scales.data();
        ep.n_scales = (dim_t)dw.dw.scales.size();
    }
    ep.po = &po;
    conv_pass_t p;
    p.s = &pd.dw_shape();
    p.in = mid, p.in_v = &mid_v_, p.in_dt = pd.mid_md().data_type;
    p.wei = wei, p.wei_v = &dw_wei_v_, p.wei_dt = pd.dw_wei_md().data_type;
    p.out = dst, p.out_v = &dst_v_, p.out_dt = pd.dst_md().data_type;
    p.ep = &ep;
    direct_conv_fwd(p);
    return vyxl_success;
}

enum { pass_fwd, pass_bwd_d, pass_bwd_w };

void conv_primitive_t::run(int pass, const conv_pass_t &p) const {
    const bool gemm = cpd().impl() == conv_impl_t::gemm;
    if (cpd().impl() == conv_impl_t::blocked) {
        const bconv_conf_t &c = cpd().blocked_conf();
        if (pass == pass_fwd)
            blocked_conv_fwd(p, c, ws_);
        else if (pass == pass_bwd_d)
            blocked_conv_bwd_d(p, c, ws_);
        else
            blocked_conv_bwd_w(p, c, ws_);
        return;
    }
    switch (pass) {
    case pass_fwd:
        if (cpd().impl() == conv_impl_t::wino)
            wino_conv_fwd(p, wino_isa_best());
        else
            gemm ? gemm_conv_fwd(p) : direct_conv_fwd(p);
        break;
    case pass_bwd_d:
        gemm ? gemm_conv_bwd_d(p) : direct_conv_bwd_d(p);
        break;
    default:
        gemm ? gemm_conv_bwd_w(p) : direct_conv_bwd_w(p);
        break;
    }
}

status_t conv_primitive_t::run_all(const exec_ctx_t &ctx) const {
    const conv_pd_t &pd = cpd();
    const md_t &src_md = pd.src_md(), &wei_md = pd.wei_md(),
               &dst_md = pd.dst_md(), &bias_md = pd.bias_md();
    const int prop = pd.prop();
    const bool deconv = pd.deconv();
    const bool has_bias = !md_is_zero(bias_md);

    const dir_args_t r = dir_args(prop);
    void *src = ctx.data(r.src), *wei = ctx.data(r.wei),
         *dst = ctx.data(r.dst), *bias = ctx.data(r.bias);
    if (missing_data(src, src_md) || missing_data(wei, wei_md)
            || missing_data(dst, dst_md)
            || (has_bias && missing_data(bias, bias_md)))
        return vyxl_invalid_arguments;

    conv_pass_t p;
    p.s = &pd.shape();
    p.wei_v = &wei_v_;
    epilogue_t ep;
    p.ep = &ep;
    char *const scratch = static_cast<char *>(ctx.scratchpad());
    p.gemm_plan = &pd.gemm_plan();
    p.wino_plan = &pd.wino_plan();
    p.scratch = scratch + pd.loop_scratch_offset();

    if (prop == vyxl_backward_weights) {
        if (md_nelems(wei_md) > 0) {
            p.in_dt = deconv ? dst_md.data_type : src_md.data_type;
            p.in = deconv ? dst : src;
            p.in_v = deconv ? &dst_v_ : &src_v_;
            p.wei = deconv ? src : dst;
            p.wei_dt = deconv ? src_md.data_type : dst_md.data_type;
            p.out_v = deconv ? &src_v_ : &dst_v_;
            p.out = wei;
            p.out_dt = wei_md.data_type;
            run(pass_bwd_w, p);
        }
        if (has_bias && md_nelems(bias_md) > 0) {
            dim_t sp[3] = { 1, 1, 1 };
            const int nsp = dst_md.ndims - 2;
            for (int i = 0; i < nsp; ++i)
                sp[3 - nsp + i] = dst_md.dims[2 + i];
            conv_bias_grad(dst_v_, dst_md.data_type, dst, dst_md.dims[0],
                    dst_md.dims[1], sp, bias_md, bias);
        }
        return vyxl_success;
    }

    const bool fwd = is_fwd(prop);
    const md_t &out_md = fwd ? dst_md : src_md;
    if (md_nelems(out_md) == 0) return vyxl_success;
    p.wei = wei;
    p.wei_dt = wei_md.data_type;

    quant_t q;
    std::unique_ptr<post_ops_exec_t> po;
    if (fwd) {
        VYXL_CHECK(quant_resolve(q, pd.attr(), ctx));
        // Run-time values come one per channel or one for all.
        auto count_ok = [](size_t n, dim_t c) {
            return n == 0 || n == 1 || (dim_t)n == c;
        };
        if (!count_ok(q.scales.size(), dst_md.dims[1])
                || !count_ok(q.dst_zp.size(), dst_md.dims[1])
                || !count_ok(q.src_zp.size(), src_md.dims[1]))
            return vyxl_invalid_arguments;
        const post_ops_t &chain = pd.conv_post_ops();
        std::vector<const void *> srcs = post_ops_binary_srcs(chain, ctx);
        VYXL_CHECK(post_ops_check_binary_srcs(srcs, chain));
        po.reset(new post_ops_exec_t(
                chain, pd.fused_dw() ? pd.mid_md() : dst_md, srcs));
        if (has_bias) epilogue_set_bias(ep, bias_md, bias);
        if (!q.scales.empty()) {
            ep.scales = q.scales.data();
            ep.n_scales = (dim_t)q.scales.size();
        }
        if (!q.dst_zp.empty()) {
            ep.dst_zp = q.dst_zp.data();
            ep.n_dst_zp = (dim_t)q.dst_zp.size();
        }
        ep.po = po.get();
        if (!q.src_zp.empty()) {
            p.src_zp = q.src_zp.data();
            p.n_src_zp = (dim_t)q.src_zp.size();
        }
    }
    // Forward convolution and backward-data deconvolution run the frame's
    // forward loops, the other two its backward-data loops.
    const bool frame_fwd = fwd != deconv;
    if (pd.fused_dw()) {
        p.in = src, p.in_v = &src_v_, p.in_dt = src_md.data_type;
        p.out = scratch, p.out_v = &mid_v_;
        p.out_dt = pd.mid_md().data_type;
        run(pass_fwd, p);
        return run_dw(ctx, scratch, dst);
    }
    if (fwd) {
        p.in = src, p.in_v = &src_v_, p.in_dt = src_md.data_type;
        p.out = dst, p.out_v = &dst_v_, p.out_dt = dst_md.data_type;
    } else {
        p.in = dst, p.in_v = &dst_v_, p.in_dt = dst_md.data_type;
        p.out = src, p.out_v = &src_v_, p.out_dt = src_md.data_type;
    }
    run(frame_fwd ? pass_fwd : pass_bwd_d, p);
    return vyxl_success;
}

} // namespace

status_t conv_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<conv_primitive_t>(p, *this);
}

status_t wino_conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(
            pd, vyxl_convolution, od, attr, engine, hint, conv_impl_t::wino);
}

status_t blocked_conv_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(pd, vyxl_convolution, od, attr, engine, hint,
            conv_impl_t::blocked);
}

status_t gemm_conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(
            pd, vyxl_convolution, od, attr, engine, hint, conv_impl_t::gemm);
}

status_t direct_conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(
            pd, vyxl_convolution, od, attr, engine, hint, conv_impl_t::direct);
}

status_t gemm_deconv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(
            pd, vyxl_deconvolution, od, attr, engine, hint, conv_impl_t::gemm);
}

status_t direct_deconv_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<conv_pd_t>(pd, vyxl_deconvolution, od, attr, engine, hint,
            conv_impl_t::direct);
}

} // namespace lib
} // namespace vyxl
