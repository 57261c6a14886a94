// Binary descriptors and their primitive: dense_binary for tensors that
// share one dense layout, generic_binary for any layouts and broadcasts.
#include "cpu/cpu_impls.hpp"

#include "cpu/binary/binary_kernels.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// Decides whether a binary request can be served and runs it. One descriptor class backs both
// implementations, told apart by its dense flag: init settles the memory layouts, checks the
// attributes, applies the stricter layout tests when dense, and registers the arguments. The
// primitive made from it copies the settled descriptors into a binary_problem_t, adds the buffers,
// scales and post-op chain of the call, and hands it to binary_dense or binary_generic.
const status_t unimpl = vyxl_unimplemented;

bool starts_at_zero(const md_t &md) {
    if (md.offset0 != 0) return false;
    for (int d = 0; d < md.ndims; ++d)
        if (md.padded_offsets[d] != 0) return false;
    return true;
}

// Dense from the buffer's start with no padding: linear index i is
// element i.
bool linear(const md_t &md) {
    // The dense loop indexes buffers directly, so a start offset or padding between elements would
    // make it read or write the wrong ones.
    return starts_at_zero(md) && md_is_dense(md) && !md_has_padding(md);
}

class binary_pd_t : public pd_t {
public:
    binary_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_binary, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new binary_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_binary" : "generic_binary";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);

    // A static scale per source and post-op chains (binary entries only
    // with the generic loops).
    uint32_t accepted_attrs() const {
        // Binary post-ops need the element's position, which the dense loop does not track, so
        // only the generic variant accepts them.
        return attr_scales_src0 | attr_scales_src1 | attr_po_sum
                | attr_po_eltwise | (dense_ ? 0u : uint32_t(attr_po_binary));
    }

    bool dense() const { return dense_; }
    const md_t &src0_md() const { return src0_md_; }
    const md_t &src1_md() const { return src1_md_; }
    const md_t &dst_md() const { return dst_md_; }
    // A source without an entry is unscaled. check_attr has refused non-default entries holding
    // other than one value, so values[0] is the whole scale.
    float scale(int arg) const {
        auto it = attr_.scales.find(arg);
        return it == attr_.scales.end() ? 1.f : it->second.values[0];
    }

private:
    status_t check_attr() const;

    bool dense_;
    md_t src0_md_ {}, src1_md_ {}, dst_md_ {};
};

// Reads dst_md_ for the post-op check, so init calls it only after a destination layout left open
// has been filled in.
status_t binary_pd_t::check_attr() const {
    const attr_t &a = attr_;
    VYXL_CHECK(attr_check(a, accepted_attrs()));
    // One common scale per source; a count of 1 broadcasts whatever the
    // mask.
    for (const auto &s : a.scales)
        if (!s.second.is_default() && s.second.values.size() != 1)
            return unimpl;
    return post_ops_check(a.post_ops, dst_md_);
}

status_t binary_pd_t::init(const pd_t *) {
    const auto &d = op_desc_.binary;
    src0_md_ = d.src_desc[0];
    src1_md_ = d.src_desc[1];
    dst_md_ = d.dst_desc;
    // Refused before any layout is filled in: the steps below work with sizes known now and types
    // the loops can convert.
    for (const md_t *m : {&src0_md_, &src1_md_, &dst_md_})
        if (m->extra.flags != 0 || md_has_runtime(*m)
                || !dt_computed(m->data_type))
            return unimpl;
    const int nd = src0_md_.ndims;
    const int plain = plain_tag(nd);
    if (nd > 0) {
        if (md_is_any(src0_md_))
            VYXL_CHECK(md_init_by_tag(src0_md_, nd, src0_md_.dims,
                    src0_md_.data_type, plain));
        if (md_is_any(src1_md_))
            VYXL_CHECK(md_init_by_tag(src1_md_, nd, src1_md_.dims,
                    src1_md_.data_type, plain));
        // Comes after src0 is settled, because the destination takes over src0's layout and keeps
        // just its own data type.
        if (md_is_any(dst_md_)) dst_md_ = md_with_dt(src0_md_, dst_md_.data_type);
    }
    VYXL_CHECK(check_attr());
    if (dense_) {
        // Partial broadcasts fail here: src1 of 1x16x1x1 against 8x16x4x4 has 16 elements, neither
        // one value nor src0's layout, and is left to the generic variant.
        const bool src1_ok = md_nelems(src1_md_) == 1
                || (md_same_layout(src1_md_, src0_md_) && linear(src1_md_));
        // src0 is linear and dst shares its layout, so one index addresses the same element in
        // both.
        if (nd == 0 || !linear(src0_md_) || !md_same_layout(dst_md_, src0_md_)
                || !src1_ok)
            return unimpl;
    }
    add_arg(VYXL_ARG_SRC_0, src0_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_SRC_1, src1_md_, arg_usage_t::input);
    add_arg(VYXL_ARG_DST, dst_md_, arg_usage_t::output);
    add_binary_post_op_args();
    return vyxl_success;
}

class binary_primitive_t : public primitive_t {
public:
    explicit binary_primitive_t(const binary_pd_t &pd) : primitive_t(pd) {}

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &pd = *static_cast<const binary_pd_t *>(this->pd());
        binary_problem_t p;
        p.alg = pd.op_desc().binary.alg_kind;
        p.src0_md = pd.src0_md();
        p.src1_md = pd.src1_md();
        p.dst_md = pd.dst_md();
        // Precedes the buffer checks, so an empty destination succeeds even with null buffers.
        if (p.dst_md.ndims == 0 || md_nelems(p.dst_md) == 0)
            return vyxl_success;
        p.src0 = ctx.data(VYXL_ARG_SRC_0);
        p.src1 = ctx.data(VYXL_ARG_SRC_1);
        p.dst = ctx.data(VYXL_ARG_DST);
        if (!p.src0 || !p.src1 || !p.dst) return vyxl_invalid_arguments;
        p.scale0 = pd.scale(VYXL_ARG_SRC_0);
        p.scale1 = pd.scale(VYXL_ARG_SRC_1);
        const post_ops_t &chain = pd.attr().post_ops;
        std::vector<const void *> srcs = post_ops_binary_srcs(chain, ctx);
        // The binary post-op sources arrive with each call, so they are checked here rather than
        // in init, before the chain is built on them.
        VYXL_CHECK(post_ops_check_binary_srcs(srcs, chain));
        post_ops_exec_t po(chain, p.dst_md, srcs);
        // p borrows the chain from this stack frame, so the loops have to finish before execute
        // returns.
        p.po = &po;
        if (pd.dense())
            binary_dense(p);
        else
            binary_generic(p);
        return vyxl_success;
    }
};

} // namespace

// Defined down here because make_primitive needs the complete binary_primitive_t, which in turn
// uses binary_pd_t.
status_t binary_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<binary_primitive_t>(p, *this);
}

status_t dense_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    // The trailing true becomes the constructor's dense flag, turning on the layout tests in init.
    return make_pd<binary_pd_t>(
            pd, vyxl_binary, od, attr, engine, hint, true);
}

status_t generic_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    // With false, init skips those layout tests and binary post-ops become acceptable.
    return make_pd<binary_pd_t>(
            pd, vyxl_binary, od, attr, engine, hint, false);
}

} // namespace lib
} // namespace vyxl
