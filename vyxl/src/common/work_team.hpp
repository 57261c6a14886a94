// A team of library threads for loops whose work is taken from a shared
// source: the caller returns once the work is done, without waiting for
// threads that never got to it. OpenMP's regions wait for every thread of
// the team, so a call of 0.1 ms waited a whole scheduler tick (4 to 8 ms)
// wherever another process held one of the cores, and starting one took
// 5 to 10 us on 15 threads.
#ifndef VYXL_LIB_WORK_TEAM_HPP
#define VYXL_LIB_WORK_TEAM_HPP

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "common/parallel.hpp"

namespace vyxl {
namespace lib {

// Runs fn(ctx, slot) on the calling thread (slot 0) and, for slots 1 to
// nthr - 1, on the team's workers that arrive while the call lasts: any of
// those slots may not run at all, so fn must take its work from a source
// shared by every slot and leave none behind when slot 0 returns. Returns
// false, running nothing, where the team cannot serve the call (it serves
// another caller, or threads are bound to cores).
bool work_team_run(int nthr, void (*fn)(void *, int), void *ctx);

// How many calls the team has served; and, for tests, the team taking the
// next calls whatever OpenMP regions ran before.
unsigned long work_team_served();
void work_team_forget_openmp();

// f(slot) on the work team or, where it cannot serve the call, on the
// library's OpenMP team (every slot then runs). That region does not count
// as OpenMP work for the next calls, which would otherwise never leave it.
template <typename F>
void work_team_parallel(int nthr, const F &f) {
    if (nthr <= 0 || nthr > max_threads()) nthr = max_threads();
    if (nthr == 1) {
        f(0);
        return;
    }
    const auto thunk = [](void *ctx, int slot) {
        (*static_cast<const F *>(ctx))(slot);
    };
    if (work_team_run(nthr, thunk, const_cast<F *>(&f))) return;
#pragma omp parallel num_threads(nthr)
    f(omp_get_thread_num());
}

// f(i) for every i in [0, n), in runs of `grain` items that the slots
// claim in turn, on the work team (or OpenMP's): for loops whose items give
// the same results whichever thread runs them.
template <typename F>
void work_team_for(int64_t n, const F &f, int64_t grain = 1) {
    if (n <= 0) return;
    grain = std::max<int64_t>(1, grain);
    const int nthr = (int)std::min<int64_t>(
            max_threads(), (n + grain - 1) / grain);
    std::atomic<int64_t> next{0};
    work_team_parallel(nthr, [&](int) {
        claim_runs(next, n, grain, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                f(i);
        });
    });
}

} // namespace lib
} // namespace vyxl

#endif
