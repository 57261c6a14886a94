// The attribute option grammar: each option text is read, printed and read
// back, and the printed form must be stable.
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/harness_attr.hpp"

namespace {

using po_t = attr_t::post_ops_t;

// Gives the text that operator<< writes for a value. The table tests compare it with the expected
// form and feed it back to from_str, so printing and parsing are checked against each other.
template <typename T>
std::string print(const T &v) {
    std::ostringstream ss;
    ss << v;
    return ss.str();
}

// One option text: whether it reads, what it prints back, and an extra
// check of the parsed value.
template <typename T>
struct grammar_case_t {
    const char *name;
    const char *text;
    bool ok;
    const char *printed; // ignored when !ok
    // May be nullptr, which leaves the function empty; the row then checks the printed form only.
    std::function<bool(const T &)> check;
};

// Runs each row through from_str, the printer, the optional check and a second from_str. The rows
// are independent, but a failed ASSERT leaves this function and skips the rest of the table.
template <typename T>
void run_grammar_table(const std::vector<grammar_case_t<T>> &table) {
    for (const auto &c : table) {
        SCOPED_TRACE(std::string("row '") + c.name + "' text '" + c.text + "'");
        // A new object for each row, so that nothing parsed by an earlier row can show through.
        T v;
        const int status = v.from_str(c.text);
        // The error code is exactly 1, not just any nonzero value.
        ASSERT_EQ(status, c.ok ? 0 : 1);
        // After a refused text the value is not looked at, so a row with ok false says nothing
        // about what from_str left in it.
        if (!c.ok) continue;
        EXPECT_EQ(print(v), c.printed);
        if (c.check) {
            EXPECT_TRUE(c.check(v)) << "parsed value differs";
        }

        // Read back what was printed: the same printed form again.
        T back;
        // The comparison below uses the expected printed form and not the input, because the two
        // may differ: "per_oc" prints as "per_oc:1", and that must print as "per_oc:1" again.
        // Where the printed form is empty, the empty text has to parse too.
        ASSERT_EQ(back.from_str(print(v)), 0) << "printed form does not read";
        EXPECT_EQ(print(back), c.printed);
    }
}

// The scale may be left out together with its colon and is then 1, but a colon with nothing after
// it is an error. Zero is accepted while negative, infinite and NaN scales are refused. Policy
// names ignore case, fields after the scale are ignored, and printing keeps six significant
// digits, so 0.1234567 comes back as 0.123457.
TEST(AttrGrammar, OutputScale) {
    using s_t = attr_t::scale_t;
    run_grammar_table<s_t>({
            {"policy only", "per_oc", true, "per_oc:1",
                    [](const s_t &s) {
                        // Exact comparison is fine here, as 1 and 0.5 have exact float
                        // representations.
                        return s.policy == attr_t::PER_OC && s.scale == 1.f
                                && !s.runtime;
                    }},
            {"runtime", "common:0.5*", true, "common:0.5*",
                    [](const s_t &s) { return s.runtime && s.scale == 0.5f; }},
            {"empty scale", "common:", false, "", nullptr},
            {"negative", "common:-1", false, "", nullptr},
            {"trailing junk", "common:2x", false, "", nullptr},
            {"two marks", "common:2**", false, "", nullptr},
            {"not a number", "common:x", false, "", nullptr},
            {"out of range", "common:1e99", false, "", nullptr},
            {"nan", "common:nan", false, "", nullptr},
            {"infinity", "common:inf", false, "", nullptr},
            {"leading blank", "common: 2", false, "", nullptr},
            {"point first", "common:.5", true, "common:0.5", nullptr},
            {"unknown policy", "per_nothing:2", false, "", nullptr},
            {"zero", "common:0", true, "common:0", nullptr},
            {"case and extra field", "Common:2:junk", true, "common:2",
                    nullptr},
            {"six digits", "per_dim_01:0.1234567", true, "per_dim_01:0.123457",
                    nullptr},
            {"empty text", "", true, "common:1",
                    [](const s_t &s) { return s.is_def(); }},
    });
}

// Values are read as floats and truncated toward zero: 3.9 becomes 3 and -2.7 becomes -2. A value
// such as 3e9 fits a float but not an int32 and is refused. For a repeated argument the last value
// wins, except that a plain 0 is dropped on reading and so does not erase an earlier 1. Printing
// follows the argument ids and not the order of the text.
TEST(AttrGrammar, ZeroPoints) {
    using z_t = attr_t::zero_points_t;
    run_grammar_table<z_t>({
            {"default item", "src:common:0", true, "",
                    [](const z_t &z) { return z.points.empty(); }},
            {"last wins", "src:common:1_src:common:2", true, "src:common:2",
                    nullptr},
            {"default keeps earlier", "src:common:1_src:common:0", true,
                    "src:common:1", nullptr},
            {"truncated runtime", "dst:per_dim_1:3.9*", true,
                    "dst:per_dim_1:3*",
                    [](const z_t &z) {
                        // The runtime mark is kept apart from the number, so both have to be
                        // checked.
                        return z[VYXL_ARG_DST] == 3 && z.runtime(VYXL_ARG_DST);
                    }},
            {"negative truncates", "wei:common:-2.7", true, "wei:common:-2",
                    nullptr},
            {"id order", "wei:common:1_src:common:2", true,
                    "src:common:2_wei:common:1", nullptr},
            {"unknown arg", "bias:common:1", false, "", nullptr},
            {"missing value", "src:common", false, "", nullptr},
            {"empty value", "src:common:", false, "", nullptr},
            {"beyond int32", "src:common:3e9", false, "", nullptr},
            {"out of float range", "src:common:1e99", false, "", nullptr},
            {"not a number", "src:common:abc", false, "", nullptr},
            {"nan", "src:common:nan", false, "", nullptr},
    });
}

// Repeats are resolved the other way round from zero points: the first scale of an argument stays.
// A default scale is also stored here, where a zero point of 0 is not, and only the printer leaves
// it out. Each item needs both the policy and the scale, so "src:common" is an error although the
// output scale accepts a bare policy.
TEST(AttrGrammar, ArgScales) {
    using a_t = attr_t::arg_scales_t;
    run_grammar_table<a_t>({
            {"first wins", "src:common:2_src:common:4", true, "src:common:2",
                    nullptr},
            {"per_oc", "wei:per_oc:0.5", true, "wei:per_oc:0.5",
                    [](const a_t &a) {
                        return a.get(VYXL_ARG_WEIGHTS).policy == attr_t::PER_OC;
                    }},
            {"default stored, not printed", "src:common:1", true, "",
                    [](const a_t &a) { return a.scales.size() == 1; }},
            {"no scale", "src", false, "", nullptr},
            {"no second colon", "src:common", false, "", nullptr},
            {"unknown arg", "bia:common:2", false, "", nullptr},
    });
}

// A chain must be enclosed in single quotes, with entries split by semicolons and fields by
// colons. Missing eltwise fields default to alpha 0, beta 0 and scale 1, and trailing defaults are
// not printed. An explicit scale has to be positive, so 'relu:0:0:0' fails. An unknown data type
// is an error for a binary entry, while a sum entry accepts it and stores undef. One final
// semicolon adds no entry, but a final colon leaves an empty field and is refused.
TEST(AttrGrammar, PostOps) {
    run_grammar_table<po_t>({
            {"relu", "'relu'", true, "'relu'",
                    [](const po_t &p) {
                        const auto &e = p.entry[0];
                        return p.len() == 1 && e.kind == po_t::RELU
                                && e.eltwise.alpha == 0 && e.eltwise.beta == 0
                                && e.eltwise.scale == 1
                                && e.eltwise.alg == vyxl_eltwise_relu;
                    }},
            {"alias any case", "'BReLU:6'", true, "'bounded_relu:6'",
                    [](const po_t &p) {
                        // Both the alias and the full name map to one kind; the printer writes the
                        // full name whichever was read.
                        return p.entry[0].kind == po_t::BRELU
                                && p.entry[0].eltwise.alpha == 6;
                    }},
            {"srelu alias", "'srelu'", true, "'soft_relu'", nullptr},
            {"scale not positive", "'relu:0:0:0'", false, "", nullptr},
            {"alpha nan", "'relu:nan'", false, "", nullptr},
            {"sum scale infinite", "'sum:inf'", false, "", nullptr},
            {"beta blank first", "'clip:1: 2'", false, "", nullptr},
            {"beta only", "'clip:-1:1'", true, "'clip:-1:1'", nullptr},
            {"full eltwise", "'linear:2:3:0.5'", true, "'linear:2:3:0.5'",
                    nullptr},
            {"sum and relu", "'sum:0.5:s8;relu'", true, "'sum:0.5:s8;relu'",
                    [](const po_t &p) {
                        // The entry kinds keep their parameters in separate members, so the member
                        // read must match the kind of the entry.
                        return p.len() == 2 && p.entry[0].sum.scale == 0.5f
                                && p.entry[0].sum.dt == vyxl_s8;
                    }},
            {"sum unknown type stored undef", "'sum:2:xx'", true, "'sum:2'",
                    [](const po_t &p) {
                        return p.entry[0].sum.dt == vyxl_data_type_undef;
                    }},
            {"binary bad type", "'add:xx'", false, "", nullptr},
            {"binary per_oc", "'add:f32:per_oc'", true, "'add:f32:per_oc'",
                    [](const po_t &p) {
                        return p.entry[0].binary.alg == vyxl_binary_add
                                && p.entry[0].binary.policy == attr_t::PER_OC;
                    }},
            {"binary common", "'mul:s8'", true, "'mul:s8'", nullptr},
            {"no quotes", "relu", false, "", nullptr},
            {"one quote", "'", false, "", nullptr},
            {"empty chain", "''", true, "''",
                    [](const po_t &p) { return p.len() == 0; }},
            {"final semicolon", "'relu;'", true, "'relu'",
                    [](const po_t &p) { return p.len() == 1; }},
            {"empty field", "'relu:'", false, "", nullptr},
            {"unknown kind", "'rulu'", false, "", nullptr},
            {"kind_undef is not a kind", "'kind_undef'", false, "", nullptr},
            {"dw with oscale", "'dw_k3s1p1:f32:per_oc:2'", true,
                    "'dw_k3s1p1:f32:per_oc:2'",
                    [](const po_t &p) {
                        // The stride comes from the kind name itself: s1 gives 1 and s2 gives 2.
                        // An output scale after the data type needs policy and value together, so
                        // 'dw_k3s1p1:f32:per_oc' is refused.
                        const auto &c = p.entry[0].convolution;
                        return c.stride == 1 && c.dst_dt == vyxl_f32
                                && c.oscale.policy == attr_t::PER_OC
                                && c.oscale.scale == 2;
                    }},
            {"dw s2 dst type", "'dw_k3s2p1:s8'", true, "'dw_k3s2p1:s8'",
                    [](const po_t &p) {
                        return p.entry[0].convolution.stride == 2;
                    }},
            {"dw policy without scale", "'dw_k3s1p1:f32:per_oc'", false, "",
                    nullptr},
            {"float not a number", "'relu:abc'", false, "", nullptr},
    });
}

// Names are matched without regard to case. A name not in the table gives KIND_UNDEF instead of an
// error, and it is from_str that turns this into a refusal.
TEST(AttrGrammar, KindTable) {
    struct row_t {
        const char *name;
        po_t::kind_t kind;
        const char *printed;
    } table[] = {
            {"sum", po_t::SUM, "sum"},
            {"BRELU", po_t::BRELU, "bounded_relu"},
            {"soft_relu", po_t::SRELU, "soft_relu"},
            {"tanh_dst", po_t::TANH_DST, "tanh_dst"},
            {"binary_undef", po_t::BINARY_BEGIN, "binary_undef"},
            {"nothing", po_t::KIND_UNDEF, "kind_undef"},
    };
    for (const auto &r : table) {
        EXPECT_EQ(po_t::str2kind(r.name), r.kind) << r.name;
        EXPECT_STREQ(po_t::kind2str(r.kind), r.printed) << r.name;
    }
    EXPECT_EQ(po_t::kind2vyxl_kind(po_t::ROUND), vyxl_eltwise_round);
    EXPECT_EQ(po_t::kind2vyxl_kind(po_t::DW_K3S1P1), vyxl_convolution_auto);
    // A value outside the enum falls back to the undefined name.
    EXPECT_STREQ(po_t::kind2str((po_t::kind_t)99), "kind_undef");

    // Marker entries read with their kind only and print as unknown.
    po_t p;
    ASSERT_EQ(p.from_str("'eltwise_undef:1;binary_undef'"), 0);
    ASSERT_EQ(p.len(), 2);
    EXPECT_EQ(p.entry[0].kind, po_t::ELTWISE_BEGIN);
    EXPECT_EQ(p.entry[1].kind, po_t::BINARY_BEGIN);
    EXPECT_EQ(print(p), "'eltwise_undefunknown_kind;binary_undefunknown_kind'");
}

// The chain has sum at 0, relu at 1, add at 2, mul at 3 and the second relu at 4. Lookups return
// the first matching position, or -1 when there is none.
TEST(AttrGrammar, ChainLookups) {
    po_t p;
    ASSERT_EQ(p.from_str("'sum;relu;add:f32:per_oc;mul:f32;relu'"), 0);
    EXPECT_EQ(p.find(po_t::RELU), 1);
    EXPECT_EQ(p.find(po_t::RELU, 2), 4);
    // The stop position is exclusive: the range from 2 to 4 covers only add and mul, so the relu
    // at 4 is not found.
    EXPECT_EQ(p.find(po_t::RELU, 2, 4), -1);
    // A stop beyond the end of the chain is accepted and searches up to the last entry.
    EXPECT_EQ(p.find(po_t::RELU, 2, 100), 4);
    EXPECT_EQ(p.eltwise_index(), 1);
    EXPECT_EQ(p.binary_index(), 2);
    EXPECT_EQ(p.convolution_index(), -1);
    // Only binary entries produce masks, in chain order: per_oc sets the bit of dimension 1,
    // giving 2, and the common policy gives 0.
    EXPECT_EQ(p.get_binary_po_masks(), (std::vector<int> {2, 0}));
}

// Only options that differ from their defaults are printed, each followed by a blank so that they
// can be strung together. The post-op chain gets double quotes around its own single quotes.
TEST(AttrGrammar, AttributePrinter) {
    attr_t a;
    EXPECT_TRUE(a.is_def());
    EXPECT_EQ(print(a), "");

    a.scratchpad_mode = vyxl_scratchpad_mode_user;
    EXPECT_FALSE(a.is_def());
    EXPECT_EQ(print(a), "--attr-scratchpad=user ");

    attr_t b;
    ASSERT_EQ(b.oscale.from_str("per_oc:2"), 0);
    ASSERT_EQ(b.zero_points.from_str("src:common:1"), 0);
    ASSERT_EQ(b.post_ops.from_str("'sum;relu'"), 0);
    EXPECT_EQ(print(b),
            "--attr-oscale=per_oc:2 --attr-zero-points=src:common:1 "
            "--attr-post-ops=\"'sum;relu'\" ");

    // A scales map of defaults only is not default, though it prints empty.
    attr_t c;
    ASSERT_EQ(c.scales.from_str("src:common:1"), 0);
    // Code that needs to know whether an attribute is default must ask is_def, since an empty
    // printed form does not prove it.
    EXPECT_FALSE(c.is_def());
}

// Semicolons separate the options of the legacy text, but those inside the single quotes belong to
// the post-op chain. The first text therefore holds two options, and its chain has two entries.
TEST(AttrGrammar, LegacyOption) {
    attr_t a;
    ASSERT_EQ(str2attr(&a, "oscale=per_oc:2;post_ops='sum;relu'"), 0);
    EXPECT_EQ(a.oscale.policy, attr_t::PER_OC);
    EXPECT_EQ(a.oscale.scale, 2.f);
    ASSERT_EQ(a.post_ops.len(), 2);
    EXPECT_EQ(a.post_ops.entry[1].kind, po_t::RELU);

    attr_t z;
    ASSERT_EQ(str2attr(&z, "zero_points=dst:common:3;scales=src:common:2"), 0);
    EXPECT_EQ(z.zero_points[VYXL_ARG_DST], 3);
    EXPECT_EQ(z.scales.get(VYXL_ARG_SRC).scale, 2.f);

    EXPECT_EQ(str2attr(&a, "oscale=common:-1"), 1);
    // Without the closing quote the end of the chain cannot be found, so the text is refused.
    EXPECT_EQ(str2attr(&a, "post_ops='relu"), 1);
    // A null attribute or a null text is reported as an ordinary parse error, with no access
    // through the pointer.
    EXPECT_EQ(str2attr(nullptr, "oscale=common:1"), 1);
    EXPECT_EQ(str2attr(&a, nullptr), 1);
    // An empty text succeeds and resets the attribute: the per_oc scale and the chain set at the
    // top of this test are gone afterwards.
    ASSERT_EQ(str2attr(&a, ""), 0);
    EXPECT_TRUE(a.is_def());
}

// The legacy attribute is taken over when the new one is still default, and a default legacy
// attribute leaves the new one as it was. If both carry settings there is no merge and the program
// exits with code 1.
TEST(AttrGrammar, LegacyMerge) {
    attr_t legacy;
    ASSERT_EQ(str2attr(&legacy, "post_ops='relu'"), 0);

    attr_t plain;
    handle_legacy_attr(plain, legacy);
    EXPECT_EQ(print(plain), "--attr-post-ops=\"'relu'\" ");

    attr_t set;
    ASSERT_EQ(set.oscale.from_str("common:2"), 0);
    handle_legacy_attr(set, attr_t());
    EXPECT_EQ(print(set), "--attr-oscale=common:2 ");

    // In this style the child process starts the test binary afresh and runs this test again up to
    // the death statement, so the lines above must give the same result a second time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(handle_legacy_attr(set, legacy), testing::ExitedWithCode(1),
            "handle_legacy_attr");
}

