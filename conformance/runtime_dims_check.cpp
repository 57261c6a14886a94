// Checks how the library treats dimensions known only at execution: such a
// descriptor has the run-time size, no memory can be made from it, every
// primitive kind but matmul and reorder refuses it as unimplemented.
#include "vyxl_test_common.hpp"

namespace vyxl {

// Googletest builds a new fixture object for each case, yet get_test_engine hands back the one
// shared engine. Only the cases that make a memory or a primitive descriptor use it; operation
// descriptors are built without an engine.
class runtime_dim_test : public ::testing::Test {
protected:
    engine eng = get_test_engine();
    void SetUp() override {}
};

namespace {
using tag = memory::format_tag;
using dt = memory::data_type;
const memory::dim RT = VYXL_RUNTIME_DIM_VAL;
} // namespace

// The run-time size value, spelled as a failed size assertion names it.
#define RUNTIME_SIZE_VAL ((size_t)(-9223372036854775807LL-1))
// The macro subtracts 1 from -9223372036854775807 because 9223372036854775808 does not fit a
// signed 64-bit literal; as a 64-bit size_t the result is that larger number. The compile-time
// check keeps the get_size assertions below tied to the library's constant.
static_assert(RUNTIME_SIZE_VAL == VYXL_RUNTIME_SIZE_VAL,
        "the run-time size value is the run-time dimension's bit pattern");

// Runs the operation expecting `status`; success is expected for 0.
#define CHECK_STATUS(status, ...) \
    catch_expected_failures([&]() { __VA_ARGS__; }, \
            (status) != vyxl_success, (status), false)
// Passes only when the operation throws vyxl::error with vyxl_unimplemented: another status is
// rethrown and a success throws std::exception, and either ends the case as failed. The arguments
// are variadic because commas inside braces, as in {1, 1}, would otherwise split them.
#define CHECK_UNIMPL(...) CHECK_STATUS(vyxl_unimplemented, __VA_ARGS__)
// A success status turns expect_to_fail off, so an error of any status fails the case,
// vyxl_unimplemented included.
#define CHECK_OK(...) CHECK_STATUS(vyxl_success, __VA_ARGS__)

// The descriptors are built outside the check, so a refusal there fails the case; only making the
// memory may fail, and with vyxl_invalid_arguments rather than vyxl_unimplemented.
TEST_F(runtime_dim_test, TestMemory) {
    memory::desc md_tag {{RT, RT}, dt::f32, tag::ab};
    ASSERT_EQ(md_tag.get_size(), RUNTIME_SIZE_VAL);
    CHECK_STATUS(vyxl_invalid_arguments,
            memory(md_tag, eng, VYXL_MEMORY_ALLOCATE));

    // Giving the strides as numbers does not make the size known, since the extents they multiply
    // are still open.
    memory::desc md_strides {{RT, RT}, dt::f32, {100, 1}, false};
    ASSERT_EQ(md_strides.get_size(), RUNTIME_SIZE_VAL);
    CHECK_STATUS(vyxl_invalid_arguments,
            memory(md_strides, eng, VYXL_MEMORY_ALLOCATE));
}

// The macro swallows an expected refusal, so the backward check still runs after the forward one
// has been refused.
TEST_F(runtime_dim_test, TestBNorm) {
    memory::desc d {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(batch_normalization_forward::desc(
            prop_kind::forward_training, d, 0.1f, 0u));
    CHECK_UNIMPL(batch_normalization_backward::desc(prop_kind::backward_data,
            d, d, 0.1f, 0u));
}

TEST_F(runtime_dim_test, TestBinary) {
    memory::desc d {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(binary::desc(algorithm::binary_add, d, d, d));
}

// The refusal is expected from the primitive descriptor here, with no operation descriptor before
// it. The joined axis 1 is known, 16 + 16 = 32; only axis 0 is open.
TEST_F(runtime_dim_test, TestConcat) {
    memory::desc d {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(concat::primitive_desc(1, {d, d}, eng, primitive_attr()));
}

// The known sizes agree, which leaves the open batch as the reason to refuse: 7 with kernel 3,
// stride 1 and padding 1 on both sides gives 7 - 3 + 2 + 1 = 7.
TEST_F(runtime_dim_test, TestConv) {
    memory::desc src_md {{RT, 16, 7, 7}, dt::f32, tag::abcd};
    memory::desc wei_md {{32, 16, 3, 3}, dt::f32, tag::abcd};
    memory::desc dst_md {{RT, 32, 7, 7}, dt::f32, tag::abcd};
    CHECK_UNIMPL(convolution_forward::desc(prop_kind::forward_training,
            algorithm::convolution_direct, src_md, wei_md, dst_md, {1, 1},
            {1, 1}, {1, 1}));
    CHECK_UNIMPL(convolution_backward_data::desc(algorithm::convolution_direct,
            src_md, wei_md, dst_md, {1, 1}, {1, 1}, {1, 1}));
    CHECK_UNIMPL(convolution_backward_weights::desc(
            algorithm::convolution_direct, src_md, wei_md, dst_md, {1, 1},
            {1, 1}, {1, 1}));
}

// The convolution sizes also fit the transposed formula: (7 - 1) * 1 + 3 - 2 = 7.
TEST_F(runtime_dim_test, TestDeconv) {
    memory::desc src_md {{RT, 16, 7, 7}, dt::f32, tag::abcd};
    memory::desc wei_md {{32, 16, 3, 3}, dt::f32, tag::abcd};
    memory::desc dst_md {{RT, 32, 7, 7}, dt::f32, tag::abcd};
    CHECK_UNIMPL(deconvolution_forward::desc(prop_kind::forward_training,
            algorithm::deconvolution_direct, src_md, wei_md, dst_md, {1, 1},
            {1, 1}, {1, 1}));
    CHECK_UNIMPL(deconvolution_backward_data::desc(
            algorithm::deconvolution_direct, src_md, wei_md, dst_md, {1, 1},
            {1, 1}, {1, 1}));
    CHECK_UNIMPL(deconvolution_backward_weights::desc(
            algorithm::deconvolution_direct, src_md, wei_md, dst_md, {1, 1},
            {1, 1}, {1, 1}));
}

TEST_F(runtime_dim_test, TestEltwise) {
    memory::desc d {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(eltwise_forward::desc(prop_kind::forward_training,
            algorithm::eltwise_relu, d, 0.1f, 0.f));
    CHECK_UNIMPL(
            eltwise_backward::desc(algorithm::eltwise_relu, d, d, 0.1f, 0.f));
}

// Each of the 32 outputs takes a whole 16 x 7 x 7 input, so the weights repeat the source's
// trailing sizes.
TEST_F(runtime_dim_test, TestInnerProduct) {
    memory::desc src_md {{RT, 16, 7, 7}, dt::f32, tag::abcd};
    memory::desc wei_md {{32, 16, 7, 7}, dt::f32, tag::abcd};
    memory::desc dst_md {{RT, 32}, dt::f32, tag::ab};
    CHECK_UNIMPL(inner_product_forward::desc(
            prop_kind::forward_training, src_md, wei_md, dst_md));
    CHECK_UNIMPL(inner_product_backward_data::desc(src_md, wei_md, dst_md));
    CHECK_UNIMPL(inner_product_backward_weights::desc(src_md, wei_md, dst_md));
}

// The statistics have the data's shape without its last axis, so they carry the open size too.
TEST_F(runtime_dim_test, TestLNorm) {
    memory::desc md {{RT, 16, 16}, dt::f32, tag::abc};
    memory::desc stat_md {{RT, 16}, dt::f32, tag::ab};
    CHECK_UNIMPL(layer_normalization_forward::desc(prop_kind::forward_training,
            md, stat_md, 0.1f, 0u));
    CHECK_UNIMPL(layer_normalization_backward::desc(prop_kind::backward_data,
            md, md, stat_md, 0.1f, 0u));
}

TEST_F(runtime_dim_test, TestLRN) {
    memory::desc d {{RT, 16, 7, 7}, dt::f32, tag::abcd};
    CHECK_UNIMPL(lrn_forward::desc(prop_kind::forward_training,
            algorithm::lrn_across_channels, d, 5, 1.f, 0.75f, 1.0f));
    CHECK_UNIMPL(lrn_backward::desc(
            algorithm::lrn_across_channels, d, d, 5, 1.f, 0.75f, 1.0f));
}

// The inner size 3 is known on both sides, while both outer sizes, and so the whole product shape,
// stay open. Only the operation descriptor is made; nothing is executed.
TEST_F(runtime_dim_test, TestMatmul_CPU) {
    memory::desc a_md {{RT, 3}, dt::f32, tag::ab};
    memory::desc b_md {{3, RT}, dt::f32, tag::ba};
    memory::desc c_md {{RT, RT}, dt::f32, tag::ab};
    CHECK_OK(matmul::desc(a_md, b_md, c_md));
}

// The known sizes agree: (8 - 2) / 2 + 1 = 4.
TEST_F(runtime_dim_test, TestPool) {
    memory::desc src_md {{RT, 16, 8, 8}, dt::f32, tag::abcd};
    memory::desc dst_md {{RT, 16, 4, 4}, dt::f32, tag::abcd};
    CHECK_UNIMPL(pooling_forward::desc(prop_kind::forward_training,
            algorithm::pooling_max, src_md, dst_md, {2, 2}, {2, 2}, {0, 0},
            {0, 0}));
    CHECK_UNIMPL(pooling_backward::desc(algorithm::pooling_max, src_md, dst_md,
            {2, 2}, {2, 2}, {0, 0}, {0, 0}));
}

TEST_F(runtime_dim_test, TestReorder_CPU) {
    memory::desc src_md {{RT, 16, 8, 8}, dt::f32, tag::abcd};
    memory::desc dst_md {{RT, 16, 8, 8}, dt::f32, tag::acdb};
    CHECK_OK(reorder::primitive_desc(
            eng, src_md, eng, dst_md, primitive_attr(), false));
}

// Only the layer and iteration tensors have open sizes; the weights and bias are fully known.
TEST_F(runtime_dim_test, TestRNN) {
    memory::dim l = 10, g = 1, d = 1;
    memory::desc src_layer_md {{RT, RT, 8}, dt::f32, tag::abc};
    memory::desc src_iter_md {{l, d, RT, 8}, dt::f32, tag::abcd};
    memory::desc wei_layer_md {{l, d, 8, g, 8}, dt::f32, tag::abcde};
    memory::desc wei_iter_md {{l, d, 8, g, 8}, dt::f32, tag::abcde};
    memory::desc bia_md {{l, d, g, 8}, dt::f32, tag::abcd};
    memory::desc dst_layer_md {{RT, RT, 8}, dt::f32, tag::abc};
    memory::desc dst_iter_md {{l, d, RT, 8}, dt::f32, tag::abcd};
    CHECK_UNIMPL(vanilla_rnn_forward::desc(prop_kind::forward_training,
            algorithm::eltwise_relu, rnn_direction::unidirectional_left2right,
            src_layer_md, src_iter_md, wei_layer_md, wei_iter_md, bia_md,
            dst_layer_md, dst_iter_md, 0u, 0.f, 0.f));
}

// The group argument 4 divides the known axis size 16, so it gives no other ground for refusal.
TEST_F(runtime_dim_test, TestShuffle) {
    memory::desc md {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(shuffle_forward::desc(prop_kind::forward_training, md, 1, 4));
    CHECK_UNIMPL(shuffle_backward::desc(md, 1, 4));
}

TEST_F(runtime_dim_test, TestSoftmax) {
    memory::desc md {{RT, 16}, dt::f32, tag::ab};
    CHECK_UNIMPL(softmax_forward::desc(prop_kind::forward_training, md, 1));
    CHECK_UNIMPL(softmax_backward::desc(md, md, 1));
}

TEST_F(runtime_dim_test, TestSum) {
    memory::desc md {{RT, 16, 3, 3}, dt::f32, tag::abcd};
    CHECK_UNIMPL(sum::primitive_desc({1.f, 1.f}, {md, md}, eng, primitive_attr()));
}

} // namespace vyxl
