// Inner-product descriptors and their primitive. gemm_ip runs single
// precision on the user's buffers when the data tensor and the weights
// share one element order; generic_ip takes any layout and type by copying
// operands to plain matrices.
#include "cpu/cpu_impls.hpp"

#include <algorithm>

#include "cpu/ip/ip_kernels.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// A request passes through one init sequence: pick the direction's descriptors, check types and
// attributes, fix the open layouts, then register arguments and the scratch size. Both
// implementations share the descriptor and primitive classes and differ in the accepted types and
// in the layout test at the end of that sequence. Execution rebuilds the same problem from the
// settled descriptors, adds the buffers of the call and hands it to the forward, backward-data or
// backward-weights loop. Layouts must be settled before problem() is used, because the scratch
// size and the loops both work from its descriptors.
const status_t unimpl = vyxl_unimplemented;

enum class ip_impl_t { gemm, generic };

// A dense plain layout for target with dimension 0 outermost and the
// other dimensions in the order of ref's strides.
status_t layout_like(md_t &target, const md_t &ref) {
    const int nd = target.ndims;
    int order[VYXL_MAX_NDIMS];
    for (int d = 0; d < nd; ++d)
        order[d] = d;
    // Sorting starts at index 1, which keeps dimension 0 outermost whatever its stride in ref. The
    // stable sort leaves dimensions of equal stride in index order.
    std::stable_sort(order + 1, order + nd, [&](int a, int b) {
        return ref.blocking.strides[a] > ref.blocking.strides[b];
    });
    dim_t strides[VYXL_MAX_NDIMS];
    dim_t s = 1;
    // Strides grow from the innermost dimension outward. For a 16x3x4x4 target and a ref whose
    // dimension 1 is innermost, order is 0, 2, 3, 1 and the strides become 48, 1, 12, 3. An empty
    // dimension counts as 1, so the strides outside it do not collapse to zero.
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

    // The copy carries the settled descriptors along with the base state, so it needs no second
    // init.
    pd_t *clone() const override { return new ip_pd_t(*this); }
    const char *name() const override {
        return impl_ == ip_impl_t::gemm ? "gemm_ip" : "generic_ip";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    // Forward only: output scales, sum and element-wise post-ops.
    uint32_t accepted_attrs() const {
        // The mask is 0 for the backward directions, which leaves them no optional attribute to
        // accept.
        return is_fwd(prop())
                ? attr_oscale_any | attr_po_sum | attr_po_eltwise
                : 0;
    }

    int prop() const { return op_desc_.ip.prop_kind; }
    // The sizes and settled descriptors, without data.
    ip_problem_t problem() const;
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

    // Chosen at construction; it drives the name, the type check and the layout test in init.
    ip_impl_t impl_;
    md_t data_md_ {}, wei_md_ {}, bias_md_ {}, dst_md_ {};
};

// Looks only at data types, so it can run while layouts are still open. The GEMM variant takes f32
// throughout; the generic one pairs each forward source type with its own weights, destination and
// bias types.
status_t ip_pd_t::check_data_types() const {
    const int s = data_md_.data_type, w = wei_md_.data_type,
              d = dst_md_.data_type;
    // Type 0 stands for an absent bias, which is why the lists of accepted bias types include 0.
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
    } else {
        // Backward: f32 and brain-float tensors in any mix (a brain-float
        // training pass may keep gradients in f32), computed in f32.
        auto fp = [](int dt) { return one_of(dt, {vyxl_f32, vyxl_bf16}); };
        ok = fp(s) && fp(w) && fp(d)
                && (p == vyxl_backward_data || b == 0 || fp(b));
    }
    return ok ? vyxl_success : unimpl;
}

status_t ip_pd_t::check_attr() const {
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    // Scales are checked against destination dimension 1, the OC columns of the result.
    VYXL_CHECK(matrix_check_oscales(attr_.output_scales, 2, dst_md_.dims[1]));
    return post_ops_check(attr_.post_ops, dst_md_);
}

