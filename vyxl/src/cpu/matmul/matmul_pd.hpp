// Matmul primitive descriptors: which implementation serves a request, the
// layouts chosen for "any", and the create functions of the list.
#ifndef VYXL_CPU_MATMUL_MATMUL_PD_HPP
#define VYXL_CPU_MATMUL_MATMUL_PD_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// Create functions, in list order: gemm_matmul_create, int8_matmul_create,
// generic_matmul_create.
status_t gemm_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t int8_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_matmul_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

} // namespace lib
} // namespace vyxl

#endif
