// Convolution problems: operation counts, generated scales and zero points,
// the reproducer line and the configuration table.
#include <gtest/gtest.h>

#include <sstream>

#include "core/utils.hpp"
#include "drivers/conv/conv.hpp"

namespace {

// Builds convolution problems from descriptor texts and checks what can be known about them
// without running the library: operation counts, generated quantization values, validity, Winograd
// range, configuration tables and the printed reproducer line. The helper parse feeds most tests;
// it reports a bad text as a non-fatal failure, so the test goes on with the descriptor it has. A
// problem combines that descriptor with direction, configuration, tags, algorithm and attributes,
// and an optional minibatch argument replaces the one in the text. Configurations are compared by
// address, which works because looking up the same name gives the same table.
conv::desc_t parse(const char *text, bool is_deconv) {
    conv::desc_t d {};
    EXPECT_EQ(conv::str2desc(&d, text, is_deconv), OK) << text;
    return d;
}

// The count is two operations for each pair of an output point and a kernel tap that lands inside
// the input, times the channel factor mb * ic * oc / g. For iw3 kw3 pw1 the three outputs see 2 +
// 3 + 2 = 7 taps, so 14. The deconvolution walks its 4 input points over 8 outputs and keeps 3 + 4
// + 4 + 3 = 14 taps, so 28.
TEST(ConvProblem, OperationCount) {
    struct row_t {
        const char *name, *text;
        bool is_deconv;
        double ops;
    } rows[] = {
            {"conv_padded_width", "mb1ic1oc1iw3kw3pw1", false, 14},
            {"deconv_stride2", "mb1ic1oc1iw4ow8kw4sw2pw1", true, 28},
            {"conv_grouped", "mb2g2ic4oc4iw3kw1", false, 2.0 * 2 * 4 * 4 / 2 * 3},
    };
    for (const auto &r : rows) {
        const conv::prb_t p(parse(r.text, r.is_deconv), FWD_B, conv::conf_f32,
                "any", "any", "any", conv::DIRECT, attr_t(), 0, r.is_deconv);
        EXPECT_EQ(p.ops, r.ops) << r.name;
    }
}

// The count against the pair-by-pair definition, on shapes where the
// output side or the kernel side is the longer one, with strides,
// dilations and paddings that leave taps outside.
TEST(ConvProblem, OperationCountMatchesPairs) {
    // Minibatch and channels are 1 in these rows, so the channel factor drops out and the pair
    // count can be compared directly.
    const struct {
        const char *name, *text;
        bool is_deconv;
    } rows[] = {
            {"long_output", "mb1ic1oc1iw40kw3sw2pw2dw1", false},
            {"long_kernel", "mb1ic1oc1iw9ow3kw8sw3pw5dw2", false},
            {"deconv_dilated", "mb1ic1oc1iw7kw3sw2pw1dw1", true},
            {"3d_asymmetric", "mb1ic1oc1id5ih6iw7kd2kh3kw4sh2pd1ph2pw0", false},
    };
    for (const auto &r : rows) {
        const conv::prb_t p(parse(r.text, r.is_deconv), FWD_B, conv::conf_f32,
                "any", "any", "any", conv::DIRECT, attr_t(), 0, r.is_deconv);
        // o is the side that is walked and i the side that taps must fall into. For a
        // deconvolution the kernel is laid around input points and lands in the output, hence the
        // swap.
        int64_t o[3] = {p.od, p.oh, p.ow}, i[3] = {p.id, p.ih, p.iw};
        if (r.is_deconv)
            for (int k = 0; k < 3; ++k)
                std::swap(o[k], i[k]);
        double pairs = 0;
        for (int64_t a = 0; a < o[0]; ++a)
        for (int64_t b = 0; b < o[1]; ++b)
        for (int64_t c = 0; c < o[2]; ++c)
        for (int64_t x = 0; x < p.kd; ++x)
        for (int64_t y = 0; y < p.kh; ++y)
        for (int64_t z = 0; z < p.kw; ++z) {
            // A dilation of 0 means adjacent taps, so the step is dd + 1. Along the width with sw2
            // pw2 dw1, output 1 and tap 2 give 1 * 2 - 2 + 2 * 2 = 4. The start padding alone sets
            // the position; the bounds check below takes care of the end.
            const int64_t d = a * p.sd - p.pd + x * (p.dd + 1);
            const int64_t h = b * p.sh - p.ph + y * (p.dh + 1);
            const int64_t w = c * p.sw - p.pw + z * (p.dw + 1);
            if (d >= 0 && d < i[0] && h >= 0 && h < i[1] && w >= 0 && w < i[2])
                pairs += 1;
        }
        EXPECT_EQ(p.ops, 2.0 * pairs) << r.name;
    }
}

// Sizes far beyond any run are counted without looping over them and
// without overflowing the channel factor.
TEST(ConvProblem, OperationCountOfHugeShapes) {
    // The pairs alone number about 4e24, past any 64-bit integer, and the minibatch argument of
    // 2^62 multiplies that further. A positive result shows that the sum did not wrap, and
    // finishing at all shows that it is found in closed form.
    const conv::prb_t p(parse("mb1ic1oc1iw4000000000000kw2000000000000", false),
            FWD_B, conv::conf_f32, "any", "any", "any", conv::DIRECT, attr_t(),
            int64_t(1) << 62, false);
    EXPECT_GT(p.ops, 0.0);
}

TEST(ConvProblem, GeneratedScalesAndZeroPoints) {
    // A common scale of 1 changes nothing, and a null pointer stands for that; any caller must be
    // ready for it.
    EXPECT_EQ(conv::generate_oscales(attr_t::scale_t(attr_t::COMMON, 1.f), 16),
            nullptr);
    // A common scale needs one entry whatever the channel count is. The arrays belong to the
    // caller, who releases them with zfree.
    float *one = conv::generate_oscales(attr_t::scale_t(attr_t::COMMON, 0.5f), 16);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one[0], 0.5f);
    zfree(one);

