// The batch-normalization driver: descriptor grammar and printer, flag and
// fill-choice words, the walk and its reproducer read-back, the
// exact-statistics fills, the reference and the comparison.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/self_check.hpp"
#include "drivers/bnorm/bnorm.hpp"
#include "readback.hpp"

namespace {

using strings_t = std::vector<std::string>;

// One text for the descriptor parser and what it must yield. Rows with ok false give only the
// first three members, since nothing else is compared for them.
struct desc_case_t {
    const char *name, *text;
    bool ok;
    int64_t mb = 0, ic = 0, id = 0, ih = 0, iw = 0;
    // Compared without tolerance. The values in the table, 0.0625 and 0.5, are powers of two and
    // therefore exact in a float.
    float eps = 0;
    // An empty string is a different expectation from null: "ic16n" has the name key with nothing
    // after it and yields "".
    const char *desc_name = nullptr; // null: none
    int ndims = 0;
};

// What a text leaves out is filled in: minibatch 2, eps 0.0625 and 1 for absent spatial sizes. The
// number of dimensions follows the largest spatial key given, 2 without any, 3 with a width, 4
// with a height and 5 with a depth, so "ic4ih5" has width 1 and four dimensions. A key without
// digits reads as 0, which a minibatch may be and the channels may not.
const desc_case_t desc_cases[] = {
        {"defaults", "ic16", true, 2, 16, 1, 1, 1, 0.0625f, nullptr, 2},
        {"keys_any_order", "ic16mb8", true, 8, 16, 1, 1, 1, 0.0625f, nullptr, 2},
        {"later_key_wins", "ic16ic32", true, 2, 32, 1, 1, 1, 0.0625f, nullptr, 2},
        {"width_only", "ic4iw7", true, 2, 4, 1, 1, 7, 0.0625f, nullptr, 3},
        {"height_completes_width", "ic4ih5", true, 2, 4, 1, 5, 1, 0.0625f,
                nullptr, 4},
        {"depth", "mb1ic3id4ih5iw6", true, 1, 3, 4, 5, 6, 0.0625f, nullptr, 5},
        {"eps", "ic16eps0.5", true, 2, 16, 1, 1, 1, 0.5f, nullptr, 2},
        {"name", "ic16nfoo_bar", true, 2, 16, 1, 1, 1, 0.0625f, "foo_bar", 2},
        {"name_after_underscore", "ic16_nresnet_50", true, 2, 16, 1, 1, 1,
                0.0625f, "resnet_50", 2},
        {"empty_name", "ic16n", true, 2, 16, 1, 1, 1, 0.0625f, "", 2},
        {"key_without_digits", "mbic16", true, 0, 16, 1, 1, 1, 0.0625f,
                nullptr, 2},
        {"empty_minibatch", "mb0ic16", true, 0, 16, 1, 1, 1, 0.0625f, nullptr,
                2},
        {"no_channels", "ic0", false},
        {"negative_minibatch", "mb-1ic16", false},
        {"negative_eps", "ic16eps-1", false},
        {"leading_underscore", "_ic16", false},
        {"double_underscore", "ic16__iw3", false},
        {"stray_letter", "ic16x", false},
        {"empty_text", "", false},
        {"beyond_64_bits", "ic99999999999999999999", false},
};

TEST(BnormDesc, Grammar) {
    for (const auto &c : desc_cases) {
        bnorm::desc_t d {};
        // A marker to see whether a refused text has touched the descriptor. The parser has to
        // leave the target alone until the whole text has been accepted.
        d.ic = 77;
        const int st = bnorm::str2desc(&d, c.text);
        ASSERT_EQ(st == OK, c.ok) << "row " << c.name;
        if (!c.ok) {
            EXPECT_EQ(d.ic, 77) << "row " << c.name << ": refused but written";
            // A refused row has no expected fields; comparing them would test the zeros of the
            // table.
            continue;
        }
        const int64_t got[] = {d.mb, d.ic, d.id, d.ih, d.iw};
        const int64_t want[] = {c.mb, c.ic, c.id, c.ih, c.iw};
        for (int k = 0; k < 5; ++k)
            EXPECT_EQ(got[k], want[k]) << "row " << c.name << " field " << k;
        EXPECT_EQ(d.eps, c.eps) << "row " << c.name;
        EXPECT_EQ(d.ndims, c.ndims) << "row " << c.name;
        EXPECT_TRUE(self::same_name(d.name, c.desc_name)) << "row " << c.name;
        // Tells a missing name from an empty one, whatever same_name makes of the two.
        EXPECT_EQ(c.desc_name == nullptr, d.name == nullptr) << "row " << c.name;
    }
}

// The printed descriptor, plain and canonical, reads back to the same one.
TEST(BnormDesc, PrinterReadsBack) {
    // The plain form leaves out the minibatch and eps when they have their default values, the
    // canonical form prints both. The name comes last in either form, since it takes up the text
    // after its key. The eps 0.0123456789 is no float; the nearest one prints as 0.0123456791,
    // with enough digits to read back to the same float.
    const struct {
        const char *name, *text, *plain, *canonical;
    } rows[] = {
            {"defaults_hidden", "ic16", "ic16", "mb2ic16eps0.0625"},
            {"spatial", "mb8ic16ih7", "mb8ic16ih7iw1", "mb8ic16ih7iw1eps0.0625"},
            {"depth_and_name", "ic3id2ih2iw2nx", "ic3id2ih2iw2nx",
                    "mb2ic3id2ih2iw2eps0.0625nx"},
            {"empty_name", "ic16n", "ic16n", "mb2ic16eps0.0625n"},
            {"exact_eps", "ic4eps0.0123456789", "ic4eps0.0123456791",
                    "mb2ic4eps0.0123456791"},
            {"nan_eps", "ic4epsnan", "ic4epsnan", "mb2ic4epsnan"},
    };
    for (const auto &r : rows) {
        bnorm::desc_t d {};
        ASSERT_EQ(bnorm::str2desc(&d, r.text), OK) << "row " << r.name;
        for (const bool canon : {false, true}) {
            // Set before the descriptor is printed and in force for the whole pass, reading back
            // included.
            canonical_guard_t guard(canon);
            const std::string printed = self::str(d);
            EXPECT_EQ(printed, canon ? r.canonical : r.plain) << "row " << r.name;
            bnorm::desc_t back {};
            ASSERT_EQ(bnorm::str2desc(&back, printed.c_str()), OK)
                    << "row " << r.name << ": " << printed;
            // Compares with the descriptor first read, not with the text. The nan_eps row needs
            // same_desc to take two NaN as the same, which a plain == would not.
            EXPECT_TRUE(bnorm::same_desc(d, back)) << "row " << r.name;
        }
    }
}

TEST(BnormVocabulary, FlagsAndFillChoice) {
    // The letters stand for bits, G for 1, S for 2 and R for 4. Order and repetition make no
    // difference when reading, and printing uses the fixed order GSR, so "RGS" gives 7 and comes
    // back as "GSR". Lower case and unknown letters add no bit: "SxS" is 2.
    const struct {
        const char *text;
        unsigned flags;
        const char *printed;
    } flag_rows[] = {{"", 0, ""}, {"G", 1, "G"}, {"RGS", 7, "GSR"},
            {"gs", 0, ""}, {"SxS", 2, "S"}, {"R", 4, "R"}};
    for (const auto &r : flag_rows) {
        EXPECT_EQ(bnorm::str2flags(r.text), r.flags) << "flags '" << r.text << "'";
        EXPECT_EQ(bnorm::flags2str(r.flags), r.printed) << "flags " << r.flags;
    }
    // A null text counts as no flags, the same as an empty one.
    EXPECT_EQ(bnorm::str2flags(nullptr), 0u);
    // Case does not matter, and a word that is not known falls back to alg_auto instead of being
    // refused.
    const struct {
        const char *text;
        bnorm::check_alg_t alg;
    } alg_rows[] = {{"alg_0", bnorm::check_alg_0}, {"ALG_1", bnorm::check_alg_1},
            {"alg_auto", bnorm::check_alg_auto}, {"alg_2", bnorm::check_alg_auto}};
    for (const auto &r : alg_rows)
        EXPECT_EQ(bnorm::str2check_alg(r.text), r.alg) << "alg '" << r.text << "'";
    // A value outside the enumeration must also print as a word that can be read back.
    EXPECT_STREQ(bnorm::check_alg2str((bnorm::check_alg_t)7), "alg_auto");
}

// Reads args as the driver's command line and returns the reproducer lines of the problems it
// walks. The settings are new for each call, so options do not leak from one row to the next;
// skip_impl is a global outside them, which is why the tests clear it themselves.
strings_t bnorm_runs(const std::vector<const char *> &args) {
    driver_name = "bnorm";
    bnorm::settings_t s;
    return listed_runs([&] {
        // Options change s as they are read and a problem word runs the walk at once with the
        // settings collected so far. An option therefore affects only the problems after it.
        read_args(args, s, driver_loop::parse_option<bnorm::settings_t>,
                [&](const char *a) {
                    bnorm::parse_problem(s, a);
                    bnorm::check_correctness(s);
                });
    });
}

// A command line and the exact lines it must list, in the order of the walk.
struct walk_case_t {
    const char *name;
    std::vector<const char *> args;
    strings_t expected;
};

// Options at their default are not printed, so FWD_D leaves no trace while BWD_D does. Each comma
// in a list adds a value and the lists multiply: two types with two in-place choices give four
// lines, the in-place choice changing fastest. A minibatch of 0 keeps the 8 of the descriptor, 32
// replaces it. The row with --skip-impl sets a global that would show in the lines of later rows,
// so it stands last.
const walk_case_t walk_cases[] = {
        {"defaults", {"ic16"}, {"--bnorm ic16"}},
        {"two_directions", {"--dir=FWD_D,BWD_D", "ic16"},
                {"--bnorm ic16", "--bnorm --dir=BWD_D ic16"}},
        {"flags_split_at_commas", {"--flags=GS,R", "ic4"},
                {"--bnorm --flags=GS ic4", "--bnorm --flags=R ic4"}},
        {"mb_replaces", {"--mb=0,32", "mb8ic16ih4"},
                {"--bnorm mb8ic16ih4iw1", "--bnorm mb32ic16ih4iw1"}},
        {"inplace_innermost", {"--inplace=true,false", "--dt=f32,bf16", "ic4"},
                {"--bnorm --inplace=true ic4", "--bnorm ic4",
                        "--bnorm --dt=bf16 --inplace=true ic4",
                        "--bnorm --dt=bf16 ic4"}},
        {"singles_and_attributes",
                {"--check-alg=ALG_1", "--debug-check-ws=true", "--tag=axb",
                        "--attr-post-ops='relu','linear:2:1'",
                        "--attr-scratchpad=user", "mb1ic8eps0.5nbn"},
                {"--bnorm --tag=axb --check-alg=alg_1 --debug-check-ws=true "
                 "--attr-post-ops=\"'relu'\" --attr-scratchpad=user "
                 "mb1ic8eps0.5nbn",
                        "--bnorm --tag=axb --check-alg=alg_1 "
                        "--debug-check-ws=true "
                        "--attr-post-ops=\"'linear:2:1'\" "
                        "--attr-scratchpad=user mb1ic8eps0.5nbn"}},
        {"legacy_attr", {"--attr=post_ops='relu'", "ic4"},
                {"--bnorm --attr-post-ops=\"'relu'\" ic4"}},
        {"empty_value_restores", {"--dir=BWD_D", "--dir=", "--flags=S",
                                         "--flags=", "ic4"},
                {"--bnorm ic4"}},
        {"reset", {"--dir=BWD_D", "--reset", "ic4"}, {"--bnorm ic4"}},
        {"global_option", {"--skip-impl=foo", "ic4"},
                {"--bnorm --skip-impl=foo ic4"}},
};

TEST(BnormWalk, ReproducerLinesInOrder) {
    for (const auto &c : walk_cases)
        EXPECT_EQ(bnorm_runs(c.args), c.expected) << "row " << c.name;
    // The last row has set this global; it is emptied so that the tests that follow start without
    // it.
    skip_impl.clear();
}

// Every printed line, read again, prints the same line; canonical lines
// too.
TEST(BnormWalk, ReproducerReadsBack) {
    // In the canonical pass the lines differ from the expected ones in the table, so here each
    // line is compared only with what it prints itself when read again.
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : walk_cases) {
            for (const auto &line : bnorm_runs(c.args)) {
                auto words = split_line(line);
                // Takes off the leading "--bnorm", since bnorm_runs selects the driver itself and
                // expects only the options and the problem.
                words.erase(words.begin());
                const strings_t again = bnorm_runs(words);
                // A reproducer stands for one problem even if its row walked several, so a second
                // line would mean that a value was split up again. The check also protects the
                // access to again[0].
                ASSERT_EQ(again.size(), 1u) << "row " << c.name << ": " << line;
                EXPECT_EQ(again[0], line)
                        << "row " << c.name << (canon ? " (canonical)" : "");
            }
        }
        // Cleared after each pass, so that the canonical one does not begin with the filter left
        // by the plain one.
        skip_impl.clear();
    }
}

