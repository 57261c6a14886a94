// Matmul descriptors and their primitive. Run-time sizes and strides are
// taken from the memories' own descriptors at every execution, so one
// primitive serves any sizes its descriptors leave open.
#include "cpu/cpu_impls.hpp"

#include "cpu/matmul/matmul_kernels.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// One descriptor class stands behind four matmul implementations, told apart by a value fixed at
// construction. init copies the operation's descriptors, settles open layouts, and checks types,
// layouts and attributes in that order before registering arguments. At execution the primitive
// completes open sizes from the memories, checks that the shapes agree, and assembles a
// matmul_problem_t that one kernel consumes. That problem points into locals of execute, so it is
// valid only during the call.
const status_t unimpl = vyxl_unimplemented;

// The first three each take one family of source types and need plain layouts; generic takes all
// three families in the layouts that init lets through.
enum class mm_impl_t { gemm, int8, bf16, generic };

class matmul_pd_t : public pd_t {
public:
    matmul_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, mm_impl_t impl)
        : pd_t(vyxl_matmul, &od, &attr, engine), impl_(impl) {}

    pd_t *clone() const override { return new matmul_pd_t(*this); }
    const char *name() const override {
        switch (impl_) {
            case mm_impl_t::gemm: return "gemm_matmul";
            case mm_impl_t::int8: return "int8_matmul";
            case mm_impl_t::bf16: return "bf16_matmul";
            default: return "generic_matmul";
        }
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    // Output scales and post-op chains; 8-bit integer requests also take
    // zero points of the source, the weights and the destination.
    uint32_t accepted_attrs() const {
        // The mask depends on the source type, so it is meaningful only after init has copied
        // src_md_.
        return attr_oscale_any | attr_po_chain
                | (is_int8(src_md_.data_type)
                                ? attr_zp_src | attr_zp_wei | attr_zp_dst
                                : 0);
    }

    mm_impl_t impl() const { return impl_; }
    const md_t &src_md() const { return src_md_; }
    const md_t &wei_md() const { return wei_md_; }
    const md_t &bias_md() const { return bias_md_; }
    const md_t &dst_md() const { return dst_md_; }

private:
    status_t check_data_types() const;
    status_t check_attr() const;

    mm_impl_t impl_;
    md_t src_md_ {}, wei_md_ {}, bias_md_ {}, dst_md_ {};
};

status_t matmul_pd_t::check_data_types() const {
    const int s = src_md_.data_type, w = wei_md_.data_type,
              d = dst_md_.data_type;
    // 0 stands for an absent bias, which is why each list of allowed bias types below contains it.
    const int b = md_is_zero(bias_md_) ? 0 : bias_md_.data_type;
    bool ok = false;
    // The source type selects the rule, and a type with no branch leaves ok false. For example, u8
    // x s8 into s32 passes for int8 and generic but is unimplemented for gemm, and u8 weights pass
    // nowhere.
    if (s == vyxl_f32)
        ok = one_of((int)impl_, {(int)mm_impl_t::gemm, (int)mm_impl_t::generic})
                && w == vyxl_f32 && d == vyxl_f32 && one_of(b, {0, vyxl_f32});
    else if (s == vyxl_bf16)
        ok = one_of((int)impl_, {(int)mm_impl_t::bf16, (int)mm_impl_t::generic})
                && w == vyxl_bf16 && one_of(d, {vyxl_f32, vyxl_bf16})
                && one_of(b, {0, vyxl_f32, vyxl_bf16});
    else if (is_int8(s))
        ok = one_of((int)impl_, {(int)mm_impl_t::int8, (int)mm_impl_t::generic})
                && w == vyxl_s8
                && one_of(d, {vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8})
                && one_of(b, {0, vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8});
    return ok ? vyxl_success : unimpl;
}

status_t matmul_pd_t::check_attr() const {
    const attr_t &a = attr_;
    VYXL_CHECK(attr_check(a, accepted_attrs()));
    const int nd = dst_md_.ndims;
    // The mask names the last destination dimension, the columns. For a 2x3x5 destination it is 1
    // << 2 = 4 with a count of 5.
    VYXL_CHECK(matrix_check_oscales(
            a.output_scales, 1 << (nd - 1), dst_md_.dims[nd - 1]));
    VYXL_CHECK(matrix_check_zero_points(a));
    return post_ops_check(a.post_ops, dst_md_);
}

