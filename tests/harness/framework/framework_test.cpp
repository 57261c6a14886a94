// The driver framework: list and reset options, and the run of one
// combination with the problem filter.
#include <gtest/gtest.h>

#include <climits>
#include <sstream>

#include "core/driver_framework.hpp"
#include "core/parser.hpp"
#include "test_support.hpp"

namespace {

TEST(framework, vector_option_follows_the_list_rules) {
    const std::vector<int64_t> def {7};
    // An empty item or one without leading digits reads as 0, so a trailing comma adds a 0, while
    // an entirely empty list restores the default. Numbers beyond int are clamped to its limits.
    // The name must match in full and be followed by an equals sign, otherwise the argument is
    // left for another parser.
    struct row_t {
        const char *arg;
        bool consumed;
        std::vector<int64_t> value;
    } rows[] = {
            {"--ld=1,,3", true, {1, 0, 3}},
            {"--ld=", true, {7}},
            {"--ld=12abc,x", true, {12, 0}},
            {"--ld=5,", true, {5, 0}},
            {"--ld=99999999999,-99999999999", true, {INT_MAX, INT_MIN}},
            {"--ld=2147483647,-2147483648", true, {INT_MAX, INT_MIN}},
            {"--ld", false, {42}},
            {"--lda=3", false, {42}},
    };
    for (const auto &row : rows) {
        // The start value 42 is neither the default nor a value in any list, so it shows that a
        // refused argument leaves the vector untouched.
        std::vector<int64_t> v {42};
        EXPECT_EQ(parser::parse_vector_option(
                          v, def, parser::atoi_item, row.arg, "ld"),
                row.consumed)
                << "row " << row.arg;
        EXPECT_EQ(v, row.value) << "row " << row.arg;
    }

    std::vector<float> f, def_f {0.f};
    EXPECT_TRUE(parser::parse_vector_option(
            f, def_f, parser::atof_item, "--alpha=0.5,-2", "alpha"));
    EXPECT_EQ(f, std::vector<float>({0.5f, -2.f}));
    // The item parser decides the element type, so the same list rules serve floats and bools;
    // here both true and 0 are accepted spellings.
    std::vector<bool> b, def_b {false};
    EXPECT_TRUE(parser::parse_vector_option(
            b, def_b, str2bool, "--runtime-m=true,0", "runtime-m"));
    EXPECT_EQ(b, std::vector<bool>({true, false}));
}

// The least a settings type offers for this reset test. Members are initialised in declaration
// order, so perf_template_def must stand before perf_template, which copies its pointer.
struct fake_settings_t {
    std::vector<int> dims {1, 2};
    const char *perf_template_csv = "csv";
    const char *perf_template_def = "def";
    const char *perf_template = perf_template_def;
};

TEST(framework, reset_keeps_the_template_in_force) {
    // Reset matches by prefix, so longer spellings count too, whereas a shortened word or a single
    // dash is refused below.
    const char *rows[] = {"--reset", "--reset=", "--resetting"};
    for (const char *arg : rows) {
        fake_settings_t s;
        s.dims = {9};
        s.perf_template = "mine";
        EXPECT_TRUE(parser::parse_reset(s, arg)) << "row " << arg;
        EXPECT_EQ(s.dims, std::vector<int>({1, 2})) << "row " << arg;
        EXPECT_STREQ(s.perf_template, "mine") << "row " << arg;
    }
    fake_settings_t s;
    EXPECT_FALSE(parser::parse_reset(s, "--rese"));
    EXPECT_FALSE(parser::parse_reset(s, "-reset"));
}

TEST(framework, pattern_skips_only_the_missing_combination) {
    // The counters are process-wide, so they must start from zero for the exact counts below.
    reset_run_globals();
    const char *lines[] = {"--bnorm --dir=FWD_D ic16", "--bnorm --dir=BWD_DW ic16"};
    int runs = 0;
    for (const char *line : lines)
        run_combination(line, "BWD_DW",
                [&](res_t *res) {
                    ++runs;
                    res->state = PASSED;
                    return OK;
                },
                [](res_t *) {});
    // The FWD_D line lacks the pattern, so its callback does not run and it is not counted as a
    // test at all, not even as a skipped one.
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(vyxmark_stat.tests, 1);
    EXPECT_EQ(vyxmark_stat.passed, 1);

    // Report lines only in performance mode, for a result that asks.
    int reports = 0;
    // A null pattern filters nothing. The mode is a global read by run_combination, so it is
    // switched back to correctness before the second run.
    bench_mode = MODE_PERF;
    run_combination("--bnorm ic16", nullptr,
            [](res_t *) { return OK; }, [&](res_t *) { ++reports; });
    bench_mode = MODE_CORRECTNESS;
    run_combination("--bnorm ic16", nullptr,
            [](res_t *res) {
                res->state = PASSED;
                return OK;
            },
            [&](res_t *) { ++reports; });
    EXPECT_EQ(reports, 1);
    // One test from the pattern loop plus one from each of the two mode runs.
    EXPECT_EQ(vyxmark_stat.tests, 3);
    reset_run_globals();
}

// A driver built on the skeleton, recording the problems it ran.
namespace toy {

struct settings_t {
    dims_t dims;
    std::vector<dir_t> dir {FWD_D};
    std::vector<vyxl_data_type_t> dt {vyxl_f32};
    const char *perf_template_csv = "csv";
    const char *perf_template_def = "def";
    const char *perf_template = perf_template_def;
};

// Shared by check_correctness and the test, and not cleared between runs, so the expected list
// holds for a single bench call.
std::vector<std::string> ran;

// Runs the product of directions and types for one problem, with direction as the outer loop. That
// nesting fixes the order the test expects.
void check_correctness(const settings_t &s) {
    for (auto dir : s.dir)
        for (auto dt : s.dt) {
            std::stringstream ss;
            dump_global_params(ss) << "--dir=" << dir << " --dt=" << dt << " "
                                   << s.dims << " @" << s.perf_template;
            // The callback refers to ss on the stack, so it has to run before run_combination
            // returns.
            run_combination(ss.str(), nullptr,
                    [&](res_t *res) {
                        ran.push_back(ss.str());
                        res->state = PASSED;
                        return OK;
                    },
                    [](res_t *) {});
        }
}

// Offers each argument to the parsers in turn; the first to accept it ends the step. What is left
// over is taken as a problem and run at once with the settings so far, so an option affects only
// the problems after it.
int bench(int argc, char **argv) {
    driver_name = "toy";
    // Static, so settings survive between calls. Since bench hands itself to parse_batch, a nested
    // call works on the same settings.
    static settings_t s;
    static const settings_t def;
    for (int i = 0; i < argc; ++i) {
        const char *arg = argv[i];
        if (parser::parse_bench_settings(arg)) continue;
        if (parser::parse_batch(bench, arg)) continue;
        if (parser::parse_dir(s.dir, def.dir, arg)) continue;
        if (parser::parse_dt(s.dt, def.dt, arg)) continue;
        if (parser::parse_perf_template(s.perf_template, s.perf_template_def,
                    s.perf_template_csv, arg))
            continue;
        if (parser::parse_reset(s, arg)) continue;
        parser::catch_unknown_options(arg);
        parser::parse_dims(s.dims, arg);
        check_correctness(s);
    }
    return parser::parse_last_argument();
}

} // namespace toy

TEST(framework, skeleton_walks_options_and_problems) {
    reset_run_globals();
    std::vector<std::string> args {"2x3", "--dir=FWD_D,BWD_D", "--dt=f32,s8",
            "4", "--mem-check=false", "--perf-template=csv", "--reset", "5"};
    // The pointers lead into the strings of args, which must stay alive and unchanged in size
    // until bench returns.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(&a[0]);
    toy::bench((int)argv.size(), argv.data());
    // The first problem runs before any option, giving one line. Two directions by two types give
    // four lines for problem 4. The reset then brings direction and type back to their defaults
    // for problem 5, but keeps the csv template and the global mem-check setting, making six in
    // all.
    EXPECT_EQ(toy::ran,
            std::vector<std::string>({
                    "--toy --dir=FWD_D --dt=f32 2x3 @def",
                    "--toy --dir=FWD_D --dt=f32 4 @def",
                    "--toy --dir=FWD_D --dt=s8 4 @def",
                    "--toy --dir=BWD_D --dt=f32 4 @def",
                    "--toy --dir=BWD_D --dt=s8 4 @def",
                    "--toy --mem-check=false --dir=FWD_D --dt=f32 5 @csv",
            }));
    EXPECT_EQ(vyxmark_stat.tests, 6);
    EXPECT_EQ(vyxmark_stat.passed, 6);
    reset_run_globals();
}

} // namespace