TEST(BnormFill, SchemeChoice) {
    // L is the group size, the number of values one channel's statistics are taken over. A row
    // expecting false stops after alg, as there is no scheme to compare. The density times L comes
    // to 2 for s8_32, to 1 for bf16_1000 and to 4096 for the group of 1 << 20. A single type does
    // not fix the scheme: f32 resolves to alg_1 for 98 values and to alg_0 for the large group.
    const struct {
        const char *name;
        vyxl_data_type_t dt;
        int64_t L;
        bnorm::check_alg_t alg;
        bool trusted;
        bnorm::check_alg_t resolved = bnorm::check_alg_auto;
        int64_t flex_bits = 0;
        float density = 0;
    } rows[] = {
            {"f32_98", vyxl_f32, 98, bnorm::check_alg_auto, true,
                    bnorm::check_alg_1, 7, 1.f},
            {"s8_32", vyxl_s8, 32, bnorm::check_alg_auto, true,
                    bnorm::check_alg_0, 3, 0.0625f},
            {"bf16_alg_1_16", vyxl_bf16, 16, bnorm::check_alg_1, false},
            {"bf16_1000", vyxl_bf16, 1000, bnorm::check_alg_auto, true,
                    bnorm::check_alg_0, 4, 0.001f},
            {"f32_one", vyxl_f32, 1, bnorm::check_alg_auto, true,
                    bnorm::check_alg_1, 11, 1.f},
            {"f32_alg_0_large", vyxl_f32, 1 << 20, bnorm::check_alg_auto, true,
                    bnorm::check_alg_0, 6, 4096.f / (1 << 20)},
            {"empty_group", vyxl_f32, 0, bnorm::check_alg_auto, false},
            {"undefined_type", vyxl_data_type_undef, 16,
                    bnorm::check_alg_auto, false},
    };
    for (const auto &r : rows) {
        bnorm::fill_scheme_t s;
        ASSERT_EQ(bnorm::choose_scheme(r.dt, r.L, r.alg, s), r.trusted)
                << "row " << r.name;
        // When choose_scheme returns false, the contents of s carry no promise and are not looked
        // at.
        if (!r.trusted) continue;
        EXPECT_EQ(s.alg, r.resolved) << "row " << r.name;
        EXPECT_EQ(s.flex_bits, r.flex_bits) << "row " << r.name;
        // The density is a quotient such as 1/1000 that a float only approximates, so it gets a
        // tolerance of a few units in the last place; the scheme and the bits have to match
        // exactly.
        EXPECT_FLOAT_EQ(s.density, r.density) << "row " << r.name;
    }
}

