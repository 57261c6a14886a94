// Checks the layouts that the library picks for a forward convolution whose
// source, weights and destination layouts are left to it (format "any"),
// over the five convolution layers of the AlexNet image network.
#include <cstdint>

#include "cpu_isa_traits.hpp"
#include "vyxl_test_common.hpp"

namespace vyxl {

namespace {
enum { fmt_plain = 0, fmt_blocked = 1 };

// Plain means a strided layout with no inner block. Blocked means exactly one inner block, of 8 or
// 16, over dimension 1, which is the channel dimension of source and destination. A layout with
// two inner blocks matches neither, and an unknown fmt gives false.
bool check_fmt(const vyxl_memory_desc_t &md, int fmt) {
    // The blocking fields describe the layout only for this format kind, so the kind is tested
    // before they are read.
    if (md.format_kind != vyxl_blocked) return false;
    if (fmt == fmt_plain) return md.blocking.inner_nblks == 0;
    if (fmt == fmt_blocked)
        return md.blocking.inner_nblks == 1 && md.blocking.inner_idxs[0] == 1
                && (md.blocking.inner_blks[0] == 8
                        || md.blocking.inner_blks[0] == 16);
    return false;
}

// Usable within the library's limit and on this processor.
bool sse41_usable() {
    // The sse41 level is the single bit 0x1, so a nonzero result of the AND is enough here; a
    // level of several bits would need a comparison with the whole level.
    return (impl::cpu::x64::get_max_cpu_isa_mask(false)
                   & impl::cpu::x64::sse41)
            && impl::cpu::x64::cpu.has(Xbyak::util::Cpu::tSSE41);
}
} // namespace

struct conv_any_fmt_test_params {
    prop_kind aprop_kind;
    algorithm aalgorithm;
    int expected_src_fmt;
    int expected_dst_fmt;
    struct {
        memory::dim mb, groups, ic, ih, iw, oc, oh, ow, kh, kw, ph, pw, sh,
                sw;
        memory::dim reserved[2];
    } sizes;
};

template <typename data_t>
class convolution_any_fmt_test
    : public ::testing::TestWithParam<conv_any_fmt_test_params> {
protected:
    // Runs the whole check: it describes the convolution with open layouts, lets the library
    // choose while creating the primitive descriptor, then compares the chosen source and
    // destination layouts with the row. The weights layout is left open but is not compared.
    void SetUp() override {
        // Returning here leaves the instance passed, because the test body holds no check.
        if (!sse41_usable()) return;

        const conv_any_fmt_test_params p = ::testing::TestWithParam<
                conv_any_fmt_test_params>::GetParam();
        ASSERT_EQ(p.aprop_kind, prop_kind::forward);
        ASSERT_EQ(p.aalgorithm, algorithm::convolution_direct);
        auto eng = get_test_engine();
        const memory::data_type data_type = memory::data_type::f32;
        const auto &cd = p.sizes;

        auto c_src_desc = memory::desc(
                {cd.mb, cd.ic, cd.ih, cd.iw}, data_type, memory::format_tag::any);
        // Grouped weights carry a leading group dimension, with the channels divided among the
        // groups. The second row (2 groups, 96 in, 256 out) gives {2, 128, 48, 5, 5}. Both channel
        // counts must therefore be multiples of groups.
        auto c_weights_desc = cd.groups > 1
                ? memory::desc({cd.groups, cd.oc / cd.groups,
                                       cd.ic / cd.groups, cd.kh, cd.kw},
                        data_type, memory::format_tag::any)
                : memory::desc({cd.oc, cd.ic, cd.kh, cd.kw}, data_type,
                        memory::format_tag::any);
        auto c_dst_desc = memory::desc(
                {cd.mb, cd.oc, cd.oh, cd.ow}, data_type, memory::format_tag::any);

        // The same padding is given for both sides. The sizes of a row must agree with it: in the
        // first row (227 - 11 + 0) / 4 + 1 = 55, the output height and width.
        auto conv_desc = convolution_forward::desc(p.aprop_kind, p.aalgorithm,
                c_src_desc, c_weights_desc, c_dst_desc, {cd.sh, cd.sw},
                {cd.ph, cd.pw}, {cd.ph, cd.pw});

        auto conv_prim_desc
                = convolution_forward::primitive_desc(conv_desc, eng);

        ASSERT_TRUE(check_fmt(conv_prim_desc.src_desc().data, p.expected_src_fmt));
        ASSERT_TRUE(check_fmt(conv_prim_desc.dst_desc().data, p.expected_dst_fmt));
    }
};

using conv_any_fmt_test_float = convolution_any_fmt_test<float>;

// The body is empty because SetUp does the work once for each row.
TEST_P(conv_any_fmt_test_float, TestsConvolutionAnyFmt) {}

// The closing {0, 0} fills the reserved array after the fourteen sizes, which must be listed in
// the order of the struct.
#define ALEXNET_ROW(src, dst, ...) \
    conv_any_fmt_test_params { \
        prop_kind::forward, algorithm::convolution_direct, src, dst, { \
            __VA_ARGS__, {0, 0} \
        } \
    }

// Only the first layer expects a plain source: it has 3 input channels, fewer than the smallest
// accepted block of 8. The other sources have 96 channels or more.
INSTANTIATE_TEST_SUITE_P(TestConvolutionAlexnetAnyFmtForwardxlocked_CPU,
        conv_any_fmt_test_float,
        ::testing::Values(
                ALEXNET_ROW(fmt_plain, fmt_blocked, 2, 1, 3, 227, 227, 96, 55,
                        55, 11, 11, 0, 0, 4, 4),
                ALEXNET_ROW(fmt_blocked, fmt_blocked, 2, 2, 96, 27, 27, 256, 27,
                        27, 5, 5, 2, 2, 1, 1),
                ALEXNET_ROW(fmt_blocked, fmt_blocked, 2, 1, 256, 13, 13, 384,
                        13, 13, 3, 3, 1, 1, 1, 1),
                ALEXNET_ROW(fmt_blocked, fmt_blocked, 2, 2, 384, 13, 13, 384,
                        13, 13, 3, 3, 1, 1, 1, 1),
                ALEXNET_ROW(fmt_blocked, fmt_blocked, 2, 2, 384, 13, 13, 256,
                        13, 13, 3, 3, 1, 1, 1, 1)));

} // namespace vyxl
