// The descriptor grammar of the convolution drivers: completion of output
// sizes and paddings, refused texts, and printed text reading back.
#include <gtest/gtest.h>

#include <sstream>

#include "drivers/conv/conv.hpp"

namespace {

// Runs the convolution descriptor parser over tables of texts and checks the sizes it fills in,
// the texts it turns down and the way a printed descriptor parses again. Each table row pairs a
// text with a flag for reading it as a deconvolution, which exchanges input and output in the size
// formula. A successful parse must complete the missing sizes, and a failed one must leave the
// descriptor as it was. Printing depends on the global canonical, so the read-back test sets it
// before it streams a descriptor and clears it at the end.
struct completion_row_t {
    const char *name;
    const char *text;
    bool is_deconv;
    int64_t oh, ph, ph_r;
};

// With the kernel extent e = (kh - 1) * (dh + 1) + 1, the convolution rows follow oh = (ih - e + 2
// * ph) / sh + 1 and ph_r = (oh - 1) * sh + e - ih - ph. For ih8 kh3 sh2 that is oh = 5 / 2 + 1 =
// 3 and ph_r = 4 + 3 - 8 = -1: the last input row is not reached. The deconvolution rows exchange
// ih and oh, so ih4 kh4 sh2 ph1 gives oh = 3 * 2 + 4 - 2 = 8.
const completion_row_t completion_rows[] = {
        {"conv_output_derived", "ic16ih7oc16kh3", false, 5, 0, 0},
        {"conv_padding_derived", "ic16ih7oc16oh7kh3", false, 7, 1, 1},
        {"conv_uneven_stride", "ic1ih8oc1kh3sh2", false, 3, 0, -1},
        {"deconv_output_derived", "ic16ih4oc16kh3ph1", true, 4, 1, 1},
        {"deconv_stride2", "ic8ih4oc8kh4sh2ph1", true, 8, 1, 1},
        {"conv_dilated", "ic4ih9oc4kh3dh1", false, 5, 0, 0},
        {"conv_zero_output_kept", "ic4ih2oc4kh3", false, 0, 0, 0},
        {"conv_given_values_kept", "ic4ih8oc4oh3kh3ph3", false, 3, 3, -6},
};

TEST(ConvDesc, Completion) {
    for (const auto &row : completion_rows) {
        conv::desc_t d {};
        ASSERT_EQ(conv::str2desc(&d, row.text, row.is_deconv), OK) << row.name;
        EXPECT_EQ(d.oh, row.oh) << row.name << ": oh";
        EXPECT_EQ(d.ph, row.ph) << row.name << ": ph";
        EXPECT_EQ(d.ph_r, row.ph_r) << row.name << ": ph_r";
    }
}

struct refused_row_t {
    const char *name;
    const char *text;
    bool is_deconv;
};

// The derived sizes have a sharp edge: ih2 kh5 gives oh = 2 - 5 + 1 = -2 and is refused, while an
// output of exactly zero still parses. With ih7 oh3 kh3 the total padding would be 2 + 3 - 7 = -2,
// which makes ph itself negative; a negative ph_r alone is accepted.
const refused_row_t refused_rows[] = {
        {"zero_groups", "g0ic4oc4ih5kh3", false},
        {"zero_ic", "ic0oc4ih5kh3", false},
        {"missing_oc", "ic4ih5kh3", false},
        {"zero_stride", "ic4oc4ih5kh3sh0", false},
        {"negative_mb", "mb-1ic4oc4ih5kh3", false},
        {"missing_kernel", "ic4oc4ih5", false},
        {"unknown_character", "ic4oc4ih5kh3x", false},
        {"double_underscore", "ic4__oc4ih5kh3", false},
        {"derived_negative_padding", "ic16ih7oc16oh3kh3", false},
        {"derived_negative_output", "ic4ih2oc4kh5", false},
        {"no_spatial_dimension", "ic4oc4", false},
        {"number_beyond_64_bits", "ic99999999999999999999999oc4ih5kh3", false},
        {"channels_beyond_limit", "ic4oc268435457ih5kh3", false},
        {"groups_beyond_limit", "g999999999999ic4oc4ih5kh3", false},
        {"deconv_output_beyond_64_bits",
                "ic4oc4ih9223372036854775807kh3sh9223372036854775807", true},
};

TEST(ConvDesc, Refused) {
    for (const auto &row : refused_rows) {
        conv::desc_t d {};
        // A marker that no row's text contains, so a parser that writes into the descriptor before
        // it finds the error is caught below.
        d.ic = 77;
        EXPECT_EQ(conv::str2desc(&d, row.text, row.is_deconv), FAIL)
                << row.name;
        EXPECT_EQ(d.ic, 77) << row.name << ": descriptor changed on failure";
    }
}

TEST(ConvDesc, KeysAnyOrderLastWinsNameLast) {
    conv::desc_t d {};
    ASSERT_EQ(conv::str2desc(&d, "ic4ic8oc4ih5kh3", false), OK);
    EXPECT_EQ(d.ic, 8);

    // The group count is given last here but has to be printed first; an explicit g1 counts as
    // having groups even though it equals ungrouped.
    ASSERT_EQ(conv::str2desc(&d, "oc4ic4ih5kh3g1", false), OK);
    EXPECT_TRUE(d.has_groups);
    std::stringstream ss;
    ss << d;
    EXPECT_EQ(ss.str().rfind("g1", 0), 0u) << ss.str();

    // The n key ends the grammar: what follows is the name, even if it looks like keys, so ic
    // stays 4. A single underscore between keys is skipped.
    ASSERT_EQ(conv::str2desc(&d, "ic4_oc4ih5kh3nmb2ic8", false), OK);
    EXPECT_STREQ(d.name, "mb2ic8");
    EXPECT_EQ(d.ic, 4);

    // An empty name is still a name, and its bare n must survive printing.
    ASSERT_EQ(conv::str2desc(&d, "ic4oc4ih5kh3n", false), OK);
    ss.str("");
    ss << d;
    EXPECT_EQ(ss.str().back(), 'n') << ss.str();
}

struct readback_row_t {
    const char *name;
    const char *text;
    bool is_deconv;
};

const readback_row_t readback_rows[] = {
        {"2d_derived", "ic16ih7oc16kh3", false},
        {"1d", "mb3ic16iw9oc8kw3pw1", false},
        {"3d_strided", "ic4id5ih6iw7oc8kd3kh3kw3sd2sh2sw1pd1ph1pw0", false},
        {"grouped_dilated", "g2ic8ih9iw9oc8kh3kw3dh1dw2ph2pw3", false},
        {"negative_end_pad", "ic1ih8oc1kh3sh2", false},
        {"named", "ic4ih5oc4kh3nresnet:a", false},
        {"deconv_stride2", "ic8ih4iw4oc8kh4kw4sh2sw2ph1pw1", true},
};

// The canonical form always prints the groups, so it reads back with
// has_groups set; every size stays the same.
bool same_desc(const conv::desc_t &a, const conv::desc_t &b, bool canon) {
    // The flag is widened for the first descriptor alone, so the arguments are not
    // interchangeable: a is the source and b the one read back.
    const bool ga = a.has_groups || canon, gb = b.has_groups;
    // Both arrays must list the fields in the same order, because they are compared by index.
    const int64_t va[] = {a.g, a.mb, a.ic, a.id, a.ih, a.iw, a.oc, a.od,
            a.oh, a.ow, a.kd, a.kh, a.kw, a.sd, a.sh, a.sw, a.pd, a.ph, a.pw,
            a.pd_r, a.ph_r, a.pw_r, a.dd, a.dh, a.dw, a.ndims, ga};
    const int64_t vb[] = {b.g, b.mb, b.ic, b.id, b.ih, b.iw, b.oc, b.od,
            b.oh, b.ow, b.kd, b.kh, b.kw, b.sd, b.sh, b.sw, b.pd, b.ph, b.pw,
            b.pd_r, b.ph_r, b.pw_r, b.dd, b.dh, b.dw, b.ndims, gb};
    for (size_t i = 0; i < sizeof(va) / sizeof(va[0]); ++i)
        if (va[i] != vb[i]) return false;
    // The first condition guards the second: once both names are null or both are set, a non-null
    // a.name means b.name can be turned into a comparison too.
    return (a.name == nullptr) == (b.name == nullptr)
            && (!a.name || std::string(a.name) == b.name);
}

TEST(ConvDesc, PrintedTextReadsBack) {
    for (const bool canon : {false, true}) {
        canonical = canon;
        for (const auto &row : readback_rows) {
            conv::desc_t d {}, back {};
            ASSERT_EQ(conv::str2desc(&d, row.text, row.is_deconv), OK)
                    << row.name;
            std::stringstream ss;
            ss << d;
            const std::string printed = ss.str();
            ASSERT_EQ(conv::str2desc(&back, printed.c_str(), row.is_deconv), OK)
                    << row.name << ": printed '" << printed << "'";
            EXPECT_TRUE(same_desc(d, back, canon))
                    << row.name << ": '" << printed << "' reads back differently";
        }
    }
    canonical = false;
}

} // namespace