    // Two sequences are interleaved: even entries halve from 1 and odd ones double from 0.5.
    // Leaving the range 1/32 to 32 wraps by a factor of 1024, so after 0.03125 entry 12 is 1/64 *
    // 1024 = 16, and after 32 entry 15 is 64 / 1024 = 0.0625. Powers of two are exact in float,
    // which allows the equality check.
    const float expected[16] = {1, 0.5, 0.5, 1, 0.25, 2, 0.125, 4, 0.0625, 8,
            0.03125, 16, 16, 32, 8, 0.0625};
    float *s = conv::generate_oscales(attr_t::scale_t(attr_t::PER_OC, 1.f), 16);
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(s[i], expected[i]) << "scale " << i;
    zfree(s);

    attr_t::zero_points_t zp;
    // Without a zero point set for the argument there is no array.
    EXPECT_EQ(conv::generate_zero_points(VYXL_ARG_SRC, zp, 8), nullptr);
    // The per-channel values cycle with period three from the given one: entry 4 is 5 + 4 % 3 = 6.
    zp.set(VYXL_ARG_SRC, attr_t::PER_DIM_1, 5, false);
    int32_t *z = conv::generate_zero_points(VYXL_ARG_SRC, zp, 7);
    ASSERT_NE(z, nullptr);
    const int32_t zexp[7] = {5, 6, 7, 5, 6, 7, 5};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(z[i], zexp[i]) << "zero point " << i;
    zfree(z);
    // Zero points are kept per argument, so setting the source leaves the destination without any.
    EXPECT_EQ(conv::generate_zero_points(VYXL_ARG_DST, zp, 8), nullptr);
}

TEST(ConvProblem, ReproducerLine) {
    driver_name = "conv";
    attr_t attr;
    attr.oscale = attr_t::scale_t(attr_t::PER_OC, 2.f);
    // The last argument, 1, replaces the mb4 of the text.
    const conv::prb_t p(parse("mb4ic8ih5oc8kh3", false), BWD_D,
            conv::str2cfg("u8s8u8"), "axb", "any", "any", conv::WINO, attr, 1);
    std::stringstream ss;
    ss << p;
    const std::string line = ss.str();
    EXPECT_NE(line.find("--conv "), std::string::npos) << line;
    EXPECT_NE(line.find("--dir=BWD_D --cfg=u8s8u8 --stag=axb --alg=wino "),
            std::string::npos)
            << line;
    // Options at their default value are left out of the line.
    EXPECT_EQ(line.find("--wtag"), std::string::npos) << line;
    // The minibatch override is in the descriptor.
    EXPECT_NE(line.find("mb1ic8"), std::string::npos) << line;

    // With all options at their defaults just the descriptor remains. It shows the derived oh = 5
    // - 3 + 1 = 3 and fills the width that the text left out with ones and zero padding.
    const conv::prb_t def(parse("ic8ih5oc8kh3", false), FWD_B, conv::conf_f32,
            "any", "any", "any", conv::DIRECT, attr_t());
    ss.str("");
    ss << def;
    EXPECT_EQ(ss.str(), "--conv ic8ih5iw1oc8oh3ow1kh3kw1ph0pw0");
}

