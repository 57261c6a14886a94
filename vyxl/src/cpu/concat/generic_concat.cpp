// Concatenation along one axis, any layouts. A source of the
// destination's type and layout (same dimension order and inner blocks,
// both dense) is a run of contiguous bytes per position of the dimensions
// laid out outside the axis, and these runs are copied as they are, all
// sources in one parallel pass. Every other source is reordered into the
// destination's view of its slice (the sub-memory addressing rule), a bit
// copy when the types match and a conversion otherwise.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/reorder/reorder_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

// Source i as `outer` runs of `run` bytes, run o read at src_off + o * run
// and written at dst_off + o * dst_stride.
struct run_copy_t {
    int src = -1;
    dim_t src_off = 0, dst_off = 0, outer = 0, run = 0, dst_stride = 0;
};

bool no_padding(const md_t &md) {
    for (int k = 0; k < md.ndims; ++k)
        if (md.padded_dims[k] != md.dims[k] || md.padded_offsets[k] != 0)
            return false;
    return true;
}

// The run copy of source s whose slice starts at axis_off, when its layout
// and the destination's allow one.
bool plan_run_copy(const md_t &s, const md_t &d, int axis, dim_t axis_off,
        run_copy_t &rc) {
    const int nd = d.ndims;
    const auto &sb = s.blocking, &db = d.blocking;
    if (s.data_type != d.data_type || d.dims[axis] <= 1 || !no_padding(s)
            || !no_padding(d) || sb.inner_nblks != db.inner_nblks)
        return false;
    dim_t blk[VYXL_MAX_NDIMS], inner = 1;
    std::fill(blk, blk + nd, 1);
    for (int i = 0; i < db.inner_nblks; ++i) {
        if (sb.inner_blks[i] != db.inner_blks[i]
                || sb.inner_idxs[i] != db.inner_idxs[i])
            return false;
        blk[db.inner_idxs[i]] *= db.inner_blks[i];
        inner *= db.inner_blks[i];
    }
    if (axis_off % blk[axis] != 0) return false;
    // The dimensions that matter, outermost first in the destination.
    int order[VYXL_MAX_NDIMS], n = 0;
    for (int k = 0; k < nd; ++k)
        if (d.dims[k] > 1) order[n++] = k;
    std::stable_sort(order, order + n,
            [&](int x, int y) { return db.strides[x] > db.strides[y]; });
    dim_t ds = inner, ss = inner, outer = 1;
    dim_t d_axis_stride = 0, s_run = 0, d_run = 0;
    for (int i = n - 1; i >= 0; --i) {
        const int k = order[i];
        if (db.strides[k] != ds) return false;
        if (s.dims[k] > 1 && sb.strides[k] != ss) return false;
        if (k == axis) {
            d_axis_stride = ds;
            s_run = ss * (s.dims[k] / blk[k]);
            d_run = ds * (d.dims[k] / blk[k]);
        }
        ds *= d.dims[k] / blk[k];
        ss *= s.dims[k] / blk[k];
    }
    for (int i = 0; i < n && order[i] != axis; ++i)
        outer *= d.dims[order[i]] / blk[order[i]];
    const dim_t es = (dim_t)dt_size(d.data_type);
    rc.src_off = s.offset0 * es;
    rc.dst_off = (d.offset0 + axis_off / blk[axis] * d_axis_stride) * es;
    rc.outer = outer;
    rc.run = s_run * es;
    rc.dst_stride = d_run * es;
    return true;
}

