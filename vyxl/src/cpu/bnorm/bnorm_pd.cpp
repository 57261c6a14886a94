// Batch-normalization primitives: one implementation per layout class with
// loops of its own (plain_bnorm, channels_last_bnorm, blocked_bnorm) and
// generic_bnorm for every other layout. Each sets up its descriptors and
// attributes here and runs the loops of bnorm_dense.cpp or
// bnorm_generic.cpp.
#include <string>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/bnorm/bnorm_conf.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

// Number of floats for partial sums, needed only when the forward pass computes statistics itself.
// Plain data without spatial extent is counted in row blocks like channels-last, since it runs
// those loops; otherwise there is one row of channels per image, rounded up to whole blocks for
// the blocked layout.
dim_t bnorm_conf_t::n_partials() const {
    if (fwd && !global) {
        switch (layout) {
            case bn_layout_t::plain: return SP == 1 ? nrb * C : N * C;
            case bn_layout_t::channels_last: return nrb * C;
            case bn_layout_t::blocked: return N * Cp;
            case bn_layout_t::generic: return 0;
        }
    }
    return 0;
}

// Six arrays of Cp floats plus the partial sums. This must stay in step with the pointer
// arithmetic in the bn_params_t constructor.
size_t bnorm_conf_t::scratchpad_bytes() const {
    if (layout == bn_layout_t::generic) return 0;
    return (size_t)(6 * Cp + n_partials()) * sizeof(float);
}

// Cuts one scratch buffer into consecutive arrays of Cp floats, with the partial sums last. For Cp
// = 16, var starts at float 16 and partials at float 96.
bn_params_t::bn_params_t(const bnorm_conf_t &c, float *s)
    : mean(s), var(s + c.Cp), rcp(s + 2 * c.Cp), gamma(s + 3 * c.Cp),
      beta_or_dg(s + 4 * c.Cp), db(s + 5 * c.Cp), partials(s + 6 * c.Cp) {}

namespace {

const char *layout_name(bn_layout_t l) {
    switch (l) {
        case bn_layout_t::plain: return "plain_bnorm";
        case bn_layout_t::channels_last: return "channels_last_bnorm";
        case bn_layout_t::blocked: return "blocked_bnorm";
        case bn_layout_t::generic: return "generic_bnorm";
    }
    return "generic_bnorm";
}

// Compares layouts only: the expected descriptor takes on the data type of md first, so a type
// difference cannot fail the match.
bool same_as(const md_t &md, const md_t &expect) {
    return md_same_layout(md, md_with_dt(expect, md.data_type));
}

// The layout class of a data descriptor. A plain tensor without spatial
// sizes has the channels-last addressing and runs its loops, under the
// plain name.
bn_layout_t classify(const md_t &md, dim_t &blk) {
    // Builds the dense descriptor of each candidate layout for the same sizes and compares it with
    // md, so a tensor with unusual strides matches none and ends up generic. Plain is tried first
    // and therefore wins when a tensor fits several. blk is written only for a blocked match.
    const int nd = md.ndims;
    md_t e;
    dim_t strides[VYXL_MAX_NDIMS];
    if (md_init_by_strides(e, nd, md.dims, md.data_type, nullptr) == vyxl_success
            && same_as(md, e))
        return bn_layout_t::plain;
    // Channels get stride 1, then the spatial dimensions from last to first, then images. Sizes 2
    // x 3 x 4 x 5 give strides 60, 1, 15, 3.
    dim_t run = md.dims[1];
    strides[1] = 1;
    for (int d = nd - 1; d >= 2; --d) {
        strides[d] = run;
        run *= md.dims[d];
    }
    strides[0] = run;
    if (md_init_by_strides(e, nd, md.dims, md.data_type, strides) == vyxl_success
            && same_as(md, e))
        return bn_layout_t::channels_last;
    if (nd >= 3 && nd <= 6) {
        for (dim_t b : {16, 8, 4}) {
            // Spells the tag with one letter per spatial dimension: four dimensions and block 16
            // give "aBcd16b". A name that yields tag 0 is passed over.
            std::string name = "aB";
            for (int d = 2; d < nd; ++d)
                name += char('a' + d);
            name += std::to_string(b) + "b";
            const int tag = tag_from_name(name.c_str());
            if (tag != 0
                    && md_init_by_tag(e, nd, md.dims, md.data_type, tag)
                            == vyxl_success
                    && same_as(md, e)) {
                blk = b;
                return bn_layout_t::blocked;
            }
        }
    }
    return bn_layout_t::generic;
}

bool dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

// Descriptor shared by all four implementations; want_ tells them apart. init must succeed before
// conf() describes a usable configuration, which the primitive then reads at execution.
class bnorm_pd_t : public pd_t {
public:
    bnorm_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bn_layout_t want)
        : pd_t(vyxl_batch_normalization, &od, &attr, engine), want_(want) {}

