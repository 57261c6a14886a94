// Recurrent problems: the descriptor grammar, the word converters, the
// operation count, the quantization and test-mode parameters, the
// reproducer line, the walk and its read-back.
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/rnn/rnn.hpp"
#include "readback.hpp"
#include "test_support.hpp"

namespace {

using strings_t = std::vector<std::string>;

// A refused text is reported but doesn't stop the caller: EXPECT lets the function go on and
// return the zeroed descriptor. The result may hold a name pointing into text, so the text has to
// outlive it, as the string literals passed here do.
rnn::desc_t parse(const char *text) {
    rnn::desc_t d {};
    EXPECT_EQ(rnn::str2desc(&d, text), OK) << text;
    return d;
}

std::string str(const rnn::desc_t &d) {
    std::stringstream ss;
    ss << d;
    return ss.str();
}

// A problem of the walk's defaults but for the given switches.
struct prb_args_t {
    // The tables below fill this struct by position, so reordering or inserting a field would
    // shift their values. Fields a row leaves out take the defaults given here: {"f32", FWD_I}
    // still means a vanilla cell, left to right, with the common policy.
    const char *cfg = "f32";
    dir_t dir = FWD_D;
    rnn::alg_t alg = rnn::VANILLA_RNN;
    bool peephole = false, projection = false;
    vyxl_rnn_direction_t direction = vyxl_unidirectional_left2right;
    attr_t::policy_t policy = attr_t::COMMON;
    bool skip_nonlinear = false;
    // 0 keeps the layer count of the descriptor; a positive value replaces it.
    int64_t n_layer = 0;
};

// Builds a problem from a descriptor text and the switches. When cfg is given it replaces the
// configuration named by a.cfg, which lets a test pass one it has altered itself.
struct problem_t {
    problem_t(const char *text, const prb_args_t &a,
            const rnn::dt_conf_t *cfg = nullptr)
        : p(parse(text), cfg ? *cfg : rnn::dt_conf_t::create(a.cfg), a.dir,
                a.alg, a.peephole, a.projection, a.direction, a.policy, 0,
                rnn::RELU, attr_t(), 0.9f, 0.f, a.skip_nonlinear, false,
                a.n_layer) {}
    rnn::prb_t p;
};

// Checks each text in both directions: it is parsed, printed with all sizes filled in, and the
// print is parsed again. Missing sizes derive from given ones: in sic8dhc10, slc takes 8 from sic
// and dic takes 10 from dhc, while l, t and mb default to 1, 1 and 2. A key with no digits is not
// a missing key: mb alone reads as 0 and prints mb0.
TEST(RnnDescriptor, GrammarAndPrinter) {
    const struct {
        const char *name, *text, *printed; // printed null: refused
    } rows[] = {
            {"defaults", "sic16", "l1t1mb2sic16slc16dhc16dic16"},
            {"dic_after_dhc", "l2t3mb4sic8dhc10", "l2t3mb4sic8slc8dhc10dic10"},
            {"iterations_first", "t3l2sic8", "l2t3mb2sic8slc8dhc8dic8"},
            {"underscore", "sic8_l2", "l2t1mb2sic8slc8dhc8dic8"},
            {"named", "sic8nmy_net", "l1t1mb2sic8slc8dhc8dic8nmy_net"},
            {"empty_name", "sic8n", "l1t1mb2sic8slc8dhc8dic8n"},
            {"later_key_wins", "sic4mb3_mb5", "l1t1mb5sic4slc4dhc4dic4"},
            {"key_without_digits", "l2mbsic4", "l2t1mb0sic4slc4dhc4dic4"},
            {"empty", "", nullptr},
            {"no_sic", "slc16", nullptr},
            {"negative", "sic-1", nullptr},
            {"double_underscore", "sic8__l2", nullptr},
            {"leading_underscore", "_sic8", nullptr},
            {"trailing_garbage", "sic8x", nullptr},
            {"beyond_64_bits", "sic99999999999999999999", nullptr},
    };
    for (const auto &r : rows) {
        rnn::desc_t d {};
        // A marker no row's text contains. A refused text has to leave it in place, which shows
        // that the parser doesn't write a half-read result into the caller's descriptor.
        d.sic = 77;
        const int st = rnn::str2desc(&d, r.text);
        if (!r.printed) {
            EXPECT_EQ(st, FAIL) << r.name;
            EXPECT_EQ(d.sic, 77) << r.name << ": descriptor changed";
            continue;
        }
        // ASSERT rather than EXPECT, because the printing and second parse below are meaningless
        // without a parsed descriptor.
        ASSERT_EQ(st, OK) << r.name;
        EXPECT_EQ(str(d), r.printed) << r.name;
        // The name points into the text read: keep it while it is used.
        const std::string text = str(d);
        rnn::desc_t again {};
        ASSERT_EQ(rnn::str2desc(&again, text.c_str()), OK) << r.name;
        // Compares the descriptors themselves, so a difference the printed text doesn't reveal can
        // still be caught.
        EXPECT_TRUE(rnn::same_desc(d, again)) << r.name;
    }
    const rnn::desc_t d = parse("l2t3mb4sic8dhc10");
    EXPECT_EQ(d.slc, 8);
    EXPECT_EQ(d.dic, 10);
    // The largest of the channel sizes 8, 8, 10 and 10.
    EXPECT_EQ(d.max_channels, 10);
}

// Words are matched whatever their case, as vanilla_lstm and CONCAT show. An unknown word is no
// error, but the fallbacks differ: the algorithm and direction go to their defaults, the
// activation to UNDEF.
TEST(RnnWords, Converters) {
    EXPECT_EQ(rnn::str2alg("vanilla_lstm"), rnn::VANILLA_LSTM);
    EXPECT_EQ(rnn::str2alg("lbr_gru"), rnn::LBR_GRU);
    EXPECT_EQ(rnn::str2alg("foo"), rnn::VANILLA_RNN);
    EXPECT_EQ(rnn::str2activation("tanh"), rnn::TANH);
    EXPECT_EQ(rnn::str2activation("foo"), rnn::UNDEF);
    EXPECT_EQ(rnn::str2direction("CONCAT"), vyxl_bidirectional_concat);
    EXPECT_EQ(rnn::str2direction("foo"), vyxl_unidirectional_left2right);
    // Casts make values outside the enumerations, for which the printers must return a fixed text.
    // Likewise the conversions to library kinds below give 0 for a value with no counterpart.
    EXPECT_STREQ(rnn::alg2str((rnn::alg_t)-1), "unknown algorithm");
    EXPECT_STREQ(rnn::activation2str((rnn::activation_t)9), "unknown activation");
    EXPECT_STREQ(rnn::direction2str((vyxl_rnn_direction_t)4), "unknown direction");
    EXPECT_STREQ(rnn::data_kind2str(rnn::DIFF_WEIGHTS_PROJECTION),
            "DIFF_WEIGHTS_PROJECTION");
    EXPECT_STREQ(rnn::data_kind2str((rnn::data_kind_t)-1),
            "incorrect rnn data kind");
    EXPECT_EQ(rnn::alg2kind(rnn::LBR_GRU), vyxl_lbr_gru);
    EXPECT_EQ(rnn::alg2kind((rnn::alg_t)4), 0);
    EXPECT_EQ(rnn::activation2kind(rnn::UNDEF), 0);
    EXPECT_EQ(rnn::activation2kind(rnn::LOGISTIC), vyxl_eltwise_logistic);
}

// The first count is mb * dhc * (slc + sic) * 2 = 2 * 16 * 32 * 2 = 2048. Backward with two
// concatenated directions is four times that. The LSTM takes it once for each of four gates, 8192,
// and its projection adds mb * dhc * dic * 2 = 2 * 16 * 8 * 2 = 512, which makes 8704.
TEST(RnnProblem, OperationCount) {
    const struct {
        const char *name, *text;
        prb_args_t a;
        double ops;
    } rows[] = {
            {"vanilla_forward", "l1t1mb2sic16", {}, 2048},
            {"vanilla_backward_concat", "l1t1mb2sic16",
                    {"f32", BWD_DW, rnn::VANILLA_RNN, false, false,
                            vyxl_bidirectional_concat},
                    8192},
            {"lstm_projection", "mb2sic16dic8",
                    {"f32", FWD_D, rnn::VANILLA_LSTM, false, true}, 8704},
            {"layer_override", "l1t2mb2sic16",
                    {"f32", FWD_D, rnn::VANILLA_RNN, false, false,
                            vyxl_unidirectional_left2right, attr_t::COMMON,
                            false, 3},
                    3 * 2 * 2048},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.a);
        // Exact comparison works because the counts are small integers, which a double holds
        // without rounding.
        EXPECT_EQ(t.p.ops, r.ops) << r.name;
    }
    // The override wins over a layer count the descriptor states outright: l3 with 5 gives 5,
    // neither 3 nor a product of the two.
    const problem_t o("l3sic4", {"f32", FWD_D, rnn::VANILLA_RNN, false, false,
                                        vyxl_unidirectional_left2right,
                                        attr_t::COMMON, false, 5});
    EXPECT_EQ(o.p.layer_count, 5);
}