// Memory in the plain dimension order on the test engine, so that the tests can work out element
// offsets by hand.
vyx_mem_t plain_f32(const dims_t &dims) {
    return vyx_mem_t((int)dims.size(), dims.data(), vyxl_f32,
            get_abx_tag((int)dims.size()), get_test_engine());
}

// Builds a problem from a descriptor text, with the defaults of the driver for what the test does
// not vary. The text is checked with EXPECT because ASSERT returns without a value and cannot be
// used in a function that returns one; a bad text still fails the test.
bnorm::prb_t problem(const char *text, dir_t dir = FWD_D,
        vyxl_data_type_t dt = vyxl_f32, unsigned flags = 0,
        bnorm::check_alg_t alg = bnorm::check_alg_auto) {
    bnorm::desc_t d {};
    EXPECT_EQ(bnorm::str2desc(&d, text), OK) << text;
    return bnorm::prb_t(d, 0, dir, dt, tag::abx, flags, false, attr_t(), alg,
            false);
}

// The spatial sizes are folded into one: "mb2ic9ih7iw7" becomes {2, 9, 49}. The element of
// minibatch n, channel c and point sp is then at (n * ic + c) * SP + sp, the formula used in the
// tests below.
dims_t data_dims(const bnorm::prb_t &p) {
    return {p.mb, p.ic, p.sp()};
}

