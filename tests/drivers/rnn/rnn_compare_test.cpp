// The recurrent comparison: thresholds by cell, iterations, direction and
// propagation; the element and norm rules; perturbed copies of expected
// values counted as the errors they are; empty tensors and printing.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/rnn/rnn.hpp"
#include "test_support.hpp"

namespace {

struct problem_t {
    problem_t(const char *text, dir_t dir, rnn::alg_t alg,
            vyxl_rnn_direction_t direction, bool skip_nonlinear,
            const char *cfg = "f32")
        : p(desc(text), rnn::dt_conf_t::create(cfg), dir, alg, false, false,
                direction, attr_t::COMMON, 0, rnn::RELU, attr_t(), 0.9f, 0.f,
                skip_nonlinear, false) {}
    static rnn::desc_t desc(const char *text) {
        rnn::desc_t d {};
        EXPECT_EQ(rnn::str2desc(&d, text), OK) << text;
        return d;
    }
    rnn::prb_t p;
};

vyx_mem_t plain(int64_t n, vyxl_data_type_t dt = vyxl_f32) {
    const vyxl_dim_t dims[1] = {n};
    return vyx_mem_t(1, dims, dt, vyxl_a, get_test_engine());
}

// Expected values: a smooth series away from zero.
void fill_expected(vyx_mem_t &m) {
    for (int64_t i = 0; i < m.nelems(); ++i)
        m.set_elem(i, 0.5f + 0.01f * (float)(i % 37));
}

// A copy of exp with the elements of `bad` scaled by (1 + rel).
void perturbed(const vyx_mem_t &exp, vyx_mem_t &got,
        const std::vector<int64_t> &bad, float rel) {
    for (int64_t i = 0; i < exp.nelems(); ++i)
        got.set_elem(i, exp.get_elem(i));
    for (const int64_t i : bad)
        got.set_elem(i, exp.get_elem(i) * (1 + rel));
}

// The thresholds of the comparison, seen as the largest relative error the
// element rule still passes.
TEST(RnnCompare, ThresholdsByProblem) {
    reset_run_globals();
    verbose = -1;
    const struct {
        const char *name, *text;
        dir_t dir;
        rnn::alg_t alg;
        vyxl_rnn_direction_t direction;
        bool skip_nonlinear;
        float threshold;
    } rows[] = {
            {"vanilla_forward", "l1t1sic4", FWD_D, rnn::VANILLA_RNN,
                    vyxl_unidirectional_left2right, false, 8e-5f},
            {"lstm_backward_sum", "l1t10mb2sic16", BWD_DW, rnn::VANILLA_LSTM,
                    vyxl_bidirectional_sum, true, 2.08e-3f},
            {"gru_forward_sic32", "l1t1sic32", FWD_D, rnn::VANILLA_GRU,
                    vyxl_unidirectional_left2right, false, 3.2e-4f},
            {"lbr_gru_backward", "l1t1mb2sic4", BWD_DW, rnn::LBR_GRU,
                    vyxl_unidirectional_right2left, false, 7 * 4 * 2 * 1e-5f},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.dir, r.alg, r.direction, r.skip_nonlinear);
        vyx_mem_t exp = plain(64), got = plain(64);
        fill_expected(exp);
        for (const float f : {0.9f, 1.1f}) {
            perturbed(exp, got, {3, 17}, r.threshold * f);
            res_t res;
            rnn::compare_dat(t.p, rnn::DST_LAYER, got, exp, &res, true);
            EXPECT_EQ(res.errors, f < 1 ? 0 : 2) << r.name << " at " << f;
            EXPECT_EQ(res.state, f < 1 ? PASSED : FAILED) << r.name;
        }
    }
}

// A perturbed copy of the expected values fails with one error per bad
// element under the element rule and one error in all under the norm rule.
TEST(RnnCompare, PerturbedCopiesFail) {
    reset_run_globals();
    verbose = -1;
    const struct {
        const char *name, *text;
        std::vector<int64_t> bad;
        float rel;
        int64_t errors;
    } rows[] = {
            {"element_rule_one", "l1t1sic4", {5}, 1e-3f, 1},
            {"element_rule_many", "l1t1sic4", {0, 1, 2, 40, 99}, 0.5f, 5},
            {"norm_rule_one_wild", "l2t3sic4", {7}, 1e3f, 1},
            {"norm_rule_many", "l2t3sic4", {1, 2, 3, 4, 5, 6}, 0.5f, 1},
            {"norm_rule_tolerates_rounding", "l2t3sic4", {7}, 1e-6f, 0},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, FWD_D, rnn::VANILLA_RNN,
                vyxl_unidirectional_left2right, false);
        vyx_mem_t exp = plain(100), got = plain(100);
        fill_expected(exp);
        perturbed(exp, got, r.bad, r.rel);
        res_t res;
        const int st
                = rnn::compare_dat(t.p, rnn::DST_ITER, got, exp, &res, true);
        EXPECT_EQ(res.errors, r.errors) << r.name;
        EXPECT_EQ(res.total, 100) << r.name;
        EXPECT_EQ(st, r.errors ? FAIL : OK) << r.name;
        EXPECT_EQ(res.state, r.errors ? FAILED : PASSED) << r.name;
    }
}

