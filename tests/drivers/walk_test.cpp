// The walks of the dimension drivers (reorder, binary, sum, concat):
// reproducer lines in order and their read-back, and the settings checks
// that end the program; one table row per driver case.
#include <sstream>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "drivers/binary/binary.hpp"
#include "drivers/concat/concat.hpp"
#include "drivers/reorder/reorder.hpp"
#include "drivers/sum/sum.hpp"
#include "readback.hpp"

namespace {

using strings_t = std::vector<std::string>;

// Runs one driver over args and returns the lines that listed_runs gathers. read_args gets the
// option parser for the settings and walk for the problem words. One settings object serves the
// whole call, and walk checks a problem with whatever it holds at that moment, so the rows put
// options before the dims.
template <typename settings_t, typename parse_f, typename walk_f>
strings_t runs_of(const char *driver, const std::vector<const char *> &args,
        parse_f parse_option, walk_f walk) {
    // This global keeps its value after the call, so it is set again on each call, before any
    // argument is read; rows of different drivers can then follow one another.
    driver_name = driver;
    settings_t s;
    return listed_runs([&] {
        read_args(args, s, parse_option, [&](const char *a) { walk(s, a); });
    });
}

strings_t reorder_runs(const std::vector<const char *> &args) {
    return runs_of<reorder::settings_t>("reorder", args, driver_loop::parse_option<reorder::settings_t>,
            [](reorder::settings_t &s, const char *a) {
                // A reorder has one shape, so the word is parsed as a single set of dims.
                // check_correctness comes second because it needs the dims in place.
                parser::parse_dims(s.dims, a);
                reorder::check_correctness(s);
            });
}

strings_t binary_runs(const std::vector<const char *> &args) {
    return runs_of<binary::settings_t>("binary", args, driver_loop::parse_option<binary::settings_t>,
            [](binary::settings_t &s, const char *a) {
                // Binary words hold one shape per source, split by a colon: "8x16:8x1" is two
                // sources. A third shape still parses and is left for check_correctness to reject.
                parser::parse_multi_dims(s.sdims, a);
                binary::check_correctness(s);
            });
}

strings_t sum_runs(const std::vector<const char *> &args) {
    return runs_of<sum::settings_t>("sum", args, driver_loop::parse_option<sum::settings_t>,
            [](sum::settings_t &s, const char *a) {
                // The sources of a sum share one shape, so "2x3x4" is a single set of dims even
                // with three types in --sdt; the number of sources comes from the options.
                parser::parse_dims(s.dims, a);
                sum::check_correctness(s);
            });
}

strings_t concat_runs(const std::vector<const char *> &args) {
    return runs_of<concat::settings_t>("concat", args, driver_loop::parse_option<concat::settings_t>,
            [](concat::settings_t &s, const char *a) {
                // As for binary, one shape per source, but here the count is open: the fatal rows
                // pass three sources to reach the tag check.
                parser::parse_multi_dims(s.sdims, a);
                concat::check_correctness(s);
            });
}

// One row: the driver's function, the words given to it, and the lines it must print, in order.
// The plain function pointer lets rows of all four drivers share a table.
struct walk_case_t {
    const char *name;
    strings_t (*runs)(const std::vector<const char *> &);
    std::vector<const char *> args;
    strings_t expected;
};

// Commas separate runs and colons separate sources: "--scales=0.5:2,3:3" gives two lines, the
// second shortened to 3 because its scales are equal. An output scale of common:0 is replaced by
// each value of --def-scales, here 0.125 and then 2. In the in-place row the algorithm is the
// outer loop and inplace the inner one. Settings at their default are left out of most lines,
// while reorder prints its types and tags even then.
const walk_case_t walk_cases[] = {
        {"reorder_default", reorder_runs, {"2x3"},
                {"--reorder --sdt=f32 --ddt=f32 --stag=abx --dtag=abx 2x3"}},
        {"reorder_def_scales", reorder_runs,
                {"--ddt=s8", "--attr-oscale=common:0", "--def-scales=0.125,2",
                        "2x16"},
                {"--reorder --sdt=f32 --ddt=s8 --stag=abx --dtag=abx "
                 "--attr-oscale=common:0.125 2x16",
                        "--reorder --sdt=f32 --ddt=s8 --stag=abx --dtag=abx "
                        "--attr-oscale=common:2 2x16"}},
        {"reorder_words", reorder_runs,
                {"--alg=xyz,bootstrap", "--runtime-dim-mask=3", "4"},
                {"--reorder --sdt=f32 --ddt=f32 --stag=abx --dtag=abx "
                 "--runtime-dim-mask=3 4",
                        "--reorder --sdt=f32 --ddt=f32 --stag=abx --dtag=abx "
                        "--alg=bootstrap --runtime-dim-mask=3 4"}},
        {"binary_default", binary_runs, {"8x16:8x1"}, {"--binary 8x16:8x1"}},
        {"binary_alg_sdt", binary_runs,
                {"--alg=mul", "--sdt=s8:f32", "8x16:8x1"},
                {"--binary --sdt=s8:f32 --alg=mul 8x16:8x1"}},
        {"binary_inplace_order", binary_runs,
                {"--inplace=true,false", "--alg=add,max", "4:1"},
                {"--binary --inplace=true 4:1", "--binary 4:1",
                        "--binary --alg=max --inplace=true 4:1",
                        "--binary --alg=max 4:1"}},
        {"sum_default_scales", sum_runs, {"8x8"},
                {"--sum --scales=0.25 8x8", "--sum --scales=1 8x8",
                        "--sum --scales=4 8x8"}},
        {"sum_two_scales", sum_runs, {"--scales=0.5:2,3:3", "8x8"},
                {"--sum --scales=0.5:2 8x8", "--sum --scales=3 8x8"}},
        {"sum_tags", sum_runs,
                {"--sdt=f32:s8:u8", "--stag=axb", "--dtag=abx",
                        "--scales=1", "2x3x4"},
                {"--sum --sdt=f32:s8:u8 --stag=axb:axb:axb --dtag=abx "
                 "--scales=1 2x3x4"}},
        {"concat_default", concat_runs, {"2x3:2x5"}, {"--concat 2x3:2x5"}},
        {"concat_undef_dtag_hides_ddt", concat_runs,
                {"--ddt=s8", "--axis=0", "2x3:4x3"},
                {"--concat --axis=0 2x3:4x3"}},
        {"concat_given_dtag", concat_runs,
                {"--ddt=s8", "--dtag=axb", "--sdt=u8", "4x3x2:4x1x2"},
                {"--concat --sdt=u8 --ddt=s8 --dtag=axb 4x3x2:4x1x2"}},
};

// Whole vectors are compared, so a missing, extra or swapped line fails the row, not just a wrong
// one.
TEST(DatamoveWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(c.runs(c.args), c.expected) << "row " << c.name;
}

// Every printed line, read again, prints the same lines.
TEST(DatamoveReproducer, ReadsBackToTheSameProblem) {
    // Both print modes are covered. The lines are produced afresh under each mode instead of taken
    // from expected, which describes the default mode only.
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases) {
            for (const auto &line : c.runs(c.args)) {
                auto words = split_line(line);
                // The first word names the driver, as in "--sum"; runs_of already sets that, so
                // only the options and the dims are read again.
                words.erase(words.begin());
                const strings_t again = c.runs(words);
                // A printed line describes one problem, even where the row's words gave several:
                // "--sum --scales=0.25 8x8" must not bring back the three default scales. The
                // assertion also guards the access to again[0].
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
        }
    }
}