// An unknown policy name in a binary entry passes the parser and is stored as POLICY_UNKNOWN. The
// program ends only when a mask is requested. Known policies set one bit per dimension, so
// PER_DIM_01 gives 1 + 2 = 3.
TEST(AttrGrammar, UnknownPolicyMaskIsFatal) {
    EXPECT_EQ(attr_t::get_default_mask(attr_t::PER_DIM_01), 3);
    EXPECT_EQ(attr_t::get_default_mask(attr_t::PER_DIM_0), 1);
    po_t p;
    ASSERT_EQ(p.from_str("'add:f32:per_what'"), 0);
    EXPECT_EQ(p.entry[0].binary.policy, attr_t::POLICY_UNKNOWN);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(p.get_binary_po_masks(), testing::ExitedWithCode(1),
            "get_default_mask");
}

// get_substr returns the text from pos up to the delimiter and moves pos just past it. In "a:bc:"
// the colons are at 1 and 4, so pos goes from 0 to 2 and then 5. At 5 no text or delimiter is
// left, so the result is empty and pos becomes npos, which tells a caller to stop.
TEST(AttrGrammar, Substrings) {
    const std::string s = "a:bc:";
    size_t pos = 0;
    EXPECT_EQ(get_substr(s, pos, ':'), "a");
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(get_substr(s, pos, ':'), "bc");
    EXPECT_EQ(pos, 5u);
    EXPECT_EQ(get_substr(s, pos, ':'), "");
    EXPECT_EQ(pos, std::string::npos);

    float v = 0;
    // Starts true so that the first call is seen to clear it for a value without the mark.
    bool rt = true;
    EXPECT_EQ(parse_value_and_runtime(v, rt, "1.5"), 0);
    EXPECT_FALSE(rt);
    EXPECT_EQ(parse_value_and_runtime(v, rt, "1.5*"), 0);
    EXPECT_TRUE(rt);
    EXPECT_EQ(parse_value_and_runtime(v, rt, "1.5+"), 1);
    EXPECT_EQ(parse_value_and_runtime(v, rt, "1.5**"), 1);
    // The runtime mark needs a number before it.
    EXPECT_EQ(parse_value_and_runtime(v, rt, "*"), 1);
}

} // namespace