// Covers three cases: f32, where scale and shift stay neutral even under the per_oc policy, u8
// with one common weight scale, and u8 with a scale per gate and output channel.
TEST(RnnProblem, QuantizationParameters) {
    const problem_t f32("sic4", {"f32", FWD_D, rnn::VANILLA_LSTM, false, false,
                                        vyxl_unidirectional_left2right,
                                        attr_t::PER_OC});
    EXPECT_EQ(f32.p.act_scale, 1.f);
    EXPECT_EQ(f32.p.act_shift, 0.f);
    EXPECT_EQ(f32.p.weight_scales()[0], 1.f);
    // The mask and count follow the policy even for f32. 24 sets bits 3 and 4, the gate and output
    // channel dimensions of the weights, and 16 is four LSTM gates times the 4 channels of dhc.
    EXPECT_EQ(f32.p.weight_scale_mask, 24);
    EXPECT_EQ(f32.p.weight_scale_count, 16);

    rnn::dt_conf_t wide = rnn::dt_conf_t::create("u8");
    // Raising the upper bound of the source layer moves the activation scale to 127.5; the
    // unaltered u8 configuration gives 64 further down. Only the local copy is changed.
    wide.entry[rnn::SRC_LAYER].f_max = 255;
    const problem_t common("sic4", {"u8", FWD_D, rnn::VANILLA_LSTM}, &wide);
    EXPECT_EQ(common.p.act_scale, 127.5f);
    EXPECT_EQ(common.p.weight_scale_count, 1);
    EXPECT_EQ(common.p.weight_scale_mask, 0);
    EXPECT_EQ(common.p.weight_scales()[0], 63.f);

    const problem_t per_oc("sic4dhc2", {"u8", FWD_D, rnn::VANILLA_LSTM,
                                               false, false,
                                               vyxl_unidirectional_left2right,
                                               attr_t::PER_OC});
    EXPECT_EQ(per_oc.p.act_scale, 64.f);
    EXPECT_EQ(per_oc.p.act_shift, 64.f);
    // Scales rise by an eighth of the first one: 63 * (1 + i / 8), so entry 1 is 63 + 7.875 =
    // 70.875 and entry 7 is 63 * 1.875 = 118.125. All are multiples of 1/8, so a float holds them
    // exactly.
    const float expected[8] = {63, 70.875, 78.75, 86.625, 94.5, 102.375,
            110.25, 118.125};
    // Four gates times dhc2. ASSERT stops the test on another count, so the loop below can't read
    // past the end of the scales.
    ASSERT_EQ(per_oc.p.weight_scale_count, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(per_oc.p.weight_scales()[i], expected[i]) << "scale " << i;
}

// With the nonlinearity skipped, gate k gets the scale (k + 1) * s. The four gates of the LSTM row
// get 1/16 to 4/16 and its cell state the next step, 5/16; the cells without such a state keep 0.
TEST(RnnProblem, TestModeScales) {
    const struct {
        const char *name, *text;
        prb_args_t a;
        // A power of two in each row, so the products compared below are exact.
        float s; // 1 / N
        float cell;
    } rows[] = {
            {"gru_forward", "sic4",
                    {"f32", FWD_D, rnn::VANILLA_GRU, false, false,
                            vyxl_unidirectional_left2right, attr_t::COMMON,
                            true},
                    0.25f, 0.f},
            {"lstm_u8_forward", "sic4",
                    {"u8", FWD_D, rnn::VANILLA_LSTM, false, false,
                            vyxl_unidirectional_left2right, attr_t::COMMON,
                            true},
                    1.f / 16, 5.f / 16},
            {"vanilla_backward", "mb2sic16",
                    {"f32", BWD_DW, rnn::VANILLA_RNN, false, false,
                            vyxl_unidirectional_left2right, attr_t::COMMON,
                            true},
                    1.f / 16, 0.f},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.a);
        for (int64_t k = 0; k < t.p.n_gates(); ++k)
            EXPECT_EQ(t.p.linear_gate_scales[k], (float)(k + 1) * r.s)
                    << r.name << " gate " << k;
        EXPECT_EQ(t.p.linear_cell_scale, r.cell) << r.name;
    }
}