// The fill's statistics are those of its data, exactly: the values are
// representable in the data type, and the mean and variance computed in
// double precision equal the ones the fill reports.
TEST(BnormFill, StatisticsAreExact) {
    // The texts are chosen by group size, minibatch times points: 98 and 100 are even, 27 and 9
    // odd, 16384 is large and 1 is the smallest there is. Odd groups take the extra check at the
    // end of the loop.
    const struct {
        const char *name, *text;
        vyxl_data_type_t dt;
        bnorm::check_alg_t alg;
    } rows[] = {
            {"f32_alg_1", "mb2ic9ih7iw7", vyxl_f32, bnorm::check_alg_auto},
            {"f32_odd_group", "mb3ic5ih3iw3", vyxl_f32, bnorm::check_alg_auto},
            {"f32_alg_0", "mb16ic3ih32iw32", vyxl_f32, bnorm::check_alg_auto},
            {"bf16_alg_0", "mb4ic6ih5iw5", vyxl_bf16, bnorm::check_alg_auto},
            {"bf16_odd_alg_0", "mb3ic3iw3", vyxl_bf16, bnorm::check_alg_0},
            {"single_element", "mb1ic4", vyxl_f32, bnorm::check_alg_auto},
    };
    for (const auto &r : rows) {
        // The 2 is the S flag, so the fill also has scale and shift values to prepare.
        const bnorm::prb_t p = problem(r.text, FWD_D, r.dt, 2, r.alg);
        vyx_mem_t src = plain_f32(data_dims(p)), mean = plain_f32({p.ic}),
                  var = plain_f32({p.ic}), ss = plain_f32({2, p.ic});
        // The fill reports false when it finds no scheme for the type and group size. The reported
        // statistics would then mean nothing, so the test stops.
        ASSERT_TRUE(bnorm::prepare_fwd_no_stats(&p, src, mean, var, ss))
                << "row " << r.name;
        const float *x = (const float *)src;
        const int64_t L = p.group_size(), SP = p.sp();
        for (int64_t c = 0; c < p.ic; ++c) {
            double sum = 0, sq = 0;
            for (int64_t n = 0; n < p.mb; ++n)
                for (int64_t sp = 0; sp < SP; ++sp) {
                    const float v = x[(n * p.ic + c) * SP + sp];
                    // Rounding to the row's type must change nothing. If it did, the library would
                    // see other data than the reference and the exact statistics would be lost
                    // when the values are converted.
                    ASSERT_EQ(round_to_nearest_representable(r.dt, v), v)
                            << "row " << r.name << " channel " << c;
                    sum += v;
                }
            const double m = sum / L;
            // Runs over the same group by one flat index: with 49 points, i = 50 is minibatch 1,
            // point 1. The mean has to be complete before this, hence the second pass.
            for (int64_t i = 0; i < L; ++i) {
                const float v = x[((i / SP) * p.ic + c) * SP + i % SP];
                sq += (v - m) * (v - m);
            }
            // Equality without tolerance is the point of the fill: errors found later in a
            // comparison then come from the library and not from the statistics it was given. The
            // variance divides by L, not by L - 1.
            EXPECT_EQ(mean.get_elem(c), (float)m) << "row " << r.name << " c " << c;
            EXPECT_EQ(var.get_elem(c), (float)(sq / L)) << "row " << r.name << " c " << c;
            // In an odd group the last value is the mean itself, which leaves an even number of
            // values whose deviations cancel. A group of one is the extreme case: its only value
            // is the mean and its variance is 0.
            if (L % 2) {
                EXPECT_EQ(x[((p.mb - 1) * p.ic + c) * SP + SP - 1], (float)m)
                        << "row " << r.name << ": last of an odd group";
            }
        }
    }
}

TEST(BnormFill, BackwardGradient) {
    // The first row has 1 * 4 * 5 = 20 elements, so its bound of 20 cannot fail and serves to mark
    // the row for the last check. The third has 4 * 16 * 256 = 16384, of which at most a tenth,
    // 1638, may differ from zero.
    const struct {
        const char *name, *text;
        vyxl_data_type_t dt;
        int64_t max_nonzero; // 0: not checked
        bool allow_negative;
    } rows[] = {
            {"small_all_drawn", "mb1ic4ih5", vyxl_f32, 20, true},
            {"u8_no_negative", "mb2ic8ih8iw8", vyxl_u8, 0, false},
            {"large_sparse", "mb4ic16ih16iw16", vyxl_f32, 16384 / 10, true},
    };
    for (const auto &r : rows) {
        const bnorm::prb_t p = problem(r.text, BWD_D, r.dt);
        vyx_mem_t fp = plain_f32(data_dims(p)), dt = plain_f32(data_dims(p));
        ASSERT_EQ(bnorm::prepare_bwd(&p, dt, fp), OK) << "row " << r.name;
        int64_t nonzero = 0;
        bool negative = false;
        for (int64_t i = 0; i < fp.nelems(); ++i) {
            const float v = fp.get_elem(i);
            // Both memories have the same type and order, so the copy made for the library must
            // match the reference element by element.
            EXPECT_EQ(dt.get_elem(i), v) << "row " << r.name << ": reordered";
            // Whole numbers from -2 to 2 only. Sums of such values are exact in a float as long as
            // they stay below 2^24, in whatever order they are added.
            EXPECT_TRUE(v == std::round(v) && std::fabs(v) <= 2)
                    << "row " << r.name << " value " << v;
            nonzero += v != 0;
            negative = negative || v < 0;
        }
        // A gradient of zeros would make each backward result zero and any comparison pass.
        EXPECT_GT(nonzero, 0) << "row " << r.name;
        if (r.max_nonzero) {
            EXPECT_LE(nonzero, r.max_nonzero) << "row " << r.name;
        }
        // Fails only when a negative value turned up where none is allowed, as for u8, which
        // cannot hold one. Where they are allowed, both sides are equal by construction and
        // nothing is demanded.
        EXPECT_EQ(negative, r.allow_negative && negative) << "row " << r.name;
        // Only the row with 20 elements insists on a negative value.
        if (r.allow_negative && r.max_nonzero == 20) {
            EXPECT_TRUE(negative) << "row " << r.name;
        }
    }
}

