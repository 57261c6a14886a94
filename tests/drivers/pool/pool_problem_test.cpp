// Pooling problems: the descriptor grammar with its derivations, the
// printers, the algorithm words, the configurations, the walk order and
// reproducer lines read back.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/pool/pool.hpp"
#include "readback.hpp"

namespace {

// Holds pooling problems to their text forms and to the sizes derived from them. Descriptor rows
// are parsed, checked along the height, printed, and parsed again. Command-line rows go through
// pool_runs, whose lines are first compared with the expected walk and then each fed back as a
// command line of its own. The last test builds problems directly and asks invalid_reason and
// skip_reason about them. Canonical mode changes what is printed, so it is set through a guard
// whose scope limits it, and pool_runs sets the driver name before it lists runs.
struct desc_case_t {
    const char *name;
    const char *text;
    bool ok;
    int ndims;
    // ph_r is the padding at the end, which the printed text leaves out. For ih10 oh5 kh3 sh2 ph0
    // the last window ends at (5 - 1) * 2 + 3 = 11, one past the input, so ph_r is 1.
    int64_t oh, ph, ph_r;
    const char *desc_name; // null: no name
    // Longer than the text read: derived sizes and the dimensions filled in with 1 are spelled
    // out. Strides appear only when one of them is not 1.
    const char *printed;
};

// A missing output is (ih - kh + 2 * ph) / sh + 1, so ih10 kh3 gives 8. Division truncates toward
// zero: ih4 kh5 sh2 gives -1 / 2 + 1 = 1, where rounding down would give 0. An output of 0 is
// kept, the -2 of ih2 kh5 is refused. With the output given, missing padding is derived instead;
// ih10 oh5 kh3 would need 4 + 3 - 10 = -3 and fails. With no other height key, ph1 makes the
// height present and its input size required, while ph0 does not.
const desc_case_t desc_cases[] = {
        {"output_derived", "ic16ih10iw10kh3kw3", true, 4, 8, 0, 0, nullptr,
                "ic16ih10iw10oh8ow8kh3kw3ph0pw0"},
        {"one_pass", "mb2ic16ih10kh3", true, 4, 8, 0, 0, nullptr,
                "ic16ih10iw1oh8ow1kh3kw1ph0pw0"},
        {"zero_output_kept", "ic16ih4kh5ph0", true, 4, 0, 0, 0, nullptr,
                "ic16ih4iw1oh0ow1kh5kw1ph0pw0"},
        {"padding_derived", "ic16ih10oh8kh3", true, 4, 8, 0, 0, nullptr,
                "ic16ih10iw1oh8ow1kh3kw1ph0pw0"},
        {"ceil_end_padding", "ic4ih10oh5kh3sh2ph0", true, 4, 5, 0, 1, nullptr,
                "ic4ih10iw1oh5ow1kh3kw1sh2sw1ph0pw0"},
        {"truncated_output", "ic4ih4kh5sh2", true, 4, 1, 0, 1, nullptr,
                "ic4ih4iw1oh1ow1kh5kw1sh2sw1ph0pw0"},
        {"explicit_ph0_keeps_h_absent", "ic16iw8kw3ph0", true, 3, 1, 0, 0,
                nullptr, "ic16iw8ow6kw3pw0"},
        {"depth_only", "ic16id5kd3", true, 5, 1, 0, 0, nullptr,
                "ic16id5ih1iw1od3oh1ow1kd3kh1kw1pd0ph0pw0"},
        {"strides_printed", "mb3ic8ih9kh3sh2ph1", true, 4, 5, 1, 1, nullptr,
                "mb3ic8ih9iw1oh5ow1kh3kw1sh2sw1ph1pw0"},
        {"later_key_wins", "ic16ih4kh2ic32", true, 4, 3, 0, 0, nullptr,
                "ic32ih4iw1oh3ow1kh2kw1ph0pw0"},
        {"named", "ic16ih4kh2_nlayer1", true, 4, 3, 0, 0, "layer1",
                "ic16ih4iw1oh3ow1kh2kw1ph0pw0nlayer1"},
        {"empty_name", "ic16ih4kh2n", true, 4, 3, 0, 0, "",
                "ic16ih4iw1oh3ow1kh2kw1ph0pw0n"},
        {"negative_padding_derived", "ic16ih10oh5kh3", false, 0, 0, 0, 0, nullptr, nullptr},
        {"negative_output", "ic16ih2kh5", false, 0, 0, 0, 0, nullptr, nullptr},
        {"zero_stride", "ic16ih10kh3sh0", false, 0, 0, 0, 0, nullptr, nullptr},
        {"no_input_size", "ic16kh3", false, 0, 0, 0, 0, nullptr, nullptr},
        {"padding_alone_makes_h_present", "ic16iw8kw3ph1", false, 0, 0, 0, 0, nullptr, nullptr},
        {"zero_channels", "ic0ih4kh2", false, 0, 0, 0, 0, nullptr, nullptr},
        {"negative_value", "ic16ih-4kh2", false, 0, 0, 0, 0, nullptr, nullptr},
        {"name_alone", "nfoo", false, 0, 0, 0, 0, nullptr, nullptr},
        {"two_underscores", "mb2__ic16ih4kh2", false, 0, 0, 0, 0, nullptr, nullptr},
        {"leading_underscore", "_ic16ih4kh2", false, 0, 0, 0, 0, nullptr, nullptr},
        {"unknown_character", "ic16ih4kh2x", false, 0, 0, 0, 0, nullptr, nullptr},
        {"empty", "", false, 0, 0, 0, 0, nullptr, nullptr},
        {"beyond_64_bits", "ic16ih99999999999999999999kh2", false, 0, 0, 0, 0, nullptr, nullptr},
        {"derived_output_beyond_64_bits", "ic1ih9223372036854775807kh1ph1",
                false, 0, 0, 0, 0, nullptr, nullptr},
};

TEST(PoolDesc, Grammar) {
    for (const auto &c : desc_cases) {
        pool::desc_t d {};
        d.ic = -7; // a refused text leaves the target alone
        const int st = pool::str2desc(&d, c.text);
        ASSERT_EQ(st == OK, c.ok) << "row " << c.name << ": '" << c.text << "'";
        if (!c.ok) {
            EXPECT_EQ(d.ic, -7) << "row " << c.name;
            continue;
        }
        EXPECT_EQ(d.ndims, c.ndims) << "row " << c.name;
        EXPECT_EQ(d.oh, c.oh) << "row " << c.name;
        EXPECT_EQ(d.ph, c.ph) << "row " << c.name;
        EXPECT_EQ(d.ph_r, c.ph_r) << "row " << c.name;
        if (c.desc_name)
            EXPECT_STREQ(d.name, c.desc_name) << "row " << c.name;
        else
            EXPECT_EQ(d.name, nullptr) << "row " << c.name;
        // The printed text states output and padding, so the second parse starts from given sizes
        // where the first may have derived them, and it must still reach the same descriptor.
        const std::string printed = self::str(d);
        EXPECT_EQ(printed, c.printed) << "row " << c.name;
        pool::desc_t again {};
        ASSERT_EQ(pool::str2desc(&again, printed.c_str()), OK)
                << "row " << c.name << ": printed '" << printed << "'";
        EXPECT_TRUE(pool::same_desc(d, again))
                << "row " << c.name << ": '" << printed << "' reads back differently";
    }
}

TEST(PoolDesc, CanonicalAndHiddenStrides) {
    pool::desc_t d {};
    ASSERT_EQ(pool::str2desc(&d, "ic16ih10iw10kh3kw3"), OK);
    {
        // The guard ends with this block, so the later print is back in the short form, where
        // strides of 1 would normally be hidden.
        canonical_guard_t guard(true);
        EXPECT_EQ(self::str(d), "mb2ic16ih10iw10oh8ow8kh3kw3sh1sw1ph0pw0");
    }
    // A stride other than 1 in an unprinted dimension still prints the
    // group, with the strides of the printed dimensions only.
    d.sd = 2;
    EXPECT_EQ(self::str(d), "ic16ih10iw10oh8ow8kh3kw3sh1sw1ph0pw0");
}

// The two kinds of word fail differently: an unknown algorithm such as avg quietly becomes MAX, an
// unknown configuration such as int8 ends the program.
TEST(PoolWords, AlgorithmsAndConfigurations) {
    const struct {
        const char *word;
        pool::alg_t alg;
        const char *printed;
        vyxl_alg_kind_t kind;
    } algs[] = {
            {"max", pool::MAX, "MAX", vyxl_pooling_max},
            {"avg_np", pool::AVG_NP, "AVG_NP",
                    vyxl_pooling_avg_exclude_padding},
            {"AVG_P", pool::AVG_P, "AVG_P", vyxl_pooling_avg_include_padding},
            {"avg", pool::MAX, "MAX", vyxl_pooling_max},
    };
    for (const auto &a : algs) {
        EXPECT_EQ(pool::str2alg(a.word), a.alg) << a.word;
        EXPECT_STREQ(pool::alg2str(pool::str2alg(a.word)), a.printed) << a.word;
        EXPECT_EQ(pool::alg2alg_kind(a.alg), a.kind) << a.word;
    }
    // 3 is none of MAX, AVG_NP and AVG_P, so both functions give their fallback answers.
    EXPECT_STREQ(pool::alg2str((pool::alg_t)3), "unknown algorithm");
    EXPECT_EQ(pool::alg2alg_kind((pool::alg_t)3), vyxl_alg_kind_undef);

    const struct {
        const char *name;
        vyxl_data_type_t src, dst;
    } cfgs[] = {
            {"f32", vyxl_f32, vyxl_f32},
            {"bf16", vyxl_bf16, vyxl_bf16},
            {"s32", vyxl_s32, vyxl_s32},
            {"u8", vyxl_u8, vyxl_u8},
            {"s8u8", vyxl_s8, vyxl_u8},
            {"f32bf16", vyxl_f32, vyxl_bf16},
    };
    for (const auto &c : cfgs) {
        const pool::dt_conf_t *cfg = pool::str2cfg(c.name);
        // One type name stands for source and destination alike; of two joined names the source
        // comes first, so s8u8 has an s8 source and a u8 destination.
        EXPECT_EQ(cfg[SRC].dt, c.src) << c.name;
        EXPECT_EQ(cfg[DST].dt, c.dst) << c.name;
        EXPECT_STREQ(pool::cfg2str(cfg), c.name);
        EXPECT_EQ(pool::str2cfg(c.name), cfg) << c.name << ": not interned";
    }
    // The word f32 resolves to the conf_f32 object itself, so a problem built from the constant
    // and one built from the word share one pointer.
    EXPECT_EQ(pool::str2cfg("f32"), pool::conf_f32);
    // Three joined types, the form of matmul names, are too many here even when each is a known
    // type. Each lookup exits, so it runs in a child process and the loop goes on.
    for (const char *name : {"f32f32f32", "u8s8u8", "int8", ""})
        EXPECT_EXIT(pool::str2cfg(name), ::testing::ExitedWithCode(1),
                "ERROR: unknown configuration")
                << name;
}

// One settings object serves the whole argument list, so a row can hold several descriptors with
// options or --reset between them, and each descriptor is walked with the settings as they stand
// at that point.
std::vector<std::string> pool_runs(const std::vector<const char *> &args) {
    driver_name = "pool";
    pool::settings_t s;
    return listed_runs([&] {
        read_args(args, s, driver_loop::parse_option<pool::settings_t>,
                [&](const char *a) {
                    // A failure here returns from the callback alone, before the walk, so a
                    // refused descriptor adds no lines and shows up in the comparison as well.
                    ASSERT_EQ(pool::str2desc(&s.desc, a), OK) << a;
                    pool::check_correctness(s);
                });
    });
}

// The order row names --alg before --dir, yet the direction changes slowest, then the algorithm,
// then the minibatch: 2 * 2 * 2 = 8 lines. The next row likewise puts the configuration outside
// the post-ops and these outside the scratchpad mode. Values keep the order in which they were
// listed. In alg_unknown_and_reset an unknown word, an empty value and --reset each lead back to
// MAX, so its three lines are equal.
const struct walk_case_t {
    const char *name;
    std::vector<const char *> args;
    std::vector<std::string> expected;
} walk_cases[] = {
        {"defaults", {"ic4ih5kh3"}, {"--pool ic4ih5iw1oh3ow1kh3kw1ph0pw0"}},
        {"order", {"--alg=avg_p,max", "--dir=BWD_D,FWD_I", "--mb=0,1",
                          "ic4ih5kh3"},
                {"--pool --dir=BWD_D --alg=AVG_P ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=BWD_D --alg=AVG_P "
                        "mb1ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=BWD_D ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=BWD_D mb1ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=FWD_I --alg=AVG_P "
                        "ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=FWD_I --alg=AVG_P "
                        "mb1ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=FWD_I ic4ih5iw1oh3ow1kh3kw1ph0pw0",
                        "--pool --dir=FWD_I mb1ic4ih5iw1oh3ow1kh3kw1ph0pw0"}},
        {"cfg_tag_outside_attributes",
                {"--attr-scratchpad=library,user", "--cfg=f32,s8u8",
                        "--tag=axb", "--attr-post-ops='relu','add:f32:per_oc'",
                        "ic4iw6kw3"},
                {"--pool --tag=axb --attr-post-ops=\"'relu'\" ic4iw6ow4kw3pw0",
                        "--pool --tag=axb --attr-post-ops=\"'relu'\" "
                        "--attr-scratchpad=user ic4iw6ow4kw3pw0",
                        "--pool --tag=axb "
                        "--attr-post-ops=\"'add:f32:per_oc'\" "
                        "ic4iw6ow4kw3pw0",
                        "--pool --tag=axb "
                        "--attr-post-ops=\"'add:f32:per_oc'\" "
                        "--attr-scratchpad=user ic4iw6ow4kw3pw0",
                        "--pool --cfg=s8u8 --tag=axb --attr-post-ops=\"'relu'\" "
                        "ic4iw6ow4kw3pw0",
                        "--pool --cfg=s8u8 --tag=axb --attr-post-ops=\"'relu'\" "
                        "--attr-scratchpad=user ic4iw6ow4kw3pw0",
                        "--pool --cfg=s8u8 --tag=axb "
                        "--attr-post-ops=\"'add:f32:per_oc'\" "
                        "ic4iw6ow4kw3pw0",
                        "--pool --cfg=s8u8 --tag=axb "
                        "--attr-post-ops=\"'add:f32:per_oc'\" "
                        "--attr-scratchpad=user ic4iw6ow4kw3pw0"}},
        {"alg_unknown_and_reset",
                {"--alg=nearest", "ic4iw6kw3", "--alg=avg_np", "--alg=",
                        "ic4iw6kw3", "--alg=avg_np", "--reset", "ic4iw6kw3"},
                {"--pool ic4iw6ow4kw3pw0", "--pool ic4iw6ow4kw3pw0",
                        "--pool ic4iw6ow4kw3pw0"}},
        {"mb_option_over_descriptor", {"--mb=32", "mb4ic16iw5kw2"},
                {"--pool mb32ic16iw5ow4kw2pw0"}},
        {"named_3d", {"--dir=BWD_D", "ic8id4ih4iw4kd2kh2kw2sd2sh2sw2_n3d"},
                {"--pool --dir=BWD_D ic8id4ih4iw4od2oh2ow2kd2kh2kw2sd2sh2sw2"
                 "pd0ph0pw0n3d"}},
};

// Whole vectors are compared, so a missing, extra or misplaced line fails its row.
TEST(PoolWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(pool_runs(c.args), c.expected) << "row " << c.name;
}

// Every printed line, read again, runs the same problem alone, canonical
// lines included.
TEST(PoolReproducer, ReadsBackToTheSameProblem) {
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases)
            for (const auto &line : pool_runs(c.args)) {
                // Some lines carry post-ops in nested quotes, such as "'relu'", so this step must
                // undo the quoting the printer applied, or the second run would differ.
                auto words = split_line(line);
                ASSERT_STREQ(words[0], "--pool") << "row " << c.name;
                // The driver word is not among the arguments that pool_runs takes, so it is
                // removed before the rest is read.
                words.erase(words.begin());
                const auto again = pool_runs(words);
                // A printed line holds single values, so it must give exactly one run even if its
                // row walked eight.
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
    }
    canonical_guard_t guard(true);
    const auto runs = pool_runs({"ic4ih5kh3"});
    ASSERT_EQ(runs.size(), 1u);
    // Only the end of the canonical line is fixed here; the options printed before the direction
    // are left open.
    const std::string tail = " --dir=FWD_D --cfg=f32 --tag=abx --alg=MAX "
                             "mb2ic4ih5iw1oh3ow1kh3kw1sh1sw1ph0pw0";
    // The minimum keeps the start from wrapping below zero: for a line shorter than the tail the
    // subtraction gives 0, the whole line is compared, and the check fails with a message instead
    // of substr throwing.
    EXPECT_EQ(runs[0].substr(runs[0].size() - std::min(runs[0].size(), tail.size())), tail)
            << runs[0];
}

