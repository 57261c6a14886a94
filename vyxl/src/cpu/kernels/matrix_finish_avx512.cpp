// 512-bit row epilogue of matmul and inner product.
#include "cpu/kernels/matrix_finish_avx512.hpp"

#include "cpu/kernels/cvt_avx512.hpp"
#include "vyxl_types.h"

namespace vyxl {
namespace lib {

namespace {

// Turns one row of accumulators into destination elements, sixteen columns per step, with all
// arithmetic in f32. The finish_row_avx512 overloads fix the accumulator type and finish_any turns
// dst_dt into a template argument, so finish settles both once per row. The bias type is instead
// switched on for every vector, in bias_load.
VYXL_AVX512_INLINE __m512 acc_load(const float *p, __mmask16 m) {
    return cvt512::load(p, m);
}
VYXL_AVX512_INLINE __m512 acc_load(const int32_t *p, __mmask16 m) {
    return cvt512::load(p, m);
}

VYXL_AVX512_INLINE __m512 bias_load(int dt, const void *p, int64_t j,
        __mmask16 m) {
    switch (dt) {
        case vyxl_bf16: return cvt512::load((const cvt::bf16_t *)p + j, m);
        case vyxl_s32: return cvt512::load((const int32_t *)p + j, m);
        case vyxl_s8: return cvt512::load((const int8_t *)p + j, m);
        case vyxl_u8: return cvt512::load((const uint8_t *)p + j, m);
        default: return cvt512::load((const float *)p + j, m);
    }
}

template <typename acc_t, typename D>
VYXL_AVX512 void finish(const row_finish_t &f, const acc_t *acc, int64_t n) {
    D *d = static_cast<D *>(f.dst);
    const __m512 zp = _mm512_set1_ps(f.zp);
    // Without scales the pointer may be null, so 1 stands in and the multiplication below is
    // skipped.
    const __m512 sc0 = _mm512_set1_ps(f.scales ? f.scales[0] : 1.f);
    for (int64_t j = 0; j < n; j += 16) {
        // The mask limits loads and store to the columns left: n = 20 takes sixteen lanes at j =
        // 0, then four at j = 16.
        const __mmask16 m = cvt512::head(n - j);
        __m512 v = acc_load(acc + j, m);
        if (f.bias) v = _mm512_add_ps(v, bias_load(f.bias_dt, f.bias, j, m));
        if (f.scales)
            v = _mm512_mul_ps(v,
                    f.per_col ? cvt512::load(f.scales + j, m) : sc0);
        if (f.has_zp) v = _mm512_add_ps(v, zp);
        cvt512::store(d + j, v, m);
    }
}

template <typename acc_t>
void finish_any(const row_finish_t &f, const acc_t *acc, int64_t n) {
    switch (f.dst_dt) {
        case vyxl_f32: finish<acc_t, float>(f, acc, n); break;
        case vyxl_bf16: finish<acc_t, cvt::bf16_t>(f, acc, n); break;
        case vyxl_s32: finish<acc_t, int32_t>(f, acc, n); break;
        case vyxl_s8: finish<acc_t, int8_t>(f, acc, n); break;
        case vyxl_u8: finish<acc_t, uint8_t>(f, acc, n); break;
        // A destination type outside these five leaves the row unwritten.
        default: break;
    }
}

} // namespace

void finish_row_avx512(const row_finish_t &f, const float *acc, int64_t n) {
    finish_any(f, acc, n);
}

void finish_row_avx512(const row_finish_t &f, const int32_t *acc, int64_t n) {
    finish_any(f, acc, n);
}

} // namespace lib
} // namespace vyxl