// One channel of three elements through the forward reference: ReLU and
// its workspace decided before the post-ops.
TEST(BnormReference, ReluAndWorkspace) {
    // The input 1, 2, 3 with mean 2, variance 1 and eps 0 normalizes to -1, 0, 1. With flag 4 the
    // negative value becomes 0 and the workspace holds 1 only where the value was above zero, so
    // the 0 in the middle counts as cut off. In the last row linear:1:-1 turns 0, 0, 1 into -1,
    // -1, 0 while the workspace stays 0, 0, 1; computed after the post-op it would be all zeros.
    const struct {
        const char *name;
        dir_t dir;
        unsigned flags;
        const char *post_ops;
        float dst[3];
        uint8_t ws[3]; // 9: not written
    } rows[] = {
            {"no_flags", FWD_D, 0, "", {-1.f, 0.f, 1.f}, {9, 9, 9}},
            {"relu_training", FWD_D, 4, "", {0.f, 0.f, 1.f}, {0, 0, 1}},
            {"relu_inference", FWD_I, 4, "", {0.f, 0.f, 1.f}, {9, 9, 9}},
            {"relu_then_linear", FWD_D, 4, "'linear:1:-1'", {-1.f, -1.f, 0.f},
                    {0, 0, 1}},
    };
    for (const auto &r : rows) {
        bnorm::prb_t p = problem("mb1ic1iw3eps0", r.dir, vyxl_f32, r.flags);
        // The parser returns a list with one entry for each comma-separated value. The rows give
        // one value, so the first entry is the one to use.
        if (*r.post_ops) {
            std::vector<attr_t::post_ops_t> po;
            const std::string arg = std::string("--attr-post-ops=") + r.post_ops;
            ASSERT_TRUE(parser::parse_attr_post_ops(po, arg.c_str()));
            p.attr.post_ops = po[0];
        }
        // The scale and shift memory is passed along but never filled, since no row sets flag 2.
        vyx_mem_t src = plain_f32({1, 1, 3}), dst = plain_f32({1, 1, 3}),
                  hat = plain_f32({1, 1, 3}), mean = plain_f32({1}),
                  var = plain_f32({1}), ss = plain_f32({2, 1});
        vyx_mem_t ws(src, vyxl_u8, vyxl_abc, get_test_engine());
        const float x[3] = {1.f, 2.f, 3.f};
        for (int i = 0; i < 3; ++i) {
            src.set_elem(i, x[i]);
            // 9 is a value the reference never stores, so a 9 left at the end shows that the
            // workspace was not written, as the row with FWD_I requires.
            ws.set_elem(i, 9);
        }
        mean.set_elem(0, 2.f);
        var.set_elem(0, 1.f);
        bnorm::compute_ref_fwd(&p, src, mean, var, ss, ws, dst, hat);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(dst.get_elem(i), r.dst[i]) << "row " << r.name << " " << i;
            EXPECT_EQ(ws.get_elem(i), r.ws[i]) << "row " << r.name << " " << i;
        }
    }
}

// The backward reference: under G no mean correction; in place the same as
// with two memories.
TEST(BnormReference, Backward) {
    // No flags, G alone, and G with S. The bits are those of the vocabulary test: 1 takes the
    // statistics as given, 2 applies the scale.
    for (const unsigned flags : {0u, 1u, 3u}) {
        const bnorm::prb_t p = problem("mb2ic2iw3", BWD_DW, vyxl_f32, flags);
        const dims_t dims = data_dims(p);
        vyx_mem_t hat = plain_f32(dims), dd = plain_f32(dims),
                  in_place = plain_f32(dims), ds = plain_f32(dims),
                  ws = plain_f32(dims), var = plain_f32({2}),
                  ss = plain_f32({2, 2}), dss = plain_f32({2, 2});
        // Small whole numbers in the 2 * 2 * 3 = 12 elements, with different periods so that the
        // products vary. in_place starts as a copy of dd.
        for (int64_t i = 0; i < 12; ++i) {
            hat.set_elem(i, (float)(i % 5) - 2.f);
            dd.set_elem(i, (float)(i % 3) - 1.f);
            in_place.set_elem(i, dd.get_elem(i));
        }
        for (int c = 0; c < 2; ++c) {
            // With the default eps of 0.0625 the sum under the root is exactly 4, so sigma is 2
            // and its reciprocal 0.5. This is what allows the comparison below to ask for
            // equality.
            var.set_elem(c, 4.f - 0.0625f);
            ss.set_elem(c, 2.f);
        }
        bnorm::compute_ref_bwd(&p, hat, var, dd, ss, ws, ds, dss);
        // The same memory is source and destination gradient here. An implementation that still
        // read an element of dd after overwriting it, for instance for the channel sums, would
        // differ from ds.
        bnorm::compute_ref_bwd(&p, hat, var, in_place, ss, ws, in_place, dss);
        // The scale of 2 counts only when flag 2 is set, although ss is filled in each round.
        const float gamma = (flags & 2) ? 2.f : 1.f;
        for (int64_t i = 0; i < 12; ++i) {
            EXPECT_EQ(in_place.get_elem(i), ds.get_elem(i))
                    << "flags " << flags << " in place at " << i;
            // With given statistics the mean and variance do not depend on the data, so the
            // gradient is only dd * gamma / sigma: for flags 3 and dd = -1 it is -1 * 0.5 * 2 =
            // -1. Without G the mean correction is added, and only the in-place agreement is
            // checked.
            if (flags & 1) {
                EXPECT_EQ(ds.get_elem(i), dd.get_elem(i) * 0.5f * gamma)
                        << "flags " << flags << " at " << i;
            }
        }
    }
}

