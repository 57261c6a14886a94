// The algorithm kinds of the element-wise and binary families.
#include "alg_kinds.hpp"

#include "vyxl_types.h"

namespace vyxl {
namespace lib {

// Takes an int because the kind may come from a plain integer field or a caller and need not be a
// named enumerator. The list is explicit since the values have gaps; vyxl_eltwise_gelu is covered
// by its equal, gelu_tanh.
bool is_eltwise_alg(int alg) {
    switch (alg) {
        case vyxl_eltwise_relu: case vyxl_eltwise_tanh: case vyxl_eltwise_elu:
        case vyxl_eltwise_square: case vyxl_eltwise_abs: case vyxl_eltwise_sqrt:
        case vyxl_eltwise_linear: case vyxl_eltwise_bounded_relu:
        case vyxl_eltwise_soft_relu: case vyxl_eltwise_logistic:
        case vyxl_eltwise_exp: case vyxl_eltwise_gelu_tanh:
        case vyxl_eltwise_swish: case vyxl_eltwise_log: case vyxl_eltwise_clip:
        case vyxl_eltwise_pow: case vyxl_eltwise_gelu_erf:
        case vyxl_eltwise_round: case vyxl_eltwise_relu_use_dst_for_bwd:
        case vyxl_eltwise_tanh_use_dst_for_bwd:
        case vyxl_eltwise_elu_use_dst_for_bwd:
        case vyxl_eltwise_sqrt_use_dst_for_bwd:
        case vyxl_eltwise_logistic_use_dst_for_bwd:
        case vyxl_eltwise_exp_use_dst_for_bwd: return true;
        default: return false;
    }
}

// Names the four values one by one, so a binary kind added to the enum is refused until it is
// added here.
bool is_binary_alg(int alg) {
    return alg == vyxl_binary_add || alg == vyxl_binary_mul
            || alg == vyxl_binary_max || alg == vyxl_binary_min;
}

} // namespace lib
} // namespace vyxl
