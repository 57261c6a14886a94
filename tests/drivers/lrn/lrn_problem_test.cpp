// LRN problems: the descriptor grammar, the printers, the algorithm words,
// the walk order and reproducer lines read back.
#include <algorithm>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/lrn/lrn.hpp"
#include "readback.hpp"

namespace {

// Checks that LRN problem text keeps its meaning on the way in and out. Table rows go through
// str2desc, have their fields compared, and are printed with self::str and parsed again, so parser
// and printer hold each other to one grammar. Walk rows pass through lrn_runs, which turns a
// command line into the reproducer lines that check_correctness yields, and the same rows feed the
// read-back test. The driver name and canonical mode live outside the tests: lrn_runs sets the
// first before it lists runs, and canonical_guard_t holds the second for a scope.
struct desc_case_t {
    const char *name;
    const char *text;
    // In a false row only the name and the text are read; the other columns are fillers.
    bool ok;
    int ndims;
    int64_t mb, ls;
    float alpha, beta, k;
    const char *desc_name; // null: no name
    const char *printed;
};

// A power of two, so the float holds it exactly and rows that leave alpha out can be compared with
// ==.
const float def_alpha = 1.f / 8192;

// Rows that omit keys show the defaults: mb 2, ls 5, beta 0.75 and k 1. Keys may come in another
// order but are printed in a fixed one, so k2ic16 comes back as ic16k2. A height without a width
// gets iw1 and makes four dimensions. The underscore before a name is dropped in print. A
// minibatch of 0 and an even local size are accepted; negative and overflowing numbers are not.
const desc_case_t desc_cases[] = {
        {"defaults", "ic16", true, 2, 2, 5, def_alpha, 0.75f, 1.f, nullptr,
                "ic16"},
        {"one_pass", "ic16ls3alpha0.5beta0.5k2", true, 2, 2, 3, 0.5f, 0.5f,
                2.f, nullptr, "ic16ls3alpha0.5beta0.5k2"},
        {"two_passes", "k2ic16", true, 2, 2, 5, def_alpha, 0.75f, 2.f,
                nullptr, "ic16k2"},
        {"zero_k", "ic16k0", true, 2, 2, 5, def_alpha, 0.75f, 0.f, nullptr,
                "ic16k0"},
        {"zero_minibatch", "mb0ic16", true, 2, 0, 5, def_alpha, 0.75f, 1.f,
                nullptr, "mb0ic16"},
        {"even_size", "ic16ls4", true, 2, 2, 4, def_alpha, 0.75f, 1.f,
                nullptr, "ic16ls4"},
        {"height_completes_width", "mb4ic16ih5", true, 4, 4, 5, def_alpha,
                0.75f, 1.f, nullptr, "mb4ic16ih5iw1"},
        {"depth", "ic8id2ih3iw4", true, 5, 2, 5, def_alpha, 0.75f, 1.f,
                nullptr, "ic8id2ih3iw4"},
        {"name_after_separator", "ic16_nfoo", true, 2, 2, 5, def_alpha, 0.75f,
                1.f, "foo", "ic16nfoo"},
        {"empty_name", "ic16n", true, 2, 2, 5, def_alpha, 0.75f, 1.f, "",
                "ic16n"},
        {"nan_alpha", "ic16alphanan", true, 2, 2, 5, NAN, 0.75f, 1.f, nullptr,
                "ic16alphanan"},
        {"negative_channels", "ic-1", false, 0, 0, 0, 0, 0, 0, nullptr,
                nullptr},
        {"negative_alpha", "ic16alpha-1", false, 0, 0, 0, 0, 0, 0, nullptr,
                nullptr},
        {"float_beyond_range", "ic16beta1e99", false, 0, 0, 0, 0, 0, 0,
                nullptr, nullptr},
        {"leading_underscore", "_ic16", false, 0, 0, 0, 0, 0, 0, nullptr,
                nullptr},
        {"unknown_character", "ic16x", false, 0, 0, 0, 0, 0, 0, nullptr,
                nullptr},
        {"no_channels", "ls3", false, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"empty", "", false, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
};

// NaN is unequal to itself, so the nan_alpha row would fail with a plain ==. Two NaNs count as the
// same value here, a NaN beside a number does not.
bool same_float(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

TEST(LrnDesc, Grammar) {
    for (const auto &c : desc_cases) {
        lrn::desc_t d {};
        d.ic = -7; // a refused text leaves the target alone
        const int st = lrn::str2desc(&d, c.text);
        ASSERT_EQ(st == OK, c.ok) << "row " << c.name << ": '" << c.text << "'";
        if (!c.ok) {
            EXPECT_EQ(d.ic, -7) << "row " << c.name;
            continue;
        }
        EXPECT_EQ(d.ndims, c.ndims) << "row " << c.name;
        EXPECT_EQ(d.mb, c.mb) << "row " << c.name;
        EXPECT_EQ(d.ls, c.ls) << "row " << c.name;
        EXPECT_TRUE(same_float(d.alpha, c.alpha)) << "row " << c.name;
        EXPECT_TRUE(same_float(d.beta, c.beta)) << "row " << c.name;
        EXPECT_TRUE(same_float(d.k, c.k)) << "row " << c.name;
        // A text without a name leaves a null pointer, while ic16n gives a name of length zero.
        // The two print differently, so they are told apart.
        if (c.desc_name)
            EXPECT_STREQ(d.name, c.desc_name) << "row " << c.name;
        else
            EXPECT_EQ(d.name, nullptr) << "row " << c.name;
        // The short form drops values equal to their defaults, so reading it back also tests that
        // printer and parser agree on the defaults. If the printer dropped a k of 2 and the parser
        // filled in 1, the comparison below would fail.
        const std::string printed = self::str(d);
        EXPECT_EQ(printed, c.printed) << "row " << c.name;
        lrn::desc_t again {};
        ASSERT_EQ(lrn::str2desc(&again, printed.c_str()), OK)
                << "row " << c.name << ": printed '" << printed << "'";
        EXPECT_TRUE(lrn::same_desc(d, again))
                << "row " << c.name << ": '" << printed << "' reads back differently";
    }
}

// The text sets ic, ih, iw and alpha; canonical mode adds the values left at their defaults, here
// mb2, ls5, beta0.75 and k1.
TEST(LrnDesc, CanonicalPrintsEveryValue) {
    lrn::desc_t d {};
    ASSERT_EQ(lrn::str2desc(&d, "ic16ih4iw4alpha0.0001"), OK);
    canonical_guard_t guard(true);
    EXPECT_EQ(self::str(d), "mb2ic16ih4iw4ls5alpha0.0001beta0.75k1");
}

// An unknown word is no error: inside falls back to ACROSS. The word within is read in either case
// and printed in upper case.
TEST(LrnWords, Algorithms) {
    const struct {
        const char *word;
        lrn::alg_t alg;
        const char *printed;
        vyxl_alg_kind_t kind;
    } rows[] = {
            {"across", lrn::ACROSS, "ACROSS", vyxl_lrn_across_channels},
            {"within", lrn::WITHIN, "WITHIN", vyxl_lrn_within_channel},
            {"WITHIN", lrn::WITHIN, "WITHIN", vyxl_lrn_within_channel},
            {"inside", lrn::ACROSS, "ACROSS", vyxl_lrn_across_channels},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(lrn::str2alg(r.word), r.alg) << r.word;
        EXPECT_STREQ(lrn::alg2str(lrn::str2alg(r.word)), r.printed) << r.word;
        EXPECT_EQ(lrn::alg2alg_kind(r.alg), r.kind) << r.word;
    }
    // The cast makes a value that is neither ACROSS nor WITHIN, which reaches the fallback answers
    // of both functions.
    EXPECT_STREQ(lrn::alg2str((lrn::alg_t)2), "unknown algorithm");
    EXPECT_EQ(lrn::alg2alg_kind((lrn::alg_t)2), vyxl_alg_kind_undef);
}

// Reads the arguments against one settings object: options change s, and a descriptor is parsed
// into s and walked at once with the options seen so far.
std::vector<std::string> lrn_runs(const std::vector<const char *> &args) {
    driver_name = "lrn";
    lrn::settings_t s;
    return listed_runs([&] {
        read_args(args, s, driver_loop::parse_option<lrn::settings_t>,
                [&](const char *a) {
                    // In a lambda a failed assertion leaves only the lambda, so a bad descriptor
                    // is reported and its walk skipped, but the test itself goes on.
                    ASSERT_EQ(lrn::str2desc(&s.desc, a), OK) << a;
                    lrn::check_correctness(s);
                });
    });
}

// The order row has 2 tags, 2 minibatches and 2 scratchpad modes, hence 8 lines: the tag changes
// slowest and the scratchpad mode fastest, whatever the order of the options. --mb=0 keeps the
// descriptor's minibatch, while --mb=32 replaces mb4. Defaults such as abx and library are not
// printed, so a line can lack an option that was given.
const struct walk_case_t {
    const char *name;
    std::vector<const char *> args;
    std::vector<std::string> expected;
} walk_cases[] = {
        {"defaults", {"ic16"}, {"--lrn ic16"}},
        {"order",
                {"--attr-scratchpad=user,library", "--mb=0,3", "--alg=within",
                        "--tag=axb,abx", "--dt=bf16", "--dir=BWD_D",
                        "ic8ih4iw4ls3"},
                {"--lrn --dir=BWD_D --dt=bf16 --tag=axb --alg=WITHIN "
                 "--attr-scratchpad=user ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --tag=axb --alg=WITHIN "
                        "ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --tag=axb --alg=WITHIN "
                        "--attr-scratchpad=user mb3ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --tag=axb --alg=WITHIN "
                        "mb3ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --alg=WITHIN "
                        "--attr-scratchpad=user ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --alg=WITHIN "
                        "ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --alg=WITHIN "
                        "--attr-scratchpad=user mb3ic8ih4iw4ls3",
                        "--lrn --dir=BWD_D --dt=bf16 --alg=WITHIN "
                        "mb3ic8ih4iw4ls3"}},
        {"alg_empty_restores", {"--alg=within", "--alg=", "ic8"},
                {"--lrn ic8"}},
        {"mb_option_over_descriptor", {"--mb=32", "mb4ic16"},
                {"--lrn mb32ic16"}},
        {"named_parameters",
                {"--dir=FWD_I", "ic96ih55iw55ls5alpha0.0001beta0.75k2_nnorm1"},
                {"--lrn --dir=FWD_I ic96ih55iw55alpha0.0001k2nnorm1"}},
};

TEST(LrnWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(lrn_runs(c.args), c.expected) << "row " << c.name;
}

TEST(LrnReproducer, ReadsBackToTheSameProblem) {
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases)
            for (const auto &line : lrn_runs(c.args)) {
                auto words = split_line(line);
                ASSERT_STREQ(words[0], "--lrn") << "row " << c.name;
                words.erase(words.begin());
                // The second run happens under the same canonical setting as the first, so both
                // lines have the same form and can be compared as text.
                const auto again = lrn_runs(words);
                // A line stands for one problem, even when its row walked eight.
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
    }
}

// Grammar and validity are separate gates: ic8ls0 parses, and only invalid_reason turns it down.
// An empty reason means the problem is accepted.
TEST(LrnProblem, Validity) {
    const struct {
        const char *name, *text;
        dir_t dir;
        const char *invalid;
    } rows[] = {
            {"forward", "ic8ls3", FWD_D, ""},
            {"backward", "ic8ls3", BWD_D, ""},
            {"zero_size", "ic8ls0", FWD_D, "local size below 1"},
            {"bias_direction", "ic8", FWD_B, "direction FWD_B has no LRN meaning"},
            {"weights_direction", "ic8", BWD_W, "direction BWD_W has no LRN meaning"},
    };
    for (const auto &r : rows) {
        lrn::desc_t d {};
        ASSERT_EQ(lrn::str2desc(&d, r.text), OK) << "row " << r.name;
        // Type, tag, algorithm and attributes stay fixed, so a reason can come only from the text
        // or the direction.
        const lrn::prb_t p(d, r.dir, vyxl_f32, "abx", lrn::ACROSS, attr_t());
        EXPECT_EQ(lrn::invalid_reason(&p), r.invalid) << "row " << r.name;
    }
}

} // namespace
