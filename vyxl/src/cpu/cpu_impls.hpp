// The create functions of every CPU implementation, one declaration each;
// cpu_impl_list.cpp orders them into the lists the iterator walks. A new
// implementation adds its name here, under its kind.
#ifndef VYXL_CPU_IMPLS_HPP
#define VYXL_CPU_IMPLS_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// Reorder.
reorder_pd_create_t reorder_direct_copy_create, reorder_generic_create;

// Sum and concat.
sum_pd_create_t sum_generic_create;
concat_pd_create_t concat_generic_create;

// Convolution and deconvolution.
pd_create_t wino_conv_create, blocked_conv_create, gemm_conv_create,
        direct_conv_create;
pd_create_t gemm_deconv_create, direct_deconv_create;

// Element-wise.
pd_create_t eltwise_dense_create, eltwise_generic_create;

// Softmax, logsoftmax, shuffle and resampling.
pd_create_t softmax_dense_create, softmax_generic_create;
pd_create_t logsoftmax_dense_create, logsoftmax_generic_create;
pd_create_t shuffle_dense_create, shuffle_generic_create;
pd_create_t resampling_generic_create;

// Pooling and local response normalization.
pd_create_t dense_pooling_create, generic_pooling_create;
pd_create_t generic_lrn_create;

// Inner product, matmul and binary.
pd_create_t gemm_ip_create, generic_ip_create;
pd_create_t gemm_matmul_create, int8_matmul_create, bf16_matmul_create,
        generic_matmul_create;
pd_create_t dense_binary_create, generic_binary_create;

// Recurrent cells.
pd_create_t gemm_rnn_create;

// Batch and layer normalization.
pd_create_t plain_bnorm_create, channels_last_bnorm_create,
        blocked_bnorm_create, generic_bnorm_create;
pd_create_t dense_lnorm_create, generic_lnorm_create;

} // namespace lib
} // namespace vyxl

#endif
