// The work team that runs the blocked convolution: every unit of a call's
// shared work is done once and visible when the call returns, whichever
// slots run, across back-to-back calls, calls between OpenMP regions and
// team sizes that change; loops inside a slot run serially; a forked child
// gets a team of its own.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <omp.h>

#include "common/parallel.hpp"
#include "common/work_team.hpp"

namespace vyxl {
namespace lib {
namespace {

struct team_case_t {
    const char *name;
    int nthr;        // 0: the OpenMP thread count
    int units;       // per call
    int calls;
    int openmp_every; // an OpenMP region before every this many calls (0: none)
};

TEST(WorkTeam, EveryUnitOnceWhicheverSlotsRun) {
    // Several slots even where OpenMP runs one thread (the race detector's
    // runs): the team's threads are its own.
    const int was = omp_get_max_threads();
    omp_set_num_threads(std::max(3, was));
    const int most = omp_get_max_threads();
    const team_case_t cases[] = {
        {"two_slots", 2, 7, 400, 0},
        {"three_slots_many_units", 3, 300, 200, 0},
        {"all_slots_back_to_back", 0, 64, 2000, 0},
        {"fewer_units_than_slots", 0, 1, 500, 0},
        {"more_slots_than_threads", 2 * most, 40, 200, 0},
        {"between_openmp_regions", 0, 64, 300, 7},
    };
    const unsigned long served0 = work_team_served();
    for (const team_case_t &c : cases) {
#if defined(__SANITIZE_THREAD__)
        // The OpenMP runtime is not instrumented: its regions draw false
        // reports from the race detector.
        if (c.openmp_every) continue;
#endif
        const int nthr = c.nthr ? c.nthr : most;
        std::vector<int> hits((size_t)c.units);
        std::atomic<int> next{0}, nested{0};
        int bad_call = -1;
        for (int call = 0; call < c.calls && bad_call < 0; ++call) {
            if (c.openmp_every && call % c.openmp_every == 0)
                parallel_for(64, [&](int64_t) {});
            // Calls right after an OpenMP region go to OpenMP's team.
            work_team_forget_openmp();
            std::fill(hits.begin(), hits.end(), 0);
            next.store(0);
            work_team_parallel(nthr, [&](int) {
                if (max_threads() != 1) nested.fetch_add(1);
                for (int u; (u = next.fetch_add(1)) < c.units;)
                    ++hits[(size_t)u];
            });
            for (int h : hits)
                if (h != 1) bad_call = call;
        }
        EXPECT_EQ(bad_call, -1) << c.name << ": call " << bad_call
                                << " did a unit other than once";
        EXPECT_EQ(nested.load(), 0)
                << c.name << ": a loop inside a slot would start a team";
    }
    if (omp_get_proc_bind() == omp_proc_bind_false) {
        EXPECT_GT(work_team_served(), served0)
                << "no call ran on the work team";
    }
    omp_set_num_threads(was);
}

// work_team_for: every item once, whatever the run length against the
// item count, on back-to-back calls.
TEST(WorkTeam, EveryItemOnceInClaimedRuns) {
    const struct {
        const char *name;
        int64_t n, grain;
    } cases[] = {
        {"no_items", 0, 16},
        {"one_item", 1, 16},
        {"fewer_items_than_a_run", 9, 16},
        {"partial_last_run", 1000, 16},
        {"run_of_one", 777, 1},
        {"many_runs", 20000, 16},
    };
    const int was = omp_get_max_threads();
    omp_set_num_threads(std::max(3, was));
    for (const auto &c : cases) {
        std::vector<int> hits((size_t)c.n);
        int bad_call = -1;
        for (int call = 0; call < 50 && bad_call < 0; ++call) {
            work_team_forget_openmp();
            std::fill(hits.begin(), hits.end(), 0);
            work_team_for(c.n, [&](int64_t i) { ++hits[(size_t)i]; }, c.grain);
            for (int h : hits)
                if (h != 1) bad_call = call;
        }
        EXPECT_EQ(bad_call, -1) << c.name << ": call " << bad_call
                                << " did an item other than once";
    }
    omp_set_num_threads(was);
}

#if !defined(__SANITIZE_THREAD__)
// A child forked while another thread of the parent is inside a team call
// runs its own calls on a team of its own, to the end.
TEST(WorkTeam, ForkedChildGetsATeamOfItsOwn) {
    const int was = omp_get_max_threads();
    omp_set_num_threads(std::max(3, was));
    work_team_forget_openmp();
    std::atomic<bool> inside{false}, release{false};
    std::thread caller([&] {
        work_team_parallel(3, [&](int slot) {
            if (slot != 0) return;
            inside.store(true);
            while (!release.load())
                std::this_thread::yield();
        });
    });
    while (!inside.load())
        std::this_thread::yield();
    const pid_t child = fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        alarm(20); // a hang fails the test instead of stalling it
        work_team_forget_openmp();
        const unsigned long served0 = work_team_served();
        std::atomic<int> next{0};
        std::vector<int> hits(500);
        work_team_parallel(3, [&](int) {
            for (int u; (u = next.fetch_add(1)) < 500;)
                ++hits[(size_t)u];
        });
        const bool once = std::all_of(
                hits.begin(), hits.end(), [](int h) { return h == 1; });
        const bool served = work_team_served() > served0
                || omp_get_proc_bind() != omp_proc_bind_false;
        _exit(!once ? 1 : !served ? 2 : 0);
    }
    release.store(true);
    caller.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0)
            << (WEXITSTATUS(status) == 2 ? "the child's call did not run on a team"
                                         : "the child's call missed units");
    omp_set_num_threads(was);
}
#endif

} // namespace
} // namespace lib
} // namespace vyxl