struct fatal_case_t {
    const char *name;
    strings_t (*runs)(const std::vector<const char *> &);
    std::vector<const char *> args;
    const char *message;
};

// The patterns include the number that ends the reported position, which tells apart checks within
// one function; moving a check in a driver's source means updating its row. Each row breaks one
// rule. For example, "--axis=2" is outside two-dimensional sources, whose axes are 0 and 1, and
// 2x3:4x5 differs in axis 0 while the default axis is 1.
const fatal_case_t fatal_cases[] = {
        {"binary_three_sources", binary_runs, {"8x16:8x16:8x16"},
                "binary::check_correctness.*:42\\]: '1' -> 1"},
        {"binary_one_type", binary_runs, {"--sdt=f32", "8x16:8x16"},
                "binary::check_correctness.*:42\\]"},
        {"binary_eltwise_alg", binary_runs, {"--alg=relu", "8x16:8x16"},
                "binary::check_correctness.*:45\\]"},
        {"sum_tag_count", sum_runs, {"--stag=abx:axb", "--sdt=f32", "8x8"},
                "sum::check_correctness.*:41\\]"},
        {"sum_scale_count", sum_runs, {"--scales=1:2:3", "8x8"},
                "sum::check_correctness.*:49\\]"},
        {"concat_tag_count", concat_runs, {"--stag=abx:axb", "2x3:2x3:2x3"},
                "concat::check_correctness.*:45\\]"},
        {"concat_axis_outside", concat_runs, {"--axis=2", "2x3:2x5"},
                "invalid problem: axis outside the sources"},
        {"concat_ranks", concat_runs, {"2x3:2x3x1"},
                "invalid problem: sources of different ranks"},
        {"concat_off_axis_sizes", concat_runs, {"2x3:4x5"},
                "invalid problem: sources differ outside the axis"},
        {"reorder_per_oc", reorder_runs, {"--attr-oscale=per_oc:2", "2x3"},
                "`per_oc` policy is not supported.*\n.*:59\\]"},
        {"reorder_cross_engine_on_cpu", reorder_runs,
                {"--cross-engine=cpu2gpu", "2x3"},
                "`cpu` engine does not support.*\n.*:66\\]"},
};

// EXPECT_EXIT runs each row in a child process, so the exit does not stop the loop. The row passes
// if the child ends with status 1 and its standard error contains a match for the pattern.
TEST(DatamoveSettings, BadSettingsEndTheProgram) {
    for (const auto &c : fatal_cases)
        EXPECT_EXIT(c.runs(c.args), testing::ExitedWithCode(1), c.message)
                << "row " << c.name;
}

} // namespace
