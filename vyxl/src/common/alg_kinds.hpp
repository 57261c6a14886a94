// The algorithm kinds of the element-wise and binary families, as every
// descriptor, post-op setter and implementation checks them.
#ifndef VYXL_LIB_ALG_KINDS_HPP
#define VYXL_LIB_ALG_KINDS_HPP

namespace vyxl {
namespace lib {

// True for the algorithm kinds of the element-wise family (those of the
// eltwise primitive and of eltwise post-ops).
bool is_eltwise_alg(int alg);
// True for add, mul, max and min.
bool is_binary_alg(int alg);

} // namespace lib
} // namespace vyxl

#endif
