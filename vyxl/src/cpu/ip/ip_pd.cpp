// Inner-product descriptors and their primitive. gemm_ip runs single
// precision on the user's buffers when the data tensor and the weights
// share one element order; generic_ip takes any layout and type by copying
// operands to plain matrices.
#include "cpu/ip/ip_pd.hpp"

#include <algorithm>
#include <memory>

#include "cpu/ip/ip_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

const status_t unimpl = vyxl_unimplemented;

enum class ip_impl_t { gemm, generic };

bool is_int8(int dt) {
    return dt == vyxl_u8 || dt == vyxl_s8;
}
bool one_of(int v, std::initializer_list<int> l) {
    for (int x : l)
        if (v == x) return true;
    return false;
}
bool is_fwd(int prop) {
    return prop == vyxl_forward_training || prop == vyxl_forward_inference;
}

int plain_tag(int ndims) {
    return vyxl_a + ndims - 1;
}

// A dense plain layout for target with dimension 0 outermost and the
// other dimensions in the order of ref's strides.
status_t layout_like(md_t &target, const md_t &ref) {
    const int nd = target.ndims;
    int order[VYXL_MAX_NDIMS];
    for (int d = 0; d < nd; ++d)
        order[d] = d;
    std::stable_sort(order + 1, order + nd, [&](int a, int b) {
        return ref.blocking.strides[a] > ref.blocking.strides[b];
    });
    dim_t strides[VYXL_MAX_NDIMS];
    dim_t s = 1;
    for (int i = nd - 1; i >= 0; --i) {
        strides[order[i]] = s;
        s *= std::max<dim_t>(1, target.dims[order[i]]);
    }
    return md_init_by_strides(
            target, nd, target.dims, target.data_type, strides);
}

class ip_pd_t : public pd_t {
public:
    ip_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, ip_impl_t impl)
        : pd_t(vyxl_inner_product, &od, &attr, engine), impl_(impl) {}

    pd_t *clone() const override { return new ip_pd_t(*this); }
    const char *name() const override {
        return impl_ == ip_impl_t::gemm ? "gemm_ip" : "generic_ip";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    int prop() const { return op_desc_.ip.prop_kind; }
    // Settled descriptors in the direction's own roles: data is the
    // (diff) source, wei the (diff) weights, bias the (diff) bias, dst the
    // (diff) destination.
    const md_t &data_md() const { return data_md_; }
    const md_t &wei_md() const { return wei_md_; }
    const md_t &bias_md() const { return bias_md_; }
    const md_t &dst_md() const { return dst_md_; }

private:
    status_t check_data_types() const;
    status_t check_attr() const;
    status_t settle_layouts(const pd_t *hint);

    ip_impl_t impl_;
    md_t data_md_ {}, wei_md_ {}, bias_md_ {}, dst_md_ {};
};

status_t ip_pd_t::check_data_types() const {
    const int s = data_md_.data_type, w = wei_md_.data_type,
              d = dst_md_.data_type;
    const int b = md_is_zero(bias_md_) ? 0 : bias_md_.data_type;
    const int p = prop();
    if (impl_ == ip_impl_t::gemm)
        return s == vyxl_f32 && w == vyxl_f32 && d == vyxl_f32
                        && one_of(b, {0, vyxl_f32})
                ? vyxl_success
                : unimpl;
    bool ok = false;
    if (is_fwd(p)) {
        if (s == vyxl_f32)
            ok = w == vyxl_f32 && d == vyxl_f32 && one_of(b, {0, vyxl_f32});
        else if (s == vyxl_bf16)
            ok = w == vyxl_bf16 && one_of(d, {vyxl_f32, vyxl_bf16})
                    && one_of(b, {0, vyxl_f32, vyxl_bf16});
        else if (is_int8(s))
            ok = w == vyxl_s8
                    && one_of(d, {vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8})
                    && one_of(b, {0, vyxl_f32, vyxl_s32, vyxl_s8, vyxl_u8});
    } else if (p == vyxl_backward_data) {
        if (d == vyxl_f32)
            ok = w == vyxl_f32 && s == vyxl_f32;
        else if (d == vyxl_bf16)
            ok = w == vyxl_bf16 && one_of(s, {vyxl_f32, vyxl_bf16});
    } else {
        if (s == vyxl_f32)
            ok = d == vyxl_f32 && w == vyxl_f32 && one_of(b, {0, vyxl_f32});
        else if (s == vyxl_bf16)
            ok = d == vyxl_bf16 && one_of(w, {vyxl_f32, vyxl_bf16})
                    && one_of(b, {0, vyxl_f32, vyxl_bf16});
    }
    return ok ? vyxl_success : unimpl;
}

