// Recurrent primitive descriptors: the create function of the GEMM-based
// implementation.
#ifndef VYXL_CPU_RNN_RNN_PD_HPP
#define VYXL_CPU_RNN_RNN_PD_HPP

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

status_t gemm_rnn_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *hint);

} // namespace lib
} // namespace vyxl

#endif
