// Records and run globals shared by every unit of vyxmark: status values,
// the per-problem result, the run totals and the two error-line functions.
#ifndef VYXMARK_COMMON_HPP
#define VYXMARK_COMMON_HPP

#include <cstdint>
#include <string>

#include "core/vyxmark_timer.hpp"
#include "vyxl_types.h"

enum { OK = 0, FAIL = 1 };

// Bits of bench_mode; the value exactly MODE_LIST means listing only.
enum {
    MODE_CORRECTNESS = 1,
    MODE_PERF = 2,
    MODE_LIST = 4,
};

enum res_state_t {
    NOT_TESTED = 0,
    PASSED,
    SKIPPED,
    MISTRUSTED,
    UNIMPLEMENTED,
    FAILED,
    LISTED,
};

// Skip reasons stored in res_t::reason beside the state SKIPPED.
enum skip_reason_t {
    SKIP_NONE = 0,
    SKIP_DATA_TYPE_NOT_SUPPORTED = 1,
    SKIP_CASE_NOT_SUPPORTED = 2,
    SKIP_NOT_ENOUGH_RAM = 4,
    SKIP_IMPL_MATCH = 5,
};

// The state word of verdict lines: "PASSED", "FAILED", ...
const char *state2str(res_state_t state);
// "not enough RAM", "skip-impl option hit", ...; "" for SKIP_NONE and
// unknown values.
const char *skip_reason2str(int reason);

struct res_t {
    res_state_t state = NOT_TESTED;
    int64_t errors = 0;
    int64_t total = 0;
    vyxmark_timer_t timer;
    std::string impl_name;
    int reason = SKIP_NONE;

    res_t() { timer.reset(); }
};

struct run_stat_t {
    int32_t tests = 0;
    int32_t passed = 0;
    int32_t failed = 0;
    int32_t skipped = 0;
    int32_t mistrusted = 0;
    int32_t unimplemented = 0;
    int32_t listed = 0;
    double ms[3] = {0, 0, 0}; // min, avg, max totals
};

// Run globals; defined in run_globals.cpp (engine_tgt_kind included) so
// that every program linking the harness core has them.
extern int bench_mode;
extern int verbose;
extern bool canonical;
extern const char *driver_name;
extern std::string skip_impl;
extern bool mem_check;
extern bool fast_ref_gpu;
extern double max_ms_per_prb;
extern int min_times_per_prb;
extern int fix_times_per_prb;
extern run_stat_t vyxmark_stat;
// The reproducer line of the problem under way; null between problems.
extern const char *problem_in_progress;
extern vyxl_engine_kind_t engine_tgt_kind;

// Harness check: for a status other than OK prints
// "@@@ error [<func>:<line>]: '<expr>' -> <status>" on standard error and
// flushes every output stream. The fatal form then exits with status 1;
// the returning form returns the status (OK when nothing was printed).
int harness_check(const char *func, int line, const char *expr, int status);
void harness_check_fatal(
        const char *func, int line, const char *expr, int status);

// Library check: for a status other than vyxl_success prints
// "error [<func>:<line>]: '<expr>' -> <name>(<status>)" on standard output
// when verbose >= 0, and flushes every output stream in any case. The fatal
// form then exits with status 2; the returning form returns FAIL (OK when
// the status was success).
int library_check(const char *func, int line, const char *expr, int status);
void library_check_fatal(
        const char *func, int line, const char *expr, int status);

// Flushes standard output and standard error (C and C++ streams).
void flush_all_streams();

#endif