status_t ip_pd_t::check_attr() const {
    const attr_t &a = attr_;
    // The gradients take no attributes.
    if (!is_fwd(prop())) return a.has_default_values() ? vyxl_success : unimpl;
    if (a.rnn_data_qparams.set || a.rnn_weights_qparams.set
            || a.rnn_test_mode.set)
        return unimpl;
    for (const auto &s : a.scales)
        if (!s.second.is_default()) return unimpl;
    VYXL_CHECK(matrix_check_oscales(a.output_scales, 2, dst_md_.dims[1]));
    VYXL_CHECK(matrix_check_zero_points(a, {}));
    return post_ops_check(
            a.post_ops, dst_md_, po_allow_sum | po_allow_eltwise);
}

status_t ip_pd_t::settle_layouts(const pd_t *hint) {
    const bool use_hint = hint && hint->kind() == kind_;
    auto from_hint = [&](md_t &md, int hint_arg) {
        if (!use_hint || !md_is_any(md)) return false;
        const md_t &h = *hint->arg_md(hint_arg);
        bool same = !md_is_zero(h) && h.ndims == md.ndims;
        for (int d = 0; same && d < md.ndims; ++d)
            same = h.dims[d] == md.dims[d];
        if (same) md = md_with_dt(h, md.data_type);
        return same;
    };
    from_hint(data_md_, VYXL_ARG_SRC);
    from_hint(wei_md_, VYXL_ARG_WEIGHTS);
    from_hint(dst_md_, VYXL_ARG_DST);
    if (!md_is_zero(bias_md_)) from_hint(bias_md_, VYXL_ARG_BIAS);
    const int nd = data_md_.ndims;
    if (md_is_any(data_md_)) {
        if (!md_is_any(wei_md_) && md_is_plain(wei_md_))
            VYXL_CHECK(layout_like(data_md_, wei_md_));
        else
            VYXL_CHECK(md_init_by_tag(data_md_, nd, data_md_.dims,
                    data_md_.data_type, plain_tag(nd)));
    }
    if (md_is_any(wei_md_)) {
        if (md_is_plain(data_md_))
            VYXL_CHECK(layout_like(wei_md_, data_md_));
        else
            VYXL_CHECK(md_init_by_tag(wei_md_, nd, wei_md_.dims,
                    wei_md_.data_type, plain_tag(nd)));
    }
    if (md_is_any(dst_md_))
        VYXL_CHECK(md_init_by_tag(
                dst_md_, 2, dst_md_.dims, dst_md_.data_type, vyxl_ab));
    if (!md_is_zero(bias_md_) && md_is_any(bias_md_))
        VYXL_CHECK(md_init_by_tag(
                bias_md_, 1, bias_md_.dims, bias_md_.data_type, vyxl_a));
    return vyxl_success;
}

status_t ip_pd_t::init(const pd_t *hint) {
    const auto &d = op_desc_.ip;
    const int p = prop();
    if (p == vyxl_backward_data) {
        data_md_ = d.diff_src_desc;
        wei_md_ = d.weights_desc;
        dst_md_ = d.diff_dst_desc;
    } else if (p == vyxl_backward_weights) {
        data_md_ = d.src_desc;
        wei_md_ = d.diff_weights_desc;
        bias_md_ = d.diff_bias_desc;
        dst_md_ = d.diff_dst_desc;
    } else if (is_fwd(p)) {
        data_md_ = d.src_desc;
        wei_md_ = d.weights_desc;
        bias_md_ = d.bias_desc;
        dst_md_ = d.dst_desc;
    } else {
        return unimpl;
    }
    const bool has_bias = !md_is_zero(bias_md_);
    for (const md_t *m : {&data_md_, &wei_md_, &dst_md_, &bias_md_}) {
        if (m == &bias_md_ && !has_bias) continue;
        if (m->extra.flags != 0 || md_has_runtime(*m)
                || m->data_type == vyxl_f16)
            return unimpl;
    }
    VYXL_CHECK(check_data_types());
    VYXL_CHECK(check_attr());
    VYXL_CHECK(settle_layouts(hint));
    if (impl_ == ip_impl_t::gemm
            && (!ip_data_wei_direct(data_md_, wei_md_) || !md_is_plain(dst_md_)))
        return unimpl;

    if (p == vyxl_backward_data) {
        add_arg(VYXL_ARG_DIFF_SRC, data_md_, arg_usage_t::output);
        add_arg(VYXL_ARG_WEIGHTS, wei_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_DST, dst_md_, arg_usage_t::input);
    } else if (p == vyxl_backward_weights) {
        add_arg(VYXL_ARG_SRC, data_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_WEIGHTS, wei_md_, arg_usage_t::output);
        if (has_bias) add_arg(VYXL_ARG_DIFF_BIAS, bias_md_, arg_usage_t::output);
        add_arg(VYXL_ARG_DIFF_DST, dst_md_, arg_usage_t::input);
    } else {
        add_arg(VYXL_ARG_SRC, data_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_WEIGHTS, wei_md_, arg_usage_t::input);
        if (has_bias) add_arg(VYXL_ARG_BIAS, bias_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, dst_md_, arg_usage_t::output);
    }
    return vyxl_success;
}