// The hint is ignored: the layouts depend on the request alone.
status_t matmul_pd_t::init(const pd_t *) {
    const auto &d = op_desc_.matmul;
    src_md_ = d.src_desc;
    wei_md_ = d.weights_desc;
    bias_md_ = d.bias_desc;
    dst_md_ = d.dst_desc;
    const bool has_bias = !md_is_zero(bias_md_);
    const int nd = src_md_.ndims;
    // One row-major tag, chosen from the source's rank, is used for every open tensor, so this
    // relies on all of them sharing that rank.
    const int tag = nd == 3 ? vyxl_abc : vyxl_ab;
    auto settle = [&](md_t &md) -> status_t {
        // Tested before the early return below, so a tensor with a given layout is also refused
        // for f16 or extra flags.
        if (md.extra.flags != 0 || md.data_type == vyxl_f16) return unimpl;
        if (!md_is_any(md)) return vyxl_success;
        // The layout of a tensor with sizes still open cannot be chosen.
        if (md_has_runtime(md)) return unimpl;
        return md_init_by_tag(md, md.ndims, md.dims, md.data_type, tag);
    };
    VYXL_CHECK(settle(src_md_));
    VYXL_CHECK(settle(wei_md_));
    VYXL_CHECK(settle(dst_md_));
    if (has_bias) VYXL_CHECK(settle(bias_md_));
    VYXL_CHECK(check_data_types());
    // The bias is left out of this test because the kernels receive it as a view inside the
    // epilogue, not as a GEMM operand.
    if (impl_ != mm_impl_t::generic
            && (!md_is_plain(src_md_) || !md_is_plain(wei_md_)
                    || !md_is_plain(dst_md_)))
        return unimpl;
    // Has to follow the settling above, since the accepted mask reads the source type and the
    // post-op check reads the final destination descriptor.
    VYXL_CHECK(check_attr());

    add_arg(VYXL_ARG_SRC, src_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_WEIGHTS, wei_md_, arg_usage_t::input);
    if (has_bias) add_arg(VYXL_ARG_BIAS, bias_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_DST, dst_md_, arg_usage_t::output);
    add_binary_post_op_args();
    return vyxl_success;
}

// The descriptor an argument is addressed with: the pd's own, or, when
// the pd leaves sizes or strides open, the memory's.
status_t resolve_md(const md_t &pmd, const exec_ctx_t &ctx, int arg,
        md_t &out) {
    if (!md_has_runtime(pmd)) {
        out = pmd;
        return vyxl_success;
    }
    const md_t *m = ctx.memory_md(arg);
    // Rank and type were fixed when the implementation was chosen, so the memory has to match
    // them, and its own descriptor must leave nothing open.
    if (m == nullptr || m->ndims != pmd.ndims
            || m->data_type != pmd.data_type || md_has_runtime(*m))
        return vyxl_invalid_arguments;
    // Sizes the pd fixed must agree, while open ones take the memory's value: with {open, 64}, a
    // 10x64 memory is accepted and a 10x32 one is not.
    for (int d = 0; d < pmd.ndims; ++d)
        if (!is_runtime(pmd.dims[d]) && pmd.dims[d] != m->dims[d])
            return vyxl_invalid_arguments;
    out = *m;
    return vyxl_success;
}

class matmul_primitive_t : public primitive_t {
public:
    explicit matmul_primitive_t(const matmul_pd_t &pd) : primitive_t(pd) {}

    status_t execute(const exec_ctx_t &ctx) const override;

private:
    const matmul_pd_t &mpd() const {
        // The cast holds because the constructor accepts nothing but a matmul_pd_t.
        return *static_cast<const matmul_pd_t *>(pd());
    }
};

