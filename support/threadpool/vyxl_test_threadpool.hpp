// The test thread pool handed to every CPU stream of the conformance programs
// and of vyxmark, and the per-thread record of which pool is active.
#ifndef VYXL_TEST_THREADPOOL_HPP
#define VYXL_TEST_THREADPOOL_HPP

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vyxl_threadpool_iface.hpp"

namespace vyxl {
namespace testing {

// The process-wide test pool, configured from VYXL_TEST_THREADPOOL
// ("sync", "async", "none") and VYXL_TEST_NUM_THREADS on the first call.
// Null in "none" mode. Never destroyed.
threadpool_iface *get_threadpool();

enum class threadpool_mode_t { sync, async, none };

struct threadpool_config_t {
    threadpool_mode_t mode;
    int nthreads;
};

// Reads the two variables; a bad value prints
// "error: bad value of NAME: 'VALUE'" on standard error and exits with 1.
threadpool_config_t threadpool_config_from_env();

// A pool of `nthreads` workers, started lazily and parked between jobs.
// Synchronous: parallel_for returns after every call; the caller takes part.
// Asynchronous: parallel_for may return early and keeps its own copy of fn.
// A nested call from inside fn runs inline on the calling thread. Every call
// of fn runs under the caller's rounding mode and flush-to-zero and
// denormals-are-zero bits.
class test_threadpool_t : public threadpool_iface {
public:
    test_threadpool_t(bool asynchronous, int nthreads);
    // Workers are joined; get_threadpool's instance is never destroyed.
    ~test_threadpool_t() override;

    test_threadpool_t(const test_threadpool_t &) = delete;
    test_threadpool_t &operator=(const test_threadpool_t &) = delete;

    int get_num_threads() const override { return nthreads_; }
    bool get_in_parallel() const override;
    void parallel_for(
            int n, const std::function<void(int, int)> &fn) override;
    uint64_t get_flags() const override {
        return asynchronous_ ? ASYNCHRONOUS : 0;
    }

    // Number of worker threads started so far.
    int num_workers_started() const;

    struct job_t;

private:
    void start_workers(int wanted);
    void worker_loop();
    void run_claims(job_t &job);
    void finish_index(job_t &job);

    const bool asynchronous_;
    const int nthreads_;

    mutable std::mutex mtx_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::vector<std::thread> workers_;
    std::shared_ptr<job_t> job_;
    uint64_t generation_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
};

} // namespace testing

namespace impl {
namespace testing_threadpool_utils {

// The calling thread's active pool; every thread starts with the test pool.
threadpool_iface *get_active_threadpool();
// Makes `pool` the calling thread's active pool; null deactivates.
void activate_threadpool(threadpool_iface *pool);
// Leaves the calling thread without an active pool.
void deactivate_threadpool();

} // namespace testing_threadpool_utils
} // namespace impl
} // namespace vyxl

#endif
