// Work splitting inside one parallel region of the normalization loops:
// ranges of a thread and the barrier between phases. A region of one
// thread (also one started inside another parallel region) never waits.
#ifndef VYXL_CPU_NORM_PARALLEL_HPP
#define VYXL_CPU_NORM_PARALLEL_HPP

#include "common/parallel.hpp"

namespace vyxl {
namespace lib {

inline void norm_barrier(int nthr) {
    if (nthr > 1) {
#pragma omp barrier
    }
}

// f(i) for the share of [0, n) of thread ithr of nthr.
template <typename F>
void norm_for(int64_t n, int ithr, int nthr, F f) {
    int64_t s, e;
    balance211(n, nthr, ithr, s, e);
    for (int64_t i = s; i < e; ++i)
        f(i);
}

// f(i, j0, j1) for the share of thread ithr of nthr of the n * m items
// (i, j), i-major, in one call per i: j over [j0, j1).
template <typename F>
void norm_for_rows(int64_t n, int64_t m, int ithr, int nthr, F f) {
    int64_t s, e;
    balance211(n * m, nthr, ithr, s, e);
    while (s < e) {
        const int64_t i = s / m, j0 = s % m;
        const int64_t j1 = std::min(m, j0 + (e - s));
        f(i, j0, j1);
        s += j1 - j0;
    }
}

// Threads for n items of about `grain` elements' work each: enough to
// keep every thread above ~32K elements.
inline int norm_threads(int64_t n, int64_t grain) {
    const int64_t want = std::max<int64_t>(1, n * grain / 32768);
    return (int)std::min<int64_t>({(int64_t)max_threads(), n, want});
}

} // namespace lib
} // namespace vyxl

#endif
