// The shuffle reference: a permutation of the axis positions.
#include "core/harness_parallel.hpp"
#include "drivers/shuffle/shuffle.hpp"

namespace shuffle {

void compute_ref(const prb_t *prb, const vyx_mem_t &src_m, vyx_mem_t &dst_m) {
    int64_t outer = 1, inner = 1;
    for (int d = 0; d < prb->axis; ++d)
        outer *= prb->dims[d];
    for (int d = prb->axis + 1; d < prb->ndims; ++d)
        inner *= prb->dims[d];
    const int64_t C = prb->dims[prb->axis];
    // Nothing to move; leaving here also avoids G = 0 as a divisor in the backward case.
    if (C == 0 || outer * inner == 0) return;
    const bool bwd = prb->dir & DIR_FLAG_BWD;
    // Backward swaps G and K. For C = 6 and group 2, forward sends position 1 to 2; backward, with
    // G = 3 and K = 2, sends 2 back to 1.
    const int64_t G = bwd ? C / prb->group : prb->group, K = C / G;
    const float *src = (const float *)src_m;
    float *dst = (float *)dst_m;
    vyxl::impl::parallel_nd(outer, G, K, [&](int64_t o, int64_t a, int64_t b) {
        for (int64_t i = 0; i < inner; ++i)
            dst[(o * C + b * G + a) * inner + i]
                    = src[(o * C + a * K + b) * inner + i];
    });
}

} // namespace shuffle
