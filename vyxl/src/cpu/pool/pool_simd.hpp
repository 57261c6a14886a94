// Fixed-width vectors of single-precision lanes on the compiler's vector
// extensions, and loads that widen every storage type of the library to
// them. The helpers are always inlined and take their vectors by
// reference, so the caller's instruction-set target decides the code.
#ifndef VYXL_CPU_POOL_POOL_SIMD_HPP
#define VYXL_CPU_POOL_POOL_SIMD_HPP

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#define VYXL_SIMD_INLINE __attribute__((always_inline)) inline

namespace vyxl {
namespace lib {
namespace simd {

// Brain-float storage (the 16 high bits of a float).
using bf16_store_t = uint16_t;

template <int W>
struct vec {
    typedef float f __attribute__((vector_size(4 * W)));
    typedef int32_t i __attribute__((vector_size(4 * W)));
    typedef uint32_t u __attribute__((vector_size(4 * W)));
};

// W elements of a storage type.
template <typename T, int W>
struct store_vec {
    typedef T v __attribute__((vector_size(sizeof(T) * W)));
};

template <int W, typename T>
VYXL_SIMD_INLINE void widen(
        typename vec<W>::f &out, const typename store_vec<T, W>::v &x) {
    if constexpr (std::is_same<T, float>::value) {
        out = x;
    } else if constexpr (std::is_same<T, bf16_store_t>::value) {
        const typename vec<W>::u u
                = __builtin_convertvector(x, typename vec<W>::u) << 16;
        out = (typename vec<W>::f)u;
    } else {
        out = __builtin_convertvector(x, typename vec<W>::f);
    }
}

// W consecutive elements.
template <int W, typename T>
VYXL_SIMD_INLINE void load(typename vec<W>::f &out, const T *p) {
    typename store_vec<T, W>::v x;
    std::memcpy(&x, p, sizeof(x));
    widen<W, T>(out, x);
}

// Lanes 0, 2, ..., 2W - 2 of the 2W - 1 elements held by a (the first W)
// and b (from element W - 1 on).
template <typename V, int... I>
VYXL_SIMD_INLINE void even_lanes(
        V &out, const V &a, const V &b, std::integer_sequence<int, I...>) {
    constexpr int W = sizeof...(I);
    out = __builtin_shufflevector(a, b, (I < W / 2 ? 2 * I : 2 * I + 1)...);
}

// W elements two apart; reads nothing past the last of them.
template <int W, typename T>
VYXL_SIMD_INLINE void load_stride2(typename vec<W>::f &out, const T *p) {
    typename store_vec<T, W>::v a, b, e;
    std::memcpy(&a, p, sizeof(a));
    std::memcpy(&b, p + W - 1, sizeof(b));
    even_lanes(e, a, b, std::make_integer_sequence<int, W>());
    widen<W, T>(out, e);
}

// W elements S apart, or `stride` apart when S is 0.
template <int W, int S, typename T>
VYXL_SIMD_INLINE void load_strided(
        typename vec<W>::f &out, const T *p, int64_t stride) {
    if constexpr (S == 1) {
        load<W, T>(out, p);
    } else if constexpr (S == 2) {
        load_stride2<W, T>(out, p);
    } else {
        typename store_vec<T, W>::v x;
        for (int j = 0; j < W; ++j)
            x[j] = p[j * stride];
        widen<W, T>(out, x);
    }
}

template <typename V, typename E, int... I>
VYXL_SIMD_INLINE void splat(V &out, E v, std::integer_sequence<int, I...>) {
    V r = {};
    r[0] = v;
    out = __builtin_shufflevector(r, r, (I * 0)...);
}

// Every lane v. Written as a lane-0 splat: "vector + scalar" inside loop
// nests compiles into a lane-by-lane build.
template <int W>
VYXL_SIMD_INLINE void broadcast(typename vec<W>::f &out, float v) {
    splat(out, v, std::make_integer_sequence<int, W>());
}

template <int W>
VYXL_SIMD_INLINE void broadcast(typename vec<W>::i &out, int32_t v) {
    splat(out, v, std::make_integer_sequence<int, W>());
}

} // namespace simd
} // namespace lib
} // namespace vyxl

#endif
