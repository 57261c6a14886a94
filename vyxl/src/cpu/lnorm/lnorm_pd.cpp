// Layer-normalization primitives: dense_lnorm for rows of contiguous
// columns a fixed stride apart, generic_lnorm for every other layout. The
// statistics descriptor is the caller's or, when absent or "any", plain f32
// over all dimensions but the last.
#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/lnorm/lnorm_conf.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// Describes and runs layer normalization over the last dimension, treating a tensor as N rows of C
// columns. One descriptor class serves two implementations, told apart by a flag set at
// construction. Its init checks the operation, fills in layouts left as "any", and condenses the
// result into a configuration that also fixes the arguments and the scratchpad size. At execution
// the primitive reads only that configuration, gathers the buffers, handles empty tensors itself,
// and passes other work to the dense or generic row loops.
bool dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

// Rows of contiguous columns, each row `rs` elements after the previous.
bool dense_rows(const md_t &md, dim_t &rs) {
    // Needs at least two dimensions, which init checks before calling. For dims 2x3x4 with strides
    // 15, 5, 1, rs is 5, which covers the 4 columns, and 15 equals 5 * 3, so row r starts at 5 * r
    // across both outer dimensions. An outer stride of 16 would break that formula and is refused.
    const int nd = md.ndims;
    if (!md_is_plain(md) || md.offset0 != 0 || md_has_padding(md)) return false;
    const auto &s = md.blocking.strides;
    if (md.dims[nd - 1] > 1 && s[nd - 1] != 1) return false;
    rs = s[nd - 2];
    if (rs < md.dims[nd - 1]) return false;
    for (int d = nd - 3; d >= 0; --d)
        if (s[d] != s[d + 1] * md.dims[d + 1]) return false;
    return true;
}

class lnorm_pd_t : public pd_t {
public:
    lnorm_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_layer_normalization, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new lnorm_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_lnorm" : "generic_lnorm";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    const lnorm_conf_t &conf() const { return conf_; }

    status_t init(const pd_t *hint);

private:
    // No attribute in any direction.
    uint32_t accepted_attrs() const { return 0; }

    bool dense_;
    lnorm_conf_t conf_;
};

