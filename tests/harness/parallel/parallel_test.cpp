// The parallel loop runtime on no pool, synchronous, asynchronous and
// nested pools: chunking, coverage, thread-count independence, exceptions.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness_parallel.hpp"
#include "vyxl_test_threadpool.hpp"

namespace {

namespace tp = vyxl::impl::testing_threadpool_utils;
using vyxl::impl::balanced_split;
using vyxl::impl::for_nd;
using vyxl::impl::parallel;
using vyxl::impl::parallel_nd;

// Makes a pool the control thread's active pool for one scope.
struct scoped_pool_t {
    // The previous pool is read in the initializer list, before the body replaces it. A null pool
    // is accepted and selects running without one. The pool must outlive this object, so the tests
    // declare the pool first and the scope after it.
    explicit scoped_pool_t(vyxl::threadpool_iface *pool)
        : saved_(tp::get_active_threadpool()) {
        tp::activate_threadpool(pool);
    }
    // Restoring in the destructor also covers a test that leaves early through a failed assertion
    // or an exception.
    ~scoped_pool_t() { tp::activate_threadpool(saved_); }
    vyxl::threadpool_iface *saved_;
};

struct pool_case_t {
    const char *name;
    bool has_pool;
    bool async;
    int nthreads;
};

// The case without a pool must stay first, because ResultsIndependentOfThreadCount takes its
// output as the reference for the others.
const pool_case_t pool_cases[] = {
        {"no pool", false, false, 0},
        {"sync 1 thread", true, false, 1},
        {"sync 4 threads", true, false, 4},
        {"sync 13 threads", true, false, 13},
        {"async 1 thread", true, true, 1},
        {"async 4 threads", true, true, 4},
        {"async 13 threads", true, true, 13},
};

std::unique_ptr<vyxl::testing::test_threadpool_t> make_pool(
        const pool_case_t &c) {
    // A null pointer stands for running without a pool and is passed on unchanged to
    // scoped_pool_t.
    if (!c.has_pool) return nullptr;
    return std::unique_ptr<vyxl::testing::test_threadpool_t>(
            new vyxl::testing::test_threadpool_t(c.async, c.nthreads));
}

// The remainder goes to the first chunks, one item each: 10 over 4 is 2 each with 2 left over,
// giving chunks of 3, 3, 2 and 2. With fewer items than threads, the last chunks are empty.
TEST(Parallel, BalancedSplit) {
    struct row_t {
        const char *name;
        int64_t n;
        int nthr;
        std::vector<std::pair<int64_t, int64_t>> chunks;
    } table[] = {
            {"10 over 4", 10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
            {"3 over 4", 3, 4, {{0, 1}, {1, 2}, {2, 3}, {3, 3}}},
            {"8 over 4", 8, 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
            {"7 over 1", 7, 1, {{0, 7}}},
            {"0 over 3", 0, 3, {{0, 0}, {0, 0}, {0, 0}}},
    };
    for (const auto &r : table)
        for (int ithr = 0; ithr < r.nthr; ++ithr) {
            // No expected range contains -1, so an output left unset fails the comparison for a
            // chunk that has work.
            int64_t start = -1, end = -1;
            balanced_split(r.n, r.nthr, ithr, start, end);
            // For an empty chunk it is enough that start is not below end, since a loop over it
            // then does nothing. Its exact position is left open.
            const bool empty = r.chunks[ithr].first >= r.chunks[ithr].second;
            if (empty) {
                EXPECT_GE(start, end) << r.name << " chunk " << ithr;
            } else {
                EXPECT_EQ(start, r.chunks[ithr].first) << r.name << " " << ithr;
                EXPECT_EQ(end, r.chunks[ithr].second) << r.name << " " << ithr;
            }
        }
}

TEST(Parallel, ForNdOrder) {
    std::vector<std::pair<int64_t, int64_t>> seen;
    // Thread 1 of 2 gets the second half of the 2 * 3 = 6 tuples, which are numbers 3 to 5, or (1,
    // 0) to (1, 2).
    for_nd(1, 2, 2, 3, [&](int64_t a, int64_t b) { seen.emplace_back(a, b); });
    const std::vector<std::pair<int64_t, int64_t>> want
            = {{1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(seen, want);

    std::vector<int64_t> flat;
    // Running the five threads' shares one after another must give the whole space in order. The
    // 24 tuples split into 5, 5, 5, 5 and 4, so the shares begin and end in the middle of rows.
    for (int ithr = 0; ithr < 5; ++ithr)
        for_nd(ithr, 5, 2, 3, 4, [&](int64_t a, int64_t b, int64_t c) {
            flat.push_back((a * 3 + b) * 4 + c);
        });
    // The size is asserted first because the loop below indexes 24 elements.
    ASSERT_EQ(flat.size(), 24u);
    for (int64_t i = 0; i < 24; ++i)
        EXPECT_EQ(flat[i], i) << "tuple " << i << " out of row-major order";
}

TEST(Parallel, NoWorkForEmptyOrNegativeExtents) {
    struct row_t {
        const char *name;
        // The row with two negative extents has a product of +4, so testing the product alone for
        // being positive would run the body four times.
        int64_t d0, d1;
    } table[] = {
            {"zero first", 0, 5},
            {"zero last", 5, 0},
            {"negative", -3, 4},
            {"both negative", -2, -2},
    };
    for (const auto &r : table) {
        int calls = 0;
        parallel_nd(r.d0, r.d1, [&](int64_t, int64_t) { ++calls; });
        // Thread 0 of 1 owns the whole space, so a single call covers all that for_nd could run.
        for_nd(0, 1, r.d0, r.d1, [&](int64_t, int64_t) { ++calls; });
        EXPECT_EQ(calls, 0) << r.name;
    }
}

TEST(Parallel, SingleItemRunsInline) {
    vyxl::testing::test_threadpool_t pool(false, 4);
    scoped_pool_t scope(&pool);
    // A plain counter is enough because the body is expected to run on the calling thread.
    int calls = 0;
    parallel_nd(1, [&](int64_t i) {
        EXPECT_EQ(i, 0);
        // Four threads are on offer, so this checks that the loop bypasses the pool and does not
        // hand it a single item.
        EXPECT_FALSE(pool.get_in_parallel()) << "a work of 1 must run inline";
        ++calls;
    });
    EXPECT_EQ(calls, 1);
}

TEST(Parallel, SerialWithoutPool) {
    scoped_pool_t scope(nullptr);
    std::vector<std::pair<int, int>> calls;
    // Without a pool the four calls run one after another on the caller, so the vector needs no
    // lock and the order is fixed. The body is still told that there are 4 threads.
    parallel(4, [&](int ithr, int nthr) { calls.emplace_back(ithr, nthr); });
    const std::vector<std::pair<int, int>> want
            = {{0, 4}, {1, 4}, {2, 4}, {3, 4}};
    EXPECT_EQ(calls, want);
    EXPECT_EQ(tp::get_active_threadpool(), nullptr);
}

TEST(Parallel, ThreadCount) {
    {
        vyxl::testing::test_threadpool_t one(false, 1);
        // The braces end the scope before the next case, and the scope is destroyed before the
        // pool it refers to.
        scoped_pool_t scope(&one);
        EXPECT_EQ(vyxl::impl::get_current_num_threads(), 1);
    }
    {
        scoped_pool_t scope(nullptr);
        // Without a pool the test asks just for a usable count of at least 1, not for an exact
        // number.
        EXPECT_GE(vyxl::impl::get_current_num_threads(), 1);
    }
}

// Every index of a 3-D space is visited exactly once on every kind of pool,
// and each chunk runs with the pool active.
TEST(Parallel, EveryIndexOnceOnEveryPool) {
    const int64_t D0 = 7, D1 = 13, D2 = 29;
    for (const auto &c : pool_cases) {
        // Declared before the scope, so the previous pool is active again by the time this one is
        // destroyed.
        auto pool = make_pool(c);
        scoped_pool_t scope(pool.get());
        // One counter per index, 7 * 13 * 29 = 2639 in all. They are atomic because two workers
        // could hit the same index if the split were wrong, and that is the case to be detected.
        std::vector<std::atomic<int>> hits(D0 * D1 * D2);
        std::atomic<int> wrong_pool(0);
        parallel_nd(D0, D1, D2, [&](int64_t a, int64_t b, int64_t d) {
            ++hits[(a * D1 + b) * D2 + d];
            // The body counts mismatches and the comparison is made after the loop, which yields
            // one message per pool case.
            if (tp::get_active_threadpool() != pool.get()) ++wrong_pool;
        });
        int bad = 0;
        // The counters are read straight after the loop, so parallel_nd has to wait for its chunks
        // on asynchronous pools as well.
        for (auto &h : hits)
            bad += h.load() != 1;
        EXPECT_EQ(bad, 0) << c.name << ": indices not visited exactly once";
        EXPECT_EQ(wrong_pool.load(), 0) << c.name << ": body saw another pool";
        EXPECT_EQ(tp::get_active_threadpool(), pool.get()) << c.name;
    }
}

// A fill written through the runtime is bitwise the same whatever the pool.
TEST(Parallel, ResultsIndependentOfThreadCount) {
    const int64_t n = 4099;
    std::vector<float> ref;
    for (const auto &c : pool_cases) {
        auto pool = make_pool(c);
        scoped_pool_t scope(pool.get());
        std::vector<float> out(n, 0.f);
        // Each index writes its own element and reads no other, so no locking is needed. The sum
        // has i % 37 + 1 terms, added in an order that depends on i alone, so the way the work is
        // split cannot change the rounding.
        parallel_nd(n, [&](int64_t i) {
            float acc = 0.f;
            for (int64_t k = 0; k <= i % 37; ++k)
                acc += 1.f / (float)(i + k + 1);
            out[i] = acc;
        });
        // The first case, without a pool, supplies the reference and has nothing to be compared
        // with.
        if (ref.empty()) {
            ref = out;
            continue;
        }
        // Bytes are compared, with no tolerance, so a difference in the last bit counts.
        EXPECT_EQ(std::memcmp(ref.data(), out.data(), n * sizeof(float)), 0)
                << c.name << " differs from " << pool_cases[0].name;
    }
}

// A loop inside a loop body takes the serial path on the worker and still
// covers its space exactly once.
TEST(Parallel, NestedLoops) {
    for (const auto &c : pool_cases) {
        auto pool = make_pool(c);
        scoped_pool_t scope(pool.get());
        const int64_t outer = 9, inner = 11;
        std::vector<std::atomic<int>> hits(outer * inner);
        parallel_nd(outer, [&](int64_t o) {
            // Each inner loop is started from within a chunk of the outer one. The flat index o *
            // 11 + i is different for each pair, so a count other than 1 means a lost or repeated
            // inner iteration.
            parallel_nd(inner, [&](int64_t i) { ++hits[o * inner + i]; });
        });
        int bad = 0;
        for (auto &h : hits)
            bad += h.load() != 1;
        EXPECT_EQ(bad, 0) << c.name;
    }
}

TEST(Parallel, ExceptionReachesCaller) {
    for (const auto &c : pool_cases) {
        auto pool = make_pool(c);
        scoped_pool_t scope(pool.get());
        std::atomic<int> calls(0);
        bool caught = false;
        try {
            parallel(6, [&](int ithr, int) {
                ++calls;
                // One chunk of six raises, possibly on a worker thread, and the exception must
                // arrive at the caller with its type and text unchanged.
                if (ithr == 2) throw std::runtime_error("chunk 2");
            });
        } catch (const std::runtime_error &e) {
            caught = std::string(e.what()) == "chunk 2";
        }
        EXPECT_TRUE(caught) << c.name << ": exception lost";
        EXPECT_EQ(tp::get_active_threadpool(), pool.get())
                << c.name << ": active pool not restored";
        // The runtime stays usable after a raising loop.
        std::atomic<int> after(0);
        parallel_nd(100, [&](int64_t) { ++after; });
        EXPECT_EQ(after.load(), 100) << c.name;
    }
}

} // namespace
