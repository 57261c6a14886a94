// Layer-normalization row loops of this folder's own, beside the shared
// normalization kernels: the f32 source gradient of a group of rows at
// AVX2, the same bits as the shared kernel's.
#ifndef VYXL_CPU_LNORM_ROWS_HPP
#define VYXL_CPU_LNORM_ROWS_HPP

#include "cpu/bnorm/norm_kernels.hpp"

namespace vyxl {
namespace lib {

// Whether the loop below runs here: AVX2 present and the 512-bit level,
// which keeps the shared kernels, absent or disabled.
bool lnorm_rows_avx2();

// norm_kernels_t::ln_rows_bwd for up to eight f32 rows: each row's two
// sums over its columns in order, the eight rows in the lanes of one
// vector, then dx row by row. Dividing by a column count that is a power
// of two multiplies by its reciprocal, which is exact.
void lnorm_group_bwd_avx2(const ln_row_t *rows, int nr);

} // namespace lib
} // namespace vyxl

#endif
