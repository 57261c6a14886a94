// Concatenation along one axis, any layouts. A source of the
// destination's type and layout (same dimension order and inner blocks,
// both dense) is a run of contiguous bytes per position of the dimensions
// laid out outside the axis, and these runs are copied as they are, all
// sources in one parallel pass. Every other source is reordered into the
// destination's view of its slice (the sub-memory addressing rule), a bit
// copy when the types match and a conversion otherwise.
#include <vector>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/kernels/copy_kernels.hpp"
#include "cpu/kernels/reorder_kernels.hpp"
#include "cpu/pd_helpers.hpp"

namespace vyxl {
namespace lib {

namespace {

// Joins sources along one axis in two stages. Creation checks shapes and layouts once and keeps
// the descriptors, so execution has only the data pointers left to check. Execution then walks the
// sources in argument order with a running offset along the axis: a source that can go as runs is
// queued, any other is reordered at once, and the queue is copied in one call at the end.
class concat_pd_t : public pd_t {
public:
    concat_pd_t(const md_t &dst_md, int n, int axis, const md_t *src_mds,
            const attr_t &attr, const vyxl_engine &engine)
        : pd_t(vyxl_concat, nullptr, &attr, engine)
        , dst_md_(dst_md)
        , axis_(axis)
        , src_mds_(src_mds, src_mds + n) {
        for (int i = 0; i < n; ++i)
            add_arg(VYXL_ARG_MULTIPLE_SRC + i, src_mds[i], arg_usage_t::input);
        add_arg(VYXL_ARG_DST, dst_md, arg_usage_t::output);
    }

    pd_t *clone() const override { return new concat_pd_t(*this); }
    const char *name() const override { return "generic_concat"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    const md_t &dst_md() const { return dst_md_; }
    int axis() const { return axis_; }
    const std::vector<md_t> &src_mds() const { return src_mds_; }

protected:
    std::string extra_key() const override { return std::to_string(axis_); }

private:
    md_t dst_md_;
    int axis_;
    // Own copies of the descriptors, so the array passed in need not outlive construction.
    std::vector<md_t> src_mds_;
};

class generic_concat_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        // The cast holds because create_primitive builds this primitive from a concat_pd_t.
        const auto *pd = static_cast<const concat_pd_t *>(this->pd());
        const md_t &dmd = pd->dst_md();
        if (md_nelems(dmd) == 0) return vyxl_success;
        void *dst = ctx.data(VYXL_ARG_DST);
        if (!dst) return vyxl_invalid_arguments;
        const auto &smds = pd->src_mds();
        const int axis = pd->axis();
        // All pointers are checked before the first write, so a missing one leaves the destination
        // untouched. An empty source may have a null pointer.
        for (size_t i = 0; i < smds.size(); ++i)
            if (md_nelems(smds[i]) && !ctx.data(VYXL_ARG_MULTIPLE_SRC + (int)i))
                return vyxl_invalid_arguments;
        std::vector<run_copy_t> runs;
        std::vector<const char *> run_srcs;
        dim_t offset = 0;
        for (size_t i = 0; i < smds.size(); ++i) {
            const md_t &s = smds[i];
            run_copy_t rc;
            if (md_nelems(s) != 0 && plan_run_copy(s, dmd, axis, offset, rc)) {
                // Index into run_srcs, not the source number: if source 1 is reordered, source 2
                // gets index 1.
                rc.src = (int)run_srcs.size();
                run_srcs.push_back(static_cast<const char *>(
                        ctx.data(VYXL_ARG_MULTIPLE_SRC + (int)i)));
                runs.push_back(rc);
                offset += s.dims[axis];
                continue;
            }
            // The view keeps the destination's strides and blocks but takes the source's sizes,
            // with padded sizes equal to the real ones.
            md_t view = dmd;
            for (int k = 0; k < s.ndims; ++k) {
                view.dims[k] = s.dims[k];
                view.padded_dims[k] = s.dims[k];
            }
            // The start goes into the padded offsets because a slice may begin inside a block:
            // after 3 channels, in blocks of 8, it starts at lane 3. Adding keeps any offset the
            // destination already has.
            view.padded_offsets[axis] += offset;
            offset += s.dims[axis];
            if (md_nelems(s) == 0) continue;
            reorder_params_t p;
            p.src_dt = s.data_type;
            p.dst_dt = view.data_type;
            reorder_run(s, ctx.data(VYXL_ARG_MULTIPLE_SRC + (int)i), view, dst,
                    p);
        }
        // Running after the reorders is fine, since the sources' slices do not overlap.
        if (!runs.empty()) copy_runs(runs, run_srcs, static_cast<char *>(dst));
        return vyxl_success;
    }
};

status_t concat_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    p = std::make_shared<generic_concat_t>(*this);
    return vyxl_success;
}

} // namespace

// Sets *pd only once every check has passed.
status_t concat_generic_create(pd_t **pd, const md_t &dst_md, int n,
        int axis, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine) {
    if (n <= 0 || !src_mds) return vyxl_invalid_arguments;
    // Sizes known only at run time are turned away first, as the checks below compare and add
    // them.
    for (int i = 0; i < n; ++i)
        if (md_has_runtime(src_mds[i])) return vyxl_unimplemented;
    if (md_has_runtime(dst_md)) return vyxl_unimplemented;
    const int nd = dst_md.ndims;
    if (axis < 0 || axis >= nd) return vyxl_invalid_arguments;
    dim_t total = 0;
    for (int i = 0; i < n; ++i) {
        if (src_mds[i].ndims != nd) return vyxl_invalid_arguments;
        for (int k = 0; k < nd; ++k)
            if (k != axis && src_mds[i].dims[k] != dst_md.dims[k])
                return vyxl_invalid_arguments;
        total += src_mds[i].dims[axis];
    }
    // The sources must fill the axis exactly: sizes 3, 0 and 5 need a destination of 8, and start
    // at 0, 3 and 3.
    if (total != dst_md.dims[axis]) return vyxl_invalid_arguments;
    // No attributes.
    VYXL_CHECK(attr_check(attr, 0));
    // Empty tensors skip the layout check, as execution never touches their data.
    if (md_nelems(dst_md) != 0) VYXL_CHECK(data_md_check(dst_md));
    for (int i = 0; i < n; ++i)
        if (md_nelems(src_mds[i]) != 0) VYXL_CHECK(data_md_check(src_mds[i]));
    *pd = new concat_pd_t(dst_md, n, axis, src_mds, attr, engine);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