TEST(RnnCompare, RulesOfKindsAndCells) {
    reset_run_globals();
    verbose = -1;
    const struct {
        const char *name, *text, *cfg;
        dir_t dir;
        rnn::alg_t alg;
        vyxl_rnn_direction_t direction;
        rnn::data_kind_t kind;
        float exp, got;
        int64_t errors;
    } rows[] = {
            // u8 outputs pass only when equal, whatever the threshold.
            {"u8_exact", "l1t1sic4", "u8", FWD_D, rnn::VANILLA_LSTM,
                    vyxl_unidirectional_left2right, rnn::DST_LAYER, 64, 64, 0},
            {"u8_one_code_off", "l1t1sic4", "u8", FWD_D, rnn::VANILLA_LSTM,
                    vyxl_unidirectional_left2right, rnn::DST_LAYER, 64, 65, 25},
            // The u8 cell state is judged by norms: one wrong element is
            // one error however many are wrong.
            {"u8_cell_state_by_norms", "l1t1sic4", "u8", FWD_D,
                    rnn::VANILLA_LSTM, vyxl_unidirectional_left2right,
                    rnn::DST_ITER_C, 0.5f, 0.6f, 1},
            // Differences below eps do not count, also where they are
            // large against a result that cancelled, forward or backward.
            {"bidir_vanilla_small_diff", "l1t1sic4", "f32", BWD_DW,
                    rnn::VANILLA_RNN, vyxl_bidirectional_concat,
                    rnn::DIFF_SRC_LAYER, 2e-5f, 2.8e-5f, 0},
            {"lstm_small_diff", "l1t1sic4", "f32", BWD_DW, rnn::VANILLA_LSTM,
                    vyxl_unidirectional_left2right, rnn::DIFF_WEIGHTS_ITER,
                    2e-5f, 2.8e-5f, 0},
            {"lstm_diff_reaching_eps", "l1t1sic4", "f32", BWD_DW,
                    rnn::VANILLA_LSTM, vyxl_unidirectional_left2right,
                    rnn::DIFF_WEIGHTS_ITER, 2e-5f, 3.1e-5f, 25},
            {"forward_small_diff", "l1t1sic4", "f32", FWD_D,
                    rnn::VANILLA_LSTM, vyxl_bidirectional_sum,
                    rnn::DST_LAYER, 2e-5f, 2.8e-5f, 0},
            {"forward_diff_reaching_eps", "l1t1sic4", "f32", FWD_D,
                    rnn::VANILLA_LSTM, vyxl_bidirectional_sum,
                    rnn::DST_LAYER, 2e-5f, 3.1e-5f, 25},
            // Above eps the relative rule holds.
            {"forward_relative_above_eps", "l1t1sic4", "f32", FWD_D,
                    rnn::VANILLA_GRU, vyxl_unidirectional_left2right,
                    rnn::DST_ITER, 0.5f, 0.5005f, 25},
            // Below eps the difference is absolute.
            {"tiny_values_absolute", "l1t1sic4", "f32", FWD_D,
                    rnn::VANILLA_RNN, vyxl_unidirectional_left2right,
                    rnn::DST_LAYER, 1e-6f, 2e-6f, 0},
            // A reference of zeros against a non-zero result: infinite
            // relative norms.
            {"zeros_against_values", "l2t2sic4", "f32", FWD_D,
                    rnn::VANILLA_RNN, vyxl_unidirectional_left2right,
                    rnn::DST_LAYER, 0, 1, 1},
            {"nan_is_an_error", "l1t1sic4", "f32", FWD_D, rnn::VANILLA_RNN,
                    vyxl_unidirectional_left2right, rnn::DST_LAYER, 1, NAN,
                    25},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.dir, r.alg, r.direction, false, r.cfg);
        vyx_mem_t exp = plain(25), got = plain(25);
        for (int64_t i = 0; i < 25; ++i) {
            exp.set_elem(i, r.exp);
            got.set_elem(i, r.got);
        }
        res_t res;
        rnn::compare_dat(t.p, r.kind, got, exp, &res, true);
        EXPECT_EQ(res.errors, r.errors) << r.name;
    }
}