status_t lnorm_pd_t::init(const pd_t *) {
    // A reference, so the layouts settled below stay in this descriptor's own copy of the
    // operation.
    auto &d = op_desc_.lnorm;
    auto &c = conf_;
    const md_t &data = d.data_desc;
    if (md_is_any(data) || md_has_runtime(data) || data.extra.flags != 0)
        return vyxl_unimplemented;
    if (data.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
    // One dimension would leave statistics of no dimension; the fused ReLU
    // has no layer-normalization meaning.
    if (!dt_ok(data.data_type) || data.ndims < 2
            || (d.flags & vyxl_fuse_norm_relu))
        return vyxl_unimplemented;
    VYXL_CHECK(attr_check(attr_, accepted_attrs()));
    const int prop = d.prop_kind;
    c.fwd = prop == vyxl_forward_training || prop == vyxl_forward_inference;
    c.training = prop == vyxl_forward_training;
    c.global = d.flags & vyxl_use_global_stats;
    c.use_ss = d.flags & vyxl_use_scaleshift;
    c.diff_ss = prop == vyxl_backward && c.use_ss;
    c.eps = d.layer_norm_epsilon;
    if (d.stat_desc.data_type != vyxl_f32 || md_has_runtime(d.stat_desc)
            || d.stat_desc.extra.flags != 0)
        return vyxl_unimplemented;
    // The statistics take the leading data dimensions: data of 2x3x4 gets statistics of 2x3, one
    // value per row.
    if (md_is_any(d.stat_desc))
        md_init_by_strides(d.stat_desc, data.ndims - 1, data.dims, vyxl_f32,
                nullptr);
    const md_t &stat = d.stat_desc;
    if (stat.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
    if (!c.fwd) {
        // Gradients left as "any" follow the data's layout but keep their own data type, so this
        // must precede the format check below.
        if (md_is_any(d.diff_data_desc))
            d.diff_data_desc = md_with_dt(data, d.diff_data_desc.data_type);
        const md_t &diff = d.diff_data_desc;
        if (md_has_runtime(diff) || diff.extra.flags != 0
                || !dt_ok(diff.data_type))
            return vyxl_unimplemented;
        if (diff.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
    }
    c.data = data;
    c.diff = c.fwd ? data : d.diff_data_desc;
    c.stat = stat;
    c.C = data.dims[data.ndims - 1];
    // Data of 2x3x4 gives C = 4 and N = 6. A zero dimension makes N or C zero, which execute
    // handles before any row loop.
    c.N = 1;
    for (int i = 0; i < data.ndims - 1; ++i)
        c.N *= data.dims[i];
    c.bf16 = data.data_type == vyxl_bf16;
    md_t plain_stat;
    // True when the statistics of row r sit at offset r; otherwise their offset has to be computed
    // from the descriptor.
    c.stat_plain = md_init_by_strides(plain_stat, stat.ndims, stat.dims,
                           vyxl_f32, nullptr)
                    == vyxl_success
            && md_same_layout(stat, plain_stat);
    // A backward pass also needs gradients of the same layout and type, since a single rs
    // describes both. rs has meaning only when dense_rows succeeds.
    c.dense = dense_rows(data, c.rs)
            && (c.fwd
                    || (md_same_layout(data, c.diff)
                            && data.data_type == c.diff.data_type));
    if (dense_ && !c.dense) return vyxl_unimplemented;
    // Until here the field said whether dense loops could run; now it says which were chosen. The
    // generic implementation accepts dense layouts too and must still dispatch to its own loops.
    c.dense = dense_;
    c.sum_rows = lnorm_sum_block_rows(c);

    const auto in = arg_usage_t::input, out = arg_usage_t::output;
    const md_t &ss = d.data_scaleshift_desc;
    add_arg(VYXL_ARG_SRC, data, in);
    // Only a forward pass without global statistics computes them, in training and inference
    // alike; every other case reads them from the caller.
    add_arg(VYXL_ARG_MEAN, stat, c.global || !c.fwd ? in : out);
    add_arg(VYXL_ARG_VARIANCE, stat, c.global || !c.fwd ? in : out);
    add_arg(VYXL_ARG_SCALE_SHIFT, ss, c.use_ss ? in : arg_usage_t::unused);
    if (c.fwd) {
        add_arg(VYXL_ARG_DST, data, out);
    } else {
        add_arg(VYXL_ARG_DIFF_DST, c.diff, in);
        add_arg(VYXL_ARG_DIFF_SRC, c.diff, out);
        // Present only for the full backward propagation kind with scale-shift in use; other
        // backward kinds give no gradient for it.
        if (c.diff_ss) add_arg(VYXL_ARG_DIFF_SCALE_SHIFT, ss, out);
    }
    set_scratchpad_size(c.scratchpad_bytes());
    return vyxl_success;
}

class lnorm_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const lnorm_pd_t *>(this->pd());
        const lnorm_conf_t &c = pd->conf();
        lnorm_io_t io;
        io.src = ctx.data(VYXL_ARG_SRC);
        io.mean = ctx.data_as<float>(VYXL_ARG_MEAN);
        io.var = ctx.data_as<float>(VYXL_ARG_VARIANCE);
        io.ss = c.use_ss ? ctx.data_as<const float>(VYXL_ARG_SCALE_SHIFT)
                         : nullptr;
        io.scratch = static_cast<float *>(ctx.scratchpad());
        if (c.fwd) {
            io.dst = ctx.data(VYXL_ARG_DST);
        } else {
            io.ddst = ctx.data(VYXL_ARG_DIFF_DST);
            io.dsrc = ctx.data(VYXL_ARG_DIFF_SRC);
            io.dss = c.diff_ss ? ctx.data_as<float>(VYXL_ARG_DIFF_SCALE_SHIFT)
                               : nullptr;
        }
        if (c.N == 0 || c.C == 0) {
            // Nothing to normalize: statistics and gradients of no element
            // are zeros, not the 0 / 0 of the formulas.
            if (c.fwd && !c.global)
                for (dim_t r = 0; r < c.N; ++r) {
                    // Reached with rows to fill only when C is 0: dims 2x3x0 still have six means
                    // and six variances to clear.
                    const dim_t o = c.stat_plain ? r : md_off_l(c.stat, r);
                    io.mean[o] = io.var[o] = 0.f;
                }
            // With N = 0 and C = 4, all eight scale-shift gradients are still cleared, as the
            // caller may read them.
            if (io.dss)
                for (dim_t i = 0; i < 2 * c.C; ++i)
                    io.dss[i] = 0.f;
            return vyxl_success;
        }
        if (c.fwd) {
            if (c.dense) lnorm_fwd_dense(c, io);
            else lnorm_fwd_generic(c, io);
        } else {
            if (c.dense) lnorm_bwd_dense(c, io);
            else lnorm_bwd_generic(c, io);
        }
        return vyxl_success;
    }
};

// Defined after lnorm_t because the template needs the complete class.
status_t lnorm_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<lnorm_t>(p, *this);
}

status_t create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, bool dense) {
    return make_pd<lnorm_pd_t>(pd, vyxl_layer_normalization, od, attr, engine,
            nullptr, dense);
}

} // namespace

// Returns unimplemented when the rows are not dense, where generic_lnorm_create can still accept
// the same operation.
status_t dense_lnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, true);
}

status_t generic_lnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, false);
}

} // namespace lib
} // namespace vyxl
