// Helpers of the harness unit tests: run globals back at their defaults.
#ifndef HARNESS_A_TEST_SUPPORT_HPP
#define HARNESS_A_TEST_SUPPORT_HPP

#include "core/common.hpp"

inline void reset_run_globals() {
    bench_mode = MODE_CORRECTNESS;
    verbose = 0;
    canonical = false;
    driver_name = "";
    skip_impl.clear();
    mem_check = true;
    fast_ref_gpu = true;
    max_ms_per_prb = 3000.0;
    min_times_per_prb = 5;
    fix_times_per_prb = 0;
    vyxmark_stat = run_stat_t();
    engine_tgt_kind = vyxl_cpu;
}

#endif
