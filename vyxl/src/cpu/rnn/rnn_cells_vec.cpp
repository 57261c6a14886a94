// The f32 cells' forward rows compiled for AVX-512 and AVX2; the level is
// chosen once by the instruction-set limit.
#include "cpu/rnn/rnn_cells_vec.hpp"

#include <algorithm>

#include <immintrin.h>

#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl")
#endif
namespace cells_avx512 {
// The loops file is included once in each namespace and compiled against that namespace's V,
// vector types, load and store, so both sets must keep the same names and meanings.
constexpr int V = 16;
typedef float vf __attribute__((vector_size(4 * V)));
typedef int32_t vi __attribute__((vector_size(4 * V)));
// One double for each float lane, so a vd is twice as wide as a vf: 128 bytes here.
typedef double vd __attribute__((vector_size(8 * V)));

// Sets the low m bits: m = 5 gives 0x1f.
inline __mmask16 first(int m) {
    return (__mmask16)((1u << m) - 1);
}
// With m < V the lanes from m on read as zero and their memory is not touched, so a row's tail may
// end at the buffer's end.
inline vf load(const float *p, int m) {
    return m == V ? (vf)_mm512_loadu_ps(p)
                  : (vf)_mm512_maskz_loadu_ps(first(m), p);
}
// A partial store leaves memory past the first m floats unchanged.
inline void store(float *p, vf v, int m) {
    if (m == V)
        _mm512_storeu_ps(p, (__m512)v);
    else
        _mm512_mask_storeu_ps(p, first(m), (__m512)v);
}

#include "cpu/rnn/rnn_cell_loops.inc"
} // namespace cells_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace cells_avx2 {
constexpr int V = 8;
typedef float vf __attribute__((vector_size(4 * V)));
typedef int32_t vi __attribute__((vector_size(4 * V)));
typedef double vd __attribute__((vector_size(8 * V)));

// The comparison fills lanes below m with ones, and the AVX2 masked moves test each lane's top
// bit: m = 3 selects lanes 0 to 2.
inline __m256i first(int m) {
    const vi lane = {0, 1, 2, 3, 4, 5, 6, 7};
    return (__m256i)(lane < m);
}
inline vf load(const float *p, int m) {
    return m == V ? (vf)_mm256_loadu_ps(p)
                  : (vf)_mm256_maskload_ps(p, first(m));
}
inline void store(float *p, vf v, int m) {
    if (m == V)
        _mm256_storeu_ps(p, (__m256)v);
    else
        _mm256_maskstore_ps(p, first(m), (__m256)v);
}

#include "cpu/rnn/rnn_cell_loops.inc"
} // namespace cells_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The static is initialised on the first call, so a later change of the limit has no effect here.
const cell_vec_t *cell_vec() {
    static const cell_vec_t *t = mayiuse(cpu_isa_t::avx512_core)
            ? &cells_avx512::table
            : mayiuse(cpu_isa_t::avx2) ? &cells_avx2::table : nullptr;
    return t;
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
