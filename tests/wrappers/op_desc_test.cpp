// Every operation-descriptor form builds its record through its own flat
// initializer, and passes that initializer's refusal on with its text.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "flat_call_log.hpp"
#include "vyxl.hpp"
#include "wrappers_test_util.hpp"

namespace {

using flat_call_log::log;
using vyxl::memory;
using wrappers_test::plain;
using wrappers_test::wrapper_test;

// One row describes one constructor of a descriptor class. The test runs valid and invalid in turn
// and compares what the log and the exception show with the fields between them.
struct op_desc_row {
    const char *name;
    // Compared with the last call in the log, so the initializer has to be the final flat call the
    // constructor makes, in the accepted case as in the refused one.
    const char *flat_call;
    // The whole text of the exception in the refused case; it is compared character by character,
    // so a changed wrapper message needs the same change here.
    const char *text;
    // Several rows share a kind: the dilated and the backward convolutions all expect
    // vyxl_convolution, so flat_call is what tells those forms apart.
    vyxl_primitive_kind_t kind;
    // Builds a descriptor from valid arguments and returns its kind field.
    std::function<int()> valid;
    // The same form with arguments the library refuses.
    std::function<void()> invalid;
};

// The descriptor classes are separate types, so a template reads the kind from the record each one
// holds in data. Returning int lets rows of all these types fit the one std::function signature.
template <typename desc_t>
int kind_of(const desc_t &d) {
    return d.data.primitive_kind;
}

// Shapes: a 3x3 convolution of 8 into 4 channels on 6x6, stride 1, no
// padding; its transpose for the deconvolution; a 2x2 pooling, stride 2.
struct shapes {
    // Two images of 8 channels. The source of the convolutions, poolings and inner products, and
    // the destination of the deconvolutions.
    memory::desc src = plain({2, 8, 6, 6});
    // Output channels come first, then input channels: 4 from 8, with a 3x3 kernel.
    memory::desc wei = plain({4, 8, 3, 3});
    // One value per output channel. It serves the convolutions and the inner products alike, as
    // both give 4 outputs.
    memory::desc bia = plain({4});
    // A 3 wide kernel on 6 points with stride 1 and no padding gives 6 - 3 + 1 = 4 points each
    // way.
    memory::desc dst = plain({2, 4, 4, 4});
    // Right in batch and channels but 5x5 where the convolution gives 4x4, so the spatial size
    // alone makes it unfit there. For the deconvolutions, which give 8 channels of 6x6, it is
    // wrong in channels too.
    memory::desc bad_dst = plain({2, 4, 5, 5});
    // The channels are swapped against wei, 8 outputs from 4 inputs, because the deconvolutions
    // run from dst back to src: (4 - 1) * 1 + 3 = 6 points.
    memory::desc dwei = plain({8, 4, 3, 3});
    // A 2 wide window with stride 2 on 6 points gives (6 - 2) / 2 + 1 = 3 points; pooling keeps
    // the 8 channels.
    memory::desc pool_dst = plain({2, 8, 3, 3});
    // The inner product takes in the whole image, so the weights repeat the 8x6x6 of src behind
    // the 4 outputs.
    memory::desc ip_wei = plain({4, 8, 6, 6});
    memory::desc ip_dst = plain({2, 4});
    // Five outputs against the four of ip_wei.
    memory::desc ip_bad_dst = plain({2, 5});
    memory::desc ln_data = plain({2, 3, 8});
    // The dimensions of ln_data without the last one, over which the normalization runs: 2x3 from
    // 2x3x8.
    memory::desc ln_stat = plain({2, 3});
    // Differs from ln_stat in the second dimension, 4 where ln_data has 3.
    memory::desc ln_bad_stat = plain({2, 4});
    // The matrix product is 2x3 by 3x4, giving 2x4. The inner 3 has to agree, which is what the
    // refused row without bias breaks by using mm_src on both sides.
    memory::desc mm_src = plain({2, 3});
    memory::desc mm_wei = plain({3, 4});
    // One row of 4 values that is broadcast over the 2 rows of the product.
    memory::desc mm_bia = plain({1, 4});
    memory::desc mm_dst = plain({2, 4});
    // Recurrent: T 2, N 3, C 4, one layer, one direction.
    memory::desc layer = plain({2, 3, 4});
    // Five channels where the recurrent weights give 4; it stands in for the destination layer in
    // the refused rows.
    memory::desc bad_layer = plain({2, 3, 5});
    // Layers, directions, N and C. The LSTM rows use it for the hidden and the cell state alike.
    memory::desc iter = plain({1, 1, 3, 4});
    // Layers, directions, input channels, gates and output channels. Input and state both have 4
    // channels, so the same shape does for the layer weights and the iteration weights.
    memory::desc rnn_wei = plain({1, 1, 4, 1, 4});
    memory::desc rnn_bia = plain({1, 1, 1, 4});
    // Four gates in place of the one of a vanilla cell; lstm_bia has the same 4 in its third
    // place.
    memory::desc lstm_wei = plain({1, 1, 4, 4, 4});
    memory::desc lstm_bia = plain({1, 1, 4, 4});
};

// Each list has two entries, one for each spatial dimension of the 6x6 image. The wrappers check
// these lengths before calling the library, so a list of another length would end a row before its
// initializer is reached.
const memory::dims s1 = {1, 1}, p0 = {0, 0}, d0 = {0, 0}, k2 = {2, 2},
                   s2 = {2, 2};

// The forward rows use this training kind except for the recurrent ones, which ask for
// forward_inference.
constexpr auto fwd = vyxl::prop_kind::forward_training;
// These short names keep the rows readable; the element-wise one also serves as the activation of
// the vanilla recurrent cell and as a wrong algorithm for the lrn row.
constexpr auto conv = vyxl::algorithm::convolution_direct;
constexpr auto deconv = vyxl::algorithm::deconvolution_direct;
// Valid for element-wise operations and as a recurrent activation, and refused where an lrn
// algorithm is expected.
constexpr auto relu = vyxl::algorithm::eltwise_relu;
constexpr auto across = vyxl::algorithm::lrn_across_channels;

// The lambdas hold a reference to the shapes, which outlive the rows.
std::vector<op_desc_row> op_desc_rows(const shapes &t) {
    using namespace vyxl;
    // Rows may stand in any order, since the test clears the log before each half of a row. A new
    // descriptor form needs a row with its own valid and invalid arguments, and the invalid ones
    // must pass the wrapper's own checks so that the library is the one to refuse.
    return {
            {"convolution forward with bias",
                    "vyxl_convolution_forward_desc_init",
                    "could not create a descriptor for a convolution forward "
                    "propagation primitive",
                    vyxl_convolution,
                    [&] {
                        // Four memory descriptors select the overload with bias; the three lists
                        // are strides, left padding and right padding.
                        return kind_of(convolution_forward::desc(fwd, conv,
                                t.src, t.wei, t.bia, t.dst, s1, p0, p0));
                    },
                    [&] {
                        // The sole change from the valid call is the 5x5 destination, so the
                        // refusal can be put down to the shape.
                        convolution_forward::desc(fwd, conv, t.src, t.wei,
                                t.bia, t.bad_dst, s1, p0, p0);
                    }},
            {"convolution forward without bias",
                    "vyxl_convolution_forward_desc_init",
                    "could not create a descriptor for a convolution forward "
                    "propagation primitive",
                    vyxl_convolution,
                    [&] {
                        // The overload with three memory descriptors. It is expected to reach the
                        // same flat initializer as the one with bias, and to carry the same text.
                        return kind_of(convolution_forward::desc(
                                fwd, conv, t.src, t.wei, t.dst, s1, p0, p0));
                    },
                    [&] {
                        convolution_forward::desc(fwd, conv, t.src, t.wei,
                                t.bad_dst, s1, p0, p0);
                    }},
            {"dilated convolution forward",
                    "vyxl_dilated_convolution_forward_desc_init",
                    "could not create a descriptor for a dilated convolution "
                    "forward propagation primitive",
                    vyxl_convolution,
                    [&] {
                        // The fourth list makes this the dilated overload: strides, dilation, then
                        // both paddings. A dilation of 0 leaves the kernel dense, so the
                        // destination stays 4x4 as in the plain form.
                        return kind_of(convolution_forward::desc(fwd, conv,
                                t.src, t.wei, t.dst, s1, d0, p0, p0));
                    },
                    [&] {
                        // The dilated form has its own initializer and its own text, so this row
                        // would fail if the overload fell back to the plain convolution call.
                        convolution_forward::desc(fwd, conv, t.src, t.wei,
                                t.bad_dst, s1, d0, p0, p0);
                    }},
            {"convolution backward data",
                    "vyxl_convolution_backward_data_desc_init",
                    "could not create a descriptor for a convolution backward "
                    "propagation primitive",
                    vyxl_convolution,
                    [&] {
                        // The backward data form takes no propagation kind, and the wrapper's text
                        // names no direction of the data either, so the flat call is what
                        // identifies it.
                        return kind_of(convolution_backward_data::desc(
                                conv, t.src, t.wei, t.dst, s1, p0, p0));
                    },
                    [&] {
                        // The gradient of the destination is given as 5x5, while the source and
                        // the weights call for 4x4.
                        convolution_backward_data::desc(
                                conv, t.src, t.wei, t.bad_dst, s1, p0, p0);
                    }},
            {"convolution backward weights with bias",
                    "vyxl_convolution_backward_weights_desc_init",
                    "could not create a descriptor for a convolution weights "
                    "update primitive",
                    vyxl_convolution,
                    [&] {
                        // The weights update with a gradient for the bias as well; bia has to
                        // match the 4 output channels of wei.
                        return kind_of(convolution_backward_weights::desc(conv,
                                t.src, t.wei, t.bia, t.dst, s1, p0, p0));
                    },
                    [&] {
                        // The bias is right here and the destination is wrong, so the row tests
                        // the same refusal as the form without bias, through the other overload.
                        convolution_backward_weights::desc(conv, t.src, t.wei,
                                t.bia, t.bad_dst, s1, p0, p0);
                    }},
            {"convolution backward weights without bias",
                    "vyxl_convolution_backward_weights_desc_init",
                    "could not create a descriptor for a convolution weights "
                    "update primitive",
                    vyxl_convolution,
                    [&] {
                        // Without a bias descriptor the same initializer is expected, as in the
                        // two forward rows.
                        return kind_of(convolution_backward_weights::desc(
                                conv, t.src, t.wei, t.dst, s1, p0, p0));
                    },
                    [&] {
                        // Same mismatch as above, reached through the overload with three memory
                        // descriptors.
                        convolution_backward_weights::desc(
                                conv, t.src, t.wei, t.bad_dst, s1, p0, p0);
                    }},
            {"deconvolution forward", "vyxl_deconvolution_forward_desc_init",
                    "could not create a descriptor for a deconvolution "
                    "forward propagation primitive",
                    vyxl_deconvolution,
                    [&] {
                        // Source and destination trade places: the 4x4 dst goes in and the 6x6 src
                        // comes out, which fits dwei but would not fit wei.
                        return kind_of(deconvolution_forward::desc(fwd, deconv,
                                t.dst, t.dwei, t.src, s1, p0, p0));
                    },
                    [&] {
                        // The destination should be 8 channels of 6x6; bad_dst has 4 channels of
                        // 5x5.
                        deconvolution_forward::desc(fwd, deconv, t.dst, t.dwei,
                                t.bad_dst, s1, p0, p0);
                    }},
            {"deconvolution backward data",
                    "vyxl_deconvolution_backward_data_desc_init",
                    "could not create a descriptor for a deconvolution "
                    "backward propagation primitive",
                    vyxl_deconvolution,
                    [&] {
                        // The memory descriptors keep the order of the forward form, with the 4x4
                        // side first.
                        return kind_of(deconvolution_backward_data::desc(
                                deconv, t.dst, t.dwei, t.src, s1, p0, p0));
                    },
                    [&] {
                        // The mismatch sits on the larger side, where the library expects the 6x6
                        // shape.
                        deconvolution_backward_data::desc(deconv, t.dst,
                                t.dwei, t.bad_dst, s1, p0, p0);
                    }},
            {"deconvolution backward weights",
                    "vyxl_deconvolution_backward_weights_desc_init",
                    "could not create a descriptor for a deconvolution "
                    "weights update primitive",
                    vyxl_deconvolution,
                    [&] {
                        // No deconvolution row carries a bias, so the three deconvolution rows use
                        // the overloads with three memory descriptors.
                        return kind_of(deconvolution_backward_weights::desc(
                                deconv, t.dst, t.dwei, t.src, s1, p0, p0));
                    },
                    [&] {
                        // The refusal has to name the weights update, which sets it apart from the
                        // backward data row with the same arguments.
                        deconvolution_backward_weights::desc(deconv, t.dst,
                                t.dwei, t.bad_dst, s1, p0, p0);
                    }},
            {"pooling forward", "vyxl_pooling_forward_desc_init",
                    "could not create a descriptor for a pooling forward "
                    "propagation primitive",
                    vyxl_pooling,
                    [&] {
                        // The strides come before the kernel, then the two paddings; 6 points
                        // become 3.
                        return kind_of(pooling_forward::desc(fwd,
                                algorithm::pooling_max, t.src, t.pool_dst, s2,
                                k2, p0, p0));
                    },
                    [&] {
                        // The convolution's destination is unfit twice over: 4 channels instead of
                        // 8, and 4x4 instead of 3x3.
                        pooling_forward::desc(fwd, algorithm::pooling_max,
                                t.src, t.dst, s2, k2, p0, p0);
                    }},
            {"pooling backward", "vyxl_pooling_backward_desc_init",
                    "could not create a descriptor for a pooling backward "
                    "propagation primitive",
                    vyxl_pooling,
                    [&] {
                        // The backward form starts at the algorithm, as it has no propagation kind
                        // to pass.
                        return kind_of(
                                pooling_backward::desc(algorithm::pooling_max,
                                        t.src, t.pool_dst, s2, k2, p0, p0));
                    },
                    [&] {
                        // The same unfit destination as in the forward row, now as the gradient's
                        // shape.
                        pooling_backward::desc(algorithm::pooling_max, t.src,
                                t.dst, s2, k2, p0, p0);
                    }},
            {"eltwise forward", "vyxl_eltwise_forward_desc_init",
                    "could not create a descriptor for an eltwise forward "
                    "propagation primitive",
                    vyxl_eltwise,
                    [&] {
                        // An element-wise operation has one shape for input and output, so a
                        // single memory descriptor is enough.
                        return kind_of(
                                eltwise_forward::desc(fwd, relu, t.src, 0, 0));
                    },
                    [&] {
                        // With one descriptor there is no shape to contradict, so the algorithm is
                        // wrong instead: a pooling is no element-wise operation. The row also
                        // shows that the wrapper hands the algorithm on unchecked.
                        eltwise_forward::desc(
                                fwd, algorithm::pooling_max, t.src, 0, 0);
                    }},
            {"eltwise backward", "vyxl_eltwise_backward_desc_init",
                    "could not create a descriptor for an eltwise backward "
                    "propagation primitive",
                    vyxl_eltwise,
                    [&] {
                        // Gradient and data must have the same shape, hence src twice; the refused
                        // call pairs src with the smaller dst.
                        return kind_of(eltwise_backward::desc(
                                relu, t.src, t.src, 0, 0));
                    },
                    [&] { eltwise_backward::desc(relu, t.src, t.dst, 0, 0); }},
            {"inner product forward with bias",
                    "vyxl_inner_product_forward_desc_init",
                    "could not create a descriptor for an inner product "
                    "forward propagation primitive",
                    vyxl_inner_product,
                    [&] {
                        // Every output sums over 8 * 6 * 6 = 288 inputs, and the 4 outputs match
                        // the 4 bias values.
                        return kind_of(inner_product_forward::desc(
                                fwd, t.src, t.ip_wei, t.bia, t.ip_dst));
                    },
                    [&] {
                        // A destination of 2x5 against weights and bias for 4 outputs.
                        inner_product_forward::desc(
                                fwd, t.src, t.ip_wei, t.bia, t.ip_bad_dst);
                    }},
            {"inner product forward without bias",
                    "vyxl_inner_product_forward_desc_init",
                    "could not create a descriptor for an inner product "
                    "forward propagation primitive",
                    vyxl_inner_product,
                    [&] {
                        // Three memory descriptors after the kind select the overload without
                        // bias, which shares the initializer and the text of the row before.
                        return kind_of(inner_product_forward::desc(
                                fwd, t.src, t.ip_wei, t.ip_dst));
                    },
                    [&] {
                        // Without a bias the weights alone contradict the 5 outputs.
                        inner_product_forward::desc(
                                fwd, t.src, t.ip_wei, t.ip_bad_dst);
                    }},
            {"inner product backward data",
                    "vyxl_inner_product_backward_data_desc_init",
                    "could not create a descriptor for an inner product "
                    "backward propagation primitive",
                    vyxl_inner_product,
                    [&] {
                        // The shapes are those of the forward form, as the gradient of the source
                        // has the shape of src.
                        return kind_of(inner_product_backward_data::desc(
                                t.src, t.ip_wei, t.ip_dst));
                    },
                    [&] {
                        // The wrong output count comes in through the gradient of the destination.
                        inner_product_backward_data::desc(
                                t.src, t.ip_wei, t.ip_bad_dst);
                    }},
            {"inner product backward weights with bias",
                    "vyxl_inner_product_backward_weights_desc_init",
                    "could not create a descriptor for an inner product "
                    "weights gradient primitive",
                    vyxl_inner_product,
                    [&] {
                        // Four memory descriptors and no propagation kind: source, weights, bias
                        // and destination.
                        return kind_of(inner_product_backward_weights::desc(
                                t.src, t.ip_wei, t.bia, t.ip_dst));
                    },
                    [&] {
                        // The text for a weights gradient differs from that of the backward data
                        // row, so the two cannot be mixed up unnoticed.
                        inner_product_backward_weights::desc(
                                t.src, t.ip_wei, t.bia, t.ip_bad_dst);
                    }},
            {"inner product backward weights without bias",
                    "vyxl_inner_product_backward_weights_desc_init",
                    "could not create a descriptor for an inner product "
                    "weights gradient primitive",
                    vyxl_inner_product,
                    [&] {
                        // The same call without the bias descriptor, expected at the same
                        // initializer.
                        return kind_of(inner_product_backward_weights::desc(
                                t.src, t.ip_wei, t.ip_dst));
                    },
                    [&] {
                        // Only ip_bad_dst differs from the valid call.
                        inner_product_backward_weights::desc(
                                t.src, t.ip_wei, t.ip_bad_dst);
                    }},
            {"lrn forward", "vyxl_lrn_forward_desc_init",
                    "could not create a descriptor for a lrn forward "
                    "propagation primitive",
                    vyxl_lrn,
                    [&] {
                        // Like the element-wise form, this one takes a single memory descriptor.
                        return kind_of(lrn_forward::desc(
                                fwd, across, t.src, 5, 1e-4f, 0.75f, 1.f));
                    },
                    [&] {
                        // Refused for its algorithm, relu in place of an lrn one, since the one
                        // shape given cannot be at odds with itself.
                        lrn_forward::desc(
                                fwd, relu, t.src, 5, 1e-4f, 0.75f, 1.f);
                    }},
            {"lrn backward", "vyxl_lrn_backward_desc_init",
                    "could not create a descriptor for a lrn backward "
                    "propagation primitive",
                    vyxl_lrn,
                    [&] {
                        // Two descriptors are passed here, so the refused call can use a shape
                        // mismatch: src with 8 channels of 6x6 beside dst with 4 of 4x4.
                        return kind_of(lrn_backward::desc(
                                across, t.src, t.src, 5, 1e-4f, 0.75f, 1.f));
                    },
                    [&] {
                        // The algorithm is valid, which leaves the differing shapes as the reason
                        // for the refusal.
                        lrn_backward::desc(
                                across, t.src, t.dst, 5, 1e-4f, 0.75f, 1.f);
                    }},
            {"batch normalization forward",
                    "vyxl_batch_normalization_forward_desc_init",
                    "could not create a descriptor for a batch normalization "
                    "forward propagation primitive",
                    vyxl_batch_normalization,
                    [&] {
                        // The statistics and scales are not described by the caller; the one
                        // descriptor and the two numbers are all the form needs.
                        return kind_of(batch_normalization_forward::desc(
                                fwd, t.src, 1e-3f, 0));
                    },
                    [&] {
                        // A backward kind given to the forward initializer. The wrapper passes it
                        // through, and the library is expected to refuse it.
                        batch_normalization_forward::desc(
                                prop_kind::backward_data, t.src, 1e-3f, 0);
                    }},
            {"batch normalization backward",
                    "vyxl_batch_normalization_backward_desc_init",
                    "could not create a descriptor for a batch normalization "
                    "backward propagation primitive",
                    vyxl_batch_normalization,
                    [&] {
                        // This backward form does take a propagation kind, unlike the convolution
                        // and pooling ones.
                        return kind_of(batch_normalization_backward::desc(
                                prop_kind::backward_data, t.src, t.src, 1e-3f,
                                0));
                    },
                    [&] {
                        // The kind is valid here, and the shapes of the two descriptors disagree.
                        batch_normalization_backward::desc(
                                prop_kind::backward_data, t.src, t.dst, 1e-3f,
                                0);
                    }},
            {"layer normalization forward",
                    "vyxl_layer_normalization_forward_desc_init",
                    "could not create a descriptor for a layer normalization "
                    "forward propagation primitive",
                    vyxl_layer_normalization,
                    [&] {
                        // The statistics have a descriptor of their own, one dimension shorter
                        // than the data.
                        return kind_of(layer_normalization_forward::desc(
                                fwd, t.ln_data, t.ln_stat, 1e-3f, 0));
                    },
                    [&] {
                        // Statistics of 2x4 cannot belong to data of 2x3x8.
                        layer_normalization_forward::desc(
                                fwd, t.ln_data, t.ln_bad_stat, 1e-3f, 0);
                    }},
            {"layer normalization backward",
                    "vyxl_layer_normalization_backward_desc_init",
                    "could not create a descriptor for a batch normalization "
                    "backward propagation primitive",
                    vyxl_layer_normalization,
                    [&] {
                        // The gradient, the data and the statistics follow the kind; the first two
                        // share the shape 2x3x8.
                        return kind_of(layer_normalization_backward::desc(
                                prop_kind::backward_data, t.ln_data,
                                t.ln_data, t.ln_stat, 1e-3f, 0));
                    },
                    [&] {
                        // As in the forward row, the statistics are the one argument that does not
                        // fit.
                        layer_normalization_backward::desc(
                                prop_kind::backward_data, t.ln_data,
                                t.ln_data, t.ln_bad_stat, 1e-3f, 0);
                    }},
            {"binary", "vyxl_binary_desc_init",
                    "could not create a descriptor for a binary operation "
                    "primitive",
                    vyxl_binary,
                    [&] {
                        // Two sources and a destination of the same shape, so no broadcasting is
                        // involved.
                        return kind_of(binary::desc(
                                algorithm::binary_add, t.src, t.src, t.src));
                    },
                    [&] {
                        // A sum of two 2x8x6x6 sources cannot be written to 2x4x4x4.
                        binary::desc(
                                algorithm::binary_add, t.src, t.src, t.dst);
                    }},
            {"matmul without bias", "vyxl_matmul_desc_init",
                    "could not create a descriptor for a matmul primitive",
                    vyxl_matmul,
                    [&] {
                        // The refused call of this row multiplies 2x3 by 2x3, where 3 columns meet
                        // 2 rows.
                        return kind_of(
                                matmul::desc(t.mm_src, t.mm_wei, t.mm_dst));
                    },
                    [&] { matmul::desc(t.mm_src, t.mm_src, t.mm_dst); }},
            {"matmul with bias", "vyxl_matmul_desc_init",
                    "could not create a descriptor for a matmul primitive",
                    vyxl_matmul,
                    [&] {
                        // The bias sits between the weights and the destination, and both forms
                        // are expected at one initializer.
                        return kind_of(matmul::desc(
                                t.mm_src, t.mm_wei, t.mm_bia, t.mm_dst));
                    },
                    [&] {
                        // The product is 2x4, so the 2x3 of mm_src is refused as its destination.
                        matmul::desc(t.mm_src, t.mm_wei, t.mm_bia, t.mm_src);
                    }},
            {"shuffle forward", "vyxl_shuffle_forward_desc_init",
                    "could not create a descriptor for a shuffle forward "
                    "propagation primitive",
                    vyxl_shuffle,
                    [&] {
                        // Axis 1 has 8 channels, which the group size of 4 divides. The refused
                        // call asks for 3, which leaves a remainder of 2; the backward row uses
                        // the same pair.
                        return kind_of(shuffle_forward::desc(fwd, t.src, 1, 4));
                    },
                    [&] { shuffle_forward::desc(fwd, t.src, 1, 3); }},
            {"shuffle backward", "vyxl_shuffle_backward_desc_init",
                    "could not create a descriptor for a shuffle backward "
                    "propagation primitive",
                    vyxl_shuffle,
                    [&] { return kind_of(shuffle_backward::desc(t.src, 1, 4)); },
                    [&] { shuffle_backward::desc(t.src, 1, 3); }},
            {"softmax forward", "vyxl_softmax_forward_desc_init",
                    "could not create a descriptor for a softmax forward "
                    "propagation primitive",
                    vyxl_softmax,
                    [&] { return kind_of(softmax_forward::desc(fwd, t.src, 1)); },
                    [&] { softmax_forward::desc(fwd, t.src, 7); }},
            {"softmax backward", "vyxl_softmax_backward_desc_init",
                    "could not create a descriptor for a softmax backward "
                    "propagation primitive",
                    vyxl_softmax,
                    [&] {
                        // Axis 1 lies within the four dimensions of src. Both softmax rows are
                        // refused with axis 7, which lies beyond them.
                        return kind_of(softmax_backward::desc(t.src, t.src, 1));
                    },
                    [&] { softmax_backward::desc(t.src, t.src, 7); }},
            {"vanilla RNN forward", "vyxl_vanilla_rnn_forward_desc_init",
                    "could not create a descriptor for a vanilla RNN forward "
                    "propagation primitive",
                    vyxl_rnn,
                    [&] {
                        // After the direction come the source layer and state, the two weights,
                        // the bias, and the destination layer and state. One rnn_wei serves for
                        // both weights.
                        return kind_of(vanilla_rnn_forward::desc(
                                prop_kind::forward_inference, relu,
                                rnn_direction::unidirectional_left2right,
                                t.layer, t.iter, t.rnn_wei, t.rnn_wei,
                                t.rnn_bia, t.layer, t.iter));
                    },
                    [&] {
                        // The destination layer has 5 channels while the weights give 4; the
                        // states are left right.
                        vanilla_rnn_forward::desc(prop_kind::forward_inference,
                                relu, rnn_direction::unidirectional_left2right,
                                t.layer, t.iter, t.rnn_wei, t.rnn_wei,
                                t.rnn_bia, t.bad_layer, t.iter);
                    }},
            {"LSTM forward", "vyxl_lstm_forward_desc_init",
                    "could not create a descriptor for an LSTM forward "
                    "propagation primitive",
                    vyxl_rnn,
                    [&] {
                        // Each state is passed twice, as hidden and as cell state, on the source
                        // and on the destination side. The direction is written as the flat
                        // enumerator here and as the class one in the vanilla row, so both
                        // spellings have to compile.
                        return kind_of(lstm_forward::desc(
                                prop_kind::forward_inference,
                                vyxl_unidirectional_left2right, t.layer,
                                t.iter, t.iter, t.lstm_wei, t.lstm_wei,
                                t.lstm_bia, t.layer, t.iter, t.iter));
                    },
                    [&] {
                        // The call has the shape fault of the vanilla row, in a form with eleven
                        // arguments where a swapped pair would be easy to miss.
                        lstm_forward::desc(prop_kind::forward_inference,
                                vyxl_unidirectional_left2right, t.layer,
                                t.iter, t.iter, t.lstm_wei, t.lstm_wei,
                                t.lstm_bia, t.bad_layer, t.iter, t.iter);
                    }},
    };
}

// Runs each row twice over, first with arguments the library takes and then with ones it refuses.
// The failures are recorded without ending the test, so one run reports all the rows that are
// wrong.
TEST_F(wrapper_test, EveryOperationDescriptorUsesItsFlatInitializer) {
    // Declared before the loop so that it outlives the vector of rows, whose lambdas refer to it.
    const shapes t;
    for (const auto &row : op_desc_rows(t)) {
        // Neighbouring rows may share an initializer, such as the convolutions with and without
        // bias. Without this, a constructor that made no call would pass on the name its
        // predecessor left.
        flat_call_log::clear_calls();
        // A refusal of the valid case is caught here so that it is reported under the row's name
        // and the remaining rows still run.
        try {
            // The descriptor is built inside this check, so the log has to be read after it.
            EXPECT_EQ(row.valid(), row.kind) << row.name << ": kind field";
            EXPECT_EQ(log().last_call, row.flat_call) << row.name;
        } catch (const vyxl::error &e) {
            // Names the status and the call, which tells a wrong argument in the row from a
            // wrapper that calls the wrong initializer.
            ADD_FAILURE() << row.name << ": valid case refused with status "
                          << e.status << " by " << log().last_call;
        }

        // The valid half has just logged the very call expected below, so it must be forgotten
        // before the refusal is judged.
        flat_call_log::clear_calls();
        try {
            row.invalid();
            // Reached when the constructor returned, that is, when the library took arguments
            // meant to be refused.
            ADD_FAILURE() << row.name << ": invalid case accepted";
        } catch (const vyxl::error &e) {
            // Compares the characters of the two strings, not their addresses.
            EXPECT_STREQ(e.what(), row.text) << row.name;
            EXPECT_EQ(log().last_call, row.flat_call) << row.name;
            // Shows that the refusal came from the library: a check in the wrapper would throw
            // without any failing status in the log.
            EXPECT_NE(log().last_status, vyxl_success) << row.name;
            // The exception must hand on the status the library returned, whichever it is, so the
            // row need not name one.
            EXPECT_EQ(e.status, log().last_status)
                    << row.name << ": not the library's status";
        }
    }
}

} // namespace