class ip_primitive_t : public primitive_t {
public:
    explicit ip_primitive_t(const ip_pd_t &pd) : primitive_t(pd) {}
    status_t execute(const exec_ctx_t &ctx) const override;
};

status_t ip_primitive_t::execute(const exec_ctx_t &ctx) const {
    const ip_pd_t &pd = *static_cast<const ip_pd_t *>(this->pd());
    const int prop = pd.prop();
    ip_problem_t p;
    p.data_md = pd.data_md();
    p.wei_md = pd.wei_md();
    p.dst_md = pd.dst_md();
    p.bias_md = pd.bias_md();
    p.MB = p.data_md.dims[0];
    p.OC = p.wei_md.dims[0];
    p.K = 1;
    for (int d = 1; d < p.data_md.ndims; ++d)
        p.K *= p.data_md.dims[d];
    const bool has_bias = !md_is_zero(p.bias_md);

    int data_arg = VYXL_ARG_SRC, wei_arg = VYXL_ARG_WEIGHTS,
        dst_arg = VYXL_ARG_DST, bias_arg = VYXL_ARG_BIAS;
    if (prop == vyxl_backward_data) {
        data_arg = VYXL_ARG_DIFF_SRC;
        dst_arg = VYXL_ARG_DIFF_DST;
    } else if (prop == vyxl_backward_weights) {
        wei_arg = VYXL_ARG_DIFF_WEIGHTS;
        dst_arg = VYXL_ARG_DIFF_DST;
        bias_arg = VYXL_ARG_DIFF_BIAS;
    }
    p.data = ctx.data(data_arg);
    p.wei = ctx.data(wei_arg);
    p.dst = ctx.data(dst_arg);
    p.bias = has_bias ? ctx.data(bias_arg) : nullptr;
    auto missing = [](const void *ptr, const md_t &md) {
        return ptr == nullptr && md_nelems(md) > 0;
    };
    if (missing(p.data, p.data_md) || missing(p.wei, p.wei_md)
            || missing(p.dst, p.dst_md) || (has_bias && missing(p.bias, p.bias_md)))
        return vyxl_invalid_arguments;

    if (prop == vyxl_backward_data) {
        ip_bwd_d(p);
        return vyxl_success;
    }
    if (prop == vyxl_backward_weights) {
        ip_bwd_w(p);
        return vyxl_success;
    }
    if (p.MB == 0 || p.OC == 0) return vyxl_success;
    matrix_quant_t q;
    VYXL_CHECK(matrix_quant_resolve(q, pd.attr(), ctx, p.OC));
    post_ops_exec_t po(pd.attr().post_ops, p.dst_md, {});
    matrix_epilogue_t &ep = p.ep;
    if (has_bias) {
        ep.bias = p.bias;
        ep.bias_dt = p.bias_md.data_type;
        ep.bias_v = mat_view_vector(p.bias_md, p.MB);
    }
    if (!q.scales.empty()) {
        ep.scales = q.scales.data();
        ep.per_col_scale = q.scales.size() > 1;
    }
    ep.po = &po;
    ep.dst = p.dst;
    ep.dst_dt = p.dst_md.data_type;
    ep.dst_v = mat_view_matmul(p.dst_md);
    ep.dst_ndims = 2;
    ip_fwd(p);
    return vyxl_success;
}

status_t create_impl(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint, ip_impl_t impl) {
    if (pd == nullptr) return vyxl_invalid_arguments;
    if (od.kind() != vyxl_inner_product) return unimpl;
    std::unique_ptr<ip_pd_t> p(new ip_pd_t(od, attr, engine, impl));
    VYXL_CHECK(p->init(hint));
    *pd = p.release();
    return vyxl_success;
}

} // namespace

status_t ip_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    p = std::make_shared<ip_primitive_t>(*this);
    return vyxl_success;
}

status_t gemm_ip_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return create_impl(pd, od, attr, engine, hint, ip_impl_t::gemm);
}

status_t generic_ip_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return create_impl(pd, od, attr, engine, hint, ip_impl_t::generic);
}

} // namespace lib
} // namespace vyxl
