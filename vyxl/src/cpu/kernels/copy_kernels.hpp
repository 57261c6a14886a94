// Byte-copy kernels of the data-movement primitives: a parallel copy of
// one buffer, the copy of tensors laid out as runs of contiguous bytes into
// slices of a larger tensor of the same layout, and the loop that shares
// their pieces out between the threads.
#ifndef VYXL_CPU_KERNELS_COPY_KERNELS_HPP
#define VYXL_CPU_KERNELS_COPY_KERNELS_HPP

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/parallel.hpp"
#include "common/utils.hpp"

namespace vyxl {
namespace lib {

// Copies `bytes` bytes from src to dst over all threads.
void parallel_copy(void *dst, const void *src, int64_t bytes);

// Calls f(start, end) over [0, n) on the library's team (work below `grain`
// items a thread stays on fewer threads) in pieces of about
// n / (16 * threads) items, at least grain, claimed in turn from a shared
// counter: a thread that runs late (descheduled, or slower to reach memory)
// holds the others up by one piece at most. For loops whose every item
// gives the same bits on whichever thread runs it.
template <typename F>
void parallel_claim(int64_t n, F f, int64_t grain = 1) {
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int nthr
            = (int)std::min<int64_t>(max_threads(), std::max<int64_t>(1, n / grain));
    if (nthr == 1) {
        f(0, n);
        return;
    }
    const int64_t piece = std::max<int64_t>(grain, n / (16 * (int64_t)nthr));
    std::atomic<int64_t> next {0};
    parallel(nthr, [&](int, int) { claim_runs(next, n, piece, f); });
}

// parallel_claim where the loop works past the caches, else parallel_range,
// whose fixed split lets the next loop over the same data find each
// thread's part in its own caches.
template <typename F>
void parallel_pieces(bool past_caches, int64_t n, F f, int64_t grain = 1) {
    if (past_caches)
        parallel_claim(n, f, grain);
    else
        parallel_range(n, f, grain);
}

// Source `src` as `outer` runs of `run` bytes, run o read at
// src_off + o * run and written at dst_off + o * dst_stride.
struct run_copy_t {
    int src = -1;
    dim_t src_off = 0, dst_off = 0, outer = 0, run = 0, dst_stride = 0;
};

// The run copy of tensor s into the slice of d that starts at axis_off
// along axis, when both layouts allow one: same type and inner blocks, no
// padding, the slice starting on a block boundary, and every dimension
// dense in both.
bool plan_run_copy(const md_t &s, const md_t &d, int axis, dim_t axis_off,
        run_copy_t &rc);

// Copies the runs of every planned source (all with the same `outer`) in
// one parallel pass; srcs[r.src] is the buffer of run copy r.
void copy_runs(const std::vector<run_copy_t> &runs,
        const std::vector<const char *> &srcs, char *dst);

} // namespace lib
} // namespace vyxl

#endif