TEST(BnormCompare, Thresholds) {
    // The base is scaled by a power of two for each type, 2^(24 - digits), with 24 the digits of
    // f32. bf16 has 8 digits, so 5e-7 * 65536 = 0.032768; f16 has 11 and takes 8192; s8 has 7 and
    // takes 131072. s32 has 31 and ends up stricter than f32, 5e-7 / 128. A base of 0 stays 0 and
    // asks for equality.
    const struct {
        vyxl_data_type_t dt;
        double base;
        float expected;
    } rows[] = {{vyxl_f32, 5e-7, 5e-7f}, {vyxl_bf16, 5e-7, 0.032768f},
            {vyxl_f16, 5e-7, 0.004096f}, {vyxl_s32, 5e-7, 3.90625e-9f},
            {vyxl_s8, 5e-6, 0.65536f}, {vyxl_f32, 0, 0.f}};
    for (const auto &r : rows)
        EXPECT_FLOAT_EQ(bnorm::threshold(r.dt, r.base), r.expected)
                << "dt " << r.dt << " base " << r.base;
}

// Forward DATA comparisons: the relative and absolute judgements, the
// re-judgement without the shift, and how many bad points print.
TEST(BnormCompare, ForwardPoints) {
    // 1.4e-6 against 1e-6 is 40 percent off but only 4e-7 in absolute terms, so it passes. The
    // last two rows have the same values and differ in the shift: an error of 1e-9 on 0.001 is
    // 1e-6 of the value and fails, but with a shift of 4 the value without it is about -3.999, and
    // 1e-9 of that is negligible.
    const struct {
        const char *name;
        float fp, dt, beta;
        int verbosity;
        int64_t bad; // points of 12 made bad
        int64_t errors, lines;
    } rows[] = {
            {"exact", 1.f, 1.f, 0.f, 0, 0, 0, 0},
            {"twelve_bad_print_nine", 1.f, 1.001f, 0.f, 0, 12, 12, 9},
            {"twelve_bad_all_at_10", 1.f, 1.001f, 0.f, 10, 12, 12, 12},
            {"small_value_absolute", 1e-6f, 1.4e-6f, 0.f, 0, 12, 0, 0},
            {"shift_dominated", 0.001f, 0.001f + 1e-9f, 4.f, 0, 12, 0, 0},
            {"not_shift_dominated", 0.001f, 0.001f + 1e-9f, 0.f, 0, 12, 12, 9},
    };
    for (const auto &r : rows) {
        const bnorm::prb_t p = problem("mb2ic2iw3", FWD_D, vyxl_f32, 2);
        vyx_mem_t fp = plain_f32(data_dims(p)), dt = plain_f32(data_dims(p)),
                  ss = plain_f32({2, 2});
        // The first r.bad of the 12 points get the row's deviating value, the rest match the
        // reference exactly.
        for (int64_t i = 0; i < 12; ++i) {
            fp.set_elem(i, r.fp);
            dt.set_elem(i, i < r.bad ? r.dt : r.fp);
        }
        // The memory is {2, 2}, scales first and shifts after them, so 2 and 3 are the shifts of
        // the two channels.
        ss.set_elem(2, r.beta);
        ss.set_elem(3, r.beta);
        res_t res;
        // verbose is global. It decides how many bad points are printed and is put back before the
        // first check, so a failing row does not change the output of later tests.
        const int saved = verbose;
        verbose = r.verbosity;
        testing::internal::CaptureStdout();
        const int st = bnorm::compare(&p, DATA, fp, dt, &res, &ss);
        const std::string out = testing::internal::GetCapturedStdout();
        verbose = saved;
        int64_t lines = 0;
        // Counts the printed points, which are the lines that begin with "[". Searching with the
        // line break in front misses one on the very first line, which is added below. The summary
        // begins with "@@@" and is not counted.
        for (size_t pos = 0; (pos = out.find("\n[", pos)) != std::string::npos; ++pos)
            ++lines;
        if (out.rfind("[", 0) == 0) ++lines;
        EXPECT_EQ(res.errors, r.errors) << "row " << r.name;
        // Points that pass count as well, so the total is the same in each row, whatever the
        // errors.
        EXPECT_EQ(res.total, 12) << "row " << r.name;
        EXPECT_EQ(lines, r.lines) << "row " << r.name << ":\n" << out;
        EXPECT_EQ(st, r.errors ? FAIL : OK) << "row " << r.name;
        EXPECT_EQ(res.state, r.errors ? FAILED : PASSED) << "row " << r.name;
        // The summary line appears exactly when there is at least one error.
        EXPECT_EQ(out.find("@@@ [DATA]") != std::string::npos, r.errors > 0)
                << "row " << r.name;
    }
}