// Copies the runs of every planned source (all have the same `outer`).
// Short runs go in destination order, each thread taking whole outer
// positions and writing them through; long ones are split by bytes, all
// runs evenly over the threads.
void copy_runs(const std::vector<run_copy_t> &runs,
        const std::vector<const char *> &srcs, char *dst) {
    const dim_t outer = runs[0].outer;
    dim_t per_outer = 0;
    for (const auto &r : runs)
        per_outer += r.run;
    const dim_t short_run = 4096, piece = 1 << 16;
    if (per_outer <= short_run * (dim_t)runs.size()
            && outer >= 4 * (dim_t)max_threads()) {
        parallel_range(outer, [&](int64_t o0, int64_t o1) {
            for (int64_t o = o0; o < o1; ++o)
                for (const auto &r : runs)
                    std::memcpy(dst + r.dst_off + o * r.dst_stride,
                            srcs[(size_t)r.src] + r.src_off + o * r.run,
                            (size_t)r.run);
        }, std::max<dim_t>(1, piece / std::max<dim_t>(1, per_outer)));
        return;
    }
    std::vector<dim_t> first {0};
    for (const auto &r : runs)
        first.push_back(first.back() + r.outer * r.run);
    const dim_t total = first.back();
    parallel_range((total + piece - 1) / piece, [&](int64_t p0, int64_t p1) {
        dim_t pos = p0 * piece;
        const dim_t end = std::min(total, p1 * piece);
        size_t i = (size_t)(std::upper_bound(first.begin(), first.end(), pos)
                - first.begin() - 1);
        while (pos < end) {
            const run_copy_t &r = runs[i];
            const dim_t in_src = pos - first[i];
            const dim_t o = in_src / r.run, at = in_src % r.run;
            const dim_t stop = std::min(end, first[i + 1]);
            const char *sp = srcs[(size_t)r.src] + r.src_off + o * r.run + at;
            char *dp = dst + r.dst_off + o * r.dst_stride + at;
            dim_t len = std::min(r.run - at, stop - pos);
            std::memcpy(dp, sp, (size_t)len);
            pos += len;
            sp += len;
            dp += r.dst_stride - at;
            for (; pos + r.run <= stop; pos += r.run) {
                std::memcpy(dp, sp, (size_t)r.run);
                sp += r.run;
                dp += r.dst_stride;
            }
            if (pos < stop) {
                std::memcpy(dp, sp, (size_t)(stop - pos));
                pos = stop;
            }
            ++i;
        }
    });
}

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
    std::vector<md_t> src_mds_;
};

class generic_concat_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const concat_pd_t *>(this->pd());
        const md_t &dmd = pd->dst_md();
        if (md_nelems(dmd) == 0) return vyxl_success;
        void *dst = ctx.data(VYXL_ARG_DST);
        if (!dst) return vyxl_invalid_arguments;
        const auto &smds = pd->src_mds();
        const int axis = pd->axis();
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
                rc.src = (int)run_srcs.size();
                run_srcs.push_back(static_cast<const char *>(
                        ctx.data(VYXL_ARG_MULTIPLE_SRC + (int)i)));
                runs.push_back(rc);
                offset += s.dims[axis];
                continue;
            }
            md_t view = dmd;
            for (int k = 0; k < s.ndims; ++k) {
                view.dims[k] = s.dims[k];
                view.padded_dims[k] = s.dims[k];
            }
            view.padded_offsets[axis] += offset;
            offset += s.dims[axis];
            if (md_nelems(s) == 0) continue;
            reorder_params_t p;
            p.src_dt = s.data_type;
            p.dst_dt = view.data_type;
            reorder_run(s, ctx.data(VYXL_ARG_MULTIPLE_SRC + (int)i), view, dst,
                    p);
        }
        if (!runs.empty()) copy_runs(runs, run_srcs, static_cast<char *>(dst));
        return vyxl_success;
    }
};

status_t concat_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    p = std::make_shared<generic_concat_t>(*this);
    return vyxl_success;
}

bool dt_supported(int dt) {
    return dt == vyxl_f32 || dt == vyxl_bf16 || dt == vyxl_s32
            || dt == vyxl_s8 || dt == vyxl_u8;
}

status_t check_md(const md_t &md) {
    if (md.data_type == vyxl_f16) return vyxl_unimplemented;
    if (!dt_supported(md.data_type) || md.format_kind != vyxl_blocked)
        return vyxl_invalid_arguments;
    if (md.extra.flags != 0) return vyxl_unimplemented;
    return vyxl_success;
}

} // namespace

status_t concat_generic_create(pd_t **pd, const md_t &dst_md, int n,
        int axis, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine) {
    if (n <= 0 || !src_mds) return vyxl_invalid_arguments;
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
    if (total != dst_md.dims[axis]) return vyxl_invalid_arguments;
    if (!attr.has_default_values()) return vyxl_unimplemented;
    if (md_nelems(dst_md) != 0) VYXL_CHECK(check_md(dst_md));
    for (int i = 0; i < n; ++i)
        if (md_nelems(src_mds[i]) != 0) VYXL_CHECK(check_md(src_mds[i]));
    *pd = new concat_pd_t(dst_md, n, axis, src_mds, attr, engine);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
