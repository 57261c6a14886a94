// The work team: workers that wait for a call by spinning briefly, then
// sleeping, join it only while it lasts, and run their own slot.
#include "common/work_team.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include <immintrin.h>
#include <omp.h>
#include <pthread.h>

namespace vyxl {
namespace lib {

namespace {

thread_local bool in_team = false;

// The state word: the call's generation (high 32 bits), its slot count,
// whether it takes more workers, and how many workers run it now. A worker
// joins a call by adding one with its generation unchanged and the call
// open, so a worker late for one call never touches the next.
constexpr uint64_t count_mask = (1u << 16) - 1;
constexpr uint64_t closed_bit = 1u << 16;
constexpr int slots_shift = 17;
constexpr int max_slots = (1 << 15) - 1;

inline uint64_t gen_of(uint64_t s) { return s >> 32; }
inline int slots_of(uint64_t s) {
    return (int)((s >> slots_shift) & (uint64_t)max_slots);
}

// Workers spin this long for the next call before they sleep, so that
// back-to-back calls find them awake; they sleep at once where an OpenMP
// region starts.
constexpr auto spin_time = std::chrono::microseconds(2000);

// OpenMP's idle threads spin for about 10 ms after a region (measured with
// the wait policy unset): a team beside them gets about half of each core,
// and calls alternating with OpenMP work ran 2.4 times as long. Calls within
// this long of the last OpenMP region go to the OpenMP team instead.
constexpr auto openmp_hot = std::chrono::milliseconds(30);

using clock_type = std::chrono::steady_clock;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
            clock_type::now().time_since_epoch())
            .count();
}

// When the library last started an OpenMP region of several threads.
std::atomic<int64_t> openmp_at{INT64_MIN / 2};
std::atomic<unsigned long> served{0};

class team_t {
public:
    // In a forked child, the team it inherited from its parent.
    team_t *parents_team = nullptr;

    bool run(int nthr, void (*fn)(void *, int), void *ctx) {
        std::unique_lock<std::mutex> lk(run_m_, std::try_to_lock);
        if (!lk.owns_lock()) return false;
        nthr = std::min(nthr, max_slots);
        const uint64_t gen = gen_of(state_.load(std::memory_order_relaxed));
        while (nworkers_ < nthr - 1) {
            const int slot = nworkers_ + 1;
            try {
                std::thread([this, slot, gen] { worker(slot, gen); }).detach();
            } catch (const std::system_error &) {
                break;
            }
            ++nworkers_;
        }
        nthr = std::min(nthr, nworkers_ + 1);
        fn_ = fn;
        ctx_ = ctx;
        state_.store(((gen + 1) << 32) | ((uint64_t)nthr << slots_shift),
                std::memory_order_seq_cst);
        // Sleeping workers wake in a tree, each waking two more, so that
        // waking them all costs the caller one wake (all at once took it
        // 10 to 30 us before it could start on its own share).
        if (sleepers_.load(std::memory_order_seq_cst) > 0) {
            { std::lock_guard<std::mutex> g(sleep_m_); }
            sleep_cv_.notify_one();
        }
        in_team = true;
        try {
            fn(ctx, 0);
        } catch (...) {
            finish();
            throw;
        }
        finish();
        served.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

private:
    // No worker joins the call from now on; those that did finish it.
    void finish() {
        in_team = false;
        uint64_t s = state_.load(std::memory_order_relaxed);
        while (!state_.compare_exchange_weak(s, s | closed_bit,
                std::memory_order_relaxed, std::memory_order_relaxed)) {}
        while ((state_.load(std::memory_order_acquire) & count_mask) != 0)
            _mm_pause();
    }

    void worker(int slot, uint64_t seen) {
        in_team = true;
        for (;;) {
            uint64_t s = wait_next(seen);
            seen = gen_of(s);
            if (slot >= slots_of(s)) continue;
            bool joined = false;
            while (!(s & closed_bit) && gen_of(s) == seen)
                if (state_.compare_exchange_weak(s, s + 1,
                            std::memory_order_acquire,
                            std::memory_order_relaxed)) {
                    joined = true;
                    break;
                }
            if (!joined) continue;
            fn_(ctx_, slot);
            state_.fetch_sub(1, std::memory_order_release);
        }
    }

    // The state of the first call after generation seen.
    uint64_t wait_next(uint64_t seen) {
        const int64_t t0 = now_ns();
        const int64_t spin_ns
                = std::chrono::duration_cast<std::chrono::nanoseconds>(spin_time)
                          .count();
        for (unsigned i = 1;; ++i) {
            const uint64_t s = state_.load(std::memory_order_acquire);
            if (gen_of(s) != seen) return s;
            _mm_pause();
            if (i % 64 == 0
                    && (now_ns() - t0 > spin_ns
                            || openmp_at.load(std::memory_order_relaxed) > t0))
                break;
        }
        std::unique_lock<std::mutex> lk(sleep_m_);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        uint64_t s;
        while (gen_of(s = state_.load(std::memory_order_seq_cst)) == seen)
            sleep_cv_.wait(lk);
        const int left = sleepers_.fetch_sub(1, std::memory_order_relaxed) - 1;
        lk.unlock();
        for (int i = 0; i < std::min(2, left); ++i)
            sleep_cv_.notify_one();
        return s;
    }

    std::mutex run_m_; // one call at a time
    std::atomic<uint64_t> state_{0};
    // The current call, written before its generation is published and read
    // by the workers that joined it.
    void (*fn_)(void *, int) = nullptr;
    void *ctx_ = nullptr;
    int nworkers_ = 0;
    std::mutex sleep_m_;
    std::condition_variable sleep_cv_;
    std::atomic<int> sleepers_{0};
};

// Never destroyed: detached workers use it until the process ends.
team_t *the_team = nullptr;
std::once_flag team_once;

team_t &team() {
    std::call_once(team_once, [] {
        the_team = new team_t;
        // A forked child has none of its parent's workers, and the fork may
        // have caught the parent's team inside a call or a worker holding
        // its sleep lock: the child, alone when this runs, starts a team of
        // its own (the parent's stays unused there).
        pthread_atfork(nullptr, nullptr, [] {
            team_t *t = new team_t;
            t->parents_team = the_team; // kept reachable, never used
            the_team = t;
        });
    });
    return *the_team;
}

} // namespace

bool in_work_team() { return in_team; }

void work_team_note_openmp() {
    openmp_at.store(now_ns(), std::memory_order_relaxed);
}

void work_team_forget_openmp() {
    openmp_at.store(INT64_MIN / 2, std::memory_order_relaxed);
}

unsigned long work_team_served() {
    return served.load(std::memory_order_relaxed);
}

bool work_team_run(int nthr, void (*fn)(void *, int), void *ctx) {
    // Threads bound to cores stay with the OpenMP team that binds them.
    if (in_team || omp_in_parallel()
            || omp_get_proc_bind() != omp_proc_bind_false)
        return false;
    if (now_ns() - openmp_at.load(std::memory_order_relaxed)
            < std::chrono::duration_cast<std::chrono::nanoseconds>(openmp_hot)
                      .count())
        return false;
    return team().run(nthr, fn, ctx);
}

} // namespace lib
} // namespace vyxl
