// Operation-descriptor initialisers: which requests are accepted, which are
// malformed (2), and the run-time dimensions refused with exactly 3.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "vyxl.h"

namespace {

// Calls the operation-descriptor initialisers directly and checks their statuses, without creating
// an engine or a primitive. Each test lists named requests as lambdas in a table, and run() calls
// them in order and compares the results. The tables separate malformed requests, answered with
// invalid arguments, from well-formed ones with run-time dimensions, answered with unimplemented.
// After some tables, single calls look into the filled descriptor to check defaults and derived
// fields.
const vyxl_dim_t RT = VYXL_RUNTIME_DIM_VAL;

// Tag 0 selects the plain layout for the number of dimensions, so md({32}) uses vyxl_a and md({32,
// 16, 3, 3}) uses vyxl_abcd. The lookup covers at most six dimensions; a longer list needs an
// explicit tag or an extended table.
vyxl_memory_desc_t md(std::vector<vyxl_dim_t> dims, int tag = 0,
        vyxl_data_type_t dt = vyxl_f32) {
    vyxl_memory_desc_t m;
    static const int plain[] = {0, vyxl_a, vyxl_ab, vyxl_abc, vyxl_abcd,
            vyxl_abcde, vyxl_abcdef};
    if (tag == 0) tag = plain[dims.size()];
    EXPECT_EQ(vyxl_memory_desc_init_by_tag(&m, (int)dims.size(), dims.data(), dt,
                      (vyxl_format_tag_t)tag),
            vyxl_success);
    return m;
}

// The call is stored, not its result, so it happens inside run(). Lambdas that capture by
// reference need their descriptors to live until run() returns.
struct row_t {
    const char *name;
    std::function<vyxl_status_t()> init;
    vyxl_status_t expect;
};

// The check is non-fatal, so one wrong status does not hide the rows after it.
void run(const std::vector<row_t> &rows) {
    for (const auto &r : rows)
        EXPECT_EQ(r.init(), r.expect) << r.name;
}

// Taking the memory descriptors by value lets rows pass md() results inline while their addresses
// remain valid for the call. The default dilation has three zeros, enough for one to three spatial
// dimensions. The filled descriptor is dropped, as only the status matters here.
vyxl_status_t conv(vyxl_prop_kind_t prop, vyxl_alg_kind_t alg,
        vyxl_memory_desc_t src, vyxl_memory_desc_t wei,
        vyxl_memory_desc_t dst, std::vector<vyxl_dim_t> s,
        std::vector<vyxl_dim_t> pl, std::vector<vyxl_dim_t> pr,
        std::vector<vyxl_dim_t> dil = {0, 0, 0}, bool deconv = false,
        const vyxl_memory_desc_t *bias = nullptr) {
    // Convolution and deconvolution fill the same descriptor type, so one local serves both
    // branches.
    vyxl_convolution_desc_t cd;
    return deconv ? vyxl_dilated_deconvolution_forward_desc_init(&cd, prop, alg,
                            &src, &wei, bias, &dst, s.data(), dil.data(),
                            pl.data(), pr.data())
                  : vyxl_dilated_convolution_forward_desc_init(&cd, prop, alg,
                            &src, &wei, bias, &dst, s.data(), dil.data(),
                            pl.data(), pr.data());
}

TEST(desc_init, ConvolutionShapes) {
    const auto F = vyxl_forward_training;
    const auto D = vyxl_convolution_direct;
    // The weights are ordered as destination channels, source channels, then kernel; grouped
    // weights put the group count first. Two groups of 16 by 8 therefore match 32 destination and
    // 16 source channels, while three groups of 5 reach only 15 of the 16 source channels.
    const auto W = md({32, 16, 3, 3});
    // The bias needs one value per destination channel: 32 fits W, and 16, the source channel
    // count, does not.
    const auto bias32 = md({32}), bias16 = md({16});
    // An accepted convolution output equals (in - span + left + right) / stride + 1, rounded down
    // before the 1 is added. With input 5, kernel 3, stride 2 and paddings 1 and -1 that is 2 / 2
    // + 1 = 2, so 3 is refused. A stored dilation of 1 stretches kernel 3 to a span of 5, which
    // takes 9 to 5. Deconvolution inverts this: (3 - 1) * 2 + 3 - 1 = 6, so 7 is refused, and an
    // end padding of -1 adds one.
    run({
            {"3x3 pad 1", [&] { return conv(F, D, md({2, 16, 7, 7}), W, md({2, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_success},
            {"with bias", [&] { return conv(F, D, md({2, 16, 7, 7}), W, md({2, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}, {0, 0}, false, &bias32); }, vyxl_success},
            {"bias of the wrong size", [&] { return conv(F, D, md({2, 16, 7, 7}), W, md({2, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}, {0, 0}, false, &bias16); }, vyxl_invalid_arguments},
            {"negative end padding", [&] { return conv(F, D, md({1, 16, 5, 5}), W, md({1, 32, 2, 2}), {2, 2}, {1, 1}, {-1, -1}); }, vyxl_success},
            {"output off by one", [&] { return conv(F, D, md({1, 16, 5, 5}), W, md({1, 32, 3, 3}), {2, 2}, {1, 1}, {-1, -1}); }, vyxl_invalid_arguments},
            {"padding beyond the kernel", [&] { return conv(F, D, md({1, 1, 3, 4}), md({1, 1, 3, 3}), md({1, 1, 8, 5}), {1, 1}, {3, 1}, {4, 2}); }, vyxl_success},
            {"dilation stored as gap - 1", [&] { return conv(F, D, md({1, 16, 9, 9}), W, md({1, 32, 5, 5}), {1, 1}, {0, 0}, {0, 0}, {1, 1}); }, vyxl_success},
            {"groups of 2", [&] { return conv(F, D, md({1, 16, 7, 7}), md({2, 16, 8, 3, 3}), md({1, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_success},
            {"3 groups do not divide 16 channels", [&] { return conv(F, D, md({1, 16, 7, 7}), md({3, 11, 5, 3, 3}), md({1, 33, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"weights channels differ", [&] { return conv(F, D, md({1, 8, 7, 7}), W, md({1, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"batch differs", [&] { return conv(F, D, md({2, 16, 7, 7}), W, md({1, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"zero stride", [&] { return conv(F, D, md({1, 16, 7, 7}), W, md({1, 32, 7, 7}), {0, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"backward propagation kind", [&] { return conv(vyxl_backward_data, D, md({1, 16, 7, 7}), W, md({1, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"deconvolution algorithm", [&] { return conv(F, vyxl_deconvolution_direct, md({1, 16, 7, 7}), W, md({1, 32, 7, 7}), {1, 1}, {1, 1}, {1, 1}); }, vyxl_invalid_arguments},
            {"1-D", [&] { return conv(F, D, md({1, 16, 10}), md({32, 16, 3}), md({1, 32, 3}), {3}, {0}, {1}); }, vyxl_success},
            {"3-D", [&] { return conv(F, D, md({1, 16, 4, 4, 4}), md({32, 16, 1, 1, 1}), md({1, 32, 4, 4, 4}), {1, 1, 1}, {0, 0, 0}, {0, 0, 0}); }, vyxl_success},
            {"deconvolution stride 2", [&] { return conv(F, vyxl_deconvolution_direct, md({1, 16, 3, 3}), md({32, 16, 3, 3}), md({1, 32, 6, 6}), {2, 2}, {1, 1}, {0, 0}, {0, 0}, true); }, vyxl_success},
            {"deconvolution negative end padding", [&] { return conv(F, vyxl_deconvolution_direct, md({1, 16, 3, 3}), md({32, 16, 3, 3}), md({1, 32, 8, 8}), {2, 2}, {0, 0}, {-1, -1}, {0, 0}, true); }, vyxl_success},
            {"deconvolution output off by one", [&] { return conv(F, vyxl_deconvolution_direct, md({1, 16, 3, 3}), md({32, 16, 3, 3}), md({1, 32, 7, 7}), {2, 2}, {1, 1}, {0, 0}, {0, 0}, true); }, vyxl_invalid_arguments},
            {"deconvolution with a convolution algorithm", [&] { return conv(F, D, md({1, 16, 3, 3}), md({32, 16, 3, 3}), md({1, 32, 6, 6}), {2, 2}, {1, 1}, {0, 0}, {0, 0}, true); }, vyxl_invalid_arguments},
    });

    // The helper throws its descriptor away, so these calls go to the library directly to see what
    // gets stored.
    vyxl_convolution_desc_t cd;
    auto src = md({1, 16, 9, 9}), dst = md({1, 32, 5, 5});
    vyxl_dims_t s = {1, 1}, dil = {1, 1}, p = {0, 0};
    ASSERT_EQ(vyxl_dilated_convolution_forward_desc_init(&cd, vyxl_forward_inference,
                      vyxl_convolution_auto, &src, &W, nullptr, &dst, s, dil, p, p),
            vyxl_success);
    // The dilation is kept as it was passed, with 0 meaning a dense kernel.
    EXPECT_EQ(cd.dilates[0], 1);
    // A null bias is stored as a descriptor with no dimensions, so later readers can test ndims
    // and need no pointer.
    EXPECT_EQ(cd.bias_desc.ndims, 0);
    EXPECT_EQ(cd.accum_data_type, vyxl_f32);
    // The destination stays f32 in this second call, so the change of accumulator to s32 comes
    // from the integer source and weights.
    auto u8src = md({1, 16, 9, 9}, 0, vyxl_u8), s8w = md({32, 16, 3, 3}, 0, vyxl_s8);
    ASSERT_EQ(vyxl_dilated_convolution_forward_desc_init(&cd, vyxl_forward_inference,
                      vyxl_convolution_direct, &u8src, &s8w, nullptr, &dst, s, dil, p, p),
            vyxl_success);
    EXPECT_EQ(cd.accum_data_type, vyxl_s32);
}

TEST(desc_init, OtherKinds) {
    const auto F = vyxl_forward_training;
    // Most rows build on this shape. `other` differs from it only in having 8 channels, so rows
    // that use it fail on that mismatch alone.
    auto d = md({2, 16, 3, 3});
    auto d8 = md({2, 16, 3, 3}, vyxl_aBcd8b);
    auto other = md({2, 8, 3, 3});
    // These are plain output buffers, reused by the rows and left uninitialised. The table looks
    // only at statuses; contents are checked after it.
    vyxl_eltwise_desc_t ed;
    vyxl_softmax_desc_t sd;
    vyxl_shuffle_desc_t sh;
    vyxl_lrn_desc_t ld;
    vyxl_batch_normalization_desc_t bd;
    vyxl_layer_normalization_desc_t lnd;
    vyxl_pooling_desc_t pd;
    vyxl_inner_product_desc_t ip;
    vyxl_binary_desc_t bin;
    vyxl_matmul_desc_t mm;
    // Window 2 with stride 2 over 3 elements fits once: (3 - 2) / 2 rounds down to 0, plus 1 gives
    // 1. The pooling row with a 1x1 output is accepted, and the one with 2x2 is refused.
    vyxl_dims_t s2 = {2, 2}, k2 = {2, 2}, p0 = {0, 0};
    // Limits are tried on both sides where possible. Axis 3 is the last of four and axis 4 lies
    // outside. Group 4 divides 16 channels and 5 does not. Flags up to 7 pass and 8 is refused.
    // For binary, each src1 dimension must be 1 or equal to that of src0, so 1x16x1x1 passes and 8
    // channels against 16 does not. The matmul row fails because 3 columns on the left meet 5 rows
    // on the right.
    run({
            {"eltwise relu", [&] { return vyxl_eltwise_forward_desc_init(&ed, F, vyxl_eltwise_relu, &d8, 0, 0); }, vyxl_success},
            {"eltwise with a pooling algorithm", [&] { return vyxl_eltwise_forward_desc_init(&ed, F, vyxl_pooling_max, &d, 0, 0); }, vyxl_invalid_arguments},
            {"eltwise backward prop kind in forward", [&] { return vyxl_eltwise_forward_desc_init(&ed, vyxl_backward_data, vyxl_eltwise_relu, &d, 0, 0); }, vyxl_invalid_arguments},
            {"eltwise backward shapes differ", [&] { return vyxl_eltwise_backward_desc_init(&ed, vyxl_eltwise_relu, &other, &d, 0, 0); }, vyxl_invalid_arguments},
            {"softmax axis 3", [&] { return vyxl_softmax_forward_desc_init(&sd, F, &d, 3); }, vyxl_success},
            {"softmax axis 4", [&] { return vyxl_softmax_forward_desc_init(&sd, F, &d, 4); }, vyxl_invalid_arguments},
            {"logsoftmax backward", [&] { return vyxl_logsoftmax_backward_desc_init(&sd, &d, &d, 1); }, vyxl_success},
            {"shuffle group 4 of 16", [&] { return vyxl_shuffle_forward_desc_init(&sh, F, &d, 1, 4); }, vyxl_success},
            {"shuffle group 5 of 16", [&] { return vyxl_shuffle_forward_desc_init(&sh, F, &d, 1, 5); }, vyxl_invalid_arguments},
            {"lrn local size 0", [&] { return vyxl_lrn_forward_desc_init(&ld, F, vyxl_lrn_across_channels, &d, 0, 1, 0.75f, 1); }, vyxl_invalid_arguments},
            {"bnorm all flags", [&] { return vyxl_batch_normalization_forward_desc_init(&bd, F, &d, 1e-5f, 7); }, vyxl_success},
            {"bnorm unknown flag", [&] { return vyxl_batch_normalization_forward_desc_init(&bd, F, &d, 1e-5f, 8); }, vyxl_invalid_arguments},
            {"bnorm backward as forward training", [&] { return vyxl_batch_normalization_backward_desc_init(&bd, F, &d, &d, 1e-5f, 0); }, vyxl_invalid_arguments},
            {"lnorm stat of wrong dims", [&] { auto st = md({2, 8, 3}); return vyxl_layer_normalization_forward_desc_init(&lnd, F, &d, &st, 1e-5f, 0); }, vyxl_invalid_arguments},
            {"pooling 2x2 stride 2", [&] { auto dst = md({2, 16, 1, 1}); return vyxl_pooling_forward_desc_init(&pd, F, vyxl_pooling_max, &d, &dst, s2, k2, p0, p0); }, vyxl_success},
            {"pooling output off", [&] { auto dst = md({2, 16, 2, 2}); return vyxl_pooling_forward_desc_init(&pd, F, vyxl_pooling_max, &d, &dst, s2, k2, p0, p0); }, vyxl_invalid_arguments},
            {"inner product", [&] { auto w = md({10, 16, 3, 3}); auto o = md({2, 10}); return vyxl_inner_product_forward_desc_init(&ip, F, &d, &w, nullptr, &o); }, vyxl_success},
            {"inner product weights mismatch", [&] { auto w = md({10, 8, 3, 3}); auto o = md({2, 10}); return vyxl_inner_product_forward_desc_init(&ip, F, &d, &w, nullptr, &o); }, vyxl_invalid_arguments},
            {"binary broadcast src1", [&] { auto b = md({1, 16, 1, 1}); return vyxl_binary_desc_init(&bin, vyxl_binary_add, &d, &b, &d); }, vyxl_success},
            {"binary src1 not broadcastable", [&] { return vyxl_binary_desc_init(&bin, vyxl_binary_add, &d, &other, &d); }, vyxl_invalid_arguments},
            {"matmul K mismatch", [&] { auto a = md({4, 3}), b = md({5, 6}), c = md({4, 6}); return vyxl_matmul_desc_init(&mm, &a, &b, nullptr, &c); }, vyxl_invalid_arguments},
    });

    // A null statistics descriptor means plain f32 over all but the last
    // dimension.
    auto x = md({4, 5, 6});
    ASSERT_EQ(vyxl_layer_normalization_forward_desc_init(&lnd, F, &x, nullptr, 0.1f, 0),
            vyxl_success);
    // For data of 4x5x6 the derived statistics are 4x5. The comparison covers type and layout as
    // well as the shape.
    auto expect_stat = md({4, 5});
    EXPECT_TRUE(vyxl_memory_desc_equal(&lnd.stat_desc, &expect_stat));
    ASSERT_EQ(vyxl_batch_normalization_forward_desc_init(&bd, F, &d, 0.1f, 2),
            vyxl_success);
    // From 16 channels the initialiser derives two rows of 16 for scale and shift, and one value
    // per channel for the mean, both plain f32 although the caller described neither.
    auto expect_ss = md({2, 16}), expect_mean = md({16});
    EXPECT_TRUE(vyxl_memory_desc_equal(&bd.data_scaleshift_desc, &expect_ss));
    EXPECT_TRUE(vyxl_memory_desc_equal(&bd.stat_desc, &expect_mean));
}

// Run-time dimensions in data descriptors: exactly 3 at descriptor init
// for every kind but matmul, which accepts them.
TEST(desc_init, RuntimeDimensions) {
    const auto F = vyxl_forward_training;
    // Only the batch and layer normalisation rows pass this kind; the other backward initialisers
    // take no propagation kind.
    const auto B = vyxl_backward_data;
    // Wherever a dimension is known, it fits the operation. That leaves the run-time value as the
    // only ground for a refusal, so a status of invalid arguments would point to the wrong check
    // having fired.
    auto d = md({RT, 16, 3, 3});
    // Kernel 3 with stride 1 and padding 1 keeps 7 at 7, both as a convolution (7 - 3 + 2 + 1) and
    // as a deconvolution (6 + 3 - 2). One set of shapes thus serves all six rows.
    auto src = md({RT, 16, 7, 7}), wei = md({32, 16, 3, 3}), dst = md({RT, 32, 7, 7});
    vyxl_dims_t s = {1, 1}, p = {1, 1};
    // The weights span the whole source apart from the batch, 16x7x7, and give 32 outputs.
    auto ip_w = md({32, 16, 7, 7}), ip_dst = md({RT, 32});
    // The statistics drop the last data dimension, so the unknown batch appears in both
    // descriptors.
    auto ln = md({RT, 16, 16}), ln_stat = md({RT, 16});
    // Window 2 with stride 2 and no padding turns 8 into (8 - 2) / 2 + 1 = 4.
    auto pool_src = md({RT, 16, 8, 8}), pool_dst = md({RT, 16, 4, 4});
    vyxl_dims_t s2 = {2, 2}, k2 = {2, 2}, p0 = {0, 0};
    // The layer input leaves both time steps and batch open, and the state leaves only the batch
    // open. Weights and bias are fully known: 10 layers, one direction, one gate and 8 channels.
    auto sl = md({RT, RT, 8}), si = md({10, 1, RT, 8}), wl = md({10, 1, 8, 1, 8}),
         wi = md({10, 1, 8, 1, 8}), bias = md({10, 1, 1, 8});
    // Softmax runs over axis 1, the known 16, so the refusal concerns the batch and not the axis
    // being normalised.
    auto sm = md({RT, 16});
    vyxl_convolution_desc_t cd;
    vyxl_batch_normalization_desc_t bd;
    vyxl_layer_normalization_desc_t lnd;
    vyxl_eltwise_desc_t ed;
    vyxl_inner_product_desc_t ipd;
    vyxl_lrn_desc_t lrd;
    vyxl_pooling_desc_t pd;
    vyxl_rnn_desc_t rd;
    vyxl_shuffle_desc_t shd;
    vyxl_softmax_desc_t smd;
    vyxl_binary_desc_t bin;
    vyxl_matmul_desc_t mm;
    // Unimplemented, as distinct from invalid arguments: the request is well formed, but a
    // run-time size is not supported there. If an initialiser starts accepting such sizes, its row
    // has to change to success.
    const auto U = vyxl_unimplemented;
    run({
            {"bnorm fwd", [&] { return vyxl_batch_normalization_forward_desc_init(&bd, F, &d, 0.1f, 0); }, U},
            {"bnorm bwd", [&] { return vyxl_batch_normalization_backward_desc_init(&bd, B, &d, &d, 0.1f, 0); }, U},
            {"binary add", [&] { return vyxl_binary_desc_init(&bin, vyxl_binary_add, &d, &d, &d); }, U},
            {"conv fwd", [&] { return vyxl_convolution_forward_desc_init(&cd, F, vyxl_convolution_direct, &src, &wei, nullptr, &dst, s, p, p); }, U},
            {"conv bwd data", [&] { return vyxl_convolution_backward_data_desc_init(&cd, vyxl_convolution_direct, &src, &wei, &dst, s, p, p); }, U},
            {"conv bwd weights", [&] { return vyxl_convolution_backward_weights_desc_init(&cd, vyxl_convolution_direct, &src, &wei, nullptr, &dst, s, p, p); }, U},
            {"deconv fwd", [&] { return vyxl_deconvolution_forward_desc_init(&cd, F, vyxl_deconvolution_direct, &src, &wei, nullptr, &dst, s, p, p); }, U},
            {"deconv bwd data", [&] { return vyxl_deconvolution_backward_data_desc_init(&cd, vyxl_deconvolution_direct, &src, &wei, &dst, s, p, p); }, U},
            {"deconv bwd weights", [&] { return vyxl_deconvolution_backward_weights_desc_init(&cd, vyxl_deconvolution_direct, &src, &wei, nullptr, &dst, s, p, p); }, U},
            {"eltwise fwd", [&] { return vyxl_eltwise_forward_desc_init(&ed, F, vyxl_eltwise_relu, &d, 0.1f, 0); }, U},
            {"eltwise bwd", [&] { return vyxl_eltwise_backward_desc_init(&ed, vyxl_eltwise_relu, &d, &d, 0.1f, 0); }, U},
            {"ip fwd", [&] { return vyxl_inner_product_forward_desc_init(&ipd, F, &src, &ip_w, nullptr, &ip_dst); }, U},
            {"ip bwd data", [&] { return vyxl_inner_product_backward_data_desc_init(&ipd, &src, &ip_w, &ip_dst); }, U},
            {"ip bwd weights", [&] { return vyxl_inner_product_backward_weights_desc_init(&ipd, &src, &ip_w, nullptr, &ip_dst); }, U},
            {"lnorm fwd", [&] { return vyxl_layer_normalization_forward_desc_init(&lnd, F, &ln, &ln_stat, 0.1f, 0); }, U},
            {"lnorm bwd", [&] { return vyxl_layer_normalization_backward_desc_init(&lnd, B, &ln, &ln, &ln_stat, 0.1f, 0); }, U},
            {"lrn fwd", [&] { auto x = md({RT, 16, 7, 7}); return vyxl_lrn_forward_desc_init(&lrd, F, vyxl_lrn_across_channels, &x, 5, 1.f, 0.75f, 1.f); }, U},
            {"lrn bwd", [&] { auto x = md({RT, 16, 7, 7}); return vyxl_lrn_backward_desc_init(&lrd, vyxl_lrn_across_channels, &x, &x, 5, 1.f, 0.75f, 1.f); }, U},
            {"pooling fwd", [&] { return vyxl_pooling_forward_desc_init(&pd, F, vyxl_pooling_max, &pool_src, &pool_dst, s2, k2, p0, p0); }, U},
            {"pooling bwd", [&] { return vyxl_pooling_backward_desc_init(&pd, vyxl_pooling_max, &pool_src, &pool_dst, s2, k2, p0, p0); }, U},
            {"vanilla rnn fwd", [&] { return vyxl_vanilla_rnn_forward_desc_init(&rd, F, vyxl_eltwise_relu, vyxl_unidirectional_left2right, &sl, &si, &wl, &wi, &bias, &sl, &si, 0, 0.f, 0.f); }, U},
            {"shuffle fwd", [&] { return vyxl_shuffle_forward_desc_init(&shd, F, &d, 1, 4); }, U},
            {"shuffle bwd", [&] { return vyxl_shuffle_backward_desc_init(&shd, &d, 1, 4); }, U},
            {"softmax fwd", [&] { return vyxl_softmax_forward_desc_init(&smd, F, &sm, 1); }, U},
            {"softmax bwd", [&] { return vyxl_softmax_backward_desc_init(&smd, &sm, &sm, 1); }, U},
            {"matmul", [&] { auto a = md({RT, 3}), b = md({3, RT}, vyxl_ba), c = md({RT, RT}); return vyxl_matmul_desc_init(&mm, &a, &b, nullptr, &c); }, vyxl_success},
    });
}

TEST(desc_init, RecurrentShapes) {
    const auto F = vyxl_forward_inference;
    // Time steps, batch, channels and layers. Input and state channels are equal, so the layer
    // weights and iteration weights of a cell have the same shape. T, N and C all differ, so
    // swapping two of them changes the shape.
    const vyxl_dim_t T = 3, N = 2, C = 8, L = 2;
    // Concatenating two directions doubles the output channels to 16, which dl2 holds. Summing
    // them keeps 8, so the bidirectional sum row uses dl.
    auto sl = md({T, N, C}), dl = md({T, N, C}), dl2 = md({T, N, 2 * C});
    // States are ordered as layers, directions, batch and channels; st2 is the form for two
    // directions.
    auto st = md({L, 1, N, C}), st2 = md({L, 2, N, C});
    // LSTM weights carry four gates between the input and output channels, and the bias has four
    // gates per layer and direction.
    auto wl4 = md({L, 1, C, 4, C}), wi4 = md({L, 1, C, 4, C}), b4 = md({L, 1, 4, C});
    // The same with two directions. Bidirectional sum with the one-direction weights above must be
    // refused, although every other descriptor in that row fits.
    auto wl4b = md({L, 2, C, 4, C}), wi4b = md({L, 2, C, 4, C}), b4b = md({L, 2, 4, C});
    // GRU has three gates in weights and bias. The lbr form keeps three in the weights but needs
    // four in the bias, so b3lbr passes there and b3 is refused.
    auto wl3 = md({L, 1, C, 3, C}), wi3 = md({L, 1, C, 3, C}), b3 = md({L, 1, 3, C}),
         b3lbr = md({L, 1, 4, C});
    // All fields are zero, so ndims is 0. That is how a caller marks a state as absent, for inputs
    // and outputs alike.
    vyxl_memory_desc_t zero {};
    // Shared by the table rows and overwritten by the v2 call after them, so the field checks at
    // the end read the result of that call.
    vyxl_rnn_desc_t rd;
    run({
            {"lstm all states", [&] { return vyxl_lstm_forward_desc_init(&rd, F, vyxl_unidirectional_left2right, &sl, &st, &st, &wl4, &wi4, &b4, &dl, &st, &st, 0); }, vyxl_success},
            {"lstm absent states as zero descriptors", [&] { return vyxl_lstm_forward_desc_init(&rd, F, vyxl_unidirectional_left2right, &sl, &zero, &zero, &wl4, &wi4, &b4, &dl, &zero, &zero, 0); }, vyxl_success},
            {"lstm bidirectional concat", [&] { return vyxl_lstm_forward_desc_init(&rd, F, vyxl_bidirectional_concat, &sl, &st2, &st2, &wl4b, &wi4b, &b4b, &dl2, &st2, &st2, 0); }, vyxl_success},
            {"lstm bidirectional with one direction of weights", [&] { return vyxl_lstm_forward_desc_init(&rd, F, vyxl_bidirectional_sum, &sl, &st2, &st2, &wl4, &wi4, &b4, &dl, &st2, &st2, 0); }, vyxl_invalid_arguments},
            {"lstm with gru weights", [&] { return vyxl_lstm_forward_desc_init(&rd, F, vyxl_unidirectional_left2right, &sl, &st, &st, &wl3, &wi3, &b3, &dl, &st, &st, 0); }, vyxl_invalid_arguments},
            {"gru", [&] { return vyxl_gru_forward_desc_init(&rd, F, vyxl_unidirectional_right2left, &sl, &st, &wl3, &wi3, &b3, &dl, &st, 0); }, vyxl_success},
            {"lbr gru bias has an extra gate", [&] { return vyxl_lbr_gru_forward_desc_init(&rd, F, vyxl_unidirectional_left2right, &sl, &st, &wl3, &wi3, &b3lbr, &dl, &st, 0); }, vyxl_success},
            {"lbr gru with plain gru bias", [&] { return vyxl_lbr_gru_forward_desc_init(&rd, F, vyxl_unidirectional_left2right, &sl, &st, &wl3, &wi3, &b3, &dl, &st, 0); }, vyxl_invalid_arguments},
            {"vanilla activation kind 0 (refused by the primitive)", [&] { auto w1 = md({L, 1, C, 1, C}); auto b1 = md({L, 1, 1, C}); return vyxl_vanilla_rnn_forward_desc_init(&rd, F, (vyxl_alg_kind_t)0, vyxl_unidirectional_left2right, &sl, &st, &w1, &w1, &b1, &dl, &st, 0, 0.f, 0.f); }, vyxl_success},
            {"vanilla with an lrn activation", [&] { auto w1 = md({L, 1, C, 1, C}); auto b1 = md({L, 1, 1, C}); return vyxl_vanilla_rnn_forward_desc_init(&rd, F, vyxl_lrn_across_channels, vyxl_unidirectional_left2right, &sl, &st, &w1, &w1, &b1, &dl, &st, 0, 0.f, 0.f); }, vyxl_invalid_arguments},
    });
    // The older LSTM forms forward to the newest with zero descriptors.
    ASSERT_EQ(vyxl_lstm_forward_desc_init_v2(&rd, F, vyxl_unidirectional_left2right,
                      &sl, &st, &st, &wl4, &wi4, nullptr, &b4, &dl, &st, &st, 0),
            vyxl_success);
    // The caller never names the cell; it follows from which initialiser was called.
    EXPECT_EQ(rd.cell_kind, vyxl_vanilla_lstm);
    // This form is called with one null weights pointer, and both optional weights must still end
    // up as descriptors without dimensions. Code that reads the descriptor can then test ndims
    // whichever LSTM form filled it.
    EXPECT_EQ(rd.weights_peephole_desc.ndims, 0);
    EXPECT_EQ(rd.weights_projection_desc.ndims, 0);
}

} // namespace
