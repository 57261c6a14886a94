// Steady-clock and time-stamp-counter timer of one problem.
#include "core/vyxmark_timer.hpp"

#include <x86intrin.h>

namespace {
uint64_t read_ticks() {
    return __rdtsc();
}
} // namespace

// Clearing times matters most: account() takes its next figures as the first minimum and maximum
// only when times is 0, so a leftover count would keep the zeroed minimum for good.
void vyxmark_timer_t::reset() {
    times = 0;
    for (int i = 0; i < n_modes; ++i) {
        ticks[i] = 0;
        ms[i] = 0;
    }
    start();
}

void vyxmark_timer_t::start() {
    t_start_ = std::chrono::steady_clock::now();
    ticks_start_ = read_ticks();
}

void vyxmark_timer_t::stop(int n) {
    if (n <= 0) {
        start();
        return;
    }
    const auto t_now = std::chrono::steady_clock::now();
    const uint64_t ticks_now = read_ticks();
    const double d_ms
            = std::chrono::duration<double, std::milli>(t_now - t_start_)
                      .count();
    const uint64_t d_ticks = ticks_now - ticks_start_;
    account(n, d_ms, d_ticks);
    // Restarted last, so the time spent on the accounting itself is not charged to the next
    // interval.
    start();
}

void vyxmark_timer_t::account(int n, double d_ms, uint64_t d_ticks) {
    if (n <= 0) return;
    // min and max are taken over batch averages, not single runs: 4 runs in 8 ms enter as 2 ms,
    // while sum grows by 8 and times by 4.
    const double per_ms = d_ms / n;
    const uint64_t per_ticks = d_ticks / (uint64_t)n;

    if (times == 0) {
        ms[min] = ms[max] = per_ms;
        ticks[min] = ticks[max] = per_ticks;
    } else {
        if (per_ms < ms[min]) ms[min] = per_ms;
        if (per_ms > ms[max]) ms[max] = per_ms;
        if (per_ticks < ticks[min]) ticks[min] = per_ticks;
        if (per_ticks > ticks[max]) ticks[max] = per_ticks;
    }
    ms[sum] += d_ms;
    ticks[sum] += d_ticks;
    times += n;
}
