// Byte-copy kernels of the data-movement primitives.
#include "cpu/kernels/copy_kernels.hpp"

#include <algorithm>
#include <cstring>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"

namespace vyxl {
namespace lib {

namespace {

// Moves tensor bytes without converting them, either as one flat buffer or as runs placed in
// slices of a larger tensor. Planning compares two layouts and reduces a source to offsets, a run
// length and a repeat count, refusing when the bytes do not line up. The copy step then takes the
// plans of several sources together and divides the work by outer position or by byte count. It
// relies on all plans sharing one outer count.
bool no_padding(const md_t &md) {
    for (int k = 0; k < md.ndims; ++k)
        if (md.padded_dims[k] != md.dims[k] || md.padded_offsets[k] != 0)
            return false;
    return true;
}

} // namespace

void parallel_copy(void *dst, const void *src, int64_t bytes) {
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    const int64_t chunk = 1 << 16;
    // Rounding up gives the tail its own chunk: 150000 bytes make three, the last of 18928. The
    // chunks go through memcpy, so the two buffers must not overlap.
    parallel_for((bytes + chunk - 1) / chunk, [&](int64_t i) {
        const int64_t off = i * chunk;
        std::memcpy(d + off, s + off, (size_t)std::min(chunk, bytes - off));
    }, 4);
}

// On success every field of rc is set except src, which is left to the caller; on refusal rc is
// untouched. For a 2x2x4 f32 source placed at offset 3 along axis 1 of a dense 2x5x4 destination,
// outer is 2, run 32 bytes, dst_stride 80 and dst_off 48.
bool plan_run_copy(const md_t &s, const md_t &d, int axis, dim_t axis_off,
        run_copy_t &rc) {
    const int nd = d.ndims;
    const auto &sb = s.blocking, &db = d.blocking;
    // An axis of size 1 is refused because the ordering below drops such dimensions, and the run
    // lengths would then stay 0.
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
    // A slice starting inside a block would split the inner block, so its bytes would not form
    // whole runs.
    if (axis_off % blk[axis] != 0) return false;
    // The dimensions that matter, outermost first in the destination.
    int order[VYXL_MAX_NDIMS], n = 0;
    for (int k = 0; k < nd; ++k)
        if (d.dims[k] > 1) order[n++] = k;
    std::stable_sort(order, order + n,
            [&](int x, int y) { return db.strides[x] > db.strides[y]; });
    // Walking from the innermost dimension outward, ds and ss hold the stride a dense layout must
    // have next, starting at the inner block size. The two part ways once the axis is passed, as
    // its sizes differ.
    dim_t ds = inner, ss = inner, outer = 1;
    dim_t d_axis_stride = 0, s_run = 0, d_run = 0;
    for (int i = n - 1; i >= 0; --i) {
        const int k = order[i];
        if (db.strides[k] != ds) return false;
        // The stride of a size-1 source dimension never moves an address, so it is not compared.
        if (s.dims[k] > 1 && sb.strides[k] != ss) return false;
        if (k == axis) {
            d_axis_stride = ds;
            s_run = ss * (s.dims[k] / blk[k]);
            d_run = ds * (d.dims[k] / blk[k]);
        }
        ds *= d.dims[k] / blk[k];
        ss *= s.dims[k] / blk[k];
    }
    // Only dimensions outside the axis repeat the run; those inside it are already part of its
    // length.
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

// Short runs go in destination order, each thread taking whole outer
// positions and writing them through; long ones are split by bytes, all
// runs evenly over the threads.
void copy_runs(const std::vector<run_copy_t> &runs,
        const std::vector<const char *> &srcs, char *dst) {
    // Reads the first plan unconditionally, so runs must not be empty.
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
    // Prefix sums place all sources on one byte line, which lets a thread start anywhere. With 5
    // runs of 20000 bytes and then 5 of 30000, first is 0, 100000, 250000; position 131072 falls
    // in the second source, run 1, byte 1072.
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
            // Finishes the run the piece starts in, which may be cut at both ends. Whole runs and
            // a partial tail follow.
            dim_t len = std::min(r.run - at, stop - pos);
            std::memcpy(dp, sp, (size_t)len);
            pos += len;
            sp += len;
            // dp still points at byte `at` of the run, so this step lands on the start of the next
            // one. If the run was cut short, pos already equals stop and dp is not used again.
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

} // namespace lib
} // namespace vyxl
