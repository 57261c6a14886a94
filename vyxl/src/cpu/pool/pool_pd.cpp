// Pooling primitive descriptors and primitives: dense_pooling runs the
// vectorised forward loops on plain, channels-last and channel-blocked
// layouts; generic_pooling serves every layout, data-type pair and
// direction through the offset-driven loops. Max pooling in forward
// training writes a workspace: the window index of each maximum, s32 in
// the destination's layout; backward reads it.
#include <climits>
#include <memory>

#include "common/op_desc_checks.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/pool/pool_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

// Decides whether a pooling request can be served, settles its memory layouts and runs it. The
// descriptor's init fixes the layouts, checks types, sizes and attributes, and registers the
// arguments; create_primitive then builds a forward or backward primitive from it. The primitives
// keep offset tables made from the settled descriptors, so an execution only collects pointers,
// checks them and calls the loops. An all-zero workspace descriptor means that no workspace is
// used, and both primitives rely on that test.
const status_t unimpl = vyxl_unimplemented;

bool bwd_dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

// The layout of ref for a descriptor of other dims (out's): the tag that
// describes ref, preferring the usual data layouts, else plain.
status_t settle_like(md_t &out, const md_t &ref) {
    // Rows go by ndims from 3 to 5, columns from channels-last to blocks of 16 and then 8; the
    // first match wins.
    static const int preferred[3][3] = {
            {vyxl_acb, vyxl_aBc16b, vyxl_aBc8b},
            {vyxl_acdb, vyxl_aBcd16b, vyxl_aBcd8b},
            {vyxl_acdeb, vyxl_aBcde16b, vyxl_aBcde8b},
    };
    const int nd = out.ndims;
    // Relies on the plain tags following vyxl_a one by one, so that nd = 4 lands three tags after
    // it.
    const int plain = vyxl_a + nd - 1;
    int tag = plain;
    // An unsettled or zero ref has no layout to copy and leaves the plain tag in place. The bounds
    // on nd also keep the index into preferred valid.
    if (!md_is_any(ref) && !md_is_zero(ref) && nd >= 3 && nd <= 5
            && !md_matches_tag(ref, plain)) {
        int found = 0;
        for (int t : preferred[nd - 3])
            if (!found && md_matches_tag(ref, t)) found = t;
        for (int t = vyxl_a; !found && t < vyxl_format_tag_last; ++t)
            if (tag_ndims(t) == nd && md_matches_tag(ref, t)) found = t;
        if (found) tag = found;
    }
    // Only the layout comes from ref; dims and data type stay those of out.
    return md_init_by_tag(out, nd, out.dims, out.data_type, tag);
}

// One class stands behind both implementations: dense_ changes the reported name, adds the layout
// check in init and picks the forward loop at execution. The getters are meaningful only after
// init has succeeded.
class pool_pd_t : public pd_t {
public:
    pool_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_pooling, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new pool_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_pooling" : "generic_pooling";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    bool is_fwd() const { return prop_kind() != vyxl_backward_data; }
    const pool_conf_t &conf() const { return conf_; }
    const md_t &src_md() const { return src_md_; }
    const md_t &dst_md() const { return dst_md_; }
    const md_t &ws_md() const { return ws_md_; }
    bool dense() const { return dense_; }
    const pool_dense_layout_t &dense_layout() const { return dense_layout_; }

private:
    status_t settle(const pd_t *hint);
    // Forward takes element-wise and binary post-ops, backward nothing.
    uint32_t accepted_attrs() const {
        return is_fwd() ? uint32_t(attr_po_eltwise | attr_po_binary) : 0u;
    }
    status_t check_dense();

    bool dense_;
    pool_conf_t conf_;
    // (diff) source and (diff) destination; the workspace when one is used.
    md_t src_md_ {}, dst_md_ {}, ws_md_ {};
    // Keeps kind none unless check_dense fills it.
    pool_dense_layout_t dense_layout_;
};

