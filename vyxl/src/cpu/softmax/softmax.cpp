// Softmax and logsoftmax primitives, forward and backward along any axis,
// f32 and bf16. The dense implementation takes plain dense tensors (both
// descriptors alike backward); the generic one takes any layout.
#include <memory>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/softmax/softmax_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

// Creates softmax and logsoftmax primitives and hands their execution to the loops in
// softmax_kernels. The four create functions differ in the kind and the dense flag they give
// softmax_pd_t. Its init settles the descriptors, records the direction, axis and shape in conf_
// and registers the arguments; softmax_t::execute then works from conf_ alone, so init must have
// succeeded first.
bool dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

bool md_ok(const md_t &md) {
    return md.format_kind == vyxl_blocked && md_usable(md)
            && dt_ok(md.data_type);
}

class softmax_pd_t : public pd_t {
public:
    softmax_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, int kind, bool dense)
        : pd_t(kind, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new softmax_pd_t(*this); }
    const char *name() const override {
        const bool log = kind() == vyxl_logsoftmax;
        if (dense_) return log ? "dense_logsoftmax" : "dense_softmax";
        return log ? "generic_logsoftmax" : "generic_softmax";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *hint);
    const softmax_conf_t &conf() const { return conf_; }

private:
    // No attribute in any direction.
    uint32_t accepted_attrs() const { return 0; }

    // What this descriptor insists on, while conf_.dense is what the layout turned out to be. A
    // generic descriptor over a plain dense layout still has conf_.dense set, and the kernels then
    // run the dense loops for it.
    bool dense_;
    softmax_conf_t conf_;
};

status_t softmax_pd_t::init(const pd_t *hint) {
    auto &d = op_desc_.softmax;
    conf_.log = kind() == vyxl_logsoftmax;
    conf_.fwd = prop_kind() != vyxl_backward_data;
    conf_.axis = d.softmax_axis;
    // A reference, so a layout settled below is also written back into op_desc_.
    md_t &data = d.data_desc;
    // Backward, the destination may follow the forward primitive's.
    if (!conf_.fwd) settle_from_hint(data, hint, kind(), VYXL_ARG_DST);
    if (md_is_any(data) || !md_ok(data)) return vyxl_unimplemented;
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    conf_.data = data;
    if (conf_.fwd) {
        softmax_dense_shape(conf_);
        // An axis of length 1 also ends here, since plain_shape refuses C <= 1; the generic
        // descriptor accepts it.
        if (dense_ && !conf_.dense) return vyxl_unimplemented;
        add_arg(VYXL_ARG_SRC, data, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, data, arg_usage_t::output);
        return vyxl_success;
    }
    md_t &diff = d.diff_desc;
    // An open gradient layout follows data but keeps its own type, so a bf16 gradient can
    // accompany f32 data.
    if (md_is_any(diff)) diff = md_with_dt(data, diff.data_type);
    if (!md_ok(diff)) return vyxl_unimplemented;
    conf_.diff = diff;
    // Must come after conf_.diff is set: backward, the shape counts as dense only if both layouts
    // match.
    softmax_dense_shape(conf_);
    if (dense_ && !conf_.dense) return vyxl_unimplemented;
    // Backward needs the forward output, not its input. Softmax computes (dy - s) * y with s the
    // sum of dy * y: y = (0.25, 0.75) and dy = (1, 0) give s = 0.25 and gradients (0.1875,
    // -0.1875).
    add_arg(VYXL_ARG_DST, data, arg_usage_t::input);
    add_arg(VYXL_ARG_DIFF_DST, diff, arg_usage_t::input);
    add_arg(VYXL_ARG_DIFF_SRC, diff, arg_usage_t::output);
    return vyxl_success;
}

class softmax_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto &c = static_cast<const softmax_pd_t *>(pd())->conf();
        // Comes before the pointer checks, so an empty tensor succeeds even with null buffers.
        if (md_nelems(c.data) == 0) return vyxl_success;
        if (c.fwd) {
            const void *src = ctx.data(VYXL_ARG_SRC);
            void *dst = ctx.data(VYXL_ARG_DST);
            if (!src || !dst) return vyxl_invalid_arguments;
            softmax_fwd(c, src, dst);
            return vyxl_success;
        }
        const void *dst = ctx.data(VYXL_ARG_DST);
        const void *diff_dst = ctx.data(VYXL_ARG_DIFF_DST);
        void *diff_src = ctx.data(VYXL_ARG_DIFF_SRC);
        if (!dst || !diff_dst || !diff_src) return vyxl_invalid_arguments;
        softmax_bwd(c, dst, diff_dst, diff_src);
        return vyxl_success;
    }
};

status_t softmax_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<softmax_t>(p, *this);
}

} // namespace

status_t softmax_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    // The arguments after hint go to the constructor, which is why the kind appears twice.
    return make_pd<softmax_pd_t>(
            pd, vyxl_softmax, od, attr, engine, hint, vyxl_softmax, true);
}

status_t softmax_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<softmax_pd_t>(
            pd, vyxl_softmax, od, attr, engine, hint, vyxl_softmax, false);
}

status_t logsoftmax_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<softmax_pd_t>(pd, vyxl_logsoftmax, od, attr, engine, hint,
            vyxl_logsoftmax, true);
}

status_t logsoftmax_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<softmax_pd_t>(pd, vyxl_logsoftmax, od, attr, engine, hint,
            vyxl_logsoftmax, false);
}

} // namespace lib
} // namespace vyxl
