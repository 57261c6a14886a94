// Run timer of one problem: wall time from the steady clock and processor
// ticks from the time-stamp counter, kept as min, sum and max per run.
#ifndef VYXMARK_TIMER_HPP
#define VYXMARK_TIMER_HPP

#include <chrono>
#include <cstdint>

struct vyxmark_timer_t {
    enum { min = 0, avg = 1, sum = 1, max = 2, n_modes = 3 };

    int times = 0;
    uint64_t ticks[n_modes] = {0, 0, 0};
    double ms[n_modes] = {0, 0, 0};

    // Zeroes every figure and starts the clocks.
    void reset();
    // Accounts n runs since the last start (or stop) and restarts the clocks;
    // n = 0 only restarts.
    void stop(int n = 1);
    // Restarts the clocks without accounting anything.
    void start();
    // Accounts n runs that took elapsed_ms and elapsed_ticks together; the
    // measured form of stop().
    void account(int n, double elapsed_ms, uint64_t elapsed_ticks);

    double total_ms() const { return ms[sum]; }
    double avg_ms() const { return times > 0 ? ms[sum] / times : 0.0; }

private:
    std::chrono::steady_clock::time_point t_start_;
    uint64_t ticks_start_ = 0;
};

#endif