status_t pool_pd_t::settle(const pd_t *hint) {
    const auto &d = op_desc_.pool;
    src_md_ = is_fwd() ? d.src_desc : d.diff_src_desc;
    dst_md_ = is_fwd() ? d.dst_desc : d.diff_dst_desc;
    for (const md_t *m : {&src_md_, &dst_md_})
        if (m->extra.flags != 0 || md_has_runtime(*m)) return unimpl;
    // A usable hint takes precedence over copying the other side's layout. The source is settled
    // first: if both sides are open and the hint settles neither, the source becomes plain and the
    // destination then follows it.
    if (md_is_any(src_md_) && !settle_from_hint(src_md_, hint, vyxl_pooling, VYXL_ARG_SRC))
        VYXL_CHECK(settle_like(src_md_, dst_md_));
    if (md_is_any(dst_md_) && !settle_from_hint(dst_md_, hint, vyxl_pooling, VYXL_ARG_DST))
        VYXL_CHECK(settle_like(dst_md_, src_md_));
    if (src_md_.format_kind != vyxl_blocked || dst_md_.format_kind != vyxl_blocked)
        return unimpl;
    ws_md_ = zero_md();
    if (d.alg_kind != vyxl_pooling_max || prop_kind() == vyxl_forward_inference)
        return vyxl_success;
    ws_md_ = md_with_dt(dst_md_, vyxl_s32);
    // Backward reads the workspace the forward pd described.
    if (!is_fwd() && hint && hint->kind() == vyxl_pooling) {
        const md_t &h = *hint->arg_md(VYXL_ARG_WORKSPACE);
        // The hint's layout is taken only for s32 entries and equal dims, because backward looks
        // up one entry per destination point through this descriptor.
        if (h.data_type == vyxl_s32 && desc_init::same_dims(h, dst_md_)) ws_md_ = h;
    }
    return vyxl_success;
}

status_t pool_pd_t::check_dense() {
    if (!is_fwd()) return unimpl;
    // Reads conf_, so pool_conf_init must have run before.
    dense_layout_ = pool_dense_layout(conf_, src_md_, dst_md_);
    return dense_layout_.kind == pool_dense_kind_t::none ? unimpl : vyxl_success;
}

// The order matters: settle fixes the descriptors that the type checks and pool_conf_init read,
// and the dense check needs the filled conf_. Arguments are registered last, once nothing can
// refuse the request any more.
status_t pool_pd_t::init(const pd_t *hint) {
    VYXL_CHECK(settle(hint));
    const int sdt = src_md_.data_type, ddt = dst_md_.data_type;
    if (is_fwd() ? !dt_computed(sdt) || !dt_computed(ddt)
                 : !bwd_dt_ok(sdt) || !bwd_dt_ok(ddt))
        return unimpl;
    pool_conf_init(conf_, op_desc_.pool, src_md_, dst_md_);
    const pool_conf_t &c = conf_;
    // Window indices and sizes are 32-bit, INT32_MAX being "no point".
    if ((double)c.KD * c.KH * c.KW >= (double)INT32_MAX) return unimpl;
    // Excluding the padding, a window wholly inside it has no divisor.
    if (c.exclude_padding()) {
        // With kernel 2 and begin padding 2, the window of output point 0 covers positions -2 and
        // -1 only, so its count of inside points would be 0.
        const auto &pad = op_desc_.pool.padding;
        for (int i = 0; i < c.ndims - 2; ++i)
            if (pad[0][i] >= op_desc_.pool.kernel[i]
                    || pad[1][i] >= op_desc_.pool.kernel[i])
                return unimpl;
    }
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    if (is_fwd())
        VYXL_CHECK(post_ops_check(
                attr_.post_ops, dst_md_, attr_po_eltwise | attr_po_binary));
    if (dense_) VYXL_CHECK(check_dense());
    if (is_fwd()) {
        add_arg(VYXL_ARG_SRC, src_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, dst_md_, arg_usage_t::output);
        // Inference and averages have a zero workspace descriptor, so no such argument is
        // registered for them.
        if (!md_is_zero(ws_md_))
            add_arg(VYXL_ARG_WORKSPACE, ws_md_, arg_usage_t::output);
        add_binary_post_op_args();
    } else {
        add_arg(VYXL_ARG_DIFF_DST, dst_md_, arg_usage_t::input);
        if (!md_is_zero(ws_md_))
            add_arg(VYXL_ARG_WORKSPACE, ws_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_SRC, src_md_, arg_usage_t::output);
    }
    return vyxl_success;
}

