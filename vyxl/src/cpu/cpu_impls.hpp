// The create functions of every CPU implementation, one declaration each;
// cpu_impl_list.cpp orders them into the lists the iterator walks.
#ifndef VYXL_CPU_IMPLS_HPP
#define VYXL_CPU_IMPLS_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// Reorder.
status_t reorder_direct_copy_create(pd_t **pd, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine);
status_t reorder_generic_create(pd_t **pd, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine);

// Sum and concat.
status_t sum_generic_create(pd_t **pd, const md_t &dst_md, int n,
        const float *scales, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine);
status_t concat_generic_create(pd_t **pd, const md_t &dst_md, int n, int axis,
        const md_t *src_mds, const attr_t &attr, const vyxl_engine &engine);

// Convolution and deconvolution.
status_t gemm_conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t direct_conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t gemm_deconv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t direct_deconv_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

// Element-wise.
status_t eltwise_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t eltwise_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

// Inner product, matmul and binary.
status_t gemm_ip_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t generic_ip_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t gemm_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t int8_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t dense_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

// Batch and layer normalization.
status_t plain_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t channels_last_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t blocked_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_bnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t dense_lnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_lnorm_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

} // namespace lib
} // namespace vyxl

#endif
