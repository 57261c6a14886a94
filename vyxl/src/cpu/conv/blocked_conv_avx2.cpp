// The blocked convolution micro-kernels on 256-bit vectors: output blocks of
// 8 channels (one vector) or 16 (two); forward tiles of up to 12 points by
// one vector or 6 points by two (in one row, or in 2 to 4 rows of up to
// half as many points), and rows of 7 points by two vectors whose second
// weight vector each multiply-add reads from memory; weight-gradient tiles
// of up to 8 input channels by one vector or 6 by two (at most 12
// accumulators of 16 registers). Planes of rows of 7 points at a unit
// stride over 16-channel blocks also go in tiles of 5 and 6 points by two
// vectors that run across the rows.
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "cpu/conv/blocked_conv_kernels.hpp"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

namespace vyxl {
namespace lib {
namespace {

struct vec256_t {
    using T = __m256;
    static constexpr int VL = 8;
    static inline T zero() { return _mm256_setzero_ps(); }
    static inline T load(const float *p) { return _mm256_loadu_ps(p); }
    static inline T bcast(const float *p) { return _mm256_broadcast_ss(p); }
    static constexpr int NREGS = 16;
    // Tiles of two vectors run 16-channel input blocks (and 8-channel ones
    // at a unit stride) unrolled through load_pinned and bcast_fma2 (below).
    static constexpr int PINNED_BI = 16;
    static inline T fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
    // In assembly: the compiler otherwise keeps the vector at p, read
    // once per point, in a register of its own and spills an accumulator.
    struct eight_t {
        float f[8];
    };
    static inline T fma_mem(const float *p, T b, T c) {
        asm("vfmadd231ps %[m], %[b], %[c]"
                : [c] "+x"(c)
                : [b] "x"(b), [m] "m"(*reinterpret_cast<const eight_t *>(p)));
        return c;
    }
    // The weights and multiply-adds of one input channel of a tile of two
    // vectors, each in assembly of its own that the compiler keeps in
    // order: with the channels unrolled it otherwise loads the weights of
    // later channels early and spills accumulators.
    static inline T load_pinned(const float *p) {
        T r;
        asm volatile("vmovups %[m], %[r]"
                : [r] "=x"(r)
                : [m] "m"(*reinterpret_cast<const eight_t *>(p)));
        return r;
    }
    struct two_t {
        T a0, a1;
    };
    static inline two_t bcast_fma2(const float *p, T w0, T w1, two_t a) {
        T b;
        asm volatile("vbroadcastss %[m], %[b]\n\t"
                     "vfmadd231ps %[w0], %[b], %[a0]\n\t"
                     "vfmadd231ps %[w1], %[b], %[a1]"
                : [a0] "+x"(a.a0), [a1] "+x"(a.a1), [b] "=&x"(b)
                : [w0] "x"(w0), [w1] "x"(w1), [m] "m"(*p));
        return a;
    }
    static inline T add(T a, T b) { return _mm256_add_ps(a, b); }
    static inline void store(float *p, T v) { _mm256_storeu_ps(p, v); }
    // p on a vector boundary.
    static inline void stream(float *p, T v) { _mm256_stream_ps(p, v); }
};

#include "cpu/conv/blocked_conv_body.hpp"

template <int BO, int SOW>
bconv_fwd_ker_t fwd_for(int nb, int ur, int w) {
    if (nb == 2)
        return bconv_fwd_pick_rows<vec256_t, BO, SOW, 2, 7>(
                ur, w, std::make_integer_sequence<int, 7>());
    if (nb == 1 && BO == 8)
        return bconv_fwd_pick_rows<vec256_t, 8, SOW, 1, 12>(
                ur, w, std::make_integer_sequence<int, 12>());
    return nullptr;
}

template <int BO>
bconv_fwd_ker_t fwd_sow(int sow, int nb, int ur, int w) {
    switch (sow) {
    case 8: return fwd_for<BO, 8>(nb, ur, w);
    case 16: return fwd_for<BO, 16>(nb, ur, w);
    case 32: return fwd_for<BO, 32>(nb, ur, w);
    default: return nullptr;
    }
}

// Tiles of 5 or 6 points across the rows of 7 points of a plane, from
// column C on.
template <int... C>
bconv_fwd_ker_t flat_pick(int c0, int ur, std::integer_sequence<int, C...>) {
    static const bconv_fwd_ker_t t[][2] = {
            {bconv_fwd_tile<vec256_t, 16, 16, 2, 5, 7, C>,
                    bconv_fwd_tile<vec256_t, 16, 16, 2, 6, 7, C>}...};
    return c0 >= 0 && c0 < (int)sizeof...(C) && (ur == 5 || ur == 6)
            ? t[c0][ur - 5]
            : nullptr;
}

} // namespace

bconv_fwd_ker_t bconv_avx2_fwd(int bo, int sow, int nb, int ur, int w) {
    if (bo == 8) return fwd_sow<8>(sow, nb, ur, w);
    if (bo == 16) return fwd_sow<16>(sow, nb, ur, w);
    return nullptr;
}

bconv_fwd_ker_t bconv_avx2_fwd_flat(int bo, int sow, int w, int c0, int ur) {
    if (bo != 16 || sow != 16 || w != 7) return nullptr;
    return flat_pick(c0, ur, std::make_integer_sequence<int, 7>());
}

bconv_bwd_w_ker_t bconv_avx2_bwd_w(int bo, int nb, int a) {
    if (nb == 2 && bo == 8)
        return bconv_bwd_w_pick<vec256_t, 8, 2>(
                a, std::make_integer_sequence<int, 6>());
    if (nb == 2 && bo == 16)
        return bconv_bwd_w_pick<vec256_t, 16, 2>(
                a, std::make_integer_sequence<int, 6>());
    if (nb == 1 && bo == 8)
        return bconv_bwd_w_pick<vec256_t, 8, 1>(
                a, std::make_integer_sequence<int, 8>());
    return nullptr;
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

const bconv_level_t &bconv_avx2_level() {
    static const bconv_level_t l
            = {8, {0, 12, 6, 0, 0}, {0, 8, 6, 0, 0}, {0, 0, 7, 0, 0}};
    return l;
}

} // namespace lib
} // namespace vyxl
