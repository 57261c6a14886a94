// The library's parallel loops, on its OpenMP team. A loop started inside
// another library parallel region runs serially on the calling thread.
#ifndef VYXL_LIB_PARALLEL_HPP
#define VYXL_LIB_PARALLEL_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>

#include <omp.h>

namespace vyxl {
namespace lib {

// Whether the calling thread runs a slot of a work-team call, and a note
// that an OpenMP region starts (work_team.hpp).
bool in_work_team();
void work_team_note_openmp();

inline int max_threads() {
    return omp_in_parallel() || in_work_team() ? 1 : omp_get_max_threads();
}

// Splits n items into nthr contiguous chunks balanced to within one item.
inline void balance211(int64_t n, int nthr, int ithr, int64_t &start,
        int64_t &end) {
    const int64_t base = n / nthr, rem = n % nthr;
    start = ithr * base + std::min<int64_t>(ithr, rem);
    end = start + base + (ithr < rem ? 1 : 0);
}

// Calls f(start, end) for runs of `run` items of [0, n) claimed in turn
// from `next` (shared by every thread of a loop, starting at 0) until none
// are left.
template <typename F>
void claim_runs(
        std::atomic<int64_t> &next, int64_t n, int64_t run, const F &f) {
    for (int64_t s; (s = next.fetch_add(run, std::memory_order_relaxed)) < n;)
        f(s, std::min(n, s + run));
}

// Calls f(ithr, nthr) on nthr threads (at most max_threads()).
template <typename F>
void parallel(int nthr, F f) {
    if (nthr <= 0 || nthr > max_threads()) nthr = max_threads();
    if (nthr == 1) {
        f(0, 1);
        return;
    }
    work_team_note_openmp();
#pragma omp parallel num_threads(nthr)
    f(omp_get_thread_num(), omp_get_num_threads());
}

// Calls f(i) for every i in [0, n), split evenly; work below `grain` items
// per thread stays on fewer threads.
template <typename F>
void parallel_for(int64_t n, F f, int64_t grain = 1) {
    if (n <= 0) return;
    int nthr = (int)std::min<int64_t>(max_threads(),
            std::max<int64_t>(1, n / std::max<int64_t>(1, grain)));
    parallel(nthr, [&](int ithr, int nt) {
        int64_t s, e;
        balance211(n, nt, ithr, s, e);
        for (int64_t i = s; i < e; ++i)
            f(i);
    });
}

// Calls f(start, end) for contiguous ranges that cover [0, n).
template <typename F>
void parallel_range(int64_t n, F f, int64_t grain = 1) {
    if (n <= 0) return;
    int nthr = (int)std::min<int64_t>(max_threads(),
            std::max<int64_t>(1, n / std::max<int64_t>(1, grain)));
    parallel(nthr, [&](int ithr, int nt) {
        int64_t s, e;
        balance211(n, nt, ithr, s, e);
        if (s < e) f(s, e);
    });
}

} // namespace lib
} // namespace vyxl

#endif
