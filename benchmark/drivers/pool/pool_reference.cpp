// Pooling reference on plain memories: the forward pass (maximum or
// average over each window, the window index of the maximum, the post-op
// chain) and the backward pass (gradients routed to the maximum or spread
// over the window). Absent dimensions have size 1, so one five-dimensional
// indexing serves every rank.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/pool/pool.hpp"
#include "vyxl_internal.hpp"

namespace pool {

namespace {

int64_t src_off(const prb_t *p, int64_t mb, int64_t c, int64_t id,
        int64_t ih, int64_t iw) {
    return (((mb * p->ic + c) * p->id + id) * p->ih + ih) * p->iw + iw;
}

int64_t dst_off(const prb_t *p, int64_t mb, int64_t c, int64_t od,
        int64_t oh, int64_t ow) {
    return (((mb * p->ic + c) * p->od + od) * p->oh + oh) * p->ow + ow;
}

// The start of a maximum: the lowest value of the data type.
float lowest_of(vyxl_data_type_t dt) {
    // Types without a case, u8 among them, start from 0.
    switch (dt) {
        case vyxl_f16: return -65504.f;
        case vyxl_bf16:
            return (float)vyxl::impl::bfloat16_t((uint16_t)0xff7f, true);
        case vyxl_f32: return -3.4028235e38f;
        case vyxl_s32: return -2147483648.f;
        case vyxl_s8: return -128.f;
        default: return 0.f;
    }
}

// The points of the window of an output point inside the input.
int64_t count_inside(int64_t o, int64_t s, int64_t p, int64_t k, int64_t i) {
    // For o = 0, s = 2, p = 1, k = 3, i = 112 the window starts at -1 and holds min(2, 112) - 0 =
    // 2 input points. A window wholly in the padding gives 0 or less, which is why skip_reason
    // keeps such AVG_NP problems away.
    const int64_t start = o * s - p;
    return std::min(start + k, i) - std::max<int64_t>(start, 0);
}

int64_t divisor(const prb_t *p, int64_t od, int64_t oh, int64_t ow) {
    // The part of a window inside the input is a box, so its size is the product of the counts per
    // axis. A 3x3 window over a corner with padding 1 divides by 2 * 2 = 4 for AVG_NP, but by 9
    // for AVG_P.
    if (p->alg == AVG_P) return p->kd * p->kh * p->kw;
    return count_inside(od, p->sd, p->pd, p->kd, p->id)
            * count_inside(oh, p->sh, p->ph, p->kh, p->ih)
            * count_inside(ow, p->sw, p->pw, p->kw, p->iw);
}

// Calls f(source offset, window index) for the points of the window of
// (mb, c, od, oh, ow) inside the input, kd outermost and kw innermost.
template <typename F>
void for_window(const prb_t *p, int64_t mb, int64_t c, int64_t od,
        int64_t oh, int64_t ow, const F &f) {
    for (int64_t kd = 0; kd < p->kd; ++kd) {
        const int64_t id = od * p->sd - p->pd + kd;
        if (id < 0 || id >= p->id) continue;
        for (int64_t kh = 0; kh < p->kh; ++kh) {
            const int64_t ih = oh * p->sh - p->ph + kh;
            if (ih < 0 || ih >= p->ih) continue;
            for (int64_t kw = 0; kw < p->kw; ++kw) {
                const int64_t iw = ow * p->sw - p->pw + kw;
                if (iw < 0 || iw >= p->iw) continue;
                // The index also counts positions in the padding. In a 3x3 window over a corner
                // with padding 1, the first point visited has kh = kw = 1 and index 4, not 0. Both
                // passes use this numbering, so a stored index finds the same point again.
                f(src_off(p, mb, c, id, ih, iw),
                        (int64_t)((kd * p->kh + kh) * p->kw + kw));
            }
        }
    }
}

// The offset of a binary operand reduced by mask against dst_md's dims,
// for the destination point at offset off.
int64_t operand_off(int mask, const vyxl_memory_desc_t &dst_md, int64_t off) {
    if (mask == 0) return 0;
    int64_t r = off, mult = 1, o = 0;
    // Peels the coordinates off the offset, last dimension first, and rebuilds an offset from the
    // masked ones only. With dims 2x3x4x5 and off = 47 the coordinates are 0, 2, 1, 2; mask 10
    // keeps dimensions 1 and 3 and gives 2 + 2 * 5 = 12.
    for (int j = dst_md.ndims - 1; j >= 0; --j) {
        const int64_t dim = dst_md.dims[j];
        const int64_t idx = r % dim;
        r /= dim;
        if (mask & (1 << j)) {
            o += idx * mult;
            mult *= dim;
        }
    }
    return o;
}

} // namespace

void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src,
        const std::vector<vyx_mem_t> &binary_po, vyx_mem_t &dst,
        vyx_mem_t &ws) {
    const std::vector<int> masks = p->attr.post_ops.get_binary_po_masks();
    const float lowest = lowest_of(p->cfg[DST].dt);
    // Backward max problems count as well: their check runs this pass just to get the workspace.
    // In the other cases ws is left untouched.
    const bool with_ws = p->alg == MAX && !(p->dir & DIR_FLAG_INF);
    // Each output point writes only its own elements of dst and ws, so the points can run in
    // parallel.
    vyxl::impl::parallel_nd(p->mb, p->ic, p->od, p->oh, p->ow,
            [&](int64_t mb, int64_t c, int64_t od, int64_t oh, int64_t ow) {
                float max = lowest, sum = 0.f;
                // Stays in place when no point exceeds the starting value, for example when the
                // whole window holds the type's lowest value.
                int64_t ws_val = INT32_MAX;
                if (p->kd > 0 && p->kh > 0 && p->kw > 0)
                    for_window(p, mb, c, od, oh, ow,
                            [&](int64_t off, int64_t k) {
                                const float v = src.get_elem(off);
                                // The strict comparison keeps the first of equal maxima: values 3,
                                // 7, 7 give index 1. The backward pass then sends the whole
                                // gradient to that point.
                                if (v > max) {
                                    max = v;
                                    ws_val = k;
                                }
                                sum += v;
                            });
                float value = max;
                if (p->alg != MAX)
                    value = sum / (float)divisor(p, od, oh, ow);
                const int64_t off = dst_off(p, mb, c, od, oh, ow);
                if (with_ws) ws.set_elem(off, (float)ws_val);

                std::vector<float> operands;
                for (size_t i = 0; i < masks.size(); ++i)
                    operands.push_back(binary_po[i].get_elem(
                            operand_off(masks[i], dst.md_, off)));
                // The post-ops come after the workspace is written and change only the value, not
                // the recorded index.
                maybe_post_ops(p->attr, value, 0.f, operands);
                dst.set_elem(off, value);
            });
}

