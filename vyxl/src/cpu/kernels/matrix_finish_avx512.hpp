// The row epilogue of matmul and inner product without post-ops on 512-bit
// vectors, for rows whose destination (and bias) columns are contiguous:
// (acc + bias) * scale + zero point, stored in the destination's type,
// with the scalar epilogue's order of operations and conversions.
#ifndef VYXL_CPU_KERNELS_MATRIX_FINISH_AVX512_HPP
#define VYXL_CPU_KERNELS_MATRIX_FINISH_AVX512_HPP

#include <cstdint>

namespace vyxl {
namespace lib {

struct row_finish_t {
    const void *bias = nullptr; // first column's bias, or null
    int bias_dt = 0;
    const float *scales = nullptr; // null: none
    bool per_col = false; // scales[j], else scales[0]
    bool has_zp = false;
    float zp = 0.f;
    void *dst = nullptr; // first column's element
    int dst_dt = 0;
};

// Finishes n columns from f32 or s32 accumulators; AVX-512 only (the
// caller checks cvt512::usable()).
void finish_row_avx512(const row_finish_t &f, const float *acc, int64_t n);
void finish_row_avx512(const row_finish_t &f, const int32_t *acc, int64_t n);

} // namespace lib
} // namespace vyxl

#endif