// A name spells source, weights and destination, or one type for all three; bias and accumulator
// follow from them. The integer rows accumulate in s32 with an f32 bias, and f16 keeps an f16 bias
// but accumulates in f32.
TEST(ConvConfig, NamesAndEntries) {
    struct row_t {
        const char *name;
        vyxl_data_type_t src, wei, bia, dst, acc;
    } rows[] = {
            {"f32", vyxl_f32, vyxl_f32, vyxl_f32, vyxl_f32, vyxl_f32},
            {"bf16", vyxl_bf16, vyxl_bf16, vyxl_f32, vyxl_bf16, vyxl_f32},
            {"f16", vyxl_f16, vyxl_f16, vyxl_f16, vyxl_f16, vyxl_f32},
            {"u8s8u8", vyxl_u8, vyxl_s8, vyxl_f32, vyxl_u8, vyxl_s32},
            {"s8s8f32", vyxl_s8, vyxl_s8, vyxl_f32, vyxl_f32, vyxl_s32},
            {"bf16bf16f32", vyxl_bf16, vyxl_bf16, vyxl_f32, vyxl_f32, vyxl_f32},
            {"f32f32s8", vyxl_f32, vyxl_f32, vyxl_f32, vyxl_s8, vyxl_f32},
    };
    for (const auto &r : rows) {
        const conv::dt_conf_t *c = conv::str2cfg(r.name);
        EXPECT_EQ(c[SRC].dt, r.src) << r.name;
        EXPECT_EQ(c[WEI].dt, r.wei) << r.name;
        EXPECT_EQ(c[BIA].dt, r.bia) << r.name;
        EXPECT_EQ(c[DST].dt, r.dst) << r.name;
        EXPECT_EQ(c[ACC].dt, r.acc) << r.name;
        EXPECT_STREQ(conv::cfg2str(c), r.name);
        // A second lookup must give the same pointer, since callers compare configurations by
        // address.
        EXPECT_EQ(conv::str2cfg(r.name), c) << r.name << ": not interned";
    }
    EXPECT_EQ(conv::str2cfg("f32"), conv::conf_f32);
}

// Asking for Winograd yields a second table with the same name and a looser destination threshold,
// because its transforms round more than direct sums. The variant is kept too: two requests return
// one address.
TEST(ConvConfig, WinogradVariant) {
    const conv::dt_conf_t *c = conv::str2cfg("f32");
    EXPECT_EQ(conv::auto_cfg(conv::DIRECT, c), c);
    EXPECT_EQ(conv::auto_cfg(conv::AUTO, c), c);
    const conv::dt_conf_t *w = conv::auto_cfg(conv::WINO, c);
    EXPECT_NE(w, c);
    EXPECT_EQ(conv::auto_cfg(conv::WINO, c), w);
    EXPECT_STREQ(conv::cfg2str(w), "f32");
    EXPECT_EQ(w[DST].dt, vyxl_f32);
    EXPECT_LT(c[DST].eps, w[DST].eps);
    EXPECT_LE(w[DST].eps, 5e-4f);
}

using ConvConfigDeath = ::testing::Test;
// The lookup exits the process on a bad name, so each call runs in a child process. A name with
// two types, one with trailing text and a lone s8 are all refused.
TEST(ConvConfigDeath, UnknownNamesEndTheProgram) {
    for (const char *name : {"u8s8", "s8", "f32f32", "int8", "u8s8u8x", ""})
        EXPECT_EXIT(conv::str2cfg(name), ::testing::ExitedWithCode(1),
                "ERROR: unknown configuration")
                << name;
}

// These texts parse, so the refusal has to come from the problem. With g3, ic6 divides but oc5
// does not; ih2 kh3 derives a zero output, which the parser lets through. An empty reason means
// valid.
TEST(ConvProblem, Validity) {
    struct row_t {
        const char *name, *text;
        dir_t dir;
        bool valid;
    } rows[] = {
            {"valid", "g2ic4oc4ih5kh3", FWD_B, true},
            {"groups_not_dividing_oc", "g3ic6oc5ih5kh3", FWD_B, false},
            {"groups_not_dividing_ic", "g2ic5oc4ih5kh3", BWD_D, false},
            {"zero_output", "ic4ih2oc4kh3", FWD_B, false},
            {"bwd_dw", "ic4ih5oc4kh3", BWD_DW, false},
    };
    for (const auto &r : rows) {
        const conv::prb_t p(parse(r.text, false), r.dir, conv::conf_f32, "any",
                "any", "any", conv::DIRECT, attr_t());
        EXPECT_EQ(conv::invalid_reason(&p).empty(), r.valid) << r.name;
    }
}

