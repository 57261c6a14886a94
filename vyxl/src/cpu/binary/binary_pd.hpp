// Binary primitive descriptors and the create functions of the list.
#ifndef VYXL_CPU_BINARY_BINARY_PD_HPP
#define VYXL_CPU_BINARY_BINARY_PD_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

// Create functions, in list order: dense_binary_create,
// generic_binary_create.
status_t dense_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);
status_t generic_binary_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint);

} // namespace lib
} // namespace vyxl

#endif
