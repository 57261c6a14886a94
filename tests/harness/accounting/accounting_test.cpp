// Result accounting: one counter per problem, the report flag and the
// verdict line.
#include <gtest/gtest.h>

#include "core/accounting.hpp"
#include "test_support.hpp"

namespace {

// Feeds parse_result one finished result at a time and compares the counters, the report flag and
// the printed line with a table. The enum lets a row name the counter it expects, counter_value
// reads that counter from the global vyxmark_stat, and counters_sum adds up all six. The
// statistics are global, so the tests reset them before use and again at the end.
enum counter_t { C_PASSED, C_FAILED, C_SKIPPED, C_MISTRUSTED, C_UNIMPL, C_LISTED };

int counter_value(counter_t c) {
    const auto &s = vyxmark_stat;
    switch (c) {
        case C_PASSED: return s.passed;
        case C_FAILED: return s.failed;
        case C_SKIPPED: return s.skipped;
        case C_MISTRUSTED: return s.mistrusted;
        case C_UNIMPL: return s.unimplemented;
        case C_LISTED: return s.listed;
    }
    // Reached only for a value outside the enum; -1 can never equal the expected count of 1.
    return -1;
}

// A sum of 1 beside an expected counter of 1 shows that the result was not counted a second time
// elsewhere. The tests field is left out because it numbers the problems and is not a verdict.
int counters_sum() {
    const auto &s = vyxmark_stat;
    return s.passed + s.failed + s.skipped + s.mistrusted + s.unimplemented
            + s.listed;
}

TEST(accounting, one_counter_flag_and_verdict_per_state) {
    struct row_t {
        const char *name;
        // A failing status overrides the state: FAIL with PASSED counts as failed and prints
        // "(status 1)". When the state is FAILED already, the error counts are printed instead.
        int status;
        res_state_t state;
        int mode;
        int reason;
        int times;
        counter_t counter;
        bool report;
        const char *line; // at verbose 1; "" when nothing is printed
    } rows[] = {
            {"passed", OK, PASSED, 1, 0, 0, C_PASSED, true,
                    "1:PASSED __REPRO: --x p\n"},
            {"failed compare", OK, FAILED, 1, 0, 0, C_FAILED, false,
                    "1:FAILED (errors:3 total:10) __REPRO: --x p\n"},
            {"failed compare with its status", FAIL, FAILED, 1, 0, 0, C_FAILED,
                    false, "1:FAILED (errors:3 total:10) __REPRO: --x p\n"},
            {"failed status, passed state", FAIL, PASSED, 1, 0, 0, C_FAILED,
                    false, "1:FAILED (status 1) __REPRO: --x p\n"},
            {"failed status, untested", FAIL, NOT_TESTED, 1, 0, 0, C_FAILED,
                    false, "1:FAILED (status 1) __REPRO: --x p\n"},
            {"skipped for RAM", OK, SKIPPED, 1, SKIP_NOT_ENOUGH_RAM, 0,
                    C_SKIPPED, false,
                    "1:SKIPPED (not enough RAM) __REPRO: --x p\n"},
            {"skipped by impl", OK, SKIPPED, 1, SKIP_IMPL_MATCH, 0, C_SKIPPED,
                    false, "1:SKIPPED (skip-impl option hit) __REPRO: --x p\n"},
            {"skipped without reason", OK, SKIPPED, 1, 0, 0, C_SKIPPED, false,
                    "1:SKIPPED __REPRO: --x p\n"},
            {"mistrusted timed", OK, MISTRUSTED, 3, 0, 2, C_MISTRUSTED, true,
                    "1:MISTRUSTED __REPRO: --x p\n"},
            {"mistrusted untimed", OK, MISTRUSTED, 1, 0, 0, C_MISTRUSTED,
                    false, "1:MISTRUSTED __REPRO: --x p\n"},
            {"unimplemented", OK, UNIMPLEMENTED, 1, 0, 0, C_UNIMPL, false,
                    "1:UNIMPLEMENTED __REPRO: --x p\n"},
            {"listed", OK, LISTED, 4, 0, 0, C_LISTED, false,
                    "1:LISTED __REPRO: --x p\n"},
            {"untested in correctness mode", OK, NOT_TESTED, 1, 0, 0,
                    C_FAILED, true, "1:FAILED __REPRO: --x p\n"},
            {"untested in performance mode", OK, NOT_TESTED, 2, 0, 1,
                    C_PASSED, true, "1:EXECUTED __REPRO: --x p\n"},
    };
    for (const auto &row : rows) {
        // Each row starts from zero counters, which also makes its line begin with "1:".
        reset_run_globals();
        bench_mode = row.mode;
        verbose = 1;
        res_t res;
        res.state = row.state;
        // Set for every row, though only the rows whose state is FAILED print them.
        res.errors = 3;
        res.total = 10;
        res.reason = row.reason;
        // Rows with times 0 leave the timer untouched. For times 2 the timer gets two runs and 8.0
        // ms in total.
        if (row.times) res.timer.account(row.times, 4.0 * row.times, 8);
        // Starts as the opposite of the expected flag, so a parse_result that left it alone would
        // fail in every row.
        bool want = !row.report;
        testing::internal::CaptureStdout();
        parse_result(res, want, row.status, "--x p");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(counters_sum(), 1) << "row " << row.name;
        EXPECT_EQ(counter_value(row.counter), 1) << "row " << row.name;
        // parse_result reads the problem number but leaves advancing it to its caller.
        EXPECT_EQ(vyxmark_stat.tests, 0) << "row " << row.name;
        EXPECT_EQ(want, row.report) << "row " << row.name;
        EXPECT_EQ(out, row.line) << "row " << row.name;
    }
    reset_run_globals();
}

TEST(accounting, verbosity_of_verdict_lines_and_times) {
    reset_run_globals();
    // With four problems already counted, the next one prints as number 5. The number holds for
    // the whole loop since parse_result does not advance it.
    vyxmark_stat.tests = 4;
    struct row_t {
        res_state_t state;
        bool printed_at_0;
    } rows[] = {{PASSED, false}, {SKIPPED, false}, {FAILED, true},
            {LISTED, true}};
    for (const auto &row : rows) {
        res_t res;
        res.state = row.state;
        bool want = false;
        testing::internal::CaptureStdout();
        parse_result(res, want, OK, "p");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(!out.empty(), row.printed_at_0) << state2str(row.state);
        if (!out.empty()) {
            EXPECT_EQ(out.substr(0, 2), "5:") << state2str(row.state);
        }
    }

    reset_run_globals();
    res_t res;
    res.state = PASSED;
    // Two single runs of 2 and 6 ms: slot 0 of ms receives the minimum 2, slot 1 the average (2 +
    // 6) / 2 = 4 and slot 2 the maximum 6.
    res.timer.account(1, 2.0, 10);
    res.timer.account(1, 6.0, 10);
    bool want = false;
    parse_result(res, want, OK, "p");
    EXPECT_DOUBLE_EQ(vyxmark_stat.ms[0], 2.0);
    EXPECT_DOUBLE_EQ(vyxmark_stat.ms[1], 4.0);
    EXPECT_DOUBLE_EQ(vyxmark_stat.ms[2], 6.0);
    reset_run_globals();
}

} // namespace