// Problems the run unit refuses or keeps away from the reference. Only the
// average that excludes the padding has no value for a window wholly in
// the padding; the maximum and the padded average run there.
TEST(PoolProblem, ValidityAndKeepAway) {
    // With ih4 kh2 ph2 the first window covers positions -2 and -1, before the input begins. With
    // iw4 ow5 kw2 pw0 the last one starts at 4 and covers 4 and 5, past the last input position 3.
    // These rows pair with others that differ in the algorithm. The zero_sized row has an output
    // of 4 - 5 + 1 = 0 and is neither refused nor skipped.
    const struct {
        const char *name, *text;
        dir_t dir;
        pool::alg_t alg;
        const char *post_ops;
        const char *invalid, *skip; // "" when none
    } rows[] = {
            {"forward", "ic4ih5kh3", FWD_D, pool::MAX, "''", "", ""},
            {"zero_sized", "ic4ih4kh5ph0", BWD_D, pool::MAX, "''", "", ""},
            {"bias_direction", "ic4ih5kh3", FWD_B, pool::MAX, "''",
                    "direction FWD_B has no pooling meaning", ""},
            {"weights_direction", "ic4ih5kh3", BWD_WB, pool::MAX, "''",
                    "direction BWD_WB has no pooling meaning", ""},
            {"begin_padding_over_window_avg_np", "ic4ih4kh2ph2", FWD_D,
                    pool::AVG_NP, "''", "", "windows wholly in the padding"},
            {"end_padding_over_window_avg_np", "ic4iw4ow5kw2pw0", FWD_I,
                    pool::AVG_NP, "''", "", "windows wholly in the padding"},
            {"begin_padding_over_window_max", "ic4ih4kh2ph2", BWD_D,
                    pool::MAX, "''", "", ""},
            {"end_padding_over_window_avg_p", "ic4iw4ow5kw2pw0", FWD_D,
                    pool::AVG_P, "''", "", ""},
            {"backward_post_op", "ic4ih5kh3", BWD_D, pool::MAX, "'relu'", "",
                    "attributes on a backward direction"},
            {"forward_post_op", "ic4ih5kh3", FWD_D, pool::MAX, "'relu'", "",
                    ""},
    };
    for (const auto &r : rows) {
        pool::desc_t d {};
        ASSERT_EQ(pool::str2desc(&d, r.text), OK) << "row " << r.name;
        attr_t attr;
        // The quoted '' parses as a list without post-ops, so those rows run with default
        // attributes. The relu rows show that a post-op is skipped on BWD_D but accepted on FWD_D.
        ASSERT_EQ(attr.post_ops.from_str(r.post_ops), OK) << "row " << r.name;
        // Configuration and tag are the same for each row, so the answers depend on the text,
        // direction, algorithm and post-ops alone.
        const pool::prb_t p(d, r.dir, pool::conf_f32, "abx", r.alg, attr);
        EXPECT_EQ(pool::invalid_reason(&p), r.invalid) << "row " << r.name;
        // Asked even when the problem was found invalid: a refused direction expects no skip
        // reason, so the two answers do not repeat each other.
        EXPECT_EQ(pool::skip_reason(&p), r.skip) << "row " << r.name;
    }
}

} // namespace