// In range means a two-dimensional, ungrouped 3x3 kernel with unit strides, no dilation and
// paddings of at most 1.
TEST(ConvProblem, WinogradRange) {
    struct row_t {
        const char *name, *text;
        bool in_range;
    } rows[] = {
            {"pad1", "ic4ih8iw8oc4kh3kw3ph1pw1", true},
            {"pad0", "ic4ih8iw8oc4kh3kw3ph0pw0", true},
            {"pad2", "ic4ih8iw8oc4kh3kw3ph2pw2", false},
            {"kernel2", "ic4ih8iw8oc4kh2kw2ph1pw1", false},
            {"grouped", "g2ic4ih8iw8oc4kh3kw3ph1pw1", false},
            {"strided", "ic4ih8iw8oc4kh3kw3sh2sw2ph1pw1", false},
            {"dilated", "ic4ih8iw8oc4kh3kw3dh1dw1ph2pw2", false},
            {"1d", "ic4iw8oc4kw3pw1", false},
    };
    for (const auto &r : rows) {
        const conv::prb_t p(parse(r.text, false), FWD_B, conv::conf_f32, "any",
                "any", "any", conv::WINO, attr_t());
        EXPECT_EQ(conv::wino_in_range(&p, FWD_B), r.in_range) << r.name;
    }
    // The direction is passed apart from the problem, so one problem with an output scale can be
    // asked about twice.
    attr_t attr;
    attr.oscale = attr_t::scale_t(attr_t::COMMON, 2.f);
    const conv::prb_t p(parse("ic4ih8iw8oc4kh3kw3ph1pw1", false), FWD_B,
            conv::conf_f32, "any", "any", "any", conv::WINO, attr);
    EXPECT_FALSE(conv::wino_in_range(&p, FWD_B)) << "output scale forward";
    EXPECT_TRUE(conv::wino_in_range(&p, BWD_W)) << "weights ignore attributes";
}

} // namespace

namespace {

// Reads a reproducer line back: the options the problem printed and the
// descriptor, which comes last.
TEST(ConvProblem, ReproducerReadsBack) {
    driver_name = "conv";
    attr_t attr;
    const struct {
        const char *name, *text;
        dir_t dir;
        const char *cfg;
        conv::alg_t alg;
        const char *stag;
    } rows[] = {
            {"defaults", "ic16ih7oc16kh3", FWD_B, "f32", conv::DIRECT, "any"},
            {"int8_strided", "mb4g2ic8ih9iw9oc8kh3kw3sh2sw2ph1pw1", FWD_I,
                    "u8s8s32", conv::AUTO, "axb"},
            {"backward_3d", "ic4id5ih5iw5oc4kd3kh3kw3", BWD_WB, "f32",
                    conv::WINO, "aBx8b"},
    };
    for (const auto &r : rows) {
        const conv::prb_t p(parse(r.text, false), r.dir, conv::str2cfg(r.cfg),
                r.stag, "any", "any", r.alg, attr);
        std::stringstream ss;
        ss << p;
        std::stringstream words(ss.str());
        std::string w, last;
        // These start values repeat the defaults that the printer omits; if they differed, an
        // absent option would be read back wrongly.
        dir_t dir = FWD_B;
        const conv::dt_conf_t *cfg = conv::conf_f32;
        conv::alg_t alg = conv::DIRECT;
        std::string stag = "any";
        while (words >> w) {
            // The offsets are the lengths of the prefixes: 6 for the three-letter options and 7
            // for --stag=.
            if (w.rfind("--dir=", 0) == 0) dir = str2dir(w.c_str() + 6);
            if (w.rfind("--cfg=", 0) == 0) cfg = conv::str2cfg(w.c_str() + 6);
            if (w.rfind("--alg=", 0) == 0) alg = conv::str2alg(w.c_str() + 6);
            if (w.rfind("--stag=", 0) == 0) stag = w.substr(7);
            last = w;
        }
        EXPECT_EQ(dir, p.dir) << r.name << ": " << ss.str();
        EXPECT_EQ(cfg, p.cfg) << r.name << ": " << ss.str();
        EXPECT_EQ(alg, p.alg) << r.name << ": " << ss.str();
        EXPECT_EQ(stag, p.stag) << r.name << ": " << ss.str();
        conv::desc_t back {};
        ASSERT_EQ(conv::str2desc(&back, last.c_str(), false), OK) << r.name;
        // Printing the rebuilt problem covers the fields that are not compared one by one above,
        // such as the completed descriptor.
        const conv::prb_t q(back, dir, cfg, stag, "any", "any", alg, attr);
        std::stringstream again;
        again << q;
        EXPECT_EQ(again.str(), ss.str()) << r.name;
    }
}

} // namespace