// Fills in each layout still left as "any", in a fixed order: first what the hint offers, then
// data, then weights. Data goes first because the weights may copy its order.
status_t ip_pd_t::settle_layouts(const pd_t *hint) {
    settle_from_hint(data_md_, hint, kind_, VYXL_ARG_SRC);
    settle_from_hint(wei_md_, hint, kind_, VYXL_ARG_WEIGHTS);
    settle_from_hint(dst_md_, hint, kind_, VYXL_ARG_DST);
    if (!md_is_zero(bias_md_))
        settle_from_hint(bias_md_, hint, kind_, VYXL_ARG_BIAS);
    const int nd = data_md_.ndims;
    // Open data follows weights given in a plain layout, so that both flatten their elements in
    // the same order. With weights that are open or not plain it takes the default plain tag.
    if (md_is_any(data_md_)) {
        if (!md_is_any(wei_md_) && md_is_plain(wei_md_))
            VYXL_CHECK(layout_like(data_md_, wei_md_));
        else
            VYXL_CHECK(md_init_by_tag(data_md_, nd, data_md_.dims,
                    data_md_.data_type, plain_tag(nd)));
    }
    // By now data has a concrete layout, either the caller's or one set above. Open weights copy
    // its dimension order when it is plain, which also covers the case where both were open.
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

// Descriptors are selected first because every later check reads them, and nothing is registered
// until all checks have passed.
status_t ip_pd_t::init(const pd_t *hint) {
    const int p = prop();
    if (!is_fwd(p) && p != vyxl_backward_data && p != vyxl_backward_weights)
        return unimpl;
    dir_mds(op_desc_.ip, p, data_md_, wei_md_, bias_md_, dst_md_);
    const bool has_bias = !md_is_zero(bias_md_);
    if (!md_usable(data_md_) || !md_usable(wei_md_) || !md_usable(dst_md_)
            || (has_bias && !md_usable(bias_md_)))
        return unimpl;
    VYXL_CHECK(check_data_types());
    VYXL_CHECK(check_attr());
    VYXL_CHECK(settle_layouts(hint));
    // This test has to follow settle_layouts, since an "any" descriptor has no strides to compare.
    // Failing it returns unimplemented rather than an invalid-argument status.
    if (impl_ == ip_impl_t::gemm
            && (!ip_data_wei_direct(data_md_, wei_md_) || !md_is_plain(dst_md_)))
        return unimpl;

    const dir_args_t r = dir_args(p);
    add_arg(r.src, data_md_, r.src_use);
    add_arg(r.wei, wei_md_, r.wei_use);
    if (has_bias) add_arg(r.bias, bias_md_, r.bias_use);
    add_arg(r.dst, dst_md_, r.dst_use);
    // Sized from the settled descriptors, the same ones execute passes to the loops. A sum post-op
    // is reported because the old destination is then read as well.
    set_scratchpad_size(ip_scratchpad_size(problem(), p,
            attr_.post_ops.find(vyxl_sum) >= 0));
    return vyxl_success;
}

// Buffers, scratch and epilogue stay at their defaults for execute to fill. K multiplies the
// non-leading data dimensions, so 8x3x4x4 data gives MB = 8 and K = 48, and stays 1 if there are
// none.
ip_problem_t ip_pd_t::problem() const {
    ip_problem_t p;
    p.data_md = data_md_;
    p.wei_md = wei_md_;
    p.dst_md = dst_md_;
    p.bias_md = bias_md_;
    p.MB = data_md_.dims[0];
    p.OC = wei_md_.dims[0];
    p.K = 1;
    for (int d = 1; d < data_md_.ndims; ++d)
        p.K *= data_md_.dims[d];
    return p;
}

class ip_primitive_t : public primitive_t {
public:
    explicit ip_primitive_t(const ip_pd_t &pd) : primitive_t(pd) {}
    status_t execute(const exec_ctx_t &ctx) const override;
};

status_t ip_primitive_t::execute(const exec_ctx_t &ctx) const {
    // The downcast holds because the constructor accepts nothing but an ip_pd_t.
    const ip_pd_t &pd = *static_cast<const ip_pd_t *>(this->pd());
    const int prop = pd.prop();
    ip_problem_t p = pd.problem();
    p.scratch = ctx.scratchpad();
    const bool has_bias = !md_is_zero(p.bias_md);

    // The same direction mapping was used by init to register the arguments, so buffers and
    // descriptors pair up by role.
    const dir_args_t r = dir_args(prop);
    p.data = ctx.data(r.src);
    p.wei = ctx.data(r.wei);
    p.dst = ctx.data(r.dst);
    p.bias = has_bias ? ctx.data(r.bias) : nullptr;
    if (missing_data(p.data, p.data_md) || missing_data(p.wei, p.wei_md)
            || missing_data(p.dst, p.dst_md)
            || (has_bias && missing_data(p.bias, p.bias_md)))
        return vyxl_invalid_arguments;

    if (prop == vyxl_backward_data) {
        ip_bwd_d(p);
        return vyxl_success;
    }
    if (prop == vyxl_backward_weights) {
        ip_bwd_w(p);
        return vyxl_success;
    }
    // An empty destination leaves the forward pass nothing to write. The backward directions have
    // already returned, so their loops receive empty sizes themselves, and K = 0 with a non-empty
    // destination still goes on to ip_fwd.
    if (p.MB == 0 || p.OC == 0) return vyxl_success;
    // The epilogue keeps raw pointers into q and po, so both must stay alive until ip_fwd returns.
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
        // A single scale applies to the whole result; with more than one, each column takes its
        // own.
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

} // namespace

status_t ip_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<ip_primitive_t>(p, *this);
}

status_t gemm_ip_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<ip_pd_t>(
            pd, vyxl_inner_product, od, attr, engine, hint, ip_impl_t::gemm);
}

status_t generic_ip_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<ip_pd_t>(pd, vyxl_inner_product, od, attr, engine, hint,
            ip_impl_t::generic);
}

} // namespace lib
} // namespace vyxl
