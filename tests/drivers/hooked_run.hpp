// A driver run fed other expected values: the tests hand a run unit what a
// differently computed (or wrong) result would be and check its verdict.
#ifndef VYXMARK_TESTS_HOOKED_RUN_HPP
#define VYXMARK_TESTS_HOOKED_RUN_HPP

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.hpp"
#include "core/run_road.hpp"

// A hook that puts values (one per point, in the plain order) in place of
// the reference's.
inline std::function<void(vyx_mem_t &)> replace_expected(
        const std::vector<float> &values) {
    return [&values](vyx_mem_t &exp) {
        float *v = (float *)exp;
        for (int64_t i = 0; i < exp.nelems(); ++i)
            v[i] = values[(size_t)i];
    };
}

// Runs doit on prb in correctness mode, quietly, with the reference's
// values handed to hook first (run_road::expected_hook), and expects the
// problem PASSED when errors is 0, else FAILED with that many bad points.
template <typename prb_t, typename doit_f>
void expect_hooked_verdict(const char *row, const prb_t &prb, doit_f doit,
        const std::function<void(vyx_mem_t &)> &hook, int64_t errors) {
    const int saved_mode = bench_mode, saved_verbose = verbose;
    bench_mode = MODE_CORRECTNESS;
    verbose = -1;
    run_road::expected_hook = hook;
    res_t res;
    const int st = doit(&prb, &res);
    run_road::expected_hook = nullptr;
    bench_mode = saved_mode;
    verbose = saved_verbose;
    EXPECT_EQ(st, errors ? FAIL : OK) << "row " << row;
    EXPECT_EQ(res.state, errors ? FAILED : PASSED) << "row " << row;
    EXPECT_EQ(res.errors, errors) << "row " << row;
}

#endif
