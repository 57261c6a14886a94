// The harness's parallel loop runtime: splits a flattened index space into
// even contiguous chunks and runs them on the calling thread's active test
// thread pool, or one after another on the calling thread.
#ifndef HARNESS_PARALLEL_HPP
#define HARNESS_PARALLEL_HPP

#include <cstdint>
#include <functional>
#include <utility>

namespace vyxl {
namespace impl {

// Number of chunks a loop fans out to from the calling thread: the hardware
// concurrency (at least 1), capped by the active pool's thread count.
int get_current_num_threads();

// Calls f(ithr, nthr) once for every ithr in [0, nthr); nthr 0 picks the
// current thread count.
void parallel(int nthr, const std::function<void(int, int)> &f);

// Chunk ithr of nthr of a flat range of n items: [start, end).
void balanced_split(int64_t n, int nthr, int ithr, int64_t &start,
        int64_t &end);

namespace parallel_detail {

template <typename F, size_t... I>
inline void call_with(F &f, const int64_t *idx, std::index_sequence<I...>) {
    f(idx[I]...);
}

// Product of the extents, or 0 when any extent is not positive.
template <size_t K>
inline int64_t work_amount(const int64_t (&d)[K]) {
    int64_t work = 1;
    for (size_t i = 0; i < K; ++i) {
        if (d[i] <= 0) return 0;
        work *= d[i];
    }
    return work;
}

template <size_t K, typename F>
void for_nd(int ithr, int nthr, const int64_t (&d)[K], F &f) {
    const int64_t work = work_amount(d);
    if (work == 0) return;
    int64_t start = 0, end = 0;
    balanced_split(work, nthr, ithr, start, end);
    if (start >= end) return;

    int64_t idx[K];
    int64_t rem = start;
    for (size_t i = K; i-- > 0;) {
        idx[i] = rem % d[i];
        rem /= d[i];
    }
    for (int64_t it = start; it < end; ++it) {
        call_with(f, idx, std::make_index_sequence<K> {});
        for (size_t i = K; i-- > 0;) {
            if (++idx[i] < d[i]) break;
            idx[i] = 0;
        }
    }
}

template <size_t K, typename F>
void parallel_nd(const int64_t (&d)[K], F &f) {
    const int64_t work = work_amount(d);
    if (work == 0) return;
    int64_t nthr = get_current_num_threads();
    if (nthr > work) nthr = work;
    if (nthr == 1) {
        for_nd(0, 1, d, f);
        return;
    }
    parallel((int)nthr, [&](int ithr, int n) { for_nd(ithr, n, d, f); });
}

} // namespace parallel_detail

// The part of the index space D0 x ... x Dk-1 that chunk ithr of nthr
// covers, in row-major order. An extent of 0 or less means no work.
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, F f) {
    const int64_t d[] = {D0};
    parallel_detail::for_nd(ithr, nthr, d, f);
}
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, int64_t D1, F f) {
    const int64_t d[] = {D0, D1};
    parallel_detail::for_nd(ithr, nthr, d, f);
}
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, int64_t D1, int64_t D2, F f) {
    const int64_t d[] = {D0, D1, D2};
    parallel_detail::for_nd(ithr, nthr, d, f);
}
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, int64_t D1, int64_t D2,
        int64_t D3, F f) {
    const int64_t d[] = {D0, D1, D2, D3};
    parallel_detail::for_nd(ithr, nthr, d, f);
}
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, int64_t D1, int64_t D2,
        int64_t D3, int64_t D4, F f) {
    const int64_t d[] = {D0, D1, D2, D3, D4};
    parallel_detail::for_nd(ithr, nthr, d, f);
}
template <typename F>
void for_nd(int ithr, int nthr, int64_t D0, int64_t D1, int64_t D2,
        int64_t D3, int64_t D4, int64_t D5, F f) {
    const int64_t d[] = {D0, D1, D2, D3, D4, D5};
    parallel_detail::for_nd(ithr, nthr, d, f);
}

// Calls f(d0, ..., dk-1) once for every index tuple, split over the current
// thread count. An extent of 0 or less means no work.
template <typename F>
void parallel_nd(int64_t D0, F f) {
    const int64_t d[] = {D0};
    parallel_detail::parallel_nd(d, f);
}
template <typename F>
void parallel_nd(int64_t D0, int64_t D1, F f) {
    const int64_t d[] = {D0, D1};
    parallel_detail::parallel_nd(d, f);
}
template <typename F>
void parallel_nd(int64_t D0, int64_t D1, int64_t D2, F f) {
    const int64_t d[] = {D0, D1, D2};
    parallel_detail::parallel_nd(d, f);
}
template <typename F>
void parallel_nd(int64_t D0, int64_t D1, int64_t D2, int64_t D3, F f) {
    const int64_t d[] = {D0, D1, D2, D3};
    parallel_detail::parallel_nd(d, f);
}
template <typename F>
void parallel_nd(
        int64_t D0, int64_t D1, int64_t D2, int64_t D3, int64_t D4, F f) {
    const int64_t d[] = {D0, D1, D2, D3, D4};
    parallel_detail::parallel_nd(d, f);
}
template <typename F>
void parallel_nd(int64_t D0, int64_t D1, int64_t D2, int64_t D3, int64_t D4,
        int64_t D5, F f) {
    const int64_t d[] = {D0, D1, D2, D3, D4, D5};
    parallel_detail::parallel_nd(d, f);
}

} // namespace impl
} // namespace vyxl

#endif
