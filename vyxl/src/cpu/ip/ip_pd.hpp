// Inner-product primitive descriptors: which implementation serves a
// request, the layouts chosen for "any", and the create functions.
#ifndef VYXL_CPU_IP_IP_PD_HPP
#define VYXL_CPU_IP_IP_PD_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// Create functions, in list order: gemm_ip_create, generic_ip_create.
status_t gemm_ip_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);
status_t generic_ip_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

} // namespace lib
} // namespace vyxl

#endif
