// Tests of the test thread pool and of the per-thread active-pool record.
#include <atomic>
#include <cfenv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vyxl_test_threadpool.hpp"

using vyxl::testing::test_threadpool_t;
namespace utils = vyxl::impl::testing_threadpool_utils;

namespace {

// Waits until `count` calls have signalled, as the harness barrier does for
// an asynchronous pool. The bound only keeps a broken pool from hanging
// the test; it does not time anything.
class completion_t {
public:
    // The count is changed under the lock, so a waiter cannot miss a signal between testing the
    // count and going to sleep.
    void signal() {
        std::lock_guard<std::mutex> lk(mtx_);
        ++done_;
        cv_.notify_all();
    }
    // Returns false when the bound expires. The count is kept, so signals sent before the wait are
    // included, and a count of 0 succeeds at once.
    bool wait_for(int count) {
        std::unique_lock<std::mutex> lk(mtx_);
        return cv_.wait_for(lk, std::chrono::seconds(60),
                [&] { return done_ >= count; });
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    // Guarded by mtx_ and never reset, so each job needs its own object.
    int done_ = 0;
};

// A gate the calls wait on until the test opens it.
class gate_t {
public:
    // Opening is permanent: calls that arrive later pass without blocking.
    void open() {
        std::lock_guard<std::mutex> lk(mtx_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lk(mtx_);
        // Unlike completion_t this wait has no time bound, so a test must open the gate before it
        // waits for the gated calls.
        cv_.wait(lk, [&] { return open_; });
    }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool open_ = false;
};

int hw_threads() {
    // hardware_concurrency may return 0 when the count is unknown; the maximum turns that into one
    // thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

struct pool_case_t {
    std::string name;
    bool async;
    int nthreads; // 0: hardware concurrency
    int n;
};

// Gives 2*3*4 = 24 cases. The sizes cover an empty job, a single call, fewer calls than four
// threads, and many more calls than that.
std::vector<pool_case_t> pool_cases() {
    std::vector<pool_case_t> v;
    for (bool async : {false, true})
        for (int nthr : {1, 4, 0})
            for (int n : {0, 1, 3, 64}) {
                // Builds names such as "async_thrHW_n64". They must be unique within the suite,
                // and "HW" keeps them so even on a machine with exactly four hardware threads.
                std::string name = std::string(async ? "async" : "sync")
                        + "_thr" + (nthr ? std::to_string(nthr) : "HW")
                        + "_n" + std::to_string(n);
                v.push_back({name, async, nthr, n});
            }
    return v;
}

class pool_table_t : public ::testing::TestWithParam<pool_case_t> {
protected:
    void SetUp() override {
        const auto &c = GetParam();
        // Each case gets a fresh pool, so the check that no worker has started yet is not
        // disturbed by earlier jobs.
        pool_ = std::make_unique<test_threadpool_t>(
                c.async, c.nthreads ? c.nthreads : hw_threads());
    }

    // Runs fn through the pool and returns once every call has returned,
    // whatever the pool's mode.
    void run(int n, const std::function<void(int, int)> &fn) {
        // Shared ownership lets a late call signal safely even if run has already given up
        // waiting.
        auto done = std::make_shared<completion_t>();
        // Both captures are copies because an asynchronous pool may return before the calls run.
        // The signal follows fn, so a counted call has finished using the caller's locals that fn
        // refers to.
        pool_->parallel_for(n, [fn, done](int i, int nn) {
            fn(i, nn);
            done->signal();
        });
        // A failed assertion here leaves only run, not the test that called it, so the caller's
        // later checks and clean-up still execute.
        ASSERT_TRUE(done->wait_for(n)) << "calls never finished";
    }

    std::unique_ptr<test_threadpool_t> pool_;
};

TEST_P(pool_table_t, EveryIndexOnceInParallelFlagAndThreads) {
    const auto &c = GetParam();
    EXPECT_EQ(pool_->get_flags(), c.async ? 1u : 0u);
    EXPECT_EQ(pool_->get_num_threads(), c.nthreads ? c.nthreads : hw_threads());
    // Must come before the first job, since workers are started on demand.
    EXPECT_EQ(pool_->num_workers_started(), 0) << "workers started eagerly";

    std::vector<std::atomic<int>> calls(c.n);
    std::atomic<int> bad_nthr {0}, not_in_parallel {0}, on_caller {0};
    std::mutex tid_mtx;
    std::set<std::thread::id> tids;
    const auto caller = std::this_thread::get_id();
    run(c.n, [&](int i, int n) {
        if (n != c.n) ++bad_nthr;
        if (!pool_->get_in_parallel()) ++not_in_parallel;
        if (std::this_thread::get_id() == caller) ++on_caller;
        ++calls[i];
        // The set is not safe for concurrent insertion, whereas the counters above are atomic and
        // need no lock.
        std::lock_guard<std::mutex> lk(tid_mtx);
        tids.insert(std::this_thread::get_id());
    });

    for (int i = 0; i < c.n; ++i)
        EXPECT_EQ(calls[i].load(), 1) << "index " << i;
    EXPECT_EQ(bad_nthr.load(), 0) << "fn got a wrong n";
    EXPECT_EQ(not_in_parallel.load(), 0) << "get_in_parallel false inside fn";
    EXPECT_FALSE(pool_->get_in_parallel()) << "true on the caller after";
    if (c.async) {
        EXPECT_EQ(on_caller.load(), 0) << "async ran on the caller";
    }
    EXPECT_LE(static_cast<int>(tids.size()), pool_->get_num_threads());
    // In synchronous mode the caller takes part and fills one of the slots. A pool of 4 may start
    // 3 workers when synchronous and 4 when asynchronous; a synchronous pool of 1 starts none.
    const int max_workers = pool_->get_num_threads() - (c.async ? 0 : 1);
    EXPECT_LE(pool_->num_workers_started(), max_workers);
}

TEST_P(pool_table_t, NestedCallRunsInlineInOrder) {
    const auto &c = GetParam();
    std::atomic<int> failures {0};
    run(c.n, [&](int, int) {
        const auto self = std::this_thread::get_id();
        // Deliberately has no lock: the nested calls must run one after another on this thread,
        // and the comparison below expects them complete and in index order. This holds for the
        // asynchronous pool too, where an outer call would return early.
        std::vector<int> order;
        pool_->parallel_for(3, [&](int j, int nn) {
            if (std::this_thread::get_id() != self || nn != 3
                    || !pool_->get_in_parallel())
                ++failures;
            order.push_back(j);
        });
        if (order != std::vector<int>({0, 1, 2})) ++failures;
    });
    EXPECT_EQ(failures.load(), 0) << "nested call not inline and in order";
}

TEST_P(pool_table_t, CallerRoundingModeReachesEveryCall) {
    const auto &c = GetParam();
    std::atomic<int> wrong {0};
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    run(c.n, [&](int, int) {
        // volatile keeps the compiler from folding the sum in its own rounding mode. 1e-10 is far
        // below half a float step at 1, so rounding to nearest gives exactly 1, while rounding
        // upward gives the next larger float.
        volatile float one = 1.0f, tiny = 1e-10f;
        if (std::fegetround() != FE_UPWARD || !(one + tiny > one)) ++wrong;
    });
    // Restored before the expectation, so that neither the report nor later tests run with upward
    // rounding.
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(wrong.load(), 0) << "a call did not round upward";

    // The next job of a default-state caller sees the default again.
    run(c.n, [&](int, int) {
        // Workers may have been left in upward mode by the previous job, so the same pool is used
        // again to show that each job brings its own state.
        if (std::fegetround() != FE_TONEAREST) ++wrong;
    });
    EXPECT_EQ(wrong.load(), 0) << "upward rounding leaked into a later job";
}

INSTANTIATE_TEST_SUITE_P(Modes, pool_table_t, ::testing::ValuesIn(pool_cases()),
        [](const ::testing::TestParamInfo<pool_case_t> &i) {
            return i.param.name;
        });

struct mode_case_t {
    const char *name;
    int nthreads;
};

class sync_pool_t : public ::testing::TestWithParam<mode_case_t> {};

TEST_P(sync_pool_t, ExceptionRethrownAfterEveryCall) {
    // Only the synchronous pool is tested this way, since an escaping exception in asynchronous
    // mode ends the process.
    test_threadpool_t pool(false, GetParam().nthreads);
    const int n = 32;
    std::atomic<int> calls {0};
    try {
        pool.parallel_for(n, [&](int i, int) {
            ++calls;
            // Throws at 2, 7, 12, 17, 22 and 27, so six calls fail in one job. Exactly one
            // exception can reach the caller, and the other calls must still be made.
            if (i % 5 == 2) throw std::runtime_error("boom");
        });
        ADD_FAILURE() << "no exception reached the caller";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_EQ(calls.load(), n) << "calls skipped after the exception";
    // The pool stays usable.
    std::atomic<int> again {0};
    // Shows that neither the stored exception nor a busy state from the failed job carries over
    // into the next one.
    pool.parallel_for(n, [&](int, int) { ++again; });
    EXPECT_EQ(again.load(), n);
}

INSTANTIATE_TEST_SUITE_P(Threads, sync_pool_t,
        ::testing::Values(mode_case_t {"one", 1}, mode_case_t {"four", 4}),
        [](const ::testing::TestParamInfo<mode_case_t> &i) {
            return std::string(i.param.name);
        });

// Counts live copies so that the pool's own copy of fn can be seen.
struct tracked_t {
    static std::atomic<int> live;
    std::shared_ptr<completion_t> released;
    explicit tracked_t(std::shared_ptr<completion_t> r) : released(r) {
        ++live;
    }
    // Declaring this constructor suppresses the implicit move constructor, so moving a closure
    // also copies its tracker and the count stays exact.
    tracked_t(const tracked_t &o) : released(o.released) { ++live; }
    ~tracked_t() {
        // Signals when the last copy dies. `released` is still valid here, because members are
        // destroyed only after the destructor body.
        if (--live == 0) released->signal();
    }
};
std::atomic<int> tracked_t::live {0};

TEST(AsyncPool, OwnCopyOfFnOutlivesCallerClosure) {
    test_threadpool_t pool(true, 4);
    const int n = 16;
    auto gate = std::make_shared<gate_t>();
    auto done = std::make_shared<completion_t>();
    auto released = std::make_shared<completion_t>();
    // Declared outside the inner block because the calls refer to it after that block has ended.
    std::atomic<int> dead_copies {0};
    {
        tracked_t t(released);
        // Captures the tracker by value, so each copy of the closure holds a live one. The gate
        // and completion are shared pointers for the same reason: they must outlive this scope.
        std::function<void(int, int)> fn = [t, gate, done, &dead_copies](
                                                   int, int) {
            gate->pass();
            if (tracked_t::live < 1) ++dead_copies;
            done->signal();
        };
        // The gate is still closed, so a pool that waited for its calls here would hang.
        pool.parallel_for(n, fn);
        EXPECT_FALSE(pool.get_in_parallel()) << "true on the returning caller";
    }
    // Caller's closure and its captures are gone; the calls have not run.
    EXPECT_GE(tracked_t::live.load(), 1) << "pool kept no copy of fn";
    gate->open();
    ASSERT_TRUE(done->wait_for(n));
    EXPECT_EQ(dead_copies.load(), 0);
    // A separate wait is needed, because the last `done` signal is sent from inside fn, while the
    // pool still holds its copy.
    ASSERT_TRUE(released->wait_for(1)) << "copy of fn never released";
    EXPECT_EQ(tracked_t::live.load(), 0);
}

TEST(AsyncPoolDeathTest, EscapingExceptionAborts) {
    // This style starts the child by running the program again instead of continuing from a plain
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep keeps the child alive until a worker runs a throwing call. The abort normally
    // comes well before the 30 seconds end.
    EXPECT_DEATH(
            {
                test_threadpool_t pool(true, 2);
                pool.parallel_for(2, [](int, int) {
                    throw std::runtime_error("lost");
                });
                std::this_thread::sleep_for(std::chrono::seconds(30));
            },
            "error: exception in asynchronous thread-pool task: lost");
}

TEST(ConcurrentCallers, ServedOneAfterAnother) {
    test_threadpool_t pool(false, 4);
    std::mutex mtx;
    // Guarded by mtx while the callers run. They are read without it further down only after the
    // threads have been joined.
    int running_job = -1, running_calls = 0, overlaps = 0, total = 0;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int k = 0; k < 50; ++k)
                pool.parallel_for(8, [&, t](int, int) {
                    {
                        std::lock_guard<std::mutex> lk(mtx);
                        // The first call to find nothing running claims the record for its caller.
                        // Any call from a different caller before the count returns to 0 is an
                        // overlap.
                        if (running_calls == 0) running_job = t;
                        if (running_job != t) ++overlaps;
                        ++running_calls;
                        ++total;
                    }
                    // Yields between entry and exit without the lock, giving calls of another job
                    // a chance to overlap if the pool allowed it.
                    std::this_thread::yield();
                    std::lock_guard<std::mutex> lk(mtx);
                    --running_calls;
                });
        });
    for (auto &c : callers)
        c.join();
    // 4 callers, 50 jobs each and 8 calls per job give 1600 calls, so no job may be lost while
    // callers wait for their turn.
    EXPECT_EQ(total, 4 * 50 * 8);
    EXPECT_EQ(overlaps, 0) << "calls of two callers' jobs ran at once";
}

struct bad_env_t {
    const char *name;
    const char *var;
    const char *value;
};

class env_config_t : public ::testing::TestWithParam<bad_env_t> {};

TEST_P(env_config_t, BadValueExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto &c = GetParam();
    // Used as a regular expression by the exit check, so a new table value containing special
    // characters would have to be escaped.
    const std::string msg = std::string("error: bad value of ") + c.var
            + ": '" + c.value + "'";
    // The variable is set in the child process only, leaving this program's environment unchanged.
    // If the bad value were accepted, the child would exit with 0 and the test would fail.
    EXPECT_EXIT(
            {
                setenv(c.var, c.value, 1);
                vyxl::testing::threadpool_config_from_env();
                std::exit(0);
            },
            ::testing::ExitedWithCode(1), msg);
}

// "Sync" shows that the mode is case-sensitive, and an empty value is an error rather than the
// default. The huge count fits a 64-bit integer but not a 32-bit int, so the range has to be
// checked as well as the digits.
INSTANTIATE_TEST_SUITE_P(Values, env_config_t,
        ::testing::Values(bad_env_t {"mode", "VYXL_TEST_THREADPOOL", "Sync"},
                bad_env_t {"mode_empty", "VYXL_TEST_THREADPOOL", ""},
                bad_env_t {"zero", "VYXL_TEST_NUM_THREADS", "0"},
                bad_env_t {"negative", "VYXL_TEST_NUM_THREADS", "-3"},
                bad_env_t {"leading_space", "VYXL_TEST_NUM_THREADS", " 3"},
                bad_env_t {"trailing", "VYXL_TEST_NUM_THREADS", "4x"},
                bad_env_t {"huge", "VYXL_TEST_NUM_THREADS", "99999999999"}),
        [](const ::testing::TestParamInfo<bad_env_t> &i) {
            return std::string(i.param.name);
        });

// Run once per configuration by the build, with the two variables set.
TEST(ProcessPool, FollowsEnvironment) {
    const char *mode = std::getenv("VYXL_TEST_THREADPOOL");
    const char *nthr = std::getenv("VYXL_TEST_NUM_THREADS");
    vyxl::threadpool_iface *pool = vyxl::testing::get_threadpool();
    EXPECT_EQ(pool, vyxl::testing::get_threadpool()) << "not one pointer";
    // Relies on this thread's record being untouched or restored, which is why the test below puts
    // the test pool back at the end.
    EXPECT_EQ(utils::get_active_threadpool(), pool) << "default active pool";
    // An unset mode means synchronous, and an unset thread count means the hardware concurrency.
    const std::string m = mode ? mode : "sync";
    if (m == "none") {
        EXPECT_EQ(pool, nullptr);
        return;
    }
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->get_flags(), m == "async" ? 1u : 0u);
    EXPECT_EQ(pool->get_num_threads(), nthr ? std::atoi(nthr) : hw_threads());
}

TEST(ActivePool, PerThreadRoundTrip) {
    vyxl::threadpool_iface *test_pool = vyxl::testing::get_threadpool();
    test_threadpool_t other(false, 2);

    EXPECT_EQ(utils::get_active_threadpool(), test_pool);
    utils::activate_threadpool(&other);
    EXPECT_EQ(utils::get_active_threadpool(), &other);

    // Both start as &other, a value neither check accepts, so the test fails if the thread does
    // not store its results.
    vyxl::threadpool_iface *seen_default = &other, *seen_after = &other;
    std::thread t([&] {
        seen_default = utils::get_active_threadpool();
        utils::deactivate_threadpool();
        seen_after = utils::get_active_threadpool();
    });
    t.join();
    EXPECT_EQ(seen_default, test_pool) << "a new thread must start with the test pool";
    EXPECT_EQ(seen_after, nullptr);
    EXPECT_EQ(utils::get_active_threadpool(), &other) << "state leaked across threads";

    utils::deactivate_threadpool();
    EXPECT_EQ(utils::get_active_threadpool(), nullptr);
    utils::activate_threadpool(nullptr);
    EXPECT_EQ(utils::get_active_threadpool(), nullptr);
    // Restores the default for later tests on this thread, and keeps the record from pointing at
    // `other` once that local pool is destroyed. In "none" mode test_pool is null and the
    // comparisons still hold.
    utils::activate_threadpool(test_pool);
    EXPECT_EQ(utils::get_active_threadpool(), test_pool);
}

} // namespace
