// LRN primitive descriptors and primitives: generic_lrn, across channels
// and within a channel, f32 and bf16, any layout. Forward training writes
// the base term as a workspace (f32 in the data's layout) that backward
// reads.
#include <memory>

#include "common/op_desc_checks.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/lrn/lrn_kernels.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// Settles an LRN request into a descriptor and turns that descriptor into a forward or backward
// primitive. The create function runs init, which refuses unsupported requests and fixes the data,
// diff and workspace layouts that everything later relies on. create_primitive then picks the
// class by direction, and its execute only reads the settled descriptor, gathers the buffers and
// hands them with layout views to lrn_fwd or lrn_bwd.
const status_t unimpl = vyxl_unimplemented;

// init tests the data and diff types separately and does not compare them, so an f32 source with
// bf16 diffs passes.
bool dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

class lrn_pd_t : public pd_t {
public:
    lrn_pd_t(const op_desc_t &od, const attr_t &attr, const vyxl_engine &engine)
        : pd_t(vyxl_lrn, &od, &attr, engine) {}

    pd_t *clone() const override { return new lrn_pd_t(*this); }
    const char *name() const override { return "generic_lrn"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    bool is_fwd() const { return prop_kind() != vyxl_backward_data; }
    const lrn_conf_t &conf() const { return conf_; }
    const md_t &data_md() const { return data_md_; }
    const md_t &diff_md() const { return diff_md_; }
    const md_t &ws_md() const { return ws_md_; }

private:
    // No attribute in any direction.
    uint32_t accepted_attrs() const { return 0; }

    lrn_conf_t conf_;
    // diff_md_ stays zero for forward requests, and ws_md_ stays zero for forward inference.
    md_t data_md_ {}, diff_md_ {}, ws_md_ {};
};

status_t lrn_pd_t::init(const pd_t *hint) {
    const auto &d = op_desc_.lrn;
    data_md_ = d.data_desc;
    const int nd = data_md_.ndims;
    // An "any" data layout is refused here, not resolved: the caller has to name one. Only the
    // diff descriptor may be left open.
    if (md_is_any(data_md_) || md_has_runtime(data_md_)
            || data_md_.format_kind != vyxl_blocked || data_md_.extra.flags != 0
            || nd < 2 || nd > 5 || !dt_ok(data_md_.data_type))
        return unimpl;
    // Within a channel the window is spatial: there must be a spatial dim.
    if (d.alg_kind == vyxl_lrn_within_channel && nd < 3) return unimpl;
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    lrn_conf_init(conf_, d, data_md_);
    ws_md_ = zero_md();
    // A zero ws_md_ is the mark of "no workspace" that execute tests later. Backward also gets
    // this default, so it can be described without a hint.
    if (prop_kind() != vyxl_forward_inference)
        ws_md_ = md_with_dt(data_md_, vyxl_f32);
    if (is_fwd()) {
        add_arg(VYXL_ARG_SRC, data_md_, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, data_md_, arg_usage_t::output);
        if (!md_is_zero(ws_md_))
            add_arg(VYXL_ARG_WORKSPACE, ws_md_, arg_usage_t::output);
        return vyxl_success;
    }
    diff_md_ = d.diff_data_desc;
    // An open diff layout follows the data but keeps its own type: bf16 diffs over f32 data stay
    // bf16.
    if (md_is_any(diff_md_)) diff_md_ = md_with_dt(data_md_, diff_md_.data_type);
    if (md_has_runtime(diff_md_) || diff_md_.format_kind != vyxl_blocked
            || diff_md_.extra.flags != 0 || !dt_ok(diff_md_.data_type))
        return unimpl;
    // Backward reads the workspace the forward pd described.
    if (hint && hint->kind() == vyxl_lrn) {
        const md_t &h = *hint->arg_md(VYXL_ARG_WORKSPACE);
        // A hint whose workspace is not f32 or has other dims is ignored, and the workspace keeps
        // the data's layout set above.
        if (h.data_type == vyxl_f32 && desc_init::same_dims(h, data_md_)) ws_md_ = h;
    }
    add_arg(VYXL_ARG_SRC, data_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_DIFF_DST, diff_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_WORKSPACE, ws_md_, arg_usage_t::input);
    // One descriptor serves both diffs, so diff_src is written in the layout and type in which
    // diff_dst is read.
    add_arg(VYXL_ARG_DIFF_SRC, diff_md_, arg_usage_t::output);
    return vyxl_success;
}

class lrn_fwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &pd = *static_cast<const lrn_pd_t *>(this->pd());
        // Leaves before the pointer checks, so an empty tensor may come with null buffers.
        if (md_nelems(pd.data_md()) == 0) return vyxl_success;
        lrn_fwd_args_t a;
        a.conf = &pd.conf();
        a.src = ctx.data(VYXL_ARG_SRC);
        a.dst = ctx.data(VYXL_ARG_DST);
        a.dt = pd.data_md().data_type;
        // The workspace buffer is demanded only when the descriptor has one; inference runs with a
        // null ws.
        const bool with_ws = !md_is_zero(pd.ws_md());
        a.ws = with_ws ? ctx.data_as<float>(VYXL_ARG_WORKSPACE) : nullptr;
        if (!a.src || !a.dst || (with_ws && !a.ws)) return vyxl_invalid_arguments;
        const ncsp_view_t v(pd.data_md());
        // The arguments hold plain pointers to this stack view and to the descriptor's conf, so
        // lrn_fwd has to be finished with them when it returns.
        a.v = &v;
        lrn_fwd(a);
        return vyxl_success;
    }
};

class lrn_bwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &pd = *static_cast<const lrn_pd_t *>(this->pd());
        if (md_nelems(pd.data_md()) == 0) return vyxl_success;
        lrn_bwd_args_t a;
        a.conf = &pd.conf();
        a.src = ctx.data(VYXL_ARG_SRC);
        a.ws = ctx.data_as<const float>(VYXL_ARG_WORKSPACE);
        a.diff_dst = ctx.data(VYXL_ARG_DIFF_DST);
        a.diff_src = ctx.data(VYXL_ARG_DIFF_SRC);
        if (!a.src || !a.ws || !a.diff_dst || !a.diff_src)
            return vyxl_invalid_arguments;
        a.src_dt = pd.data_md().data_type;
        a.diff_dt = pd.diff_md().data_type;
        // Each tensor needs its own view because the layouts can differ: the workspace may follow
        // the hint and the diffs may name their own.
        const ncsp_view_t sv(pd.data_md()), wsv(pd.ws_md()), dv(pd.diff_md());
        a.sv = &sv;
        a.wsv = &wsv;
        a.dv = &dv;
        lrn_bwd(a);
        return vyxl_success;
    }
};

// Both execute methods cast pd() back to lrn_pd_t, which holds because the primitives are built
// here from *this.
status_t lrn_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return is_fwd() ? make_primitive<lrn_fwd_t>(p, *this)
                    : make_primitive<lrn_bwd_t>(p, *this);
}

} // namespace

status_t generic_lrn_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    // *pd is assigned only after init succeeds, so a refused request leaves the caller's pointer
    // as it was.
    return make_pd<lrn_pd_t>(pd, vyxl_lrn, od, attr, engine, hint);
}

} // namespace lib
} // namespace vyxl
