// Compiles the normalization loops for AVX-512, AVX2 and the baseline
// instruction set and picks one table by the instruction-set limit. Each
// level gives the loops its vector size and its conversions between the
// ReLU workspace bytes and lane masks.
#include "cpu/bnorm/norm_kernels.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include <immintrin.h>

#include "common/primitive_desc.hpp"
#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
#endif
namespace norm_avx512 {
constexpr int VBYTES = 64, V = 16, BN_RUNS = 4, LN_COL_ROWS = 0;
typedef int32_t vi __attribute__((vector_size(VBYTES)));
typedef uint16_t vh __attribute__((vector_size(VBYTES / 2)));

inline __mmask16 first(int m) {
    return (__mmask16)((1u << m) - 1);
}

inline vi load_part(const float *p, int m) {
    return (vi)_mm512_maskz_loadu_ps(first(m), p);
}

inline vh load_part(const uint16_t *p, int m) {
    return (vh)_mm256_maskz_loadu_epi16(first(m), p);
}

inline void store_part(float *p, vi v, int m) {
    _mm512_mask_storeu_ps(p, first(m), (__m512)v);
}

inline void store_part(uint16_t *p, vh v, int m) {
    _mm256_mask_storeu_epi16(p, first(m), (__m256i)v);
}

// Outputs through the caches only at this level.
constexpr bool NT_STORES = false;
// Masked moves are cheap here: remainders go through parts.
constexpr bool WHOLE_TAILS = false;
constexpr bool PREFETCH_SPREAD = false;
inline void prefetch_write(const void *p) {
    __builtin_prefetch(p, 1);
}
constexpr bool LN_ROWS_OWN_F32 = false;
inline void store_nt(float *p, vi v) {
    __builtin_memcpy(p, &v, sizeof(v));
}
inline void nt_fence() {}

inline void store_mask(uint8_t *p, vi mask, int m = V) {
    _mm512_mask_cvtepi32_storeu_epi8(p, first(m), (__m512i)(mask & 1));
}

inline vi load_mask(const uint8_t *p, int m = V) {
    __m128i b = _mm_setzero_si128();
    if (m == V) b = _mm_loadu_si128((const __m128i *)p);
    else __builtin_memcpy(&b, p, m);
    return (vi)_mm512_maskz_cvtepu8_epi32(0xffff, b) != 0;
}

#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_avx512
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
namespace norm_avx2 {
constexpr int VBYTES = 32, V = 8, BN_RUNS = V + 1, LN_COL_ROWS = 64;
typedef int32_t vi __attribute__((vector_size(VBYTES)));
typedef uint16_t vh __attribute__((vector_size(VBYTES / 2)));

inline __m256i first(int m) {
    const vi lane = {0, 1, 2, 3, 4, 5, 6, 7};
    return (__m256i)(lane < m);
}

inline vi load_part(const float *p, int m) {
    return (vi)_mm256_maskload_ps(p, first(m));
}

inline void store_part(float *p, vi v, int m) {
    _mm256_maskstore_ps(p, first(m), (__m256)v);
}

// No 16-bit masked moves at this level.
inline vh load_part(const uint16_t *p, int m) {
    vh h = {};
    __builtin_memcpy(&h, p, sizeof(uint16_t) * m);
    return h;
}

inline void store_part(uint16_t *p, vh v, int m) {
    __builtin_memcpy(p, &v, sizeof(uint16_t) * m);
}

// A whole vector around the caches, at a 32-byte aligned address; the
// fence orders such stores before the stores after it.
constexpr bool NT_STORES = true;
// Masked moves cost more than whole ones (see norm_loops.inc).
constexpr bool WHOLE_TAILS = true;
// Short rows load their next rows spread over the current ones (see
// next_rows_fit in norm_loops.inc; measured at this level).
constexpr bool PREFETCH_SPREAD = true;
// Loads a line in the state that a store takes without asking again (the
// instruction is a no-op where the processor lacks it).
inline void prefetch_write(const void *p) {
    __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char *>(p)));
}
// f32 layer-normalization rows by lnorm_group_bwd_avx2: eight rows of two
// tensors read together would share one set of L1 lines.
constexpr bool LN_ROWS_OWN_F32 = true;
inline void store_nt(float *p, vi v) {
    _mm256_stream_ps(p, (__m256)v);
}
inline void nt_fence() {
    _mm_sfence();
}

inline void store_mask(uint8_t *p, vi mask, int m = V) {
    // Lanes to bytes by saturating packs, which work per 128-bit half.
    const __m256i w = (__m256i)(mask & 1);
    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(w, w), w);
    const __m128i v = _mm_unpacklo_epi32(
            _mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    if (m == V) _mm_storel_epi64((__m128i *)p, v);
    else __builtin_memcpy(p, &v, m);
}

inline vi load_mask(const uint8_t *p, int m = V) {
    __m128i b = _mm_setzero_si128();
    if (m == V) b = _mm_loadl_epi64((const __m128i *)p);
    else __builtin_memcpy(&b, p, m);
    return (vi)_mm256_cvtepu8_epi32(b) != 0;
}

#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace norm_base {
constexpr int VBYTES = 16, V = 4, BN_RUNS = 4, LN_COL_ROWS = 0;
typedef int32_t vi __attribute__((vector_size(VBYTES)));
typedef uint16_t vh __attribute__((vector_size(VBYTES / 2)));

template <typename T, typename W>
inline W load_part(const T *p, int m) {
    W v = {};
    __builtin_memcpy(&v, p, sizeof(T) * m);
    return v;
}

inline vi load_part(const float *p, int m) {
    return load_part<float, vi>(p, m);
}

inline vh load_part(const uint16_t *p, int m) {
    return load_part<uint16_t, vh>(p, m);
}

inline void store_part(float *p, vi v, int m) {
    __builtin_memcpy(p, &v, sizeof(float) * m);
}

inline void store_part(uint16_t *p, vh v, int m) {
    __builtin_memcpy(p, &v, sizeof(uint16_t) * m);
}

constexpr bool NT_STORES = false;
constexpr bool WHOLE_TAILS = true;
constexpr bool PREFETCH_SPREAD = false;
inline void prefetch_write(const void *p) {
    __builtin_prefetch(p, 1);
}
constexpr bool LN_ROWS_OWN_F32 = false;
inline void store_nt(float *p, vi v) {
    __builtin_memcpy(p, &v, sizeof(v));
}
inline void nt_fence() {}

inline void store_mask(uint8_t *p, vi mask, int m = V) {
    for (int l = 0; l < m; ++l)
        p[l] = mask[l] ? 1 : 0;
}

inline vi load_mask(const uint8_t *p, int m = V) {
    vi r = {};
    for (int l = 0; l < m; ++l)
        r[l] = p[l] ? -1 : 0;
    return r;
}

#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_base

const norm_kernels_t &norm_kernels() {
    static const norm_kernels_t *t
            = mayiuse(cpu_isa_t::avx512_core) ? &norm_avx512::table
            : mayiuse(cpu_isa_t::avx2)        ? &norm_avx2::table
                                              : &norm_base::table;
    return *t;
}

} // namespace lib
} // namespace vyxl