// A channel-parallel backward pass as another correct library might make
// it: the sums over the group in lanes (lanes = 1: plain order) or in
// reverse, x_hat by a division, the mean correction in two divisions.
struct bwd_way_t {
    // The choices other_bwd makes in its arithmetic. They are equal on paper and differ only in
    // how the intermediate results are rounded.
    int lanes = 1;
    bool reverse = false, divide = false, split = false;
};

void other_bwd(const bnorm::prb_t &p, const vyx_mem_t &src,
        const vyx_mem_t &mean, const vyx_mem_t &var, const vyx_mem_t &ss,
        const vyx_mem_t &dd, const bwd_way_t &way, vyx_mem_t &ds,
        vyx_mem_t &dss) {
    const int64_t C = p.ic, SP = p.sp(), L = p.group_size();
    for (int64_t c = 0; c < C; ++c) {
        const float mu = mean.get_elem(c);
        // Computed anew from the given statistics, as are gamma and the normalized values, so that
        // the result shares no rounding with the reference.
        const float sigma = std::sqrt(var.get_elem(c) + p.eps);
        const float gamma = p.scale_shift() ? ss.get_elem(c) : 1.f;
        // Offset of the l-th member of channel c's group: l / SP is the minibatch and l % SP the
        // point.
        auto at = [&](int64_t l) { return ((l / SP) * C + c) * SP + l % SP; };
        auto hat = [&](int64_t l) {
            const float x = src.get_elem(at(l)) - mu;
            // A division rounds once, multiplying by the reciprocal twice, so the two can differ
            // in the last bit.
            return way.divide ? x / sigma : x * (1.f / sigma);
        };
        // One partial sum per lane, as vectorized code would keep them. With 16 lanes, term k goes
        // to lane k % 16, which rounds differently from a single running sum.
        std::vector<float> dg(way.lanes, 0.f), db(way.lanes, 0.f);
        for (int64_t k = 0; k < L; ++k) {
            const int64_t l = way.reverse ? L - 1 - k : k;
            dg[k % way.lanes] += hat(l) * dd.get_elem(at(l));
            db[k % way.lanes] += dd.get_elem(at(l));
        }
        float d_gamma = 0.f, d_beta = 0.f;
        for (int k = 0; k < way.lanes; ++k) {
            d_gamma += dg[k];
            d_beta += db[k];
        }
        // Scale gradients fill the first C elements and shift gradients the next C.
        dss.set_elem(c, d_gamma);
        dss.set_elem(C + c, d_beta);
        // A second loop is needed because the mean correction uses the sums over the complete
        // group.
        for (int64_t l = 0; l < L; ++l) {
            float v = dd.get_elem(at(l));
            // With given statistics there is no correction, since mean and variance do not depend
            // on the data. Otherwise the two corrections are subtracted either one by one, each
            // divided by L, or as one sum divided once.
            if (!p.global_stats())
                v = way.split ? v - hat(l) * d_gamma / (float)L
                                - d_beta / (float)L
                              : v - (hat(l) * d_gamma + d_beta) / (float)L;
            ds.set_elem(at(l), gamma * v / sigma);
        }
    }
}