// A switch is printed only when it differs from its default, while the descriptor is printed with
// all its sizes. A layer override has no option of its own in the line: 3 over sic16 shows up as
// l3. Lines are compared whole, so the order of the options counts too.
TEST(RnnProblem, ReproducerLine) {
    reset_run_globals();
    driver_name = "rnn";
    const struct {
        const char *name, *text;
        prb_args_t a;
        const char *line;
    } rows[] = {
            {"cell_kind_only", "sic16", {"f32", FWD_D, rnn::VANILLA_LSTM},
                    "--rnn --alg=VANILLA_LSTM l1t1mb2sic16slc16dhc16dic16"},
            {"unknown_prop", "sic16", {"f32", FWD_I},
                    "--rnn --prop=unknown prop_kind "
                    "l1t1mb2sic16slc16dhc16dic16"},
            {"layer_override_in_descriptor", "sic16",
                    {"f32", FWD_D, rnn::VANILLA_RNN, false, false,
                            vyxl_unidirectional_left2right, attr_t::COMMON,
                            false, 3},
                    "--rnn l3t1mb2sic16slc16dhc16dic16"},
            {"every_switch", "sic4",
                    {"u8", BWD_DW, rnn::VANILLA_LSTM, true, true,
                            vyxl_bidirectional_sum, attr_t::PER_OC, true},
                    "--rnn --prop=BWD_DW --cfg=u8 --alg=VANILLA_LSTM "
                    "--direction=sum --skip-nonlinear=true "
                    "--with-peephole=true --with-projection=true "
                    "--scaling=per_oc l1t1mb2sic4slc4dhc4dic4"},
    };
    for (const auto &r : rows) {
        const problem_t t(r.text, r.a);
        std::stringstream ss;
        ss << t.p;
        EXPECT_EQ(ss.str(), r.line) << r.name;
    }
}