    pd_t *clone() const override { return new bnorm_pd_t(*this); }
    const char *name() const override { return layout_name(want_); }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    const bnorm_conf_t &conf() const { return conf_; }

    status_t init(const pd_t *hint);

private:
    // Element-wise post-ops on the forward, nothing else.
    uint32_t accepted_attrs() const {
        // Reads conf_.fwd, so init has to set the direction before it checks the attributes.
        return conf_.fwd ? uint32_t(attr_po_eltwise) : 0u;
    }

    // Layout class this instance was created for; it also selects the reported name.
    bn_layout_t want_;
    bnorm_conf_t conf_;
};

// Validates the descriptors, fills conf_, then registers the arguments and the scratchpad size.
// The order matters: layout depends on the resolved gradient descriptor, and Cp, the row blocks
// and the scratchpad depend on the layout.
status_t bnorm_pd_t::init(const pd_t *) {
    auto &d = op_desc_.bnorm;
    auto &c = conf_;
    const md_t &data = d.data_desc;
    // Tested ahead of the format kind, so a layout left open is reported as unimplemented and not
    // as an invalid argument.
    if (md_is_any(data) || md_has_runtime(data) || data.extra.flags != 0)
        return vyxl_unimplemented;
    if (data.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
    if (!dt_ok(data.data_type)) return vyxl_unimplemented;
    const int prop = d.prop_kind;
    c.fwd = prop == vyxl_forward_training || prop == vyxl_forward_inference;
    c.training = prop == vyxl_forward_training;
    c.global = d.flags & vyxl_use_global_stats;
    c.use_ss = d.flags & vyxl_use_scaleshift;
    c.relu = d.flags & vyxl_fuse_norm_relu;
    // Only the full backward kind yields scale-shift gradients; any other backward kind produces
    // just the source gradient, even with scale-shift in use.
    c.diff_ss = prop == vyxl_backward && c.use_ss;
    // The mask exists only with the fused ReLU: training writes it and backward reads it.
    // Inference clamps without storing one.
    c.ws = c.relu && (c.training || !c.fwd);
    c.eps = d.batch_norm_epsilon;
    if (!c.fwd) {
        // An open gradient layout takes that of the data but keeps its own data type, so it can
        // still differ from the data in type and end up generic.
        if (md_is_any(d.diff_data_desc))
            d.diff_data_desc = md_with_dt(data, d.diff_data_desc.data_type);
        const md_t &diff = d.diff_data_desc;
        if (md_has_runtime(diff) || diff.extra.flags != 0
                || !dt_ok(diff.data_type))
            return vyxl_unimplemented;
        if (diff.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
    }
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    if (c.fwd) VYXL_CHECK(post_ops_check(attr_.post_ops, data, attr_po_eltwise));

    c.data = data;
    // Forward has no gradient tensor; the data descriptor stands in for it.
    c.diff = c.fwd ? data : d.diff_data_desc;
    c.N = data.dims[0];
    c.C = data.dims[1];
    c.SP = 1;
    for (int i = 2; i < data.ndims; ++i)
        c.SP *= data.dims[i];
    c.layout = classify(data, c.blk);
    // The loops of a layout need one layout and one data type for every
    // data tensor.
    const bool uniform = c.fwd
            || (md_same_layout(data, c.diff)
                    && data.data_type == c.diff.data_type);
    if (!uniform) c.layout = bn_layout_t::generic;
    // A specialized implementation accepts only its own class, while the generic one takes every
    // layout, including those with dedicated loops. That is why the layout is then overwritten
    // with want_: the generic instance must run generic loops even on plain data.
    if (want_ != bn_layout_t::generic && want_ != c.layout)
        return vyxl_unimplemented;
    c.layout = want_;
    c.bf16 = data.data_type == vyxl_bf16;
    // Channel count including the padding of the last block: 20 channels in blocks of 16 give Cp =
    // 32. Other layouts use C itself.
    c.Cp = c.layout == bn_layout_t::blocked ? data.padded_dims[1] : c.C;
    // Rows per block of the channels-last statistics: a function of the
    // shape alone, so that the sums do not depend on the thread count. At
    // most 512 blocks, each of some 4096 elements at least.
    c.rb = std::max<dim_t>({1, (4096 + c.C - 1) / std::max<dim_t>(1, c.C),
            (c.L() + 511) / 512});
    c.nrb = (c.L() + c.rb - 1) / c.rb;

    const md_t &ss = d.data_scaleshift_desc;
    const md_t &stat = d.stat_desc;
    // The workspace has the data layout with one byte per element, so a data offset indexes it
    // directly.
    const md_t ws = md_with_dt(data, vyxl_u8);
    const auto in = arg_usage_t::input, out = arg_usage_t::output;
    add_arg(VYXL_ARG_SRC, data, in);
    // Statistics are outputs only when a forward pass computes them; with global statistics or on
    // backward they are inputs.
    add_arg(VYXL_ARG_MEAN, stat, c.global || !c.fwd ? in : out);
    add_arg(VYXL_ARG_VARIANCE, stat, c.global || !c.fwd ? in : out);
    add_arg(VYXL_ARG_SCALE_SHIFT, ss, c.use_ss ? in : arg_usage_t::unused);
    if (c.fwd) {
        add_arg(VYXL_ARG_DST, data, out);
        if (c.ws) add_arg(VYXL_ARG_WORKSPACE, ws, out);
    } else {
        add_arg(VYXL_ARG_DIFF_DST, c.diff, in);
        add_arg(VYXL_ARG_DIFF_SRC, c.diff, out);
        if (c.diff_ss) add_arg(VYXL_ARG_DIFF_SCALE_SHIFT, ss, out);
        if (c.ws) add_arg(VYXL_ARG_WORKSPACE, ws, in);
    }
    // Has to follow the layout, Cp and nrb assignments, since the size is derived from them.
    set_scratchpad_size(c.scratchpad_bytes());
    return vyxl_success;
}

class bnorm_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    // Gathers the buffers into bnorm_io_t, settles empty tensors, then hands over to the loops for
    // the direction and layout. Optional buffers are null when the configuration lacks them, and
    // the generic loops test those pointers instead of the flags.
    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const bnorm_pd_t *>(this->pd());
        const bnorm_conf_t &c = pd->conf();
        bnorm_io_t io;
        io.src = ctx.data(VYXL_ARG_SRC);
        io.mean = ctx.data_as<float>(VYXL_ARG_MEAN);
        io.var = ctx.data_as<float>(VYXL_ARG_VARIANCE);
        io.ss = c.use_ss ? ctx.data_as<const float>(VYXL_ARG_SCALE_SHIFT)
                         : nullptr;
        io.ws = c.ws ? ctx.data_as<uint8_t>(VYXL_ARG_WORKSPACE) : nullptr;
        io.scratch = static_cast<float *>(ctx.scratchpad());
        if (c.fwd) {
            io.dst = ctx.data(VYXL_ARG_DST);
        } else {
            io.ddst = ctx.data(VYXL_ARG_DIFF_DST);
            io.dsrc = ctx.data(VYXL_ARG_DIFF_SRC);
            io.dss = c.diff_ss ? ctx.data_as<float>(VYXL_ARG_DIFF_SCALE_SHIFT)
                               : nullptr;
        }
        // Returns before the loops, whose division by the element count would be 0 / 0 for N = 0.
        // Global statistics are inputs and stay untouched.
        if (c.N == 0 || c.SP == 0 || c.C == 0) {
            // No data: computed statistics and gradients are sums of
            // nothing.
            if (c.fwd && !c.global && io.mean && io.var)
                for (dim_t i = 0; i < c.C; ++i)
                    io.mean[i] = io.var[i] = 0.f;
            // Covers both halves of the array, C scale gradients and C shift gradients.
            if (io.dss)
                for (dim_t i = 0; i < 2 * c.C; ++i)
                    io.dss[i] = 0.f;
            return vyxl_success;
        }
        // Lives on this stack frame and io.po points to it, so it must stay in scope until the
        // loops return. An empty chain becomes a null pointer, which lets the generic loop skip
        // the call per element.
        const post_ops_exec_t pox(pd->attr().post_ops, c.data, {});
        io.po = pox.empty() ? nullptr : &pox;
        const bool generic = c.layout == bn_layout_t::generic;
        if (c.fwd) {
            if (generic) bnorm_fwd_generic(c, io);
            else bnorm_fwd_dense(c, io);
        } else {
            if (generic) bnorm_bwd_generic(c, io);
            else bnorm_bwd_dense(c, io);
        }
        return vyxl_success;
    }
};

status_t bnorm_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<bnorm_t>(p, *this);
}

// Common path of the four entry points below; the layout is passed on to the bnorm_pd_t
// constructor as want.
status_t create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, bn_layout_t layout) {
    return make_pd<bnorm_pd_t>(pd, vyxl_batch_normalization, od, attr, engine,
            nullptr, layout);
}

} // namespace

// Succeeds only if init classifies the data as plain and, on backward, the gradients share its
// layout and data type. The channels-last and blocked entry points follow the same rule for their
// own class.
status_t plain_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, bn_layout_t::plain);
}

status_t channels_last_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, bn_layout_t::channels_last);
}

status_t blocked_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, bn_layout_t::blocked);
}

// Takes any layout init lets through, as well as gradients that differ from the data in layout or
// type.
status_t generic_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, bn_layout_t::generic);
}

} // namespace lib
} // namespace vyxl