// Backward gradients are judged element by element against the terms that
// make them: another correct summation order or evaluation passes, on a
// small group and on a long one; one element wrong by a few ulps of its
// largest term fails, as does a shift gradient one ulp off.
TEST(BnormCompare, BackwardPoints) {
    // Which result is made wrong: an element of the data gradient, the scale gradient or the shift
    // gradient of channel 1. NONE means that other_bwd computes the result and it has to pass.
    enum wrong_t { NONE, D_SRC_ULPS, D_SCALE_ULPS, D_SHIFT_ULP };
    // The group sizes are 70, 16384 and 100352, as rounding errors grow with the number of terms
    // added. The way matters only in rows with NONE; the others start from the reference itself,
    // so the few ulps added are their only difference.
    const struct {
        const char *name, *text;
        unsigned flags;
        bwd_way_t way;
        wrong_t wrong;
        int ulps;
        bool fails;
    } rows[] = {
            {"same_way", "mb2ic3ih5iw7", 2, {}, NONE, 0, false},
            {"reversed_sums", "mb2ic3ih5iw7", 2, {1, true}, NONE, 0, false},
            {"divided_split", "mb2ic3ih5iw7", 2, {1, false, true, true}, NONE,
                    0, false},
            {"long_group_lanes", "mb16ic2ih32iw32", 2, {16, false, true},
                    NONE, 0, false},
            {"long_group_reversed", "mb16ic2ih32iw32", 2,
                    {1, true, false, true}, NONE, 0, false},
            {"global_stats_divided", "mb2ic3ih5iw7", 3, {1, false, true},
                    NONE, 0, false},
            {"bench_group_lanes", "mb32ic1ih56iw56", 2, {8, false, true, true},
                    NONE, 0, false},
            {"bench_group_reversed", "mb32ic1ih56iw56", 2, {1, true}, NONE, 0,
                    false},
            {"d_src_ulps", "mb2ic3ih5iw7", 2, {}, D_SRC_ULPS, 6, true},
            {"d_src_ulps_long_group", "mb16ic2ih32iw32", 2, {}, D_SRC_ULPS,
                    6, true},
            {"d_src_ulps_global_stats", "mb2ic3ih5iw7", 3, {}, D_SRC_ULPS, 6,
                    true},
            {"d_scale_ulps", "mb2ic3ih5iw7", 2, {}, D_SCALE_ULPS, 16, true},
            {"d_shift_one_ulp", "mb16ic2ih32iw32", 2, {}, D_SHIFT_ULP, 1,
                    true},
    };
    for (const auto &r : rows) {
        const bnorm::prb_t p = problem(r.text, BWD_DW, vyxl_f32, r.flags);
        const dims_t dims = data_dims(p);
        const int64_t C = p.ic;
        vyx_mem_t src = plain_f32(dims), hat = plain_f32(dims),
                  dst = plain_f32(dims), dd = plain_f32(dims),
                  ds = plain_f32(dims), got = plain_f32(dims),
                  mag = plain_f32(dims), mean = plain_f32({C}),
                  var = plain_f32({C}), ss = plain_f32({2, C}),
                  dss = plain_f32({2, C}), got_ss = plain_f32({2, C}),
                  mag_ss = plain_f32({2, C});
        vyx_mem_t ws(src, vyxl_u8, vyxl_abc, get_test_engine());
        // With given statistics they are set first and the data need not match them. Without, the
        // fill must deliver data whose statistics are exact.
        if (p.global_stats())
            bnorm::prepare_fwd_with_stats(&p, src, mean, var, ss);
        else
            ASSERT_TRUE(bnorm::prepare_fwd_no_stats(&p, src, mean, var, ss))
                    << r.name;
        vyx_mem_t dd_copy = plain_f32(dims);
        ASSERT_EQ(bnorm::prepare_bwd(&p, dd_copy, dd), OK) << r.name;
        // Run for hat only, the normalized input that the backward reference reads.
        bnorm::compute_ref_fwd(&p, src, mean, var, ss, ws, dst, hat);
        // The two extra memories receive the size of the terms behind each result. compare_bwd
        // needs them, because a result near zero may come from large terms that cancel, and an
        // error measured against the result alone would look huge.
        bnorm::compute_ref_bwd(
                &p, hat, var, dd, ss, ws, ds, dss, &mag, &mag_ss);
        if (r.wrong == NONE) {
            other_bwd(p, src, mean, var, ss, dd, r.way, got, got_ss);
        } else {
            for (int64_t i = 0; i < ds.nelems(); ++i)
                got.set_elem(i, ds.get_elem(i));
            for (int64_t i = 0; i < 2 * C; ++i)
                got_ss.set_elem(i, dss.get_elem(i));
        }
        // The element to make wrong: the one of the largest gradient term
        // |dd| (the others at most a tenth of it, scaled), or channel 1's.
        auto nudge = [&](vyx_mem_t &m, int64_t i, float term) {
            // The distance from the term to the next larger float, about 1.2e-7 for a term of 1,
            // so 6 ulps there are about 7e-7. The error is scaled to the term and not to the
            // element it is added to.
            const float ulp = std::nextafter(term, INFINITY) - term;
            m.set_elem(i, m.get_elem(i) + r.ulps * ulp);
        };
        if (r.wrong == D_SRC_ULPS) {
            int64_t best = 0;
            for (int64_t i = 0; i < dd.nelems(); ++i)
                if (std::fabs(dd.get_elem(i)) > std::fabs(dd.get_elem(best)))
                    best = i;
            // Gets the channel back from the flat offset: with 35 points and 3 channels, offset
            // 110 lies in block 3, which is channel 0 of the second minibatch.
            const int64_t c = (best / p.sp()) % C;
            const float scale = ss.get_elem(c)
                    / std::sqrt(var.get_elem(c) + p.eps);
            nudge(got, best, std::fabs(scale * dd.get_elem(best)));
        }
        if (r.wrong == D_SCALE_ULPS) {
            // The scale gradient is a sum of hat * dd, so the largest of these products in channel
            // 1 sets the size of an ulp here.
            float largest = 0.f;
            for (int64_t i = 0; i < dd.nelems(); ++i)
                if ((i / p.sp()) % C == 1)
                    largest = std::max(largest,
                            std::fabs(hat.get_elem(i) * dd.get_elem(i)));
            nudge(got_ss, 1, largest);
        }
        if (r.wrong == D_SHIFT_ULP)
            nudge(got_ss, C + 1, std::fabs(dss.get_elem(C + 1)));

        res_t res;
        const int saved = verbose;
        // Keeps the comparison quiet, as the rows that must fail would otherwise print their bad
        // points.
        verbose = -1;
        // Both comparisons add to the same res. An error in the data gradient therefore has to
        // survive the second call, which finds nothing wrong with scale and shift.
        const int st_src = bnorm::compare_bwd(&p, DATA, ds, got, mag, &res);
        const int st_ss = bnorm::compare_bwd(&p, SS, dss, got_ss, mag_ss, &res);
        verbose = saved;
        EXPECT_EQ(res.errors > 0, r.fails) << "row " << r.name << ": "
                                            << res.errors << " errors";
        EXPECT_EQ(st_src == FAIL || st_ss == FAIL, r.fails) << "row " << r.name;
        EXPECT_EQ(res.state, r.fails ? FAILED : PASSED) << "row " << r.name;
        // Elements of both comparisons: for "mb2ic3ih5iw7" 210 data gradients and 2 * 3 scale and
        // shift gradients, 216 together.
        EXPECT_EQ(res.total, dd.nelems() + 2 * C) << "row " << r.name;
    }
}

} // namespace
