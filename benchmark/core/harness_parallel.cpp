// The parallel loop runtime's fan-out: chunk dispatch to the active test
// thread pool, the completion barrier of asynchronous pools and the serial
// fallback.
#include "core/harness_parallel.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "vyxl_test_threadpool.hpp"

namespace vyxl {
namespace impl {

namespace {

namespace tp_utils = testing_threadpool_utils;

constexpr int32_t waiting_bit = int32_t(0x80000000u);

int hardware_concurrency() {
    // A platform that does not report its concurrency still runs loops.
    static const int hc = [] {
        const unsigned n = std::thread::hardware_concurrency();
        return n == 0 ? 1 : (int)n;
    }();
    return hc;
}

// Completion barrier of one asynchronous parallel call; lives on the
// caller's stack until every chunk has finished.
struct barrier_t {
    std::atomic<int32_t> ctr {0};
    bool notified = false;
    std::condition_variable cv;
    std::mutex mtx;
    // The first exception a chunk raised, carried back to the caller.
    std::exception_ptr error;
    std::mutex error_mtx;
};

// Restores the calling thread's active pool on every exit path.
struct active_pool_guard_t {
    explicit active_pool_guard_t(threadpool_iface *restore)
        : restore_(restore) {}
    ~active_pool_guard_t() {
        if (restore_)
            tp_utils::activate_threadpool(restore_);
        else
            tp_utils::deactivate_threadpool();
    }
    threadpool_iface *restore_;
};

void run_chunk(threadpool_iface *pool,
        const std::function<void(int, int)> &f, int ithr, int nthr) {
    if (tp_utils::get_active_threadpool() != pool) {
        tp_utils::activate_threadpool(pool);
        active_pool_guard_t guard(nullptr);
        f(ithr, nthr);
    } else {
        f(ithr, nthr);
    }
}

void wait_for_chunks(barrier_t &b) {
    int32_t seen = b.ctr.load();
    while (!b.ctr.compare_exchange_weak(seen, seen | waiting_bit)) {}
    if (seen == 0) return;
    std::unique_lock<std::mutex> lock(b.mtx);
    b.cv.wait(lock, [&] { return b.notified; });
}

} // namespace

int get_current_num_threads() {
    const int hc = hardware_concurrency();
    threadpool_iface *pool = tp_utils::get_active_threadpool();
    if (!pool) return hc;
    const int n = pool->get_num_threads();
    const int pool_threads = n > 1 ? n : 1;
    return hc < pool_threads ? hc : pool_threads;
}

void parallel(int nthr, const std::function<void(int, int)> &f) {
    if (nthr == 0) nthr = get_current_num_threads();
    if (nthr <= 0) return;
    if (nthr == 1) {
        f(0, 1);
        return;
    }

    threadpool_iface *pool = tp_utils::get_active_threadpool();
    if (pool && !pool->get_in_parallel()) {
        const bool async
                = (pool->get_flags() & threadpool_iface::ASYNCHRONOUS) != 0;
        if (!async) {
            pool->parallel_for(nthr, [pool, &f](int ithr, int n) {
                run_chunk(pool, f, ithr, n);
            });
            return;
        }

        barrier_t b;
        b.ctr = nthr;
        pool->parallel_for(nthr, [pool, &f, &b](int ithr, int n) {
            try {
                run_chunk(pool, f, ithr, n);
            } catch (...) {
                std::lock_guard<std::mutex> lock(b.error_mtx);
                if (!b.error) b.error = std::current_exception();
            }
            // Counted on every exit path, so the caller is always released.
            if (b.ctr.fetch_sub(1) == int32_t(0x80000001u)) {
                std::lock_guard<std::mutex> lock(b.mtx);
                b.notified = true;
                b.cv.notify_all();
            }
        });
        wait_for_chunks(b);
        if (b.error) std::rethrow_exception(b.error);
        return;
    }

    // No pool, or already inside the pool's own parallel section.
    tp_utils::deactivate_threadpool();
    active_pool_guard_t guard(pool);
    for (int ithr = 0; ithr < nthr; ++ithr)
        f(ithr, nthr);
}

void balanced_split(int64_t n, int nthr, int ithr, int64_t &start,
        int64_t &end) {
    if (nthr <= 1) {
        start = 0;
        end = n;
        return;
    }
    const int64_t big = (n + nthr - 1) / nthr;
    const int64_t small = big - 1;
    const int64_t t1 = n - nthr * small;
    const int64_t len = ithr < t1 ? big : small;
    start = ithr <= t1 ? ithr * big : t1 * big + (ithr - t1) * small;
    end = start + len;
}

} // namespace impl
} // namespace vyxl