// Runs the walk on a command line and returns the reproducer lines of the problems it would run.
// Settings are new for each call, so options can't leak from one case to the next.
strings_t rnn_runs(const std::vector<const char *> &args) {
    driver_name = "rnn";
    rnn::settings_t s;
    return listed_runs([&] {
        read_args(args, s, driver_loop::parse_option<rnn::settings_t>,
                [&](const char *a) {
                    // The descriptor has to be in the settings before the walk starts, since
                    // check_correctness combines it with the option lists gathered so far. That is
                    // why the rows put their options ahead of the descriptor.
                    rnn::parse_problem(s, a);
                    rnn::check_correctness(s);
                });
    });
}

// The expected lines cover the order and number of runs as well as their text, so a combination
// that is skipped or repeated makes the row fail.
struct walk_case_t {
    const char *name;
    std::vector<const char *> args;
    strings_t expected;
};

// Two tests share these rows, so a line added here must also read back to itself. Two algorithms
// with two peephole values give three lines, not four, because the vanilla cell drops the
// peephole. An override of 0 keeps the descriptor's value: --l=0,2 on l2 gives the same line
// twice. The word foo falls back to the vanilla cell, so no --alg is printed.
const walk_case_t walk_cases[] = {
        {"default", {"sic4"}, {"--rnn l1t1mb2sic4slc4dhc4dic4"}},
        // The peephole and projection of a vanilla cell are not run.
        {"peephole_of_lstm_only",
                {"--alg=VANILLA_RNN,VANILLA_LSTM", "--with-peephole=false,true",
                        "sic4"},
                {"--rnn l1t1mb2sic4slc4dhc4dic4",
                        "--rnn --alg=VANILLA_LSTM l1t1mb2sic4slc4dhc4dic4",
                        "--rnn --alg=VANILLA_LSTM --with-peephole=true "
                        "l1t1mb2sic4slc4dhc4dic4"}},
        {"projection_of_lstm_only",
                {"--alg=VANILLA_GRU,VANILLA_LSTM",
                        "--with-projection=true,false", "sic4dic2"},
                {"--rnn --alg=VANILLA_GRU l1t1mb2sic4slc4dhc4dic2",
                        "--rnn --alg=VANILLA_LSTM --with-projection=true "
                        "l1t1mb2sic4slc4dhc4dic2",
                        "--rnn --alg=VANILLA_LSTM l1t1mb2sic4slc4dhc4dic2"}},
        {"order_prop_outermost_mb_innermost",
                {"--mb=0,3", "--prop=FWD_D,BWD_DW", "--direction=sum", "sic4"},
                {"--rnn --direction=sum l1t1mb2sic4slc4dhc4dic4",
                        "--rnn --direction=sum l1t1mb3sic4slc4dhc4dic4",
                        "--rnn --prop=BWD_DW --direction=sum "
                        "l1t1mb2sic4slc4dhc4dic4",
                        "--rnn --prop=BWD_DW --direction=sum "
                        "l1t1mb3sic4slc4dhc4dic4"}},
        {"overrides_and_words",
                {"--l=0,2", "--t=3", "--alg=foo", "--activation=logistic",
                        "--cfg=u8f32", "--trivial-strides=true",
                        "--attr-scratchpad=user", "l2sic4nx"},
                {"--rnn --cfg=u8f32 --activation=LOGISTIC "
                 "--trivial-strides=true --attr-scratchpad=user "
                 "l2t3mb2sic4slc4dhc4dic4nx",
                        "--rnn --cfg=u8f32 --activation=LOGISTIC "
                        "--trivial-strides=true --attr-scratchpad=user "
                        "l2t3mb2sic4slc4dhc4dic4nx"}},
        {"empty_value_restores_default",
                {"--alg=VANILLA_GRU", "--alg=", "sic4"},
                {"--rnn l1t1mb2sic4slc4dhc4dic4"}},
};