TEST(RnnCompare, EmptyTensors) {
    reset_run_globals();
    const problem_t t("sic4", FWD_D, rnn::VANILLA_RNN,
            vyxl_unidirectional_left2right, false);
    vyx_mem_t none = plain(0);
    res_t fresh;
    EXPECT_EQ(rnn::compare_dat(t.p, rnn::DST_LAYER, none, none, &fresh, true),
            OK);
    EXPECT_EQ(fresh.state, PASSED);
    EXPECT_EQ(fresh.total, 0);
    res_t failed;
    failed.state = FAILED;
    failed.errors = 3;
    rnn::compare_dat(t.p, rnn::DST_LAYER, none, none, &failed, true);
    EXPECT_EQ(failed.state, FAILED);
    EXPECT_EQ(failed.errors, 3);
}

// 25 failing elements at verbosity 0: nine element lines and the summary;
// a compare that is not final marks its lines.
TEST(RnnCompare, PrintedLines) {
    reset_run_globals();
    const problem_t t("l1t1mb5sic5", FWD_D, rnn::VANILLA_RNN,
            vyxl_unidirectional_left2right, false);
    vyx_mem_t exp = plain(25), got = plain(25);
    fill_expected(exp);
    for (int64_t i = 0; i < 25; ++i)
        got.set_elem(i, -exp.get_elem(i));
    for (const bool final : {true, false}) {
        res_t res;
        testing::internal::CaptureStdout();
        rnn::compare_dat(t.p, rnn::DST_LAYER, got, exp, &res, final);
        const std::string out = testing::internal::GetCapturedStdout();
        std::istringstream in(out);
        std::string line;
        int elements = 0, summaries = 0, reorder = 0;
        while (std::getline(in, line)) {
            if (line.find("[DST_LAYER][") != std::string::npos) ++elements;
            if (line.find("REORDER ") != std::string::npos) ++reorder;
            if (line.rfind("@@@ [DST_LAYER] ", 0) == 0) ++summaries;
        }
        EXPECT_EQ(elements, 9) << out;
        EXPECT_EQ(summaries, 1) << out;
        EXPECT_EQ(reorder, final ? 0 : 9) << out;
        EXPECT_EQ(res.errors, 25);
        EXPECT_NE(out.find(final ? "final: diff" : "] diff"),
                std::string::npos)
                << out;
        // Element 7 of [T][mb][dic] = [1][5][5] sits at iteration 0,
        // minibatch 1, channel 2.
        EXPECT_NE(out.find("   7, "), std::string::npos) << out;
        EXPECT_NE(out.find("[DST_LAYER][0,1,2]"), std::string::npos) << out;
    }
}

// Through doit: expected values moved far off at n places of every
// output make the problem FAILED with n errors per output under the
// element rule and one per output under the norm rule.
TEST(RnnCompare, WrongExpectedValuesFailTheRun) {
    reset_run_globals();
    verbose = -1;
    const struct {
        const char *name, *text, *cfg;
        dir_t dir;
        rnn::alg_t alg;
        int n_bad, outputs;
        bool norms;
    } rows[] = {
            {"vanilla_forward", "l1t1mb3sic4", "f32", FWD_D, rnn::VANILLA_RNN,
                    2, 2, false},
            {"lstm_backward", "l1t1mb3sic4", "f32", BWD_DW, rnn::VANILLA_LSTM,
                    3, 9, false},
            {"gru_deep_forward", "l2t3mb3sic4", "f32", FWD_D,
                    rnn::VANILLA_GRU, 4, 2, true},
            {"lstm_u8_codes", "l1t1mb3sic4", "u8", FWD_D, rnn::VANILLA_LSTM,
                    1, 3, false},
            // Long and wide: the clean run passes only while the fill keeps
            // the recurrence from amplifying its roundings.
            {"gru_long_wide_forward", "l1t16mb2sic512", "f32", FWD_D,
                    rnn::VANILLA_GRU, 2, 2, true},
            {"lstm_long_wide_backward", "l1t16mb2sic512", "f32", BWD_DW,
                    rnn::VANILLA_LSTM, 2, 9, true},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.dir, r.alg, vyxl_unidirectional_left2right,
                false, r.cfg);
        const int n_bad = r.n_bad;
        run_road::expected_hook = [n_bad](vyx_mem_t &exp) {
            float *v = static_cast<float *>(exp);
            for (int k = 0; k < n_bad; ++k)
                v[k * 3] += 100.f;
        };
        res_t res;
        testing::internal::CaptureStdout();
        const int st = rnn::doit(t.p, &res);
        testing::internal::GetCapturedStdout();
        run_road::expected_hook = nullptr;
        EXPECT_EQ(st, OK) << r.name;
        EXPECT_EQ(res.state, FAILED) << r.name;
        EXPECT_EQ(res.errors, (r.norms ? 1 : n_bad) * r.outputs) << r.name;

        res_t clean;
        EXPECT_EQ(rnn::doit(t.p, &clean), OK) << r.name;
        EXPECT_EQ(clean.state, PASSED) << r.name;
        EXPECT_EQ(clean.errors, 0) << r.name;
        EXPECT_EQ(clean.total, res.total) << r.name;
    }
}

} // namespace
