// The test thread pool: a fixed set of lazily started workers that claim the
// indices of one job at a time, and the per-thread active-pool record.
#include "vyxl_test_threadpool.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfenv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#define VYXL_TEST_HAVE_MXCSR 1
#endif

namespace vyxl {
namespace testing {

namespace {

// The caller's floating-point control state that every call of fn runs
// under: the rounding mode and the flush-to-zero / denormals-are-zero bits.
struct fp_state_t {
    int round;
    unsigned mxcsr_bits;

    static constexpr unsigned mxcsr_mask = 0x8040; // FTZ | DAZ

    static fp_state_t current() {
        fp_state_t s;
        s.round = std::fegetround();
#ifdef VYXL_TEST_HAVE_MXCSR
        s.mxcsr_bits = _mm_getcsr() & mxcsr_mask;
#else
        s.mxcsr_bits = 0;
#endif
        return s;
    }

    void apply() const {
        std::fesetround(round);
#ifdef VYXL_TEST_HAVE_MXCSR
        _mm_setcsr((_mm_getcsr() & ~mxcsr_mask) | mxcsr_bits);
#endif
    }

    bool operator==(const fp_state_t &o) const {
        return round == o.round && mxcsr_bits == o.mxcsr_bits;
    }
};

// Puts the caller's state in force for one call and restores the thread's
// own state afterwards.
class fp_scope_t {
public:
    explicit fp_scope_t(const fp_state_t &wanted)
        : own_(fp_state_t::current()), changed_(!(own_ == wanted)) {
        if (changed_) wanted.apply();
    }
    ~fp_scope_t() {
        if (changed_) own_.apply();
    }
    fp_scope_t(const fp_scope_t &) = delete;
    fp_scope_t &operator=(const fp_scope_t &) = delete;

private:
    fp_state_t own_;
    bool changed_;
};

// The pool whose fn the current thread is running, if any.
thread_local const threadpool_iface *tls_running_pool = nullptr;

class running_scope_t {
public:
    explicit running_scope_t(const threadpool_iface *pool)
        : prev_(tls_running_pool) {
        tls_running_pool = pool;
    }
    ~running_scope_t() { tls_running_pool = prev_; }
    running_scope_t(const running_scope_t &) = delete;
    running_scope_t &operator=(const running_scope_t &) = delete;

private:
    const threadpool_iface *prev_;
};

[[noreturn]] void abort_on_async_exception(std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        what = ex.what();
    } catch (...) {}
    std::fprintf(stderr,
            "error: exception in asynchronous thread-pool task: %s\n",
            what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Runs fn(i, n) for every i in order on the calling thread; the first
// exception is rethrown once every call has returned.
void run_inline(const threadpool_iface *pool, int n,
        const std::function<void(int, int)> &fn) {
    std::exception_ptr first;
    running_scope_t running(pool);
    for (int i = 0; i < n; ++i) {
        try {
            fn(i, n);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

[[noreturn]] void bad_env_value(const char *name, const char *value) {
    std::fprintf(stderr, "error: bad value of %s: '%s'\n", name, value);
    std::fflush(stderr);
    std::exit(1);
}

int default_num_threads() {
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

struct test_threadpool_t::job_t {
    int n = 0;
    std::function<void(int, int)> own_fn; // the asynchronous copy
    const std::function<void(int, int)> *fn = nullptr;
    fp_state_t fp {};
    std::atomic<int> next {0};
    std::atomic<int> remaining {0};
    std::mutex error_mtx;
    std::exception_ptr error;
    bool finished = false; // guarded by the pool's mutex
};

test_threadpool_t::test_threadpool_t(bool asynchronous, int nthreads)
    : asynchronous_(asynchronous), nthreads_(std::max(1, nthreads)) {}

test_threadpool_t::~test_threadpool_t() {
    std::unique_lock<std::mutex> lk(mtx_);
    done_cv_.wait(lk, [&] { return !busy_; });
    stopping_ = true;
    lk.unlock();
    work_cv_.notify_all();
    for (auto &w : workers_)
        w.join();
}

bool test_threadpool_t::get_in_parallel() const {
    return tls_running_pool == this;
}

int test_threadpool_t::num_workers_started() const {
    std::lock_guard<std::mutex> lk(mtx_);
    return static_cast<int>(workers_.size());
}

// Called with mtx_ held. A failure to start a thread is tolerated as long
// as the job can still be run: a synchronous caller runs what no worker
// takes, an asynchronous job needs at least one worker.
void test_threadpool_t::start_workers(int wanted) {
    while (static_cast<int>(workers_.size()) < wanted) {
        try {
            workers_.emplace_back([this] { worker_loop(); });
        } catch (...) {
            if (asynchronous_ && workers_.empty()) throw;
            return;
        }
    }
}

void test_threadpool_t::worker_loop() {
    uint64_t seen = 0;
    for (;;) {
        std::shared_ptr<job_t> job;
        {
            std::unique_lock<std::mutex> lk(mtx_);
            work_cv_.wait(lk, [&] {
                return stopping_ || (job_ && generation_ != seen);
            });
            if (stopping_) return;
            seen = generation_;
            job = job_;
        }
        run_claims(*job);
    }
}

void test_threadpool_t::run_claims(job_t &job) {
    for (;;) {
        const int i = job.next.fetch_add(1);
        if (i >= job.n) return;
        try {
            fp_scope_t fp(job.fp);
            running_scope_t running(this);
            (*job.fn)(i, job.n);
        } catch (...) {
            if (asynchronous_) abort_on_async_exception(std::current_exception());
            std::lock_guard<std::mutex> lk(job.error_mtx);
            if (!job.error) job.error = std::current_exception();
        }
        finish_index(job);
    }
}

void test_threadpool_t::finish_index(job_t &job) {
    if (job.remaining.fetch_sub(1) != 1) return;
    {
        std::lock_guard<std::mutex> lk(mtx_);
        job.finished = true;
        busy_ = false;
        // Workers still holding the job drop it once they see no index
        // left; the asynchronous copy of fn goes with the last of them.
        if (job_.get() == &job) job_.reset();
    }
    done_cv_.notify_all();
}

void test_threadpool_t::parallel_for(
        int n, const std::function<void(int, int)> &fn) {
    if (n <= 0) return;
    if (get_in_parallel()) {
        run_inline(this, n, fn);
        return;
    }
    const fp_state_t fp = fp_state_t::current();
    if (!asynchronous_ && (n == 1 || nthreads_ == 1)) {
        run_inline(this, n, fn);
        return;
    }

    auto job = std::make_shared<job_t>();
    job->n = n;
    job->remaining = n;
    job->fp = fp;
    if (asynchronous_) {
        job->own_fn = fn;
        job->fn = &job->own_fn;
    } else {
        job->fn = &fn;
    }

    std::unique_lock<std::mutex> lk(mtx_);
    // Concurrent callers are served one job after another.
    done_cv_.wait(lk, [&] { return !busy_; });
    const int wanted = std::min(n, nthreads_) - (asynchronous_ ? 0 : 1);
    start_workers(wanted);
    busy_ = true;
    job_ = job;
    ++generation_;
    lk.unlock();
    work_cv_.notify_all();

    if (asynchronous_) return;

    run_claims(*job);
    lk.lock();
    done_cv_.wait(lk, [&] { return job->finished; });
    lk.unlock();
    if (job->error) std::rethrow_exception(job->error);
}

threadpool_config_t threadpool_config_from_env() {
    threadpool_config_t cfg {threadpool_mode_t::sync, default_num_threads()};

    static const char *const mode_var = "VYXL_TEST_THREADPOOL";
    if (const char *mode = std::getenv(mode_var)) {
        if (std::strcmp(mode, "sync") == 0)
            cfg.mode = threadpool_mode_t::sync;
        else if (std::strcmp(mode, "async") == 0)
            cfg.mode = threadpool_mode_t::async;
        else if (std::strcmp(mode, "none") == 0)
            cfg.mode = threadpool_mode_t::none;
        else
            bad_env_value(mode_var, mode);
    }

    static const char *const nthr_var = "VYXL_TEST_NUM_THREADS";
    if (const char *nthr = std::getenv(nthr_var)) {
        if (nthr[0] < '0' || nthr[0] > '9') bad_env_value(nthr_var, nthr);
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(nthr, &end, 10);
        if (errno != 0 || *end != '\0' || v < 1 || v > INT_MAX)
            bad_env_value(nthr_var, nthr);
        cfg.nthreads = static_cast<int>(v);
    }
    return cfg;
}

threadpool_iface *get_threadpool() {
    // Never destroyed: its parked workers may outlive main without meeting
    // a destroyed object.
    static threadpool_iface *const pool = []() -> threadpool_iface * {
        const threadpool_config_t cfg = threadpool_config_from_env();
        if (cfg.mode == threadpool_mode_t::none) return nullptr;
        return new test_threadpool_t(
                cfg.mode == threadpool_mode_t::async, cfg.nthreads);
    }();
    return pool;
}

} // namespace testing

namespace impl {
namespace testing_threadpool_utils {

namespace {
struct active_state_t {
    bool set = false;
    threadpool_iface *pool = nullptr;
};
thread_local active_state_t active_state;
} // namespace

threadpool_iface *get_active_threadpool() {
    if (!active_state.set) {
        active_state.pool = vyxl::testing::get_threadpool();
        active_state.set = true;
    }
    return active_state.pool;
}

void activate_threadpool(threadpool_iface *pool) {
    active_state.pool = pool;
    active_state.set = true;
}

void deactivate_threadpool() {
    activate_threadpool(nullptr);
}

} // namespace testing_threadpool_utils
} // namespace impl
} // namespace vyxl
