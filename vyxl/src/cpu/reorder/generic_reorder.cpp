// Reorder between any two layouts and supported data types, with every
// attribute a reorder accepts. Run-time dimensions are resolved from the
// memories given at execution.
#include "common/memory_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/reorder/reorder_pd.hpp"

namespace vyxl {
namespace lib {

namespace {

// Converts one memory into another through reorder_run, once both descriptors are fully known.
// Creation only validates the pair and stores it, so run-time dimensions may still be open then.
// Each execution works on local copies of the descriptors, completes them from the memories passed
// in, turns the attributes into kernel parameters and runs the kernel, leaving the shared
// descriptor object unchanged.
class generic_reorder_t : public primitive_t {
public:
    using primitive_t::primitive_t;
    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const reorder_pd_t *>(this->pd());
        md_t s = pd->src_md(), d = pd->dst_md();
        if (md_has_runtime(s) || md_has_runtime(d)) {
            const md_t *ms = ctx.memory_md(VYXL_ARG_FROM);
            const md_t *mdst = ctx.memory_md(VYXL_ARG_TO);
            if (!ms || !mdst) return vyxl_invalid_arguments;
            if (md_has_runtime(s)) s = *ms;
            if (md_has_runtime(d)) d = *mdst;
            if (md_has_runtime(s) || md_has_runtime(d)
                    || s.data_type != pd->src_md().data_type
                    || d.data_type != pd->dst_md().data_type)
                return vyxl_invalid_arguments;
            // reorder_check skips a dimension while either side is run-time, so the comparison is
            // repeated on the resolved sizes: {run-time, 8} to {4, 8} passes creation, but a 5x8
            // source memory is refused here.
            if (s.ndims != d.ndims) return vyxl_invalid_arguments;
            for (int k = 0; k < s.ndims; ++k)
                if (s.dims[k] != d.dims[k]) return vyxl_invalid_arguments;
        }
        // This comes before the pointer test, so an empty reorder succeeds even with null buffers.
        if (reorder_is_empty(s, d)) return vyxl_success;
        const void *src = ctx.data(VYXL_ARG_FROM);
        void *dst = ctx.data(VYXL_ARG_TO);
        if (!src || !dst) return vyxl_invalid_arguments;
        // Declared beside p because p.scales may point into this vector until reorder_run returns.
        std::vector<float> scales;
        reorder_params_t p;
        VYXL_CHECK(reorder_make_params(pd->attr(), s, d, &ctx, scales, p));
        reorder_run(s, src, d, dst, p);
        return vyxl_success;
    }
};

} // namespace

std::shared_ptr<primitive_t> make_generic_reorder(const reorder_pd_t &pd) {
    return std::make_shared<generic_reorder_t>(pd);
}

status_t reorder_generic_create(pd_t **pd, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine) {
    VYXL_CHECK(reorder_check(src_md, dst_md, attr));
    *pd = new reorder_pd_t(reorder_pd_t::impl_t::generic, src_md, dst_md,
            attr, engine);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
