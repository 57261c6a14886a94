// Result accounting of one problem.
#include "core/accounting.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

// Turns the outcome of each problem into a verdict line, counters and timing totals, all kept in
// the shared vyxmark_stat. A status other than OK overrides the recorded state and counts as a
// failure. The number of tests is raised outside parse_result, after the call, as
// end_run_at_failed_problem does before it prints the totals and exits.
int parse_result(
        res_t &res, bool &want_report, int status, const char *prb_str) {
    auto &st = vyxmark_stat;
    const bool perf_only = !(bench_mode & MODE_CORRECTNESS);
    const int idx = st.tests + 1;
    const char *word = state2str(res.state);
    char detail[128] = "";
    bool failed = false;

    if (status != OK) {
        // A failed reorder or execution leaves the state as it was; a failed
        // comparison tells how many points differed.
        failed = true;
        word = "FAILED";
        // Point counts are shown only if a comparison really recorded errors; otherwise the bare
        // status is printed.
        if (res.state == FAILED && res.errors > 0)
            snprintf(detail, sizeof(detail),
                    " (errors:%" PRId64 " total:%" PRId64 ")", res.errors,
                    res.total);
        else
            snprintf(detail, sizeof(detail), " (status %d)", status);
    } else {
        switch (res.state) {
            case PASSED: ++st.passed; break;
            case FAILED:
                failed = true;
                snprintf(detail, sizeof(detail),
                        " (errors:%" PRId64 " total:%" PRId64 ")", res.errors,
                        res.total);
                break;
            case SKIPPED:
                ++st.skipped;
                if (*skip_reason2str(res.reason))
                    snprintf(detail, sizeof(detail), " (%s)",
                            skip_reason2str(res.reason));
                break;
            case MISTRUSTED: ++st.mistrusted; break;
            case UNIMPLEMENTED: ++st.unimplemented; break;
            case LISTED: ++st.listed; break;
            case NOT_TESTED:
                // Without the correctness bit nothing is compared, so an untested problem counts
                // as passed. With it, the same state is a failure.
                if (perf_only) {
                    ++st.passed;
                    word = "EXECUTED";
                } else {
                    failed = true;
                    word = "FAILED";
                    fprintf(stderr,
                            "ERROR: run unit left the problem untested\n");
                }
                break;
        }
    }
    // The one place that counts failures, whichever branch found them.
    if (failed) ++st.failed;

    const auto &t = res.timer;
    // Guards the division for the average: a sum of 12 ms over 4 runs adds 3.
    if (t.times > 0) {
        st.ms[0] += t.ms[vyxmark_timer_t::min];
        st.ms[1] += t.ms[vyxmark_timer_t::sum] / t.times;
        st.ms[2] += t.ms[vyxmark_timer_t::max];
    }

    want_report = status == OK
            && (res.state == PASSED || res.state == NOT_TESTED
                    || (res.state == MISTRUSTED && t.times > 0));

    // Failures and listed problems print from verbosity 0, other verdicts from 1.
    const bool loud = failed || res.state == LISTED;
    if (verbose >= (loud ? 0 : 1)) {
        printf("%d:%s%s __REPRO: %s\n", idx, word, detail,
                prb_str ? prb_str : "");
        fflush(stdout);
    }
    return OK;
}

void print_totals() {
    const auto &st = vyxmark_stat;
    printf("tests:%d passed:%d skipped:%d mistrusted:%d unimplemented:%d "
           "failed:%d listed:%d\n",
            st.tests, st.passed, st.skipped, st.mistrusted, st.unimplemented,
            st.failed, st.listed);
    if (bench_mode & MODE_PERF)
        printf("total perf: min(ms):%g avg(ms):%g\n", st.ms[0], st.ms[1]);
    flush_all_streams();
}

void end_run_at_failed_problem() {
    if (problem_in_progress) {
        // A fresh result is NOT_TESTED, so the FAIL status yields the detail "(status 1)".
        res_t res;
        bool want_report = false;
        parse_result(res, want_report, FAIL, problem_in_progress);
        ++vyxmark_stat.tests;
    }
    print_totals();
    exit(1);
}
