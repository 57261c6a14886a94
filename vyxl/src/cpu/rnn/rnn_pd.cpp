// The recurrent primitive descriptor and primitive: gemm_rnn computes every
// cell, direction and propagation kind with its gate products on the
// library's GEMMs, over any layout of its data tensors.
#include "common/primitive_desc.hpp"

#include <memory>

#include <sys/mman.h>

#include "common/memory_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/rnn/rnn_exec.hpp"

namespace vyxl {
namespace lib {

namespace {

class rnn_pd_t : public pd_t {
public:
    rnn_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine)
        : pd_t(vyxl_rnn, &od, &attr, engine) {}

    pd_t *clone() const override { return new rnn_pd_t(*this); }
    const char *name() const override { return "gemm_rnn"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;
    // The scratchpad the library allocates for each execution.
    int64_t memory_consumption() const override {
        return attr_.scratchpad_mode == vyxl_scratchpad_mode_library
                ? (int64_t)scratchpad_size()
                : 0;
    }

    const rnn::conf_t &conf() const { return conf_; }

    status_t init(const pd_t *) {
        VYXL_CHECK(rnn::conf_init(conf_, op_desc_.rnn, attr_));
        const rnn::conf_t &c = conf_;
        using namespace rnn;
        for (int t = 0; t < n_tensors; ++t) {
            if (!c.has(t)) continue;
            const bool out = t >= dst_layer;
            // The backward pass takes the forward outputs without reading
            // them: they need not be given.
            const arg_usage_t u = !out ? arg_usage_t::input
                    : c.fwd            ? arg_usage_t::output
                                       : arg_usage_t::unused;
            add_arg(arg_id(t), c.md[t], u);
            if (c.fwd || !c.has(diff(t))) continue;
            add_arg(arg_id(diff(t)), c.md[diff(t)],
                    out ? arg_usage_t::input : arg_usage_t::output);
        }
        if (c.plan.workspace_bytes > 0) {
            md_t ws = zero_md();
            const dim_t dims[1] = {(dim_t)c.plan.workspace_bytes};
            VYXL_CHECK(md_init_by_tag(ws, 1, dims, vyxl_u8, vyxl_a));
            add_arg(VYXL_ARG_WORKSPACE, ws,
                    c.fwd ? arg_usage_t::output : arg_usage_t::input);
        }
        set_scratchpad_size(c.plan.scratchpad_bytes);
        return vyxl_success;
    }

private:
    rnn::conf_t conf_;
};

// A fresh scratchpad of many megabytes is faulted in page by page on
// first touch; asking for huge pages cuts that cost for each execution.
void advise_huge_pages(void *p, size_t bytes) {
    const uintptr_t huge = 2u << 20;
    if (!p || bytes < 4 * huge) return;
    const uintptr_t b = ((uintptr_t)p + huge - 1) & ~(huge - 1);
    const uintptr_t e = ((uintptr_t)p + bytes) & ~(huge - 1);
    if (e > b) madvise((void *)b, e - b, MADV_HUGEPAGE);
}

class rnn_primitive_t : public primitive_t {
public:
    explicit rnn_primitive_t(const rnn_pd_t &pd) : primitive_t(pd) {}

    status_t execute(const exec_ctx_t &ctx) const override {
        const rnn::conf_t &c = static_cast<const rnn_pd_t *>(pd())->conf();
        rnn::exec_args_t a;
        for (int t = 0; t < 2 * rnn::n_tensors; ++t)
            if (c.has(t)) a.mem[t] = ctx.data(rnn::arg_id(t));
        a.workspace = ctx.data(VYXL_ARG_WORKSPACE);
        a.scratchpad = ctx.scratchpad();
        advise_huge_pages(a.scratchpad, c.plan.scratchpad_bytes);
        if (c.plan.workspace_bytes > 0 && !a.workspace)
            return vyxl_invalid_arguments;
        return c.fwd ? rnn::execute_fwd(c, a) : rnn::execute_bwd(c, a);
    }
};

status_t rnn_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<rnn_primitive_t>(p, *this);
}

} // namespace

status_t gemm_rnn_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<rnn_pd_t>(pd, vyxl_rnn, od, attr, engine, hint);
}

} // namespace lib
} // namespace vyxl
