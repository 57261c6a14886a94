// Problem forms of the inner-product driver: descriptor grammar, the
// minibatch override, generated output scales, reproducer lines read back
// and the walk order.
#include <sstream>

#include <gtest/gtest.h>

#include "drivers/ip/ip.hpp"
#include "readback.hpp"

namespace {

// The numeric fields, desc_name and printed are compared only when ok is true; refused rows fill
// them with zeros and null pointers. A null desc_name in an accepted row means the parsed name
// must be null too.
struct ip_desc_case_t {
    const char *name;
    const char *text;
    bool ok;
    int ndims;
    int64_t mb, ic, id, ih, iw, oc;
    const char *desc_name;
    const char *printed;
};

// Accepted rows show the defaults: a minibatch of 2 and spatial sizes of 1 when a key is absent.
// ndims follows from the spatial keys given: none makes 2, width alone 3, height and width 4,
// depth as well 5. Keys may come in another order and with single underscores between them, but
// print in a fixed order without underscores, so "oc10_ic3" becomes "ic3oc10". In the out_of_range
// row the number exceeds what 64 bits hold.
const ip_desc_case_t ip_desc_cases[] = {
        {"full", "mb16ic1024oc1000", true, 2, 16, 1024, 1, 1, 1, 1000,
                nullptr, "mb16ic1024oc1000"},
        {"spatial_named", "ic64ih7iw7oc10_nfc6", true, 4, 2, 64, 1, 7, 7, 10,
                "fc6", "ic64ih7iw7oc10nfc6"},
        {"name_glued", "ic64oc10nfc7", true, 2, 2, 64, 1, 1, 1, 10, "fc7",
                "ic64oc10nfc7"},
        {"two_passes", "oc10_ic3", true, 2, 2, 3, 1, 1, 1, 10, nullptr,
                "ic3oc10"},
        {"name_sep", "ic3oc4_nfc", true, 2, 2, 3, 1, 1, 1, 4, "fc",
                "ic3oc4nfc"},
        {"width_only", "ic8iw5oc7", true, 3, 2, 8, 1, 1, 5, 7, nullptr,
                "ic8iw5oc7"},
        {"volume", "ic4id2ih3iw3oc5", true, 5, 2, 4, 2, 3, 3, 5, nullptr,
                "ic4id2ih3iw3oc5"},
        {"no_ic", "mb8oc10", false, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"zero_ic", "ic0oc4", false, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"no_oc", "ic3", false, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"negative", "ic-3oc4", false, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"unknown_key", "x1", false, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"two_separators", "ic3__oc4", false,
                0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
        {"out_of_range", "ic3oc99999999999999999999", false,
                0, 0, 0, 0, 0, 0, 0, nullptr, nullptr},
};

TEST(IpDesc, Grammar) {
    for (const auto &c : ip_desc_cases) {
        ip::desc_t d;
        const int st = ip::str2desc(&d, c.text);
        ASSERT_EQ(st == OK, c.ok) << "row " << c.name << ": '" << c.text << "'";
        // The contents of a descriptor after a failed parse are not part of the contract tested
        // here.
        if (!c.ok) continue;
        EXPECT_EQ(d.ndims, c.ndims) << "row " << c.name;
        EXPECT_EQ(d.mb, c.mb) << "row " << c.name;
        EXPECT_EQ(d.ic, c.ic) << "row " << c.name;
        EXPECT_EQ(d.id, c.id) << "row " << c.name;
        EXPECT_EQ(d.ih, c.ih) << "row " << c.name;
        EXPECT_EQ(d.iw, c.iw) << "row " << c.name;
        EXPECT_EQ(d.oc, c.oc) << "row " << c.name;
        // The null case needs its own check, since a missing name is a null pointer and not an
        // empty string.
        if (c.desc_name)
            EXPECT_STREQ(d.name, c.desc_name) << "row " << c.name;
        else
            EXPECT_EQ(d.name, nullptr) << "row " << c.name;
        std::stringstream ss;
        ss << d;
        EXPECT_EQ(ss.str(), c.printed) << "row " << c.name;
    }
}

TEST(IpProblem, MinibatchOverride) {
    ip::desc_t d;
    ASSERT_EQ(ip::str2desc(&d, "ic3oc4"), OK);
    // The printed problem opens with this global name, so it has to be set before the stream
    // output below.
    driver_name = "ip";
    const attr_t attr;
    // A nonzero minibatch argument replaces the descriptor's 2. The operation count must follow
    // the override: 2 * 16 * 3 * 4 = 384, not the 48 that the descriptor alone would give.
    const ip::prb_t p16(d, 16, FWD_B, ip::conf_f32(), "any", "any", "any", attr);
    std::stringstream s16;
    s16 << p16;
    EXPECT_EQ(s16.str(), "--ip mb16ic3oc4");
    EXPECT_EQ(p16.ops, 2. * 16 * 3 * 4);
    // Zero means no override, so the descriptor's minibatch of 2 stays.
    const ip::prb_t p0(d, 0, FWD_B, ip::conf_f32(), "any", "any", "any", attr);
    EXPECT_EQ(p0.mb, 2);
}

TEST(IpProblem, GeneratedOutputScales) {
    ip::desc_t d;
    ASSERT_EQ(ip::str2desc(&d, "ic3oc4"), OK);
    attr_t attr;
    // The per-channel policy makes the problem generate one scale for each of the 4 output
    // channels from the base value 1, and the values differ between channels.
    attr.oscale = attr_t::scale_t(attr_t::PER_OC, 1.f);
    const ip::prb_t p(d, 0, FWD_B, ip::conf_f32(), "any", "any", "any", attr);
    const float expected[] = {1, 0.5, 0.5, 1};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(p.oscales()[i], expected[i]) << "element " << i;
}

// Parses arguments as a command line would and returns the line of the resulting problem. It takes
// just the first entry of each option list, so arguments with several values would lose the rest.
std::string ip_line(const std::vector<const char *> &args) {
    ip::settings_t s;
    read_args(args, s, driver_loop::parse_option<ip::settings_t>, [&](const char *a) {
        EXPECT_EQ(ip::str2desc(&s.desc, a), OK) << a;
    });
    attr_t attr;
    attr.oscale = s.oscale[0];
    attr.post_ops = s.post_ops[0];
    attr.scratchpad_mode = s.scratchpad_mode[0];
    // Runs after the separate attribute options have been copied, because it works on the attr
    // they filled.
    handle_legacy_attr(attr, s.attr);
    const ip::prb_t p(s.desc, s.mb[0], s.dir[0], s.cfg[0], s.stag[0],
            s.wtag[0], s.dtag[0], attr);
    std::stringstream ss;
    ss << p;
    return ss.str();
}

// A null expected text leaves a row with the read-back check alone.
const readback_case_t ip_readback_cases[] = {
        {"defaults", {"ic3oc4"}, "--ip ic3oc4"},
        {"spatial_named", {"ic64ih7iw7oc10_nfc6"}, "--ip ic64ih7iw7oc10nfc6"},
        {"dir_cfg_tags",
                {"--dir=BWD_WB", "--cfg=u8s8u8", "--stag=axb", "--dtag=ab",
                        "ic8iw5oc7"},
                "--ip --dir=BWD_WB --cfg=u8s8u8 --stag=axb --dtag=ab "
                "ic8iw5oc7"},
        {"mb_override", {"--mb=16", "ic3oc4"}, "--ip mb16ic3oc4"},
        {"attributes",
                {"--attr-oscale=per_oc:0.5", "--attr-post-ops='sum;tanh'",
                        "--attr-scratchpad=user", "mb4ic4id2ih3iw3oc5"},
                nullptr},
};

TEST(IpReproducer, ReadsBackToTheSameProblem) {
    driver_name = "ip";
    for (const bool canon : {false, true}) {
        canonical_guard_t guard(canon);
        for (const auto &c : ip_readback_cases) {
            const std::string line = ip_line(c.args);
            // The expected texts are the short form, which omits defaults. The canonical form is
            // checked only for reading back to itself.
            if (c.expected && !canon) {
                EXPECT_EQ(line, c.expected) << "row " << c.name;
            }
            auto words = split_line(line);
            // The driver's name is checked and then dropped, since ip_line parses only options and
            // a descriptor.
            ASSERT_STREQ(words[0], "--ip") << "row " << c.name;
            words.erase(words.begin());
            EXPECT_EQ(ip_line(words), line)
                    << "row " << c.name << (canon ? " (canonical)" : "");
        }
    }
}

// A minibatch of 0 keeps the descriptor's 4, while 2 is the default and so isn't printed. The
// first two lines therefore differ only in "mb4", and both come before the first BWD_D line.
TEST(IpWalk, DirectionsOutermostMinibatchInnermost) {
    driver_name = "ip";
    ip::settings_t s;
    // No problem argument is given, so the callback does nothing; the descriptor is set directly
    // below.
    read_args({"--dir=FWD_B,BWD_D", "--mb=0,2"}, s, driver_loop::parse_option<ip::settings_t>,
            [](const char *) {});
    ASSERT_EQ(ip::str2desc(&s.desc, "mb4ic3oc4"), OK);
    const auto runs = listed_runs([&] { ip::check_correctness(s); });
    const std::vector<std::string> expected = {
            "--ip mb4ic3oc4",
            "--ip ic3oc4",
            "--ip --dir=BWD_D mb4ic3oc4",
            "--ip --dir=BWD_D ic3oc4",
    };
    EXPECT_EQ(runs, expected);
}

} // namespace