status_t matmul_primitive_t::execute(const exec_ctx_t &ctx) const {
    const matmul_pd_t &pd = mpd();
    matmul_problem_t p;
    md_t bias {};
    const bool has_bias = !md_is_zero(pd.bias_md());
    VYXL_CHECK(resolve_md(pd.src_md(), ctx, VYXL_ARG_SRC, p.src));
    VYXL_CHECK(resolve_md(pd.wei_md(), ctx, VYXL_ARG_WEIGHTS, p.wei));
    VYXL_CHECK(resolve_md(pd.dst_md(), ctx, VYXL_ARG_DST, p.dst));
    if (has_bias) VYXL_CHECK(resolve_md(pd.bias_md(), ctx, VYXL_ARG_BIAS, bias));

    const int nd = p.dst.ndims;
    const dim_t *sd = p.src.dims, *wd = p.wei.dims, *dd = p.dst.dims;
    // Sizes come from the destination, apart from K, which is the source's last dimension. A 4x2x3
    // destination with a 1x2x5 source and 4x5x3 weights gives B = 4, M = 2, N = 3, K = 5.
    p.B = nd == 3 ? dd[0] : 1;
    p.M = dd[nd - 2];
    p.N = dd[nd - 1];
    p.K = sd[nd - 1];
    bool ok = sd[nd - 2] == p.M && wd[nd - 2] == p.K && wd[nd - 1] == p.N;
    // Sizes left open could not be compared earlier, so the shapes are checked on every execution.
    // A batch size of 1 is broadcast over B.
    if (nd == 3)
        ok = ok && (sd[0] == p.B || sd[0] == 1) && (wd[0] == p.B || wd[0] == 1);
    for (int i = 0; has_bias && i < nd; ++i)
        ok = ok && (bias.dims[i] == dd[i] || bias.dims[i] == 1);
    if (!ok) return vyxl_invalid_arguments;
    // K == 0 is not an early exit: the destination still has elements, and they receive the
    // epilogue applied to a zero product.
    if (p.B == 0 || p.M == 0 || p.N == 0) return vyxl_success;

    p.src_p = ctx.data(VYXL_ARG_SRC);
    p.wei_p = ctx.data(VYXL_ARG_WEIGHTS);
    void *dst = ctx.data(VYXL_ARG_DST);
    const void *bias_p = has_bias ? ctx.data(VYXL_ARG_BIAS) : nullptr;
    // With K == 0 the source and weights have no elements and may be null, but the destination and
    // a declared bias are still needed.
    if (!dst || (p.K > 0 && (!p.src_p || !p.wei_p))
            || (has_bias && !bias_p))
        return vyxl_invalid_arguments;

    // The ranges give the sizes to iterate over, not the tensors' own, so an operand with batch 1
    // is viewed as having B batches. For two dimensions the + 1 skips the batch entry.
    const dim_t src_range[3] = {p.B, p.M, p.K};
    const dim_t wei_range[3] = {p.B, p.K, p.N};
    p.src_v = mat_view_matmul(p.src, nd == 3 ? src_range : src_range + 1);
    p.wei_v = mat_view_matmul(p.wei, nd == 3 ? wei_range : wei_range + 1);

    // Must fill p.q before the epilogue below takes a pointer to its scales.
    VYXL_CHECK(matrix_quant_resolve(p.q, pd.attr(), ctx, p.N));
    const post_ops_t &chain = pd.attr().post_ops;
    std::vector<const void *> srcs = post_ops_binary_srcs(chain, ctx);
    VYXL_CHECK(post_ops_check_binary_srcs(srcs, chain));
    // Built on the resolved destination, because the pd's descriptor may still have open sizes.
    post_ops_exec_t po(chain, p.dst, srcs);

    matrix_epilogue_t &ep = p.ep;
    if (has_bias) {
        ep.bias = bias_p;
        ep.bias_dt = bias.data_type;
        // Passing the destination's dims stretches bias dimensions of 1: a 1x3 bias on a 2x3
        // result is added to both rows.
        ep.bias_v = mat_view_matmul(bias, dd);
    }
    if (!p.q.scales.empty()) {
        ep.scales = p.q.scales.data();
        // A single scale applies to the whole result, and more than one means a scale per column.
        // With N = 1 the two cases coincide.
        ep.per_col_scale = p.q.scales.size() > 1;
    }
    ep.dst_zp = p.q.dst_zp;
    ep.po = &po;
    ep.dst = dst;
    ep.dst_dt = p.dst.data_type;
    ep.dst_v = mat_view_matmul(p.dst);
    ep.dst_ndims = nd;

    // The choice made at creation is not always final: matmul_gemm_int8 falls back to
    // matmul_generic when the zero points resolved above do not fit its packing.
    switch (pd.impl()) {
        case mm_impl_t::gemm: matmul_gemm_f32(p); break;
        case mm_impl_t::int8: matmul_gemm_int8(p); break;
        case mm_impl_t::bf16: matmul_gemm_bf16(p); break;
        default: matmul_generic(p); break;
    }
    return vyxl_success;
}

} // namespace

status_t matmul_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<matmul_primitive_t>(p, *this);
}

// The four create functions differ only in the value passed to the constructor, and init refuses
// whatever that implementation does not take.
status_t gemm_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<matmul_pd_t>(
            pd, vyxl_matmul, od, attr, engine, hint, mm_impl_t::gemm);
}

status_t int8_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<matmul_pd_t>(
            pd, vyxl_matmul, od, attr, engine, hint, mm_impl_t::int8);
}

status_t bf16_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<matmul_pd_t>(
            pd, vyxl_matmul, od, attr, engine, hint, mm_impl_t::bf16);
}

// Skips the plain-layout test in init, so it can take layouts that the three GEMM variants turn
// down.
status_t generic_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<matmul_pd_t>(
            pd, vyxl_matmul, od, attr, engine, hint, mm_impl_t::generic);
}

} // namespace lib
} // namespace vyxl
