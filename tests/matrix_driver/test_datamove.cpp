// Problem forms of the reorder, binary, sum and concat drivers: reproducer
// lines and their read-back, walk orders, generated scales and zero
// points, the settings checks that end the program, and the sum and
// concat references.
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/binary/binary.hpp"
#include "drivers/concat/concat.hpp"
#include "core/harness_exec.hpp"
#include "readback.hpp"
#include "drivers/reorder/reorder.hpp"
#include "drivers/sum/sum.hpp"

namespace {

using strings_t = std::vector<std::string>;

// Runs one driver over args and returns the reproducer lines that listed_runs gathers. The
// settings object is local to the call, so options given in one table row cannot reach the next,
// and walk receives that same object together with the argument it has to parse.
template <typename settings_t, typename parse_f, typename walk_f>
strings_t runs_of(const char *driver, const std::vector<const char *> &args,
        parse_f parse_option, walk_f walk) {
    // This is a global shared by the drivers, so it has to be set before the runs start. It keeps
    // its value after the call, which is why each call sets it again.
    driver_name = driver;
    settings_t s;
    return listed_runs([&] {
        read_args(args, s, parse_option, [&](const char *a) { walk(s, a); });
    });
}

strings_t reorder_runs(const std::vector<const char *> &args) {
    return runs_of<reorder::settings_t>("reorder", args, driver_loop::parse_option<reorder::driver_t>,
            [](reorder::settings_t &s, const char *a) {
                parser::parse_dims(s.dims, a);
                // The check needs the shape that was just parsed as well as the options. Bad
                // settings end the process here, and BadSettingsEndTheProgram depends on that.
                reorder::check_correctness(s);
            });
}

strings_t binary_runs(const std::vector<const char *> &args) {
    return runs_of<binary::settings_t>("binary", args, driver_loop::parse_option<binary::driver_t>,
            [](binary::settings_t &s, const char *a) {
                // Binary and concat take one shape per source, joined by colons as in 8x16:8x1,
                // where reorder and sum take a single shape.
                parser::parse_multi_dims(s.sdims, a);
                binary::check_correctness(s);
            });
}

strings_t sum_runs(const std::vector<const char *> &args) {
    return runs_of<sum::settings_t>("sum", args, driver_loop::parse_option<sum::driver_t>,
            [](sum::settings_t &s, const char *a) {
                parser::parse_dims(s.dims, a);
                sum::check_correctness(s);
            });
}

strings_t concat_runs(const std::vector<const char *> &args) {
    return runs_of<concat::settings_t>("concat", args, driver_loop::parse_option<concat::driver_t>,
            [](concat::settings_t &s, const char *a) {
                parser::parse_multi_dims(s.sdims, a);
                concat::check_correctness(s);
            });
}

// One row of the walk table. The runner is a plain function pointer, so rows of all four drivers
// fit in one array; expected holds one line per problem, in the order in which the problems run.
struct walk_case_t {
    const char *name;
    strings_t (*runs)(const std::vector<const char *> &);
    std::vector<const char *> args;
    strings_t expected;
};

// Settings equal to the driver's defaults are left out of the printed lines, except those that
// reorder always shows. A comma separates values to walk and a colon the values of one problem:
// --scales=0.5:2,3:3 gives two sum runs, the second printed as 3. In binary_inplace_order the
// algorithm is the outer loop and inplace the inner one, hence add/true, add/false, max/true,
// max/false. A common scale of 0 is replaced by each value of --def-scales, and one --stag is
// repeated for all three sum sources.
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

TEST(DatamoveWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(c.runs(c.args), c.expected) << "row " << c.name;
}

// Every printed line, read again, prints the same lines.
TEST(DatamoveReproducer, ReadsBackToTheSameProblem) {
    // Canonical lines are compared with their own read-back and not with the table, whose expected
    // lines are in the short form.
    for (const bool canon : {false, true}) {
        // The guard lives for one pass of the outer loop, so it covers both the first printing and
        // the read-back.
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases) {
            for (const auto &line : c.runs(c.args)) {
                auto words = split_line(line);
                // The first word is the driver name, such as --reorder. The runner already selects
                // the driver, so the word must go before the rest is parsed as options.
                words.erase(words.begin());
                const strings_t again = c.runs(words);
                // A row may print several lines, but each line names exactly one problem. This has
                // to be an ASSERT, because again[0] is read next.
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
        }
    }
}

// One row of the scale table: the attribute text, the shape, and the full list of scales that the
// problem must generate from them.
struct reorder_scales_case_t {
    const char *name;
    const char *oscale;
    dims_t dims;
    std::vector<float> expected;
};

// With more than one scale, the last one is half of the given value: per_dim_1:0.5 on 2x3x4 gives
// three scales, 0.5, 0.5 and 0.25, and per_dim_01:2 on 2x3 gives five times 2 and then 1. A single
// scale stays whole, as with per_dim_1:3 on a shape that has no dimension 1.
const reorder_scales_case_t reorder_scales_cases[] = {
        {"default", "common:1", {2, 3}, {1}},
        {"per_dim_1", "per_dim_1:0.5", {2, 3, 4}, {0.5, 0.5, 0.25}},
        {"per_dim_01", "per_dim_01:2", {2, 3}, {2, 2, 2, 2, 2, 1}},
        {"per_dim_1_on_1d", "per_dim_1:3", {8}, {3}},
        {"per_dim_0", "per_dim_0:4", {2, 3}, {4, 2}},
};

TEST(ReorderProblem, GeneratedScales) {
    for (const auto &c : reorder_scales_cases) {
        attr_t attr;
        ASSERT_EQ(attr.oscale.from_str(c.oscale), OK) << "row " << c.name;
        const reorder::reorder_conf_t rc {c.dims, "abx", "abx"};
        const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
        const reorder::prb_t p(rc, f32, f32, attr, reorder::ALG_REFERENCE,
                reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0,
                attr.oscale.scale);
        // The count must match before the loop indexes p.scales.
        ASSERT_EQ(p.scale_count(), (int64_t)c.expected.size())
                << "row " << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(p.scales[i], c.expected[i])
                    << "row " << c.name << ", element " << i;
    }
}

TEST(ReorderProblem, ZeroPointsHoldOneValue) {
    // A zero point is stored when it is nonzero or given only at run time. So common:0 leaves the
    // pointer null, while 0* stores a 0, and per_dim_1:3 on 2x3 is checked through its first
    // value.
    const struct {
        const char *name, *zp;
        bool src_present;
        int src_value;
    } cases[] = {
            {"none", "", false, 0},
            {"common_zero", "src:common:0", false, 0},
            {"per_dim_kept_as_one", "src:per_dim_1:3", true, 3},
            {"runtime_zero", "src:common:0*", true, 0},
    };
    for (const auto &c : cases) {
        attr_t attr;
        ASSERT_EQ(attr.zero_points.from_str(c.zp), OK) << "row " << c.name;
        const reorder::reorder_conf_t rc {{2, 3}, "abx", "abx"};
        const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
        const reorder::prb_t p(rc, f32, f32, attr, reorder::ALG_REFERENCE,
                reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0, 1.f);
        EXPECT_EQ(p.src_zp != nullptr, c.src_present) << "row " << c.name;
        // The presence check above does not stop the test, so a null pointer has to be skipped
        // here.
        if (p.src_zp) {
            EXPECT_EQ(p.src_zp[0], c.src_value) << "row " << c.name;
        }
        // No row sets a destination zero point, so a value here would mean that the source setting
        // had leaked into it.
        EXPECT_EQ(p.dst_zp, nullptr) << "row " << c.name;
    }
}

// A product over no dimensions is 1, so an empty shape still counts as one operation and one
// scale.
TEST(ReorderProblem, EmptyDims) {
    const reorder::reorder_conf_t rc {{}, "abx", "abx"};
    const reorder::dt_conf_s *f32 = reorder::dt2cfg(vyxl_f32);
    const reorder::prb_t p(rc, f32, f32, attr_t(), reorder::ALG_REFERENCE,
            reorder::FLAG_NONE, reorder::CROSS_ENGINE_NONE, 0, 1.f);
    EXPECT_EQ(p.ops, 1.0);
    EXPECT_EQ(p.scale_count(), 1);
}

struct fatal_case_t {
    const char *name;
    strings_t (*runs)(const std::vector<const char *> &);
    std::vector<const char *> args;
    const char *message;
};

// Each message is a regular expression matched against stderr, hence the escaped bracket. The
// numbers in front of the bracket are part of the match. The rows break one rule each: for
// instance two tags for three concat sources, or axis 2 where the sources have only axes 0 and 1.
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

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test runner and
// the following rows still run. The exit code has to be 1 as well as the message matching.
TEST(DatamoveSettings, BadSettingsEndTheProgram) {
    for (const auto &c : fatal_cases)
        EXPECT_EXIT(c.runs(c.args), testing::ExitedWithCode(1), c.message)
                << "row " << c.name;
}

// Equal scales collapse to one number, so 2, 2, 2 prints as 2, while 0.5 and 2 are both printed
// with a colon between them.
TEST(SumProblem, ScaleListPrinter) {
    const struct {
        std::vector<float> scales;
        const char *printed;
    } cases[] = {{{0.5f}, "0.5"}, {{2, 2, 2}, "2"}, {{0.5f, 2}, "0.5:2"}};
    for (const auto &c : cases) {
        std::stringstream ss;
        // The operator is named with its namespace because its operands are standard library
        // types, so argument-dependent lookup would not search sum.
        sum::operator<<(ss, c.scales);
        EXPECT_EQ(ss.str(), c.printed);
    }
}

TEST(SumReference, ScaledSumInOrder) {
    const sum::prb_t p({2, 2}, {vyxl_f32, vyxl_f32}, vyxl_f32, {"abx", "abx"},
            "undef", {0.5f, 2.f}, attr_t());
    std::vector<vyx_mem_t> src;
    const vyxl_dim_t dims[] = {2, 2};
    for (int i = 0; i < 2; ++i)
        src.emplace_back(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    vyx_mem_t dst(2, dims, vyxl_f32, vyxl_ab, get_test_engine());
    for (int k = 0; k < 4; ++k) {
        src[0].set_elem(k, (float)k);
        src[1].set_elem(k, 10.f + k);
    }
    sum::compute_ref(&p, src, dst);
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(dst.get_elem(k), 0.5f * k + 2.f * (10.f + k))
                << "element " << k;
}

// Outer is the product of the sizes before the axis, inner the product after it, and total the
// summed axis size. For three_3d the axis sizes 3, 1 and 6 give 10, with 4 outside and 2 inside;
// for axis_0 nothing precedes the axis, so outer is 1.
TEST(ConcatProblem, DestinationDimsAndSizes) {
    const struct {
        const char *name;
        std::vector<dims_t> sdims;
        int axis;
        dims_t ddims;
        int64_t outer, inner, total;
    } cases[] = {
            {"two_2d", {{2, 3}, {2, 5}}, 1, {2, 8}, 2, 1, 8},
            {"three_3d", {{4, 3, 2}, {4, 1, 2}, {4, 6, 2}}, 1, {4, 10, 2}, 4,
                    2, 10},
            {"axis_0", {{2, 3}, {4, 3}}, 0, {6, 3}, 1, 3, 6},
    };
    for (const auto &c : cases) {
        const concat::prb_t p(c.sdims, vyxl_f32, vyxl_f32,
                strings_t(c.sdims.size(), "abx"), "undef", c.axis, attr_t());
        EXPECT_EQ(p.ddims, c.ddims) << "row " << c.name;
        int64_t outer, inner, total;
        concat::get_sizes(&p, outer, inner, total);
        EXPECT_EQ(outer, c.outer) << "row " << c.name;
        EXPECT_EQ(inner, c.inner) << "row " << c.name;
        EXPECT_EQ(total, c.total) << "row " << c.name;
    }
}

// The sources are filled from 100 and from 200, so a misplaced element shows both its source and
// its position there.
TEST(ConcatReference, PlacesSourcesAlongTheAxis) {
    const concat::prb_t p({{2, 3}, {2, 5}}, vyxl_f32, vyxl_f32,
            {"abx", "abx"}, "undef", 1, attr_t());
    std::vector<vyx_mem_t> src;
    const vyxl_dim_t d0[] = {2, 3}, d1[] = {2, 5}, dd[] = {2, 8};
    src.emplace_back(2, d0, vyxl_f32, vyxl_ab, get_test_engine());
    src.emplace_back(2, d1, vyxl_f32, vyxl_ab, get_test_engine());
    vyx_mem_t dst(2, dd, vyxl_f32, vyxl_ab, get_test_engine());
    for (int k = 0; k < 6; ++k)
        src[0].set_elem(k, 100.f + k);
    for (int k = 0; k < 10; ++k)
        src[1].set_elem(k, 200.f + k);
    concat::compute_ref(&p, src, dst);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 8; ++c) {
            // Each destination row holds 3 elements of the first source and then 5 of the second.
            // Row 1, column 4 is destination element 12 and must hold 200 + 5 + 1 = 206.
            const float expected
                    = c < 3 ? 100.f + r * 3 + c : 200.f + r * 5 + (c - 3);
            EXPECT_EQ(dst.get_elem(r * 8 + c), expected)
                    << "row " << r << ", column " << c;
        }
}

} // namespace