float avg_bwd_eps() {
    // The factor (n + 1) is missing here because compute_ref_bwd already multiplies it into mag.
    return 2.f * 0x1p-24f;
}

void compute_ref_bwd(const prb_t *p, vyx_mem_t &diff_src,
        const vyx_mem_t &diff_dst, const vyx_mem_t &ws, vyx_mem_t *mag) {
    const int64_t plane = p->id * p->ih * p->iw;
    size_t elem_size = 0;
    switch (diff_src.dt()) {
        case vyxl_f16:
        case vyxl_bf16: elem_size = 2; break;
        case vyxl_f32:
        case vyxl_s32: elem_size = 4; break;
        case vyxl_s8:
        case vyxl_u8: elem_size = 1; break;
        default: break;
    }
    char *base = static_cast<char *>(diff_src.mapped_ptr());
    float *ds = static_cast<float *>(diff_src.mapped_ptr());
    float *m = mag ? static_cast<float *>(mag->mapped_ptr()) : nullptr;
    // Parallel over whole planes only: neighbouring windows may overlap and add to the same source
    // point, so splitting a plane between threads would race.
    vyxl::impl::parallel_nd(p->mb, p->ic, [&](int64_t mb, int64_t c) {
        const int64_t first = src_off(p, mb, c, 0, 0, 0);
        // Counts the windows that hold each point, indexed from the start of this plane; left
        // empty when no magnitudes are wanted.
        std::vector<int64_t> shares(m ? plane : 0, 0);
        // The gradients are accumulated, so the plane must start at zero; points that no window
        // covers keep that zero.
        if (elem_size)
            std::memset(base + first * elem_size, 0,
                    (size_t)plane * elem_size);
        if (m) std::fill(m + first, m + first + plane, 0.f);
        for (int64_t od = 0; od < p->od; ++od)
            for (int64_t oh = 0; oh < p->oh; ++oh)
                for (int64_t ow = 0; ow < p->ow; ++ow) {
                    const int64_t off = dst_off(p, mb, c, od, oh, ow);
                    const float g = diff_dst.get_elem(off);
                    if (p->alg == MAX) {
                        // get_elem returns a float, and INT32_MAX rounds up to 2147483648 there,
                        // beyond int32. The saturating conversion brings it back, where a plain
                        // cast would be undefined.
                        const int32_t w = f32_to_s32_trunc_sat(ws.get_elem(off));
                        for_window(p, mb, c, od, oh, ow,
                                [&](int64_t s, int64_t k) {
                                    if (k == w) ds[s] += g;
                                });
                        continue;
                    }
                    const float div = (float)divisor(p, od, oh, ow);
                    for_window(p, mb, c, od, oh, ow, [&](int64_t s, int64_t) {
                        ds[s] += g / div;
                        if (!m) return;
                        // Magnitudes are added so that cancelling shares still count: 0.5 and -0.5
                        // leave a gradient of 0 but a sum of 1, which the final step scales by 2 +
                        // 1 to 3.
                        m[s] += std::fabs(g / div);
                        ++shares[s - first];
                    });
                }
        // Has to wait until all windows of the plane are done, since only then is each point's
        // count final.
        if (m)
            for (int64_t s = 0; s < plane; ++s)
                m[first + s] *= (float)(shares[s] + 1);
    });
}

} // namespace pool
