// The two error-line functions: texts, streams, verbosity and exit codes.
#include <gtest/gtest.h>

#include "core/common.hpp"
#include "test_support.hpp"

namespace {

// Checks the two families of error reporters, one for harness calls and one for library calls.
// harness_check returns the status it was given and writes failures to standard error at any
// verbosity, while library_check reduces a failure to FAIL and writes to standard output unless
// silenced. The fatal forms end the process, so they run in a child process through EXPECT_EXIT.
TEST(error_lines, harness_check) {
    reset_run_globals();
    testing::internal::CaptureStderr();
    EXPECT_EQ(harness_check("int f(int)", 12, "g()", OK), OK);
    EXPECT_EQ(harness_check("int f(int)", 12, "g()", 7), 7);
    verbose = -1; // the harness line does not depend on verbosity
    EXPECT_EQ(harness_check("int f(int)", 13, "h()", 1), 1);
    // Three calls but two lines: the successful one prints nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "@@@ error [int f(int):12]: 'g()' -> 7\n"
            "@@@ error [int f(int):13]: 'h()' -> 1\n");
    // The expected message is a regular expression, hence the escaped brackets, stars and dots.
    EXPECT_EXIT(harness_check_fatal("int bnorm::bench(int, char **)", 100,
                        "str2desc(&s.desc, argv[0])", 1),
            ::testing::ExitedWithCode(1),
            "@@@ error \\[int bnorm::bench\\(int, char \\*\\*\\):100\\]: "
            "'str2desc\\(&s.desc, argv\\[0\\]\\)' -> 1");
    reset_run_globals();
}

// Silencing removes only the line; the result is still FAIL. A status without a known name prints
// as unknown with its number.
TEST(error_lines, library_check) {
    struct row_t {
        const char *name;
        int verbose;
        int status;
        int result;
        const char *out;
    } rows[] = {
            {"success", 0, vyxl_success, OK, ""},
            {"failure", 0, vyxl_invalid_arguments, FAIL,
                    "error [void f():5]: 'vyxl_x()' -> invalid_arguments(2)\n"},
            {"unknown status", 1, 42, FAIL,
                    "error [void f():5]: 'vyxl_x()' -> unknown(42)\n"},
            {"silenced", -1, vyxl_unimplemented, FAIL, ""},
    };
    for (const auto &row : rows) {
        reset_run_globals();
        verbose = row.verbose;
        testing::internal::CaptureStdout();
        const int res = library_check("void f()", 5, "vyxl_x()", row.status);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), row.out)
                << "row " << row.name;
        EXPECT_EQ(res, row.result) << "row " << row.name;
    }
    // A fatal library error exits with 2 and a fatal harness error with 1, so the exit code tells
    // them apart.
    EXPECT_EXIT(library_check_fatal("void f()", 5, "vyxl_x()",
                        vyxl_out_of_memory),
            ::testing::ExitedWithCode(2), "");
    reset_run_globals();
}

} // namespace
