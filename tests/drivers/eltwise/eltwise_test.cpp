// The element-wise driver: reproducer lines, their read-back, and fault
// detection of its run unit in every direction.
#include "drivers/eltwise/eltwise.hpp"
#include "eltwise/eltfam_checks.hpp"

namespace {

// Drives the element-wise driver from option lists, as a command line would, and checks the lines
// it prints, the warnings it gives and its ability to notice wrong results. The options accumulate
// in a settings object, and problem is called with the dimension text to store it there and walk
// the combinations of the settings. The first two tests list problems without running them; the
// last one builds problems directly and hands them to doit.
void problem(eltwise::settings_t &s, const char *a) {
    parser::parse_dims(s.dims, a);
    eltwise::check_correctness(s);
}

// Fixing alpha and beta to one value each keeps a case down to one problem and so to one line. The
// expected texts also pin the printing order, the first name of an aliased algorithm and the
// minibatch written into the dimensions: --mb=3 turns 2x16 into 3x16.
TEST(EltwiseProblem, ReproducerLines) {
    const readback_case_t cases[] = {
            {"defaults", {"--alpha=0", "--beta=0", "2x16x3x3"},
                    "--eltwise --alg=relu --alpha=0 --beta=0 2x16x3x3"},
            {"alias_printed_by_first_name",
                    {"--alg=BRELU", "--alpha=6", "--beta=0", "4x4"},
                    "--eltwise --alg=bounded_relu --alpha=6 --beta=0 4x4"},
            {"mb_replaces_first_dim",
                    {"--alg=srelu", "--alpha=0", "--beta=0", "--mb=3", "2x16"},
                    "--eltwise --alg=soft_relu --alpha=0 --beta=0 3x16"},
            {"options_in_order",
                    {"--dir=BWD_D", "--dt=bf16", "--tag=aBx16b", "--alg=tanh",
                            "--alpha=0", "--beta=0", "--inplace=true",
                            "--attr-scratchpad=user", "2x16x4x4"},
                    "--eltwise --dir=BWD_D --dt=bf16 --tag=aBx16b --alg=tanh "
                    "--alpha=0 --beta=0 --inplace=true --attr-scratchpad=user "
                    "2x16x4x4"},
    };
    for (const auto &c : cases) {
        const auto lines = lines_of<eltwise::settings_t>(c.args, problem);
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.expected) << c.name;
        expect_read_back<eltwise::settings_t>(c.name, c.args, problem);
    }
    // The default alpha and beta lists give nine problems.
    EXPECT_EQ(lines_of<eltwise::settings_t>({"--alg=abs", "8"}, problem).size(),
            9u);
}

// abs uses neither parameter. Of its nine pairs three have a zero alpha, which leaves 6 warnings,
// and the same holds for beta. A NaN compares unequal to zero and therefore counts as non-zero.
TEST(EltwiseProblem, IgnoredParameterWarnings) {
    const struct {
        const char *name;
        std::vector<const char *> args;
        int alpha_warnings, beta_warnings;
    } cases[] = {
            {"abs_nine_pairs", {"--alg=abs", "8"}, 6, 6},
            {"relu_alpha_used", {"--alg=relu", "--alpha=1", "--beta=1", "8"},
                    0, 1},
            {"round_uses_both", {"--alg=round", "--alpha=1", "--beta=1", "8"},
                    0, 0},
            {"nan_is_non_zero", {"--alg=exp", "--alpha=nan", "--beta=0", "8"},
                    1, 0},
    };
    for (const auto &c : cases) {
        const int saved = verbose;
        verbose = 2;
        // Capturing starts before the options are read, so the output of the whole walk is
        // collected.
        testing::internal::CaptureStdout();
        eltwise::settings_t s;
        driver_name = "eltwise";
        const int saved_mode = bench_mode;
        // Listing goes through every problem and its warnings without executing any.
        bench_mode = MODE_LIST;
        read_args(c.args, s, driver_loop::parse_option<eltwise::settings_t>,
                [&](const char *a) { problem(s, a); });
        bench_mode = saved_mode;
        const std::string out = testing::internal::GetCapturedStdout();
        verbose = saved;
        // Counts the occurrences in the captured text; restarting one character further on keeps
        // the search moving.
        auto count = [&](const char *what) {
            int n = 0;
            for (size_t p = out.find(what); p != std::string::npos;
                    p = out.find(what, p + 1))
                ++n;
            return n;
        };
        EXPECT_EQ(count("non-zero alpha is ignored"), c.alpha_warnings)
                << c.name;
        EXPECT_EQ(count("non-zero beta is ignored"), c.beta_warnings)
                << c.name;
    }
}

// The hook shifts expected values 0, 3, 6 and 9 by 100, and the run has to report exactly those 4
// among the 2 * 16 * 3 * 3 = 288 points. The in-place rows share one memory for input and output,
// where a comparison could go wrong unnoticed; LOGISTIC_DST takes its derivative from the
// destination instead of the source.
TEST(EltwiseRun, PerturbedExpectedValuesFail) {
    using po = attr_t::post_ops_t;
    const struct {
        const char *name;
        dir_t dir;
        po::kind_t alg;
        bool inplace;
    } cases[] = {
            {"forward_relu", FWD_D, po::RELU, false},
            {"forward_exp_in_place", FWD_D, po::EXP, true},
            {"backward_gelu", BWD_D, po::GELU_TANH, false},
            {"backward_logistic_dst", BWD_D, po::LOGISTIC_DST, true},
    };
    for (const auto &c : cases) {
        const eltwise::prb_t prb({2, 16, 3, 3}, c.dir, vyxl_f32, "abx", c.alg,
                0.25f, 0.f, c.inplace, attr_t());
        expect_perturbed_fails(c.name, prb, eltwise::doit, 4);
    }
}

} // namespace
