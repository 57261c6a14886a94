// Run globals of vyxmark and the two error-line functions.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/common.hpp"
#include "core/converters.hpp"

// Holds the process-wide run settings with their defaults and turns status codes into error lines
// and names. The check functions let a good status through silently and report any other; their
// fatal forms then exit, with 1 for harness errors and 2 for library errors. Streams are flushed
// around each error line to keep it in order with earlier output.
int bench_mode = MODE_CORRECTNESS;
int verbose = 0;
bool canonical = false;
const char *driver_name = "";
std::string skip_impl;
bool mem_check = true;
bool fast_ref_gpu = true;
double max_ms_per_prb = 3000.0;
int min_times_per_prb = 5;
int fix_times_per_prb = 0;
run_stat_t vyxmark_stat;
const char *problem_in_progress = nullptr;
vyxl_engine_kind_t engine_tgt_kind = vyxl_cpu;

// The C++ streams go first, since they may pass their text on to the stdio buffers flushed after
// them.
void flush_all_streams() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

// Hands back the original status, not FAIL, and prints to stderr whatever the verbosity.
int harness_check(const char *func, int line, const char *expr, int status) {
    if (status == OK) return OK;
    flush_all_streams();
    fprintf(stderr, "@@@ error [%s:%d]: '%s' -> %d\n", func, line, expr,
            status);
    flush_all_streams();
    return status;
}

void harness_check_fatal(
        const char *func, int line, const char *expr, int status) {
    if (harness_check(func, line, expr, status) != OK) exit(1);
}

// Reduces every library error to FAIL. The line goes to stdout and is dropped at negative verbose,
// so a quiet run learns of the error only from the return value.
int library_check(const char *func, int line, const char *expr, int status) {
    if (status == vyxl_success) return OK;
    flush_all_streams();
    if (verbose >= 0)
        printf("error [%s:%d]: '%s' -> %s(%d)\n", func, line, expr,
                status2str((vyxl_status_t)status), status);
    flush_all_streams();
    return FAIL;
}

void library_check_fatal(
        const char *func, int line, const char *expr, int status) {
    if (library_check(func, line, expr, status) != OK) exit(2);
}

const char *state2str(res_state_t state) {
    switch (state) {
        case NOT_TESTED: return "NOT_TESTED";
        case PASSED: return "PASSED";
        case SKIPPED: return "SKIPPED";
        case MISTRUSTED: return "MISTRUSTED";
        case UNIMPLEMENTED: return "UNIMPLEMENTED";
        case FAILED: return "FAILED";
        case LISTED: return "LISTED";
    }
    return "UNKNOWN";
}

// Other reasons give an empty text, not null, so the result can be printed directly.
const char *skip_reason2str(int reason) {
    switch (reason) {
        case SKIP_NOT_ENOUGH_RAM: return "not enough RAM";
        case SKIP_IMPL_MATCH: return "skip-impl option hit";
        case SKIP_DATA_TYPE_NOT_SUPPORTED: return "data type not supported";
        case SKIP_CASE_NOT_SUPPORTED: return "case not supported";
        default: return "";
    }
}
