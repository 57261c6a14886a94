// Element-wise primitives, forward and backward. dense_eltwise walks the
// buffers linearly when every operand shares one dense layout without
// padding; generic_eltwise addresses each logical element through the
// offset routine and serves any layout.
#include "common/alg_kinds.hpp"
#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/kernels/eltwise_math.hpp"
#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

namespace {

bool fwd_dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16 || dt == vyxl_s32 || dt == vyxl_s8
            || dt == vyxl_u8;
}

bool bwd_dt_ok(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16;
}

class eltwise_pd_t : public pd_t {
public:
    eltwise_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_eltwise, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new eltwise_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_eltwise" : "generic_eltwise";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    bool is_fwd() const { return prop_kind() != vyxl_backward_data; }
    const vyxl_eltwise_desc_t &desc() const { return op_desc_.eltwise; }

    status_t init() {
        auto &d = op_desc_.eltwise;
        const md_t &data = d.data_desc;
        if (md_is_any(data) || md_has_runtime(data)) return vyxl_unimplemented;
        if (data.format_kind != vyxl_blocked) return vyxl_invalid_arguments;
        if (data.extra.flags != 0) return vyxl_unimplemented;
        if (is_fwd()) {
            if (!fwd_dt_ok(data.data_type)) return vyxl_unimplemented;
            VYXL_CHECK(post_ops_check(attr_.post_ops, data,
                    po_allow_sum | po_allow_eltwise | po_allow_binary));
            if (!attr_only_post_ops()) return vyxl_unimplemented;
            if (dense_ && (!plain_dense_enough(data) || has_binary()))
                return vyxl_unimplemented;
            add_arg(VYXL_ARG_SRC, data, arg_usage_t::input);
            add_arg(VYXL_ARG_DST, data, arg_usage_t::output);
            return vyxl_success;
        }
        if (!attr_.has_default_values()) return vyxl_unimplemented;
        if (is_eltwise_alg(d.alg_kind) && d.alg_kind == vyxl_eltwise_round)
            return vyxl_unimplemented;
        if (md_is_any(d.diff_data_desc))
            d.diff_data_desc = md_with_dt(data, d.diff_data_desc.data_type);
        const md_t &diff = d.diff_data_desc;
        if (md_has_runtime(diff)) return vyxl_unimplemented;
        if (!bwd_dt_ok(data.data_type) || !bwd_dt_ok(diff.data_type))
            return vyxl_unimplemented;
        if (dense_ && (!plain_dense_enough(data) || !md_same_layout(data, diff)))
            return vyxl_unimplemented;
        add_arg(eltwise_alg_uses_dst(d.alg_kind) ? VYXL_ARG_DST : VYXL_ARG_SRC,
                data, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_DST, diff, arg_usage_t::input);
        add_arg(VYXL_ARG_DIFF_SRC, diff, arg_usage_t::output);
        return vyxl_success;
    }

private:
    static bool plain_dense_enough(const md_t &md) {
        return md_nelems(md) == 0 || (md_is_dense(md) && !md_has_padding(md));
    }
    bool has_binary() const { return attr_.post_ops.find(vyxl_binary) >= 0; }
    bool attr_only_post_ops() const {
        attr_t a = attr_;
        a.post_ops = post_ops_t();
        return a.has_default_values();
    }

    bool dense_;
};

class eltwise_fwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const eltwise_pd_t *>(this->pd());
        const auto &d = pd->desc();
        const md_t &md = d.data_desc;
        const dim_t n = md_nelems(md);
        if (n == 0) return vyxl_success;
        const void *src = ctx.data(VYXL_ARG_SRC);
        void *dst = ctx.data(VYXL_ARG_DST);
        if (!src || !dst) return vyxl_invalid_arguments;
        const auto &po = pd->attr().post_ops;
        auto bsrcs = post_ops_binary_srcs(po, ctx);
        VYXL_CHECK(post_ops_check_binary_srcs(bsrcs, po));
        const post_ops_exec_t pox(po, md, bsrcs);
        const int dt = md.data_type;
        const int alg = d.alg_kind;
        const float alpha = d.alpha, beta = d.beta;
        const bool dense = std::string(pd->name()) == "dense_eltwise";

        parallel_range(n, [&](dim_t s, dim_t e) {
            dim_t pos[VYXL_MAX_NDIMS];
            for (dim_t i = s; i < e; ++i) {
                dim_t off = i;
                if (!dense) {
                    dim_t l = i;
                    for (int k = md.ndims - 1; k >= 0; --k) {
                        pos[k] = l % md.dims[k];
                        l /= md.dims[k];
                    }
                    off = md_off_v(md, pos);
                }
                float v = eltwise_fwd(alg, load_as_f32(dt, src, off), alpha, beta);
                if (!pox.empty()) {
                    const float old = pox.has_sum()
                            ? load_as_f32(pox.sum_dt(), dst, off)
                            : 0.f;
                    v = pox.apply(v, old, pos);
                }
                store_from_f32(dt, dst, off, v);
            }
        }, 1024);
        return vyxl_success;
    }
};

class eltwise_bwd_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const eltwise_pd_t *>(this->pd());
        const auto &d = pd->desc();
        const md_t &dmd = d.data_desc, &gmd = d.diff_data_desc;
        const dim_t n = md_nelems(dmd);
        if (n == 0) return vyxl_success;
        const int data_arg
                = eltwise_alg_uses_dst(d.alg_kind) ? VYXL_ARG_DST : VYXL_ARG_SRC;
        const void *data = ctx.data(data_arg);
        const void *diff_dst = ctx.data(VYXL_ARG_DIFF_DST);
        void *diff_src = ctx.data(VYXL_ARG_DIFF_SRC);
        if (!data || !diff_dst || !diff_src) return vyxl_invalid_arguments;
        const bool dense = std::string(pd->name()) == "dense_eltwise";

        parallel_range(n, [&](dim_t s, dim_t e) {
            dim_t pos[VYXL_MAX_NDIMS];
            for (dim_t i = s; i < e; ++i) {
                dim_t doff = i, goff = i;
                if (!dense) {
                    dim_t l = i;
                    for (int k = dmd.ndims - 1; k >= 0; --k) {
                        pos[k] = l % dmd.dims[k];
                        l /= dmd.dims[k];
                    }
                    doff = md_off_v(dmd, pos);
                    goff = md_off_v(gmd, pos);
                }
                const float x = load_as_f32(dmd.data_type, data, doff);
                const float dy = load_as_f32(gmd.data_type, diff_dst, goff);
                store_from_f32(gmd.data_type, diff_src, goff,
                        eltwise_bwd(d.alg_kind, dy, x, d.alpha, d.beta));
            }
        }, 1024);
        return vyxl_success;
    }
};

status_t eltwise_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    if (is_fwd())
        p = std::make_shared<eltwise_fwd_t>(*this);
    else
        p = std::make_shared<eltwise_bwd_t>(*this);
    return vyxl_success;
}

status_t create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, bool dense) {
    if (od.kind() != vyxl_eltwise) return vyxl_invalid_arguments;
    auto *p = new eltwise_pd_t(od, attr, engine, dense);
    const status_t st = p->init();
    if (st != vyxl_success) {
        delete p;
        return st;
    }
    *pd = p;
    return vyxl_success;
}

} // namespace

status_t eltwise_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, true);
}

status_t eltwise_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *) {
    return create(pd, od, attr, engine, false);
}

} // namespace lib
} // namespace vyxl