TEST(RnnWalk, ReproducerLinesInOrder) {
    reset_run_globals();
    for (const auto &c : walk_cases)
        EXPECT_EQ(rnn_runs(c.args), c.expected) << "row " << c.name;
}

// Every printed line, read again, prints the same line.
TEST(RnnReproducer, ReadsBackToTheSameProblem) {
    reset_run_globals();
    // Repeated with canonical printing off and on. The guard lives for the whole iteration, so a
    // line is listed and read back in the same mode.
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases) {
            for (const auto &line : rnn_runs(c.args)) {
                auto words = split_line(line);
                // The first word is --rnn, which names the driver and is no option of the walk.
                words.erase(words.begin());
                const strings_t again = rnn_runs(words);
                // A printed line carries one value per option, so it must give a single run even
                // when its case gave several. ASSERT also protects the access to again[0] below.
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
        }
    }
}

using RnnWalkDeath = ::testing::Test;
// Bad settings must end the program with status 1 and a message. The messages are regular
// expressions, hence the escaped brackets, and some include the position of the failing check in
// the driver's source, so moving such a check means updating its row.
TEST(RnnWalkDeath, SettingsThatEndTheProgram) {
    const struct {
        const char *name;
        std::vector<const char *> args;
        const char *message;
    } rows[] = {
            {"scaling_per_dim_0", {"--scaling=per_dim_0", "sic4"},
                    "--scaling=per_dim_0 is invalid, supported values are "
                    "`common` and `per_oc`.*check_correctness\\(const "
                    "rnn::settings_t &\\):61\\]: '1' -> 1"},
            {"unknown_configuration", {"--cfg=s8", "sic4"},
                    "ERROR: unknown configuration 's8'"},
            {"negative_layers", {"--l=2,-1", "sic4"},
                    "parse_own_option.*:76\\]: 'layer_count >= 0' -> 1"},
            {"negative_iterations", {"--t=-3", "sic4"},
                    "parse_own_option.*:78\\]: 'iter_count >= 0' -> 1"},
            {"bad_descriptor", {"sic8x"},
                    "int rnn::bench\\(int, char \\*\\*\\):129\\]: "
                    "'str2desc\\(&s.desc, argv\\[0\\]\\)' -> 1"},
    };
    // EXPECT_EXIT runs the walk in a child process, so its exit doesn't end the test program and
    // the remaining rows are still checked. Death by a signal or another exit status fails the
    // row, even if the message matches.
    for (const auto &r : rows)
        EXPECT_EXIT(rnn_runs(r.args), ::testing::ExitedWithCode(1), r.message)
                << r.name;
}

} // namespace
