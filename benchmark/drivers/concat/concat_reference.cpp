// The concat reference: copies every source's 32-bit elements, bit for
// bit, into its place along the axis.
#include <cstdint>

#include "core/harness_parallel.hpp"
#include "drivers/concat/concat.hpp"

namespace concat {

// Views each tensor as outer x axis x inner: sources 2x3x4 and 2x5x4 along axis 1 give outer 2,
// inner 4 and axis_total 8.
void get_sizes(const prb_t *prb, int64_t &outer, int64_t &inner,
        int64_t &axis_total) {
    outer = inner = 1;
    axis_total = 0;
    const dims_t &d0 = prb->sdims[0];
    for (int i = 0; i < prb->axis; ++i)
        outer *= d0[i];
    for (int i = prb->axis + 1; i < (int)d0.size(); ++i)
        inner *= d0[i];
    for (const auto &d : prb->sdims)
        axis_total += d[prb->axis];
}

void compute_ref(
        const prb_t *prb, const std::vector<vyx_mem_t> &src, vyx_mem_t &dst) {
    if (prb->sdims.empty()) return;
    int64_t outer, inner, axis_total;
    get_sizes(prb, outer, inner, axis_total);
    uint32_t *d = (uint32_t *)dst;
    // Each (o, i) pair writes its own destination elements and keeps its own offset, so the
    // iterations need no locking.
    vyxl::impl::parallel_nd(outer, inner, [&](int64_t o, int64_t i) {
        int64_t offset = 0;
        for (size_t j = 0; j < src.size(); ++j) {
            const int64_t a = prb->sdims[j][prb->axis];
            const uint32_t *s = (const uint32_t *)src[j];
            // With those sources, j = 1, o = 1, k = 2 and i = 3 copy s[31] to d[55], offset being
            // 3.
            for (int64_t k = 0; k < a; ++k)
                d[(o * axis_total + offset + k) * inner + i]
                        = s[(o * a + k) * inner + i];
            offset += a;
        }
    });
}

} // namespace concat
