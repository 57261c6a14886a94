// The softmax driver: algorithm words, reproducer lines and their
// read-back, refusals of undefined algorithms and axes, and fault
// detection of its run unit.
#include "drivers/softmax/softmax.hpp"
#include "eltwise/eltfam_checks.hpp"

namespace {

// Called for a problem argument after the options have been read: it stores the dimensions and
// runs the driver on the settings collected so far.
void problem(softmax::settings_t &s, const char *a) {
    parser::parse_dims(s.dims, a);
    softmax::check_correctness(s);
}

TEST(SoftmaxProblem, ReproducerLines) {
    // The expected lines give the problem as it was resolved, not as typed: an algorithm name is
    // printed in upper case, an unknown one as UNDEF, and --mb=8 is folded into the dimensions as
    // 8x1000. Options at their defaults are left out, so an empty --alg= prints nothing.
    const readback_case_t cases[] = {
            {"defaults", {"2x16"}, "--softmax 2x16"},
            {"logsoftmax_any_case", {"--alg=LogSoftMax", "2x16"},
                    "--softmax --alg=LOGSOFTMAX 2x16"},
            {"empty_alg_restores", {"--alg=logsoftmax", "--alg=", "2x16"},
                    "--softmax 2x16"},
            {"unknown_alg_runs_undef", {"--alg=max", "2x16"},
                    "--softmax --alg=UNDEF 2x16"},
            {"mb_replaces_first_dim", {"--mb=8", "2x1000"}, "--softmax 8x1000"},
            {"options_in_order",
                    {"--dir=BWD_D", "--dt=bf16", "--tag=axb", "--axis=3",
                            "--inplace=true", "2x3x4x5"},
                    "--softmax --dir=BWD_D --dt=bf16 --tag=axb --axis=3 "
                    "--inplace=true 2x3x4x5"},
    };
    for (const auto &c : cases) {
        const auto lines = lines_of<softmax::settings_t>(c.args, problem);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.expected) << c.name;
        // Feeds the case through the read-back check too, as a reproducer line is of use only if
        // it describes the same problem again.
        expect_read_back<softmax::settings_t>(c.name, c.args, problem);
    }
}

TEST(SoftmaxRun, RefusedProblemsFailCleanly) {
    const struct {
        const char *name;
        softmax::alg_t alg;
        // Two dimensions allow axes 0 and 1. A negative axis is refused and not counted from the
        // end.
        int axis;
    } cases[] = {
            {"undefined_algorithm", softmax::UNDEF, 1},
            {"axis_past_the_end", softmax::SOFTMAX, 2},
            {"negative_axis", softmax::LOGSOFTMAX, -1},
    };
    // Saved because bench_mode is global and would otherwise stay changed for later tests.
    const int saved_mode = bench_mode;
    bench_mode = MODE_CORRECTNESS;
    for (const auto &c : cases) {
        const softmax::prb_t prb(
                {2, 16}, FWD_D, vyxl_f32, "abx", c.alg, c.axis, false, attr_t());
        res_t res;
        testing::internal::CaptureStderr();
        const int st = softmax::doit(&prb, &res);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(st, OK) << c.name;
        EXPECT_NE(err.find("-> 2"), std::string::npos) << c.name << ": " << err;
        // The refusal must come before elements are compared, so the total stays 0.
        EXPECT_EQ(res.total, 0) << c.name;
    }
    bench_mode = saved_mode;
}

TEST(SoftmaxRun, PerturbedExpectedValuesFail) {
    const struct {
        const char *name;
        dir_t dir;
        softmax::alg_t alg;
        int axis;
    } cases[] = {
            {"forward_softmax_inner_axis", FWD_D, softmax::SOFTMAX, 1},
            {"forward_logsoftmax_last_axis", FWD_D, softmax::LOGSOFTMAX, 2},
            {"backward_softmax", BWD_D, softmax::SOFTMAX, 2},
            {"backward_logsoftmax", BWD_D, softmax::LOGSOFTMAX, 0},
    };
    for (const auto &c : cases) {
        // The three sizes differ, and the cases cover each axis position: axis 1 has dimensions on
        // both sides, axis 2 has none after it and axis 0 none before it.
        const softmax::prb_t prb({3, 16, 7}, c.dir, vyxl_f32, "abx", c.alg,
                c.axis, false, attr_t());
        expect_perturbed_fails(c.name, prb, softmax::doit, 5);
    }
}

} // namespace
