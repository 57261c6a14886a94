// The blocked convolution micro-kernels on 512-bit vectors: output blocks of
// 16 channels, one vector each; forward tiles of up to 28, 14 or 7 points
// by 1, 2 or 4 vectors (in one row, or in 2 to 4 rows of up to half as
// many points), weight-gradient tiles of up to 16, 14 or 6 input
// channels by 1, 2 or 4 vectors (at most 28 accumulators of 32 registers).
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "cpu/conv/blocked_conv_kernels.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f")
#endif

namespace vyxl {
namespace lib {
namespace {

struct vec512_t {
    using T = __m512;
    static constexpr int VL = 16;
    static inline T zero() { return _mm512_setzero_ps(); }
    static inline T load(const float *p) { return _mm512_loadu_ps(p); }
    static inline T bcast(const float *p) { return _mm512_set1_ps(*p); }
    static constexpr int NREGS = 32;
    static inline T fma(T a, T b, T c) { return _mm512_fmadd_ps(a, b, c); }
    // The vector at p as the memory operand of the multiply-add, which the
    // compiler would otherwise hoist into a register of its own.
    static inline T fma_mem(const float *p, T b, T c) {
        asm("vfmadd231ps %1, %2, %0"
                : "+v"(c)
                : "m"(*reinterpret_cast<const T *>(p)), "v"(b));
        return c;
    }
    static inline T add(T a, T b) { return _mm512_add_ps(a, b); }
    static inline void store(float *p, T v) { _mm512_storeu_ps(p, v); }
    // p on a vector boundary.
    static inline void stream(float *p, T v) { _mm512_stream_ps(p, v); }
};

#include "cpu/conv/blocked_conv_body.hpp"

template <int SOW>
bconv_fwd_ker_t fwd_for(int nb, int ur, int w) {
    switch (nb) {
    case 1:
        return bconv_fwd_pick_rows<vec512_t, 16, SOW, 1, 28>(
                ur, w, std::make_integer_sequence<int, 28>());
    case 2:
        return bconv_fwd_pick_rows<vec512_t, 16, SOW, 2, 14>(
                ur, w, std::make_integer_sequence<int, 14>());
    case 4:
        return bconv_fwd_pick_rows<vec512_t, 16, SOW, 4, 7>(
                ur, w, std::make_integer_sequence<int, 7>());
    default: return nullptr;
    }
}

} // namespace

bconv_fwd_ker_t bconv_avx512_fwd(int bo, int sow, int nb, int ur, int w) {
    if (bo != 16) return nullptr;
    switch (sow) {
    case 8: return fwd_for<8>(nb, ur, w);
    case 16: return fwd_for<16>(nb, ur, w);
    case 32: return fwd_for<32>(nb, ur, w);
    default: return nullptr;
    }
}

bconv_bwd_w_ker_t bconv_avx512_bwd_w(int bo, int nb, int a) {
    if (bo != 16) return nullptr;
    switch (nb) {
    case 1:
        return bconv_bwd_w_pick<vec512_t, 16, 1>(
                a, std::make_integer_sequence<int, 16>());
    case 2:
        return bconv_bwd_w_pick<vec512_t, 16, 2>(
                a, std::make_integer_sequence<int, 14>());
    case 4:
        return bconv_bwd_w_pick<vec512_t, 16, 4>(
                a, std::make_integer_sequence<int, 6>());
    default: return nullptr;
    }
}

} // namespace lib
} // namespace vyxl

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace vyxl {
namespace lib {

const bconv_level_t &bconv_avx512_level() {
    static const bconv_level_t l = {16, {0, 28, 14, 0, 7}, {0, 16, 14, 0, 6}};
    return l;
}

} // namespace lib
} // namespace vyxl
