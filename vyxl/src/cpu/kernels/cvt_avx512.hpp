// 512-bit forms of the element conversions of cvt.hpp, for loops compiled
// for AVX-512 (callers carry the same target attribute): sixteen values
// at a time, the lanes outside the mask neither read nor written. They
// follow the scalar rules exactly: integers clamp first, then round in
// the current rounding mode, NaN giving 0, 2^31 and above the int32
// maximum; brain-float rounds to nearest even by its bits, keeping
// subnormals (the processor's own conversion would flush them), NaN
// becoming (bits >> 16) | 0x40.
#ifndef VYXL_CPU_KERNELS_CVT_AVX512_HPP
#define VYXL_CPU_KERNELS_CVT_AVX512_HPP

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <immintrin.h>

#include "cpu/kernels/cvt.hpp"

#define VYXL_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))
#define VYXL_AVX512_INLINE \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), always_inline)) inline

namespace vyxl {
namespace lib {
namespace cvt512 {

// True when the 512-bit loops may run: AVX-512 core within the
// instruction-set limit.
bool usable();

// True when a loop that moves `moved` bytes in all, reading and writing
// each once, works past the caches: as many bytes as the team's listed
// last-level caches hold (listed_cache_bytes) and more. There the pieces
// are claimed in turn and outputs streamed; below, a fixed split lets the
// next execution find each thread's part in its own caches, and outputs
// stay there. The larger figure normalization keeps (team_cache_bytes)
// does not count here: these loops often meet their data cold (a reorder
// of weights or of a network's input, a first activation), and cold, a
// write through the caches first reads each line. On a virtual machine
// that lists 32 MiB for its 15 cores and reports 256 MiB, the edge there
// (128 MiB on 15 threads) ran conversions from cold caches at 0.52-0.66 of
// a copy against 0.82-0.98 claimed and streamed (f32 to and from s8 and
// bf16, 80-96 MiB moved), while the same loops repeated over data left in
// the caches ran 1.6-2.6 times as fast with it (48-96 MiB moved, 6 and 15
// threads).
bool past_caches(size_t moved);

// True when the output of a 512-bit loop that moves `moved` bytes in all is
// better written around the caches: data past the caches would not stay
// there anyway, and a write that first reads each line moves half as many
// bytes again. Single-pass conversion and element-wise loops write faster around
// the caches on one to three threads as well (1.2 to 1.6 times on 64 MiB
// outputs), so the team size does not count here.
bool stream_output(size_t moved);
// The rule of the loops that also run below the 512-bit level (softmax,
// the AVX2 brain-float ReLU, and those past the caches): 32 MiB, and four
// threads or more sharing the memory bandwidth.
bool stream_output_size(size_t moved);

// True when the brain-float conversion instructions are within the limit.
bool has_bf16_insns();

// n f32 values rounded to brain-float by the rule of store<bf16_t>, bit for
// bit; 32 values a step through the processor's conversion where
// has_bf16_insns() (it rounds to nearest even and quiets NaN the same way
// but flushes subnormal inputs, so a step holding one keeps the bit rule).
// nt: whole steps at aligned addresses go around the caches, and the
// caller fences (_mm_sfence) before the data is read elsewhere. Needs
// usable().
void narrow_bf16(const float *src, uint16_t *dst, int64_t n, bool nt);

// The mask of the first n (< 16: a tail) of 16 lanes.
VYXL_AVX512_INLINE __mmask16 head(int64_t n) {
    return n >= 16 ? (__mmask16)0xffff : (__mmask16)((1u << n) - 1);
}

// The masked forms with every lane set: the plain intrinsics of these
// instructions draw spurious uninitialised-value warnings from GCC 12.
constexpr __mmask16 all = 0xffff;
VYXL_AVX512_INLINE __m512 max(__m512 a, __m512 b) {
    return _mm512_maskz_max_ps(all, a, b);
}
VYXL_AVX512_INLINE __m512 min(__m512 a, __m512 b) {
    return _mm512_maskz_min_ps(all, a, b);
}
VYXL_AVX512_INLINE __m128i narrow8(__m512i v) {
    return _mm512_maskz_cvtepi32_epi8(all, v);
}
VYXL_AVX512_INLINE __m256i narrow16(__m512i v) {
    return _mm512_maskz_cvtepi32_epi16(all, v);
}
VYXL_AVX512_INLINE __m512i widen16(__m256i v) {
    return _mm512_maskz_cvtepu16_epi32(all, v);
}
VYXL_AVX512_INLINE __m512i shl(__m512i v, unsigned n) {
    return _mm512_maskz_slli_epi32(all, v, n);
}
VYXL_AVX512_INLINE __m512i shr(__m512i v, unsigned n) {
    return _mm512_maskz_srli_epi32(all, v, n);
}

VYXL_AVX512_INLINE bool aligned(const void *p, uintptr_t a) {
    return ((uintptr_t)p & (a - 1)) == 0;
}

// Sixteen bytes, or the first lanes of them that m selects.
VYXL_AVX512_INLINE __m128i load16(const void *p, __mmask16 m) {
    return m == all ? _mm_loadu_si128((const __m128i *)p)
                    : _mm_maskz_loadu_epi8(m, p);
}
VYXL_AVX512_INLINE void store16(void *p, __m128i v, __mmask16 m,
        bool nt = false) {
    if (m == all && nt && aligned(p, 16))
        _mm_stream_si128((__m128i *)p, v);
    else if (m == all)
        _mm_storeu_si128((__m128i *)p, v);
    else
        _mm_mask_storeu_epi8(p, m, v);
}

// The loads and stores below touch only the lanes that m selects; whole
// vectors go through the plain instructions (masked stores are slow on
// some processors).
template <typename T>
__m512 load(const T *p, __mmask16 m);

template <>
VYXL_AVX512_INLINE __m512 load<float>(const float *p, __mmask16 m) {
    return m == all ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(m, p);
}
template <>
VYXL_AVX512_INLINE __m512 load<cvt::bf16_t>(const cvt::bf16_t *p, __mmask16 m) {
    const __m256i b = m == all ? _mm256_loadu_si256((const __m256i *)p)
                               : _mm256_maskz_loadu_epi16(m, p);
    return _mm512_castsi512_ps(shl(widen16(b), 16));
}
template <>
VYXL_AVX512_INLINE __m512 load<int32_t>(const int32_t *p, __mmask16 m) {
    return _mm512_maskz_cvtepi32_ps(all,
            m == all ? _mm512_loadu_si512(p) : _mm512_maskz_loadu_epi32(m, p));
}
template <>
VYXL_AVX512_INLINE __m512 load<int8_t>(const int8_t *p, __mmask16 m) {
    return _mm512_maskz_cvtepi32_ps(all,
            _mm512_maskz_cvtepi8_epi32(all, load16(p, m)));
}
template <>
VYXL_AVX512_INLINE __m512 load<uint8_t>(const uint8_t *p, __mmask16 m) {
    return _mm512_maskz_cvtepi32_ps(all,
            _mm512_maskz_cvtepu8_epi32(all, load16(p, m)));
}

// Clamped to [lo, hi], rounded in the current mode; NaN lanes give 0.
VYXL_AVX512_INLINE __m512i to_int(__m512 v, float lo, float hi) {
    const __mmask16 ord = _mm512_cmp_ps_mask(v, v, _CMP_ORD_Q);
    const __m512 c = min(max(v, _mm512_set1_ps(lo)), _mm512_set1_ps(hi));
    return _mm512_maskz_cvtps_epi32(ord, c);
}

// With nt, whole vectors at aligned addresses are written around the
// caches (non-temporal); the writer fences (_mm_sfence) before the data is
// read elsewhere.
template <typename T>
void store(T *p, __m512 v, __mmask16 m, bool nt = false);


template <>
VYXL_AVX512_INLINE void store<float>(float *p, __m512 v, __mmask16 m,
        bool nt) {
    if (m == all && nt && aligned(p, 64))
        _mm512_stream_ps(p, v);
    else if (m == all)
        _mm512_storeu_ps(p, v);
    else
        _mm512_mask_storeu_ps(p, m, v);
}
template <>
VYXL_AVX512_INLINE void store<cvt::bf16_t>(cvt::bf16_t *p, __m512 v,
        __mmask16 m, bool nt) {
    const __m512i b = _mm512_castps_si512(v);
    const __m512i lsb = _mm512_and_si512(shr(b, 16), _mm512_set1_epi32(1));
    const __m512i r = shr(_mm512_add_epi32(
            _mm512_add_epi32(b, _mm512_set1_epi32(0x7fff)), lsb), 16);
    const __m512i nan = _mm512_or_si512(shr(b, 16), _mm512_set1_epi32(0x40));
    const __mmask16 un = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    const __m256i h = narrow16(_mm512_mask_mov_epi32(r, un, nan));
    if (m == all && nt && aligned(p, 32))
        _mm256_stream_si256((__m256i *)p, h);
    else if (m == all)
        _mm256_storeu_si256((__m256i *)p, h);
    else
        _mm256_mask_storeu_epi16(p, m, h);
}
template <>
VYXL_AVX512_INLINE void store<int32_t>(int32_t *p, __m512 v, __mmask16 m,
        bool nt) {
    const __mmask16 big = _mm512_cmp_ps_mask(v, _mm512_set1_ps(2147483648.f),
            _CMP_GE_OQ);
    const __m512i i = _mm512_mask_mov_epi32(to_int(v, -2147483648.f,
            2147483520.f), big, _mm512_set1_epi32(INT32_MAX));
    if (m == all && nt && aligned(p, 64))
        _mm512_stream_si512((__m512i *)p, i);
    else if (m == all)
        _mm512_storeu_si512(p, i);
    else
        _mm512_mask_storeu_epi32(p, m, i);
}
// The sixteen bytes store<D> writes for v, D int8_t or uint8_t.
template <typename D>
VYXL_AVX512_INLINE __m128i to_bytes(__m512 v) {
    return std::is_same<D, int8_t>::value ? narrow8(to_int(v, -128.f, 127.f))
                                          : narrow8(to_int(v, 0.f, 255.f));
}
template <>
VYXL_AVX512_INLINE void store<int8_t>(int8_t *p, __m512 v, __mmask16 m,
        bool nt) {
    store16(p, to_bytes<int8_t>(v), m, nt);
}
template <>
VYXL_AVX512_INLINE void store<uint8_t>(uint8_t *p, __m512 v, __mmask16 m,
        bool nt) {
    store16(p, to_bytes<uint8_t>(v), m, nt);
}

} // namespace cvt512
} // namespace lib
} // namespace vyxl

#endif
