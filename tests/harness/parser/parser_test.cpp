// The option parser: global options, list options, attribute options,
// pattern, template, problem sizes, and the strict refusals.
#include <gtest/gtest.h>

#include <climits>

#include "core/parser.hpp"
#include "test_support.hpp"

namespace {

class parser_test : public ::testing::Test {
protected:
    void SetUp() override {
        reset_run_globals();
        // The name appears in the error texts, which the tests below match as "ERROR: conv: ...".
        // It also decides whether depthwise post-ops are accepted.
        driver_name = "conv";
    }
    // The options change globals, so they are reset afterwards as well, to keep them from leaking
    // into other tests of the same program.
    void TearDown() override { reset_run_globals(); }
};

TEST_F(parser_test, global_options_set_run_globals) {
    struct row_t {
        const char *arg;
        // False marks a text that is not a global option, such as --skip-nonlinear, which has a
        // list parser of its own. Such an argument is left for other parsers and is not an error
        // here.
        bool consumed;
        // The lambdas capture nothing, so they convert to plain function pointers. They read the
        // globals when called, after the option has been parsed.
        bool (*check)();
    } rows[] = {
            {"--canonical=true", true, [] { return canonical; }},
            {"--canonical=0", true, [] { return !canonical; }},
            {"--engine=GPU_1", true, [] { return engine_tgt_kind == vyxl_gpu; }},
            {"--engine=cpu", true, [] { return engine_tgt_kind == vyxl_cpu; }},
            {"--fast-ref-gpu=false", true, [] { return !fast_ref_gpu; }},
            {"--skip-impl=ref,gemm", true,
                    [] { return skip_impl == "ref,gemm"; }},
            {"--skip-impl=", true, [] { return skip_impl.empty(); }},
            {"--mem-check=FALSE", true, [] { return !mem_check; }},
            {"--mode=P", true, [] { return bench_mode == MODE_PERF; }},
            {"--mode=pc", true, [] { return bench_mode == 3; }},
            {"--mode=L", true, [] { return bench_mode == MODE_LIST; }},
            {"--mode=", true, [] { return bench_mode == MODE_CORRECTNESS; }},
            {"--verbose=-1", true, [] { return verbose == -1; }},
            {"--verbose=3", true, [] { return verbose == 3; }},
            {"--max-ms-per-prb=0.5", true,
                    [] { return max_ms_per_prb == 0.5; }},
            {"--min-times-per-prb=1", true,
                    [] { return min_times_per_prb == 1; }},
            {"--fix-times-per-prb=0", true,
                    [] { return fix_times_per_prb == 0; }},
            {"--fix-times-per-prb=12", true,
                    [] { return fix_times_per_prb == 12; }},
            {"--cross-engine=cpu", false, [] { return true; }},
            {"--skip-nonlinear=true", false, [] { return true; }},
            {"--canonical", false, [] { return !canonical; }},
            {"--conv", false, [] { return true; }},
            {"mb2ic16", false, [] { return true; }},
    };
    // The rows share the globals and nothing is reset between them, so their order matters. The
    // row for --canonical without a value expects false, which the earlier --canonical=0 has set.
    for (const auto &row : rows) {
        EXPECT_EQ(parser::parse_bench_settings(row.arg), row.consumed)
                << "row " << row.arg;
        EXPECT_TRUE(row.check()) << "row " << row.arg << ": value not set";
    }
}

TEST_F(parser_test, global_option_bad_values_are_fatal) {
    // Numbers must be used up completely and fit their type: 1x, 2.5 for a count, 99999999999 for
    // an int and 1e999 for a double are all refused. Zero is refused for the minimum count,
    // although the fixed count accepts it.
    const char *rows[] = {"--canonical=yes", "--canonical=", "--engine=tpu",
            "--engine=", "--mem-check=2", "--mode=X", "--mode=CPL",
            "--verbose=", "--verbose=1x", "--verbose=x1",
            "--verbose=99999999999", "--max-ms-per-prb=0",
            "--max-ms-per-prb=-5", "--max-ms-per-prb=abc",
            "--max-ms-per-prb=1e999", "--min-times-per-prb=0",
            "--min-times-per-prb=-1", "--fix-times-per-prb=-1",
            "--fix-times-per-prb=2.5"};
    for (const char *arg : rows) {
        const std::string a(arg);
        // The name lies between the two dashes and the equals sign: for --mode=X the sign is at 6,
        // so 6 - 2 = 4 characters are taken from position 2.
        const std::string name = a.substr(2, a.find('=') - 2);
        const std::string value = a.substr(a.find('=') + 1);
        // Each argument ends the process, so it runs in a child and the globals here stay as they
        // were. The expected text stops at the opening quote of the value.
        EXPECT_EXIT(parser::parse_bench_settings(arg),
                ::testing::ExitedWithCode(1),
                "ERROR: conv: bad value for --" + name + ": '")
                << "row " << arg;
    }
}

TEST_F(parser_test, list_parsers_read_alternatives_and_defaults) {
    // The same vector is used for several calls, which shows that each one replaces the earlier
    // contents and does not append to them.
    std::vector<dir_t> dir, def_dir {FWD_D};
    EXPECT_TRUE(parser::parse_dir(dir, def_dir, "--dir=bwd_d,BWD_WB"));
    EXPECT_EQ(dir, std::vector<dir_t>({BWD_D, BWD_WB}));
    // An empty value selects the defaults, so a later option on a command line can undo an earlier
    // one.
    EXPECT_TRUE(parser::parse_dir(dir, def_dir, "--dir="));
    EXPECT_EQ(dir, def_dir);
    // The name must match up to the equals sign. An option that just begins with the same letters
    // is left alone.
    EXPECT_FALSE(parser::parse_dir(dir, def_dir, "--dirx=FWD_D"));

    std::vector<vyxl_data_type_t> dt, def_dt {vyxl_f32};
    EXPECT_TRUE(parser::parse_dt(dt, def_dt, "--dt=undef,BF16,u8"));
    EXPECT_EQ(dt, std::vector<vyxl_data_type_t>(
                          {vyxl_data_type_undef, vyxl_bf16, vyxl_u8}));
    // The same parser serves options under other names. The last argument gives the name to look
    // for, without the dashes.
    EXPECT_TRUE(parser::parse_dt(dt, def_dt, "--ddt=s8", "ddt"));
    EXPECT_EQ(dt, std::vector<vyxl_data_type_t>({vyxl_s8}));

    // Tags come back with their letters unchanged, since upper and lower case differ in meaning
    // there, unlike for directions and data types.
    std::vector<std::string> tag, def_tag {"abx"};
    EXPECT_TRUE(parser::parse_tag(
            tag, def_tag, "--tag=aBx16b,any,undef,acdb,ABx16a16b"));
    EXPECT_EQ(tag, std::vector<std::string>(
                           {"aBx16b", "any", "undef", "acdb", "ABx16a16b"}));

    std::vector<int64_t> mb, def_mb {0};
    // Zero is a valid entry, while a negative one is fatal, as the refusal test shows.
    EXPECT_TRUE(parser::parse_mb(mb, def_mb, "--mb=0,16"));
    EXPECT_EQ(mb, std::vector<int64_t>({0, 16}));

    std::vector<int> axis, def_axis {1};
    EXPECT_TRUE(parser::parse_axis(axis, def_axis, "--axis=0,3"));
    EXPECT_EQ(axis, std::vector<int>({0, 3}));

    std::vector<bool> b, def_b {false};
    EXPECT_TRUE(parser::parse_inplace(b, def_b, "--inplace=true,0"));
    EXPECT_EQ(b, std::vector<bool>({true, false}));
    EXPECT_TRUE(parser::parse_skip_nonlinear(b, def_b, "--skip-nonlinear=1"));
    EXPECT_TRUE(
            parser::parse_trivial_strides(b, def_b, "--trivial-strides="));
    // The vector held true from --skip-nonlinear=1, so the empty value has to overwrite it with
    // the default.
    EXPECT_EQ(b, def_b);

    std::vector<attr_t::policy_t> pol, def_pol {attr_t::COMMON};
    EXPECT_TRUE(parser::parse_scale_policy(
            pol, def_pol, "--scaling=per_oc,per_dim_0"));
    EXPECT_EQ(pol, std::vector<attr_t::policy_t>(
                           {attr_t::PER_OC, attr_t::PER_DIM_0}));

    std::vector<vyxl_scratchpad_mode_t> sp,
            def_sp {vyxl_scratchpad_mode_library};
    EXPECT_TRUE(parser::parse_attr_scratchpad_mode(
            sp, def_sp, "--attr-scratchpad=USER,library"));
    EXPECT_EQ(sp, std::vector<vyxl_scratchpad_mode_t>(
                          {vyxl_scratchpad_mode_user,
                                  vyxl_scratchpad_mode_library}));

    std::vector<std::vector<vyxl_data_type_t>> sdt,
            def_sdt {{vyxl_f32, vyxl_f32}};
    // A comma separates alternatives and a colon separates the sources within one, so f32:s8,u8
    // gives {f32, s8} and {u8}. The alternatives may differ in length.
    EXPECT_TRUE(parser::parse_multi_dt(sdt, def_sdt, "--sdt=f32:s8,u8"));
    // The count is asserted because the next lines index both alternatives.
    ASSERT_EQ(sdt.size(), 2u);
    EXPECT_EQ(sdt[0], std::vector<vyxl_data_type_t>({vyxl_f32, vyxl_s8}));
    EXPECT_EQ(sdt[1], std::vector<vyxl_data_type_t>({vyxl_u8}));
    EXPECT_TRUE(parser::parse_multi_dt(sdt, def_sdt, "--sdt="));
    EXPECT_EQ(sdt, def_sdt);

    std::vector<std::vector<std::string>> stag, def_stag {{"abx"}};
    // There is no comma, so both tags belong to one alternative with two sources.
    EXPECT_TRUE(parser::parse_multi_tag(stag, def_stag, "--stag=abx:axb"));
    EXPECT_EQ(stag, std::vector<std::vector<std::string>>({{"abx", "axb"}}));
}

TEST_F(parser_test, list_parser_bad_pieces_are_fatal) {
    struct row_t {
        const char *name;
        // Each row calls a different parser with its own vector types, so the call is wrapped in a
        // lambda without captures.
        void (*parse)();
        // The text is matched as a regular expression anywhere in the error output, so a row can
        // give just the beginning of a message.
        const char *message;
    } rows[] = {
            {"dir unknown", [] {
                 std::vector<dir_t> v, d {FWD_D};
                 // One bad piece makes the whole option fatal even though the first piece is
                 // valid. BWD is the start of known names, but a partial name is not accepted.
                 parser::parse_dir(v, d, "--dir=FWD_D,BWD");
             }, "bad value for --dir: 'FWD_D,BWD'"},
            {"dir empty piece", [] {
                 std::vector<dir_t> v, d {FWD_D};
                 // An empty piece after a comma is an error. Selecting the defaults takes a value
                 // that is empty as a whole.
                 parser::parse_dir(v, d, "--dir=FWD_D,");
             }, "bad value for --dir"},
            {"dt unknown", [] {
                 std::vector<vyxl_data_type_t> v, d {vyxl_f32};
                 parser::parse_dt(v, d, "--dt=f64");
             }, "bad value for --dt: 'f64'"},
            {"tag unknown", [] {
                 std::vector<std::string> v, d {"abx"};
                 parser::parse_tag(v, d, "--tag=nchw16");
             }, "bad value for --tag"},
            {"mb negative", [] {
                 std::vector<int64_t> v, d {0};
                 parser::parse_mb(v, d, "--mb=-2");
             }, "bad value for --mb: '-2'"},
            {"mb trailing", [] {
                 std::vector<int64_t> v, d {0};
                 // Digits followed by other text are refused; the leading 2 is not taken on its
                 // own.
                 parser::parse_mb(v, d, "--mb=2k");
             }, "bad value for --mb"},
            {"mb out of range", [] {
                 std::vector<int64_t> v, d {0};
                 // The number has 20 digits and exceeds the 64-bit range, so it must be refused
                 // and not wrapped or clamped.
                 parser::parse_mb(v, d, "--mb=99999999999999999999");
             }, "bad value for --mb"},
            {"axis word", [] {
                 std::vector<int> v, d {1};
                 parser::parse_axis(v, d, "--axis=x");
             }, "bad value for --axis"},
            {"inplace word", [] {
                 std::vector<bool> v, d {false};
                 parser::parse_inplace(v, d, "--inplace=maybe");
             }, "bad value for --inplace"},
            {"scaling unknown", [] {
                 std::vector<attr_t::policy_t> v, d {attr_t::COMMON};
                 parser::parse_scale_policy(v, d, "--scaling=per_x");
             }, "bad value for --scaling"},
            {"scratchpad unknown", [] {
                 std::vector<vyxl_scratchpad_mode_t> v,
                         d {vyxl_scratchpad_mode_library};
                 parser::parse_attr_scratchpad_mode(
                         v, d, "--attr-scratchpad=users");
             }, "bad value for --attr-scratchpad"},
            {"sdt empty source", [] {
                 std::vector<std::vector<vyxl_data_type_t>> v, d;
                 // The doubled colon leaves an empty source in the middle, which is refused even
                 // though both sources around it are valid.
                 parser::parse_multi_dt(v, d, "--sdt=f32::f32");
             }, "bad value for --sdt"},
            {"sdt empty alternative", [] {
                 std::vector<std::vector<vyxl_data_type_t>> v, d;
                 parser::parse_multi_dt(v, d, "--sdt=f32,");
             }, "bad value for --sdt"},
            {"stag bad tag", [] {
                 std::vector<std::vector<std::string>> v, d;
                 // The first tag is valid, so this shows that the later sources are checked too.
                 parser::parse_multi_tag(v, d, "--stag=abx:zzz");
             }, "bad value for --stag"},
    };
    // A successful parse ends the process with code 1, so each row needs a child process of its
    // own.
    for (const auto &row : rows)
        EXPECT_EXIT(row.parse(), ::testing::ExitedWithCode(1),
                std::string("ERROR: conv: ") + row.message)
                << "row " << row.name;
}

TEST_F(parser_test, attribute_options_read_alternatives) {
    std::vector<attr_t::scale_t> os;
    // The star after a value marks it as given at run time, and the flag is stored next to the
    // policy.
    EXPECT_TRUE(parser::parse_attr_oscale(
            os, "--attr-oscale=common:2,per_oc:0.5*"));
    ASSERT_EQ(os.size(), 2u);
    EXPECT_EQ(os[1].policy, attr_t::PER_OC);
    EXPECT_TRUE(os[1].runtime);
    // An empty value leaves one default entry, not an empty list, so a loop over the alternatives
    // still runs once.
    EXPECT_TRUE(parser::parse_attr_oscale(os, "--attr-oscale="));
    ASSERT_EQ(os.size(), 1u);
    EXPECT_TRUE(os[0].is_def());

    std::vector<attr_t::zero_points_t> zp;
    EXPECT_TRUE(parser::parse_attr_zero_points(
            zp, "--attr-zero-points=src:common:1,dst:common:2*"));
    ASSERT_EQ(zp.size(), 2u);
    // The star is not part of the number: 2* is read as 2. The points are looked up by argument
    // number.
    EXPECT_EQ(zp[1][VYXL_ARG_DST], 2);

    std::vector<attr_t::arg_scales_t> sc;
    EXPECT_TRUE(parser::parse_attr_scales(sc, "--attr-scales=src:common:4"));
    ASSERT_EQ(sc.size(), 1u);
    EXPECT_EQ(sc[0].get(VYXL_ARG_SRC).scale, 4.f);

    std::vector<attr_t::post_ops_t> po;
    EXPECT_TRUE(parser::parse_attr_post_ops(
            po, "--attr-post-ops='sum:0.5:s8;relu','add:f32:per_oc'"));
    // A comma between the quoted groups starts a new alternative and a semicolon inside a group
    // starts a new entry, so the first alternative has the two entries sum and relu.
    ASSERT_EQ(po.size(), 2u);
    EXPECT_EQ(po[0].len(), 2);
    EXPECT_EQ(po[1].entry[0].kind, attr_t::post_ops_t::ADD);
    EXPECT_TRUE(parser::parse_attr_post_ops(po, "--attr-post-ops="));
    ASSERT_EQ(po.size(), 1u);
    EXPECT_TRUE(po[0].is_def());

    // Depthwise entries are accepted by the convolution driver.
    EXPECT_TRUE(parser::parse_attr_post_ops(
            po, "--attr-post-ops='dw_k3s1p1:f32:per_oc:2'"));

    attr_t a;
    // This option sets one attribute with several keys. A semicolon separates the keys, and the
    // one inside the quotes belongs to the post-op list, which therefore has two entries.
    EXPECT_TRUE(parser::parse_attr(a, "--attr=oscale=per_oc:2;post_ops='sum;relu'"));
    EXPECT_EQ(a.oscale.policy, attr_t::PER_OC);
    EXPECT_EQ(a.post_ops.len(), 2);
    // The attribute still holds the values from the line above, so an empty value has to reset it
    // completely.
    EXPECT_TRUE(parser::parse_attr(a, "--attr="));
    EXPECT_TRUE(a.is_def());
}

TEST_F(parser_test, attribute_option_refusals_are_fatal) {
    struct row_t {
        const char *name;
        const char *arg;
        // The driver is part of each row because a depthwise entry is accepted for conv and must
        // be refused for matmul.
        const char *driver;
    } rows[] = {
            {"oscale not a number", "--attr-oscale=common:x", "conv"},
            {"oscale out of range", "--attr-oscale=common:1e99", "conv"},
            {"oscale unknown policy", "--attr-oscale=per_x:1", "conv"},
            {"zero point not a number", "--attr-zero-points=src:common:z",
                    "conv"},
            {"zero point out of int range",
                    "--attr-zero-points=src:common:3e9", "conv"},
            {"scales unknown argument", "--attr-scales=bias:common:2",
                    "conv"},
            {"post-op unknown kind", "--attr-post-ops='frobnicate'", "conv"},
            {"post-op eltwise alpha not a number",
                    "--attr-post-ops='relu:abc'", "conv"},
            {"binary unknown policy", "--attr-post-ops='add:f32:per_x'",
                    "conv"},
            {"sum data type not a name", "--attr-post-ops='sum:1:f64'",
                    "conv"},
            {"depthwise data type not a name",
                    "--attr-post-ops='dw_k3s1p1:f99'", "conv"},
            {"marker kind", "--attr-post-ops='eltwise_undef'", "conv"},
            {"binary marker kind", "--attr-post-ops='binary_undef'", "conv"},
            {"depthwise outside conv", "--attr-post-ops='dw_k3s2p1'",
                    "matmul"},
            {"legacy bad scale", "--attr=oscale=common:q", "conv"},
            {"legacy marker", "--attr=post_ops='eltwise_undef'", "conv"},
            {"legacy sum dt", "--attr=post_ops='sum:2:xx'", "conv"},
            {"legacy without a key", "--attr=junk", "conv"},
            {"oscale nan", "--attr-oscale=common:nan", "conv"},
    };
    for (const auto &row : rows) {
        const std::string a(row.arg);
        // The expected message names the option, so the name is cut out of the argument between
        // the dashes and the equals sign.
        const std::string name = a.substr(2, a.find('=') - 2);
        const std::string driver = row.driver;
        // The argument is offered to each attribute parser in turn. Those for other options ignore
        // it, and the one it belongs to must end the process with code 1. If none refuses it,
        // exit(0) ends the child with the wrong code and the row fails. The driver name is changed
        // in the child, so the next row is not affected.
        EXPECT_EXIT(
                {
                    driver_name = driver.c_str();
                    std::vector<attr_t::scale_t> os;
                    std::vector<attr_t::zero_points_t> zp;
                    std::vector<attr_t::arg_scales_t> sc;
                    std::vector<attr_t::post_ops_t> po;
                    attr_t attr;
                    parser::parse_attr_oscale(os, row.arg);
                    parser::parse_attr_zero_points(zp, row.arg);
                    parser::parse_attr_scales(sc, row.arg);
                    parser::parse_attr_post_ops(po, row.arg);
                    parser::parse_attr(attr, row.arg);
                    exit(0);
                },
                ::testing::ExitedWithCode(1),
                "ERROR: " + driver + ": bad value for --" + name + ": '")
                << "row " << row.name;
    }
}

TEST_F(parser_test, pattern_template_and_unknown_options) {
    const char *pattern = nullptr;
    const char arg[] = "--match=ic16.*FWD";
    EXPECT_TRUE(parser::parse_test_pattern_match(pattern, arg));
    // The prefix --match= is 8 characters long, so the pattern begins at arg + 8. Nothing is
    // copied, and the argument must therefore outlive the pattern.
    EXPECT_EQ(pattern, arg + 8) << "pattern must point into the argument";
    EXPECT_TRUE(parser::parse_test_pattern_match(pattern, "--match="));
    // An empty value turns the filter off by setting the pointer to null.
    EXPECT_EQ(pattern, nullptr);
    // The expected text is itself a regular expression, so the parenthesis in it has to be
    // escaped.
    EXPECT_EXIT(parser::parse_test_pattern_match(pattern, "--match=(ab"),
            ::testing::ExitedWithCode(1), "bad value for --match: '\\(ab'");
    // Deep nesting and long texts recurse deeply inside the regex engine;
    // neither may overflow the stack.
    const std::string deep = "--match=" + std::string(2000, '(')
            + "ic" + std::string(2000, ')');
    EXPECT_TRUE(parser::parse_test_pattern_match(pattern, deep.c_str()));
    // The pattern points into the string deep, which is still alive here. Compiling 2000 nested
    // groups is not enough, the result must also match.
    EXPECT_TRUE(match_regex("--conv ic16", pattern));
    // The text is one character over the limit and is refused for its length alone, since a run of
    // plain letters is a valid expression.
    const std::string too_long
            = "--match=" + std::string(max_pattern_length + 1, 'a');
    EXPECT_EXIT(parser::parse_test_pattern_match(pattern, too_long.c_str()),
            ::testing::ExitedWithCode(1), "bad value for --match");
    const std::string long_text = "--conv ic16n" + std::string(400000, 'a');
    EXPECT_TRUE(match_regex(long_text.c_str(), "ic.*a$"));
    // The text has no z after ic, so the engine has to give up characters of a 400000 character
    // match one by one before it can report a failure.
    EXPECT_FALSE(match_regex(long_text.c_str(), "ic.*z"));

    const char *def = "def-template", *csv = "csv-template";
    const char *pt = nullptr;
    const char own[] = "--perf-template=%prb%,%impl%";
    // The words csv and def select the templates passed in, and the result is the very pointer of
    // the caller.
    EXPECT_TRUE(parser::parse_perf_template(pt, def, csv, "--perf-template=csv"));
    EXPECT_EQ(pt, csv);
    EXPECT_TRUE(parser::parse_perf_template(pt, def, csv, "--perf-template=def"));
    EXPECT_EQ(pt, def);
    EXPECT_TRUE(parser::parse_perf_template(pt, def, csv, own));
    // Any other text is taken as the template itself. The prefix --perf-template= has 16
    // characters, and the result points into the argument behind it.
    EXPECT_EQ(pt, own + 16);
    EXPECT_TRUE(parser::parse_perf_template(pt, def, csv, "--perf-template="));
    // The pointer still referred to the custom template, so the empty value has to set it back to
    // the default.
    EXPECT_EQ(pt, def);
    EXPECT_FALSE(parser::parse_perf_template(pt, def, csv, "--perf=csv"));

    // A text without leading dashes is a problem description and not an option, so the call simply
    // returns.
    parser::catch_unknown_options("mb2ic16");
    EXPECT_EXIT(parser::catch_unknown_options("--bogus=1"),
            ::testing::ExitedWithCode(1),
            "ERROR: conv: unknown option '--bogus=1'");
    EXPECT_EQ(parser::parse_last_argument(), OK);
}

TEST_F(parser_test, dims_texts) {
    dims_t d;
    parser::parse_dims(d, "2x3x4");
    EXPECT_EQ(d, dims_t({2, 3, 4}));
    // The product is 0 because of the first size, so the overflow check must not reject the large
    // sizes that follow it.
    parser::parse_dims(d, "0x9223372036854775807x2");
    EXPECT_EQ(d, dims_t({0, INT64_MAX, 2})) << "no elements, no overflow";
    std::vector<dims_t> md;
    // A colon separates the tensors and an x separates the sizes within one.
    parser::parse_multi_dims(md, "8x3x3:8x1x3");
    ASSERT_EQ(md.size(), 2u);
    EXPECT_EQ(md[1], dims_t({8, 1, 3}));

    // The last two: elements beyond 64 bits, and one size beyond them.
    const char *bad[] = {"", "2x", "x2", "2xx3", "2x-3", "2xa", "2.5",
            "4611686018427387904x4", "99999999999999999999"};
    // These functions return nothing and report a bad text by ending the process, so each one runs
    // in a child.
    for (const char *t : bad)
        EXPECT_EXIT(parser::parse_dims(d, t), ::testing::ExitedWithCode(1),
                std::string("ERROR: conv: bad dimensions '") + t + "'")
                << "row '" << t << "'";
    // An empty tensor is refused wherever it stands: as the whole text, at the end, at the start
    // or between two colons.
    const char *bad_multi[] = {"", "2x3:", ":2", "2x3::4"};
    for (const char *t : bad_multi)
        EXPECT_EXIT(parser::parse_multi_dims(md, t),
                ::testing::ExitedWithCode(1), "bad dimensions")
                << "row '" << t << "'";
}

} // namespace