class pool_fwd_t : public primitive_t {
public:
    // The offset tables depend on the descriptors only: built once here,
    // they cost a small problem's execution a good part of its time.
    explicit pool_fwd_t(const pool_pd_t &pd)
        : primitive_t(pd)
        , sv_(static_cast<const pool_pd_t *>(this->pd())->src_md())
        , dv_(static_cast<const pool_pd_t *>(this->pd())->dst_md()) {}

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &pd = *static_cast<const pool_pd_t *>(this->pd());
        const pool_conf_t &c = pd.conf();
        // An empty destination succeeds before any pointer is looked at, so null buffers are
        // accepted there.
        if (md_nelems(pd.dst_md()) == 0) return vyxl_success;
        pool_fwd_args_t a;
        a.conf = &c;
        a.src = ctx.data(VYXL_ARG_SRC);
        a.dst = ctx.data(VYXL_ARG_DST);
        a.src_dt = pd.src_md().data_type;
        a.dst_dt = pd.dst_md().data_type;
        const bool with_ws = !md_is_zero(pd.ws_md());
        a.ws = with_ws ? ctx.data_as<int32_t>(VYXL_ARG_WORKSPACE) : nullptr;
        // A null source passes only when the source has no elements; the destination is known to
        // be non-empty here.
        if ((!a.src && md_nelems(pd.src_md()) > 0) || !a.dst || (with_ws && !a.ws))
            return vyxl_invalid_arguments;
        const post_ops_t &chain = pd.attr().post_ops;
        std::vector<const void *> srcs = post_ops_binary_srcs(chain, ctx);
        VYXL_CHECK(post_ops_check_binary_srcs(srcs, chain));
        // Must stay alive until the loops return, since a.po points at this local object.
        const post_ops_exec_t po(chain, pd.dst_md(), srcs);
        // A null chain lets pool_store skip building the position and applying post-ops for every
        // point.
        a.po = po.empty() ? nullptr : &po;
        a.sv = &sv_;
        a.dv = &dv_;
        if (pd.dense())
            pool_fwd_dense(a, pd.dense_layout());
        else
            pool_fwd_generic(a);
        return vyxl_success;
    }

private:
    const ncsp_view_t sv_, dv_;
};

class pool_bwd_t : public primitive_t {
public:
    // As the forward's, the offset tables are built once here. Without a
    // workspace the workspace view is never read: it repeats the
    // gradient's.
    explicit pool_bwd_t(const pool_pd_t &pd)
        : primitive_t(pd)
        , ddv_(own().dst_md())
        , dsv_(own().src_md())
        , wsv_(md_is_zero(own().ws_md()) ? own().dst_md() : own().ws_md()) {}

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &pd = *static_cast<const pool_pd_t *>(this->pd());
        if (md_nelems(pd.src_md()) == 0) return vyxl_success;
        pool_bwd_args_t a;
        a.conf = &pd.conf();
        a.diff_dst = ctx.data(VYXL_ARG_DIFF_DST);
        a.diff_src = ctx.data(VYXL_ARG_DIFF_SRC);
        a.diff_dst_dt = pd.dst_md().data_type;
        a.diff_src_dt = pd.src_md().data_type;
        const bool with_ws = !md_is_zero(pd.ws_md());
        a.ws = with_ws ? ctx.data_as<const int32_t>(VYXL_ARG_WORKSPACE) : nullptr;
        // An empty destination does not end the call: the source gradient must still be written as
        // zeros, so only diff_src is required then.
        const bool has_dst = md_nelems(pd.dst_md()) > 0;
        if (!a.diff_src || (has_dst && (!a.diff_dst || (with_ws && !a.ws))))
            return vyxl_invalid_arguments;
        a.ddv = &ddv_;
        a.dsv = &dsv_;
        a.wsv = &wsv_;
        pool_bwd_generic(a);
        return vyxl_success;
    }

private:
    // Used by the constructor's initialisers, which works because the primitive_t base is built
    // before the views.
    const pool_pd_t &own() const {
        return *static_cast<const pool_pd_t *>(this->pd());
    }
    const ncsp_view_t ddv_, dsv_, wsv_;
};

// Only the direction selects the class; dense or generic is decided inside the forward execute.
status_t pool_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return is_fwd() ? make_primitive<pool_fwd_t>(p, *this)
                    : make_primitive<pool_bwd_t>(p, *this);
}

} // namespace

// Backward requests fail here with unimplemented, as check_dense accepts forward only.
status_t dense_pooling_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<pool_pd_t>(pd, vyxl_pooling, od, attr, engine, hint, true);
}

// Takes the same path through init without the dense layout check, so it also covers backward and
// mixed data types.
status_t generic_pooling_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<pool_pd_t>(
            pd, vyxl_pooling, od, attr, engine, hint, false);
}

} // namespace lib
} // namespace vyxl
