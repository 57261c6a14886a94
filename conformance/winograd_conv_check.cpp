// Checks when the library offers a Winograd forward convolution: for a 3x3
// kernel with padding 1 on a CPU engine where the processor level the data
// types need is usable, and never for padding 2 or a 2x2 kernel.
#include <vector>

#include "cpu_isa_traits.hpp"
#include "vyxl_test_common.hpp"

namespace vyxl {

using tag = memory::format_tag;
using dt = memory::data_type;

struct wino_case {
    dt src_type;
    dt weights_type;
    bool expect_wino;
};

// Reports a construction that threw, whatever it threw, in one fixed text.
#define EXPECT_CONSTRUCTS(statement) \
    do { \
        bool thrown = false; \
        try { \
            statement; \
        } catch (...) { \
            thrown = true; \
        } \
        if (thrown) \
            GTEST_NONFATAL_FAILURE_("Expected: " #statement \
                                    " doesn't throw an exception.\n" \
                                    "  Actual: it throws."); \
    } while (0)

namespace {

// Dimensions and spatial lists of one case's convolution.
struct conv_shape {
    memory::dims src, weights, dst, strides, padding_l, padding_r;
};

const conv_shape small_padding {{1, 16, 7, 7}, {32, 16, 3, 3}, {1, 32, 7, 7},
        {1, 1}, {1, 1}, {1, 1}};
const conv_shape large_padding {{1, 16, 7, 7}, {32, 16, 3, 3}, {1, 32, 9, 9},
        {1, 1}, {2, 2}, {2, 2}};
const conv_shape unsupported_kernel {{1, 16, 5, 5}, {32, 16, 2, 2},
        {1, 32, 6, 6}, {1, 1}, {1, 1}, {1, 1}};

// A Winograd forward-training descriptor, every layout left to the library.
convolution_forward::desc wino_desc(const wino_case &c, const conv_shape &s) {
    memory::desc src_md {s.src, c.src_type, tag::any};
    memory::desc wei_md {s.weights, c.weights_type, tag::any};
    memory::desc dst_md {s.dst, c.src_type, tag::any};
    return convolution_forward::desc(prop_kind::forward_training,
            algorithm::convolution_winograd, src_md, wei_md, dst_md,
            s.strides, s.padding_l, s.padding_r);
}

} // namespace

class wino_conv_test : public ::testing::Test {
protected:
    engine eng = get_test_engine();
    std::vector<wino_case> cases;

    void SetUp() override {
        using namespace impl::cpu::x64;
        // The kind is asked once per record; the level only on a CPU.
        cases.push_back({dt::f32, dt::f32,
                get_test_engine_kind() == engine::kind::cpu
                        && mayiuse(avx512_common)});
        cases.push_back({dt::u8, dt::s8,
                get_test_engine_kind() == engine::kind::cpu
                        && mayiuse(avx512_core)});
    }
};

TEST_F(wino_conv_test, TestSmallPadding) {
    for (const auto &input : cases) {
        auto fwd_op_desc = wino_desc(input, small_padding);
        if (input.expect_wino) {
            EXPECT_CONSTRUCTS(
                    convolution_forward::primitive_desc(fwd_op_desc, eng));
        } else {
            EXPECT_ANY_THROW(
                    convolution_forward::primitive_desc(fwd_op_desc, eng));
        }
    }
}

TEST_F(wino_conv_test, TestLargePadding) {
    for (const auto &input : cases) {
        auto fwd_op_desc = wino_desc(input, large_padding);
        EXPECT_ANY_THROW(convolution_forward::primitive_desc(fwd_op_desc, eng));
    }
}

TEST_F(wino_conv_test, TestUnsupportedKernel) {
    for (const auto &input : cases) {
        auto fwd_op_desc = wino_desc(input, unsupported_kernel);
        EXPECT_ANY_THROW(convolution_forward::primitive_desc(fwd_op_desc, eng));
    }
}

} // namespace vyxl
