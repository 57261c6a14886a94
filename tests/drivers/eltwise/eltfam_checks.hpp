// Checks shared by the element-wise family's driver tests: reproducer
// lines and their read-back through the driver's own options, and fault
// detection through a run unit's doit with a perturbed copy of the expected
// values.
#ifndef TESTS_DRIVERS_ELTFAM_CHECKS_HPP
#define TESTS_DRIVERS_ELTFAM_CHECKS_HPP

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/run_road.hpp"
#include "readback.hpp"

// The reproducer lines (the "run:" lines) of a walk over args.
template <typename settings_t, typename problem_f>
std::vector<std::string> lines_of(
        const std::vector<const char *> &args, problem_f problem) {
    driver_name = settings_t::name;
    settings_t s;
    return listed_runs([&] {
        read_args(args, s, driver_loop::parse_option<settings_t>,
                [&](const char *a) { problem(s, a); });
    });
}

// Every line of args re-read (after the driver word) prints itself again.
template <typename settings_t, typename problem_f>
void expect_read_back(const char *row, const std::vector<const char *> &args,
        problem_f problem) {
    const auto lines = lines_of<settings_t>(args, problem);
    ASSERT_FALSE(lines.empty()) << row;
    for (const auto &line : lines) {
        auto words = split_line(line);
        words.erase(words.begin()); // the driver word
        const auto again = lines_of<settings_t>(words, problem);
        ASSERT_EQ(again.size(), 1u) << row << ": " << line;
        EXPECT_EQ(again[0], line) << row;
    }
}

// Runs doit with n_bad expected values moved far off: the problem must end
// FAILED with exactly n_bad errors out of all its points.
template <typename prb_t, typename doit_f>
void expect_perturbed_fails(const char *row, const prb_t &prb, doit_f doit,
        int n_bad) {
    const int saved_mode = bench_mode, saved_verbose = verbose;
    bench_mode = MODE_CORRECTNESS;
    verbose = -1;
    run_road::expected_hook = [n_bad](vyx_mem_t &exp) {
        float *v = (float *)exp;
        for (int k = 0; k < n_bad; ++k)
            v[k * 3] += 100.f;
    };
    res_t res;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int st = doit(&prb, &res);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    run_road::expected_hook = nullptr;
    bench_mode = saved_mode;
    verbose = saved_verbose;
    EXPECT_EQ(st, FAIL) << row;
    EXPECT_EQ(res.state, FAILED) << row;
    EXPECT_EQ(res.errors, n_bad) << row;
    EXPECT_GT(res.total, 3 * n_bad) << row;
}

#endif
