// Reorder loops. Layouts whose offsets are linear in (split) logical
// coordinates become a strided loop nest walked in tiles, so that reads and
// writes both stay in cache (plain copies of 4-byte values are transposed
// straight into the destination with AVX2; with AVX-512, an f32 source is
// transposed and converted in registers into any type, and contiguous
// lines of any type pair convert sixteen values at a time); any other
// layout is walked element by element through the offset routine. Large
// destinations are written around the caches.
#include "cpu/kernels/reorder_kernels.hpp"

#include <algorithm>
#include <type_traits>

#include <immintrin.h>

#include "common/alg_kinds.hpp"
#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/eltwise/eltwise_kernels.hpp"
#include "cpu/kernels/copy_kernels.hpp"
#include "cpu/kernels/eltwise_math.hpp"
#include "cpu/kernels/cvt.hpp"
#include "cpu/kernels/cvt_avx512.hpp"

namespace vyxl {
namespace lib {

bool reorder_eltwise_supported(int alg) {
    return is_eltwise_alg(alg);
}

namespace {

float load_dt(int dt, const void *p) {
    switch (dt) {
        case vyxl_f32: return *(const float *)p;
        case vyxl_bf16: return cvt::to_f32(*(const cvt::bf16_t *)p);
        case vyxl_s32: return (float)*(const int32_t *)p;
        case vyxl_s8: return (float)*(const int8_t *)p;
        case vyxl_u8: return (float)*(const uint8_t *)p;
        default: return 0.f;
    }
}

// The elements of a line of T at d before its first 64-byte boundary:
// all n when d is off an element boundary (no vector store is aligned
// there). The whole lines after them may be written around the caches.
template <typename T>
dim_t line_head(const T *d, dim_t n) {
    const uintptr_t a = (uintptr_t)d;
    if (a % sizeof(T) != 0) return n;
    return std::min<dim_t>(n, (dim_t)((64 - (a & 63)) & 63) / (dim_t)sizeof(T));
}

// The lanes below k (0 <= k <= 8) of an AVX2 mask.
__attribute__((target("avx2"))) inline __m256i lanes_below(dim_t k) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32((int)k),
            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The value pipeline without post-ops on eight values with AVX2, in the
// scalar loop's order of operations (the same bits).
struct pipeline_avx2_t {
    __attribute__((target("avx2"))) pipeline_avx2_t(
            const reorder_params_t &p, float scale)
        : p(p)
        , scale(_mm256_set1_ps(scale))
        , zs(_mm256_set1_ps(p.zp_src))
        , sh(_mm256_set1_ps(p.shift))
        , zd(_mm256_set1_ps(p.zp_dst)) {}
    __attribute__((target("avx2"))) __m256 operator()(__m256 v) const {
        if (p.has_zp_src) v = _mm256_sub_ps(v, zs);
        v = _mm256_mul_ps(v, scale);
        if (p.has_shift) v = _mm256_add_ps(v, sh);
        if (p.has_zp_dst) v = _mm256_add_ps(v, zd);
        return v;
    }
    const reorder_params_t &p;
    const __m256 scale, zs, sh, zd;
};

// Float values quantized to s8 / u8 (D) with AVX2: the same pipeline as
// the scalar loop (clamp, then round in the current mode with cvtps, NaN
// to 0). The rounded values already lie in the destination's range, so
// the saturating packs only narrow them; the packs work within 128-bit
// lanes, and a dword permute puts the four groups of each vector back in
// order.
template <typename D>
struct quantizer_avx2_t {
    __attribute__((target("avx2"))) quantizer_avx2_t(
            const reorder_params_t &p, float scale)
        : pipeline(p, scale)
        , lo(_mm256_set1_ps(std::is_same<D, int8_t>::value ? -128.f : 0.f))
        , hi(_mm256_set1_ps(std::is_same<D, int8_t>::value ? 127.f : 255.f))
        , order(_mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)) {}
    // Eight values, one to a 32-bit lane.
    __attribute__((target("avx2"))) __m256i operator()(__m256 v) const {
        v = pipeline(v);
        const __m256 ord = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
        v = _mm256_and_ps(_mm256_min_ps(_mm256_max_ps(v, lo), hi), ord);
        return _mm256_cvtps_epi32(v);
    }
    // The 32 bytes of four such vectors, in order.
    __attribute__((target("avx2"))) __m256i bytes(
            __m256i a, __m256i b, __m256i c, __m256i d) const {
        const __m256i w0 = _mm256_packs_epi32(a, b);
        const __m256i w1 = _mm256_packs_epi32(c, d);
        return _mm256_permutevar8x32_epi32(std::is_same<D, int8_t>::value
                        ? _mm256_packs_epi16(w0, w1)
                        : _mm256_packus_epi16(w0, w1),
                order);
    }
    const pipeline_avx2_t pipeline;
    const __m256 lo, hi;
    const __m256i order;
};

// Contiguous float values quantized to s8 / u8 with AVX2, 32 at a time.
// With nt, the values before the first line boundary of d go through
// masked loads and byte stores, then whole 64-byte lines around the caches
// (two streamed stores each).
template <typename D>
__attribute__((target("avx2"))) dim_t quantize_avx2(const reorder_params_t &p,
        const float *s, D *d, dim_t n, float scale, bool nt) {
    const quantizer_avx2_t<D> quantize(p, scale);
    auto at = [&](dim_t i) __attribute__((target("avx2"))) {
        return quantize(_mm256_loadu_ps(s + i));
    };
    auto bytes32 = [&](dim_t i) __attribute__((target("avx2"))) {
        return quantize.bytes(at(i), at(i + 8), at(i + 16), at(i + 24));
    };
    // Values [i, i + k) written one byte each.
    auto put_bytes = [&](dim_t i, __m256i v, dim_t k)
            __attribute__((target("avx2"))) {
        alignas(32) int32_t t[8];
        _mm256_store_si256((__m256i *)t, v);
        for (dim_t j = 0; j < k; ++j)
            d[i + j] = (D)t[j];
    };
    dim_t i = 0;
    if (nt) {
        const dim_t head = line_head(d, n);
        for (; i < head; i += 8) {
            const dim_t k = std::min<dim_t>(8, head - i);
            put_bytes(i, quantize(_mm256_maskload_ps(s + i, lanes_below(k))),
                    k);
        }
        i = head;
        for (; i + 64 <= n; i += 64) {
            _mm256_stream_si256((__m256i *)(d + i), bytes32(i));
            _mm256_stream_si256((__m256i *)(d + i + 32), bytes32(i + 32));
        }
    }
    for (; i + 32 <= n; i += 32)
        _mm256_storeu_si256((__m256i *)(d + i), bytes32(i));
    for (; i + 8 <= n; i += 8)
        put_bytes(i, at(i), 8);
    return i;
}

// Contiguous s8 / u8 values widened to f32 with AVX2 through the pipeline
// without post-ops and with one scale, eight values a vector. With nt, the
// values before the first line boundary of d go through masked stores,
// then whole 64-byte lines around the caches. Returns how many values it
// wrote.
template <typename S>
__attribute__((target("avx2"))) dim_t widen_bytes_avx2(
        const reorder_params_t &p, const S *s, float *d, dim_t n, float scale,
        bool nt) {
    const pipeline_avx2_t pipeline(p, scale);
    auto values = [&](__m128i b) __attribute__((target("avx2"))) {
        const __m256 v = _mm256_cvtepi32_ps(std::is_same<S, int8_t>::value
                        ? _mm256_cvtepi8_epi32(b)
                        : _mm256_cvtepu8_epi32(b));
        return p.has_attr ? pipeline(v) : v;
    };
    dim_t i = 0;
    if (nt && (uintptr_t)d % sizeof(float) == 0) {
        const dim_t head = line_head(d, n);
        for (; i < head; i += 8) {
            const dim_t k = std::min<dim_t>(8, head - i);
            int64_t b = 0;
            std::memcpy(&b, s + i, (size_t)k);
            _mm256_maskstore_ps(d + i, lanes_below(k),
                    values(_mm_cvtsi64_si128(b)));
        }
        i = head;
        for (; i + 16 <= n; i += 16) {
            const __m128i b = _mm_loadu_si128((const __m128i *)(s + i));
            _mm256_stream_ps(d + i, values(b));
            _mm256_stream_ps(d + i + 8, values(_mm_srli_si128(b, 8)));
        }
    }
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(d + i, values(_mm_loadl_epi64((const __m128i *)(s + i))));
    return i;
}

// AVX2 within the instruction-set limit (fixed once first read).
bool has_avx2() {
    static const bool v = mayiuse(cpu_isa_t::avx2);
    return v;
}

bool has_avx512() {
    static const bool v = cvt512::usable();
    return v;
}

// The bytes of four vectors (D int8_t or uint8_t) as one 64-byte line at
// p, written around the caches: four 16-byte streamed stores to a line are
// slower than one.
template <typename D>
VYXL_AVX512_INLINE void stream_bytes_line(
        D *p, __m512 a, __m512 b, __m512 c, __m512 d) {
    __m512i line = _mm512_castsi128_si512(cvt512::to_bytes<D>(a));
    line = _mm512_inserti32x4(line, cvt512::to_bytes<D>(b), 1);
    line = _mm512_inserti32x4(line, cvt512::to_bytes<D>(c), 2);
    line = _mm512_inserti32x4(line, cvt512::to_bytes<D>(d), 3);
    _mm512_stream_si512((__m512i *)p, line);
}

// A contiguous line through the value pipeline with 512-bit vectors, in
// the scalar loop's order of operations; the scale of value i is sc[0]
// (scs 0) or sc[i] (scs 1).
template <typename S, typename D>
VYXL_AVX512 void line_avx512(const reorder_params_t &p, const S *s, D *d,
        dim_t n, const float *sc, dim_t scs) {
    const __m512 zs = _mm512_set1_ps(p.zp_src), sh = _mm512_set1_ps(p.shift);
    const __m512 zd = _mm512_set1_ps(p.zp_dst), sc0 = _mm512_set1_ps(sc[0]);
    dim_t i = 0;
    // Bytes widen four times over: one 64-byte load feeds four full
    // vectors, so the loop is bound by the stores alone.
    constexpr bool bytes = std::is_same<S, int8_t>::value
            || std::is_same<S, uint8_t>::value;
    if constexpr (bytes) {
        for (; i + 64 <= n; i += 64) {
            const __m512i b = _mm512_loadu_si512(s + i);
            const __m128i q[4] = {_mm512_maskz_extracti32x4_epi32(0xf, b, 0),
                    _mm512_maskz_extracti32x4_epi32(0xf, b, 1),
                    _mm512_maskz_extracti32x4_epi32(0xf, b, 2),
                    _mm512_maskz_extracti32x4_epi32(0xf, b, 3)};
            for (int k = 0; k < 4; ++k) {
                const dim_t j = i + 16 * k;
                const __m512i w = std::is_same<S, int8_t>::value
                        ? _mm512_maskz_cvtepi8_epi32(cvt512::all, q[k])
                        : _mm512_maskz_cvtepu8_epi32(cvt512::all, q[k]);
                __m512 v = _mm512_maskz_cvtepi32_ps(cvt512::all, w);
                if (p.has_attr) {
                    if (p.has_zp_src) v = _mm512_sub_ps(v, zs);
                    v = _mm512_mul_ps(v, scs ? _mm512_loadu_ps(sc + j) : sc0);
                    if (p.has_shift) v = _mm512_add_ps(v, sh);
                    if (p.has_zp_dst) v = _mm512_add_ps(v, zd);
                }
                cvt512::store(d + j, v, cvt512::all, p.stream);
            }
        }
    }
    // The pipeline's values of elements i.. under m.
    const auto values = [&](dim_t i, __mmask16 m) VYXL_AVX512 {
        __m512 v = cvt512::load(s + i, m);
        if (p.has_attr) {
            if (p.has_zp_src) v = _mm512_sub_ps(v, zs);
            v = _mm512_mul_ps(v, scs ? cvt512::load(sc + i, m) : sc0);
            if (p.has_shift) v = _mm512_add_ps(v, sh);
            if (p.has_zp_dst) v = _mm512_add_ps(v, zd);
        }
        return v;
    };
    // Floats narrowed to bytes and written around the caches go out a
    // whole 64-byte line a store from the line boundary on; each element's
    // byte is the same whatever store writes it.
    constexpr bool byte_lines = std::is_same<S, float>::value
            && (std::is_same<D, int8_t>::value
                    || std::is_same<D, uint8_t>::value);
    if constexpr (byte_lines) {
        if (p.stream) {
            const dim_t head = line_head(d, n);
            for (; i < head; i += 16) {
                const __mmask16 m = cvt512::head(head - i);
                cvt512::store(d + i, values(i, m), m);
            }
            i = head;
            for (; i + 64 <= n; i += 64)
                stream_bytes_line(d + i, values(i, cvt512::all),
                        values(i + 16, cvt512::all),
                        values(i + 32, cvt512::all),
                        values(i + 48, cvt512::all));
        }
    }
    for (; i < n; i += 16) {
        const __mmask16 m = cvt512::head(n - i);
        cvt512::store(d + i, values(i, m), m, p.stream);
    }
}

// Applies the pipeline to n values at strides ss / ds (elements); the
// scale of value i is sc[i * scs].
template <typename S, typename D>
void run_line(const reorder_params_t &p, const S *s, dim_t ss, D *d,
        dim_t ds, dim_t n, const float *sc, dim_t scs) {
    const bool copy = !p.has_attr && std::is_same<S, D>::value;
    if constexpr (std::is_same<S, float>::value
            && std::is_same<D, cvt::bf16_t>::value) {
        // Rounded 32 at a time by the brain-float instructions where the
        // level has them (the same bits).
        if (!p.has_attr && ss == 1 && ds == 1 && has_avx512()) {
            cvt512::narrow_bf16(s, reinterpret_cast<uint16_t *>(d), n,
                    p.stream);
            return;
        }
    }
    if (!copy && ss == 1 && ds == 1 && p.post_ops.empty()
            && (scs == 0 || scs == 1) && has_avx512()) {
        line_avx512(p, s, d, n, sc, scs);
        return;
    }
    constexpr bool bytes_to_f32 = (std::is_same<S, int8_t>::value
                                          || std::is_same<S, uint8_t>::value)
            && std::is_same<D, float>::value;
    if constexpr (bytes_to_f32) {
        if (ss == 1 && ds == 1 && p.post_ops.empty()
                && (scs == 0 || !p.has_attr) && has_avx2()) {
            const dim_t done = widen_bytes_avx2(p, s, d, n, sc[0], p.stream);
            s += done;
            d += done;
            n -= done;
        }
    }
    if (!p.has_attr) {
        if (std::is_same<S, D>::value) {
            if (ss == 1 && ds == 1) {
                std::memcpy(d, s, n * sizeof(D));
                return;
            }
            for (dim_t i = 0; i < n; ++i)
                std::memcpy(&d[i * ds], &s[i * ss], sizeof(D));
            return;
        }
        if (ss == 1 && ds == 1) {
            // Brain-float widened or rounded in the vector loops of the
            // running level (the same element conversion); large lines
            // are written around the caches with AVX2.
            if constexpr (std::is_same<S, float>::value
                    && std::is_same<D, cvt::bf16_t>::value) {
                return eltwise_bf16_narrow(
                        s, reinterpret_cast<uint16_t *>(d), n, p.stream);
            }
            if constexpr (std::is_same<S, cvt::bf16_t>::value
                    && std::is_same<D, float>::value) {
                return eltwise_bf16_widen(
                        reinterpret_cast<const uint16_t *>(s), d, n, p.stream);
            }
            for (dim_t i = 0; i < n; ++i)
                d[i] = cvt::from_f32<D>(cvt::to_f32(s[i]));
            return;
        }
        for (dim_t i = 0; i < n; ++i)
            d[i * ds] = cvt::from_f32<D>(cvt::to_f32(s[i * ss]));
        return;
    }
    if (p.post_ops.empty()) {
        constexpr bool to_int8 = std::is_same<S, float>::value
                && (std::is_same<D, int8_t>::value
                        || std::is_same<D, uint8_t>::value);
        if constexpr (to_int8) {
            if (ss == 1 && ds == 1 && scs == 0 && has_avx2()) {
                const dim_t done
                        = quantize_avx2(p, s, d, n, sc[0], p.stream_team);
                s += done;
                d += done;
                n -= done;
            }
        }
        if (ss == 1 && ds == 1 && scs == 0 && !p.has_zp_src && !p.has_shift
                && !p.has_zp_dst) {
            const float scale = sc[0];
            for (dim_t i = 0; i < n; ++i)
                d[i] = cvt::from_f32<D>(cvt::to_f32(s[i]) * scale);
            return;
        }
        for (dim_t i = 0; i < n; ++i) {
            float v = cvt::to_f32(s[i * ss]);
            if (p.has_zp_src) v = v - p.zp_src;
            v = v * sc[i * scs];
            if (p.has_shift) v = v + p.shift;
            if (p.has_zp_dst) v = v + p.zp_dst;
            d[i * ds] = cvt::from_f32<D>(v);
        }
        return;
    }
    for (dim_t i = 0; i < n; ++i) {
        float v = cvt::to_f32(s[i * ss]);
        if (p.has_zp_src) v = v - p.zp_src;
        v = v * sc[i * scs];
        if (p.has_shift) v = v + p.shift;
        for (const auto &e : p.post_ops) {
            if (e.is_sum)
                v = e.scale * load_dt(e.sum_dt, &d[i * ds]) + v;
            else
                v = eltwise_fwd(e.alg, v, e.alpha, e.beta) * e.scale;
        }
        if (p.has_zp_dst) v = v + p.zp_dst;
        d[i * ds] = cvt::from_f32<D>(v);
    }
}

using line_f = void (*)(const reorder_params_t &, const void *, dim_t, void *,
        dim_t, dim_t, const float *, dim_t);

template <typename S, typename D>
void line_entry(const reorder_params_t &p, const void *s, dim_t ss, void *d,
        dim_t ds, dim_t n, const float *sc, dim_t scs) {
    run_line<S, D>(p, (const S *)s, ss, (D *)d, ds, n, sc, scs);
}

template <typename S>
line_f pick_dst(int dst_dt) {
    switch (dst_dt) {
        case vyxl_f32: return line_entry<S, float>;
        case vyxl_bf16: return line_entry<S, cvt::bf16_t>;
        case vyxl_s32: return line_entry<S, int32_t>;
        case vyxl_s8: return line_entry<S, int8_t>;
        case vyxl_u8: return line_entry<S, uint8_t>;
        default: return nullptr;
    }
}

line_f pick_line(int src_dt, int dst_dt) {
    switch (src_dt) {
        case vyxl_f32: return pick_dst<float>(dst_dt);
        case vyxl_bf16: return pick_dst<cvt::bf16_t>(dst_dt);
        case vyxl_s32: return pick_dst<int32_t>(dst_dt);
        case vyxl_s8: return pick_dst<int8_t>(dst_dt);
        case vyxl_u8: return pick_dst<uint8_t>(dst_dt);
        default: return nullptr;
    }
}

// Strides of the scale index per logical dimension (0 when broadcast).
void scale_strides(const md_t &md, const reorder_params_t &p, dim_t *out) {
    dim_t acc = 1;
    for (int d = md.ndims - 1; d >= 0; --d) {
        out[d] = 0;
        if (p.scale_count > 1 && (p.scale_mask >> d) & 1) {
            out[d] = acc;
            acc *= md.dims[d];
        }
    }
}

struct axis_t {
    dim_t n, ss, ds, sc;
};

// Block size of each dimension; false when a dimension is blocked twice.
bool block_sizes(const md_t &md, dim_t *blk) {
    for (int d = 0; d < md.ndims; ++d)
        blk[d] = 1;
    for (int b = 0; b < md.blocking.inner_nblks; ++b) {
        const int d = (int)md.blocking.inner_idxs[b];
        if (blk[d] != 1) return false;
        blk[d] = md.blocking.inner_blks[b];
    }
    return true;
}

bool layout_is_linear(const md_t &md, const dim_t *blk) {
    if (md.format_kind != vyxl_blocked) return false;
    for (int d = 0; d < md.ndims; ++d) {
        if (md.padded_offsets[d] % blk[d] != 0) return false;
        if (md.blocking.strides[d] < 0) return false;
    }
    return true;
}

// A dimension of extent n, blocked by lo and hi (hi a multiple of lo) in the
// two layouts, is linear in (n / hi, hi / lo, lo) when hi divides n, and in
// n alone when n fits one block of each layout.
bool dim_is_linear(dim_t n, dim_t lo, dim_t hi) {
    return n % hi == 0 || (n < hi && (lo == 1 || n <= lo));
}

// Describes the copy as a loop nest when both layouts are linear in the
// logical coordinates split at their block sizes; axes come outermost
// first, ordered by destination stride.
bool build_axes(const md_t &s, const md_t &d, const dim_t *scs,
        std::vector<axis_t> &axes, dim_t &s0, dim_t &d0) {
    dim_t sb[VYXL_MAX_NDIMS], db[VYXL_MAX_NDIMS];
    if (!block_sizes(s, sb) || !block_sizes(d, db)) return false;
    if (!layout_is_linear(s, sb) || !layout_is_linear(d, db)) return false;
    dim_t pos[VYXL_MAX_NDIMS] = {0};
    s0 = md_off_v(s, pos);
    d0 = md_off_v(d, pos);
    axes.clear();
    for (int k = 0; k < s.ndims; ++k) {
        const dim_t lo = std::min(sb[k], db[k]), hi = std::max(sb[k], db[k]);
        if (hi % lo != 0 || !dim_is_linear(s.dims[k], lo, hi)) return false;
        const bool whole = s.dims[k] % hi == 0;
        const dim_t steps[3] = {hi, lo, 1};
        const dim_t exts[3] = {whole ? s.dims[k] / hi : 1,
                whole ? hi / lo : 1, whole ? lo : s.dims[k]};
        for (int l = 0; l < 3; ++l) {
            if (exts[l] == 1) continue;
            pos[k] = steps[l];
            axes.push_back({exts[l], md_off_v(s, pos) - s0,
                    md_off_v(d, pos) - d0, scs[k] * steps[l]});
            pos[k] = 0;
        }
    }
    std::stable_sort(axes.begin(), axes.end(),
            [](const axis_t &a, const axis_t &b) { return a.ds > b.ds; });
    std::vector<axis_t> merged;
    for (const auto &a : axes) {
        if (!merged.empty()) {
            axis_t &o = merged.back();
            if (o.ss == a.ss * a.n && o.ds == a.ds * a.n && o.sc == a.sc * a.n) {
                o = {o.n * a.n, a.ss, a.ds, a.sc};
                continue;
            }
        }
        merged.push_back(a);
    }
    axes.swap(merged);
    if (axes.empty()) axes.push_back({1, 1, 1, 0});
    return true;
}

template <typename T>
void gather_tile_t(const T *s, dim_t is, dim_t ts, dim_t in, dim_t tn, T *b) {
    for (dim_t i = 0; i < in; ++i)
        for (dim_t t = 0; t < tn; ++t)
            b[t * in + i] = s[i * is + t * ts];
}

// buf[t][i] = src[i * is + t * ts] for a tile of in x tn elements.
void gather_tile(const char *src, size_t esz, dim_t is, dim_t ts, dim_t in,
        dim_t tn, char *buf) {
    switch (esz) {
        case 4:
            gather_tile_t((const uint32_t *)src, is, ts, in, tn, (uint32_t *)buf);
            break;
        case 2:
            gather_tile_t((const uint16_t *)src, is, ts, in, tn, (uint16_t *)buf);
            break;
        default:
            gather_tile_t((const uint8_t *)src, is, ts, in, tn, (uint8_t *)buf);
            break;
    }
}

// 8 x 8 block of 4-byte values: row k of the result is column k of r.
__attribute__((target("avx2"))) inline void transpose8x8(__m256 *r) {
    __m256 a[8], b[8];
    for (int k = 0; k < 8; k += 2) {
        a[k] = _mm256_unpacklo_ps(r[k], r[k + 1]);
        a[k + 1] = _mm256_unpackhi_ps(r[k], r[k + 1]);
    }
    for (int k = 0; k < 8; k += 4) {
        b[k] = _mm256_shuffle_ps(a[k], a[k + 2], 0x44);
        b[k + 1] = _mm256_shuffle_ps(a[k], a[k + 2], 0xee);
        b[k + 2] = _mm256_shuffle_ps(a[k + 1], a[k + 3], 0x44);
        b[k + 3] = _mm256_shuffle_ps(a[k + 1], a[k + 3], 0xee);
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2f128_ps(b[k], b[k + 4], 0x20);
        r[k + 4] = _mm256_permute2f128_ps(b[k], b[k + 4], 0x31);
    }
}

// d[t * dt + i] = s[i * si + t] for i < in, t < tn: 4-byte values moved
// bit for bit (shuffles only), 8 x 8 blocks read and written as whole
// vectors. With nt (every row of d on a 32-byte boundary), the vectors go
// around the caches, two blocks side by side so that each row takes 64
// contiguous bytes at once (a whole line where the row starts on one).
template <bool nt>
__attribute__((target("avx2"))) void transpose4_avx2(const float *s,
        dim_t si, float *d, dim_t dt, dim_t in, dim_t tn) {
    const auto put = [&](float *p, __m256 v) __attribute__((target("avx2"))) {
        if (nt)
            _mm256_stream_ps(p, v);
        else
            _mm256_storeu_ps(p, v);
    };
    dim_t t0 = 0;
    for (; t0 + 8 <= tn; t0 += 8) {
        dim_t i0 = 0;
        if (nt)
            for (; i0 + 16 <= in; i0 += 16) {
                __m256 r[8], q[8];
                for (int k = 0; k < 8; ++k) {
                    r[k] = _mm256_loadu_ps(s + (i0 + k) * si + t0);
                    q[k] = _mm256_loadu_ps(s + (i0 + 8 + k) * si + t0);
                }
                transpose8x8(r);
                transpose8x8(q);
                for (int k = 0; k < 8; ++k) {
                    put(d + (t0 + k) * dt + i0, r[k]);
                    put(d + (t0 + k) * dt + i0 + 8, q[k]);
                }
            }
        for (; i0 + 8 <= in; i0 += 8) {
            __m256 r[8];
            for (int k = 0; k < 8; ++k)
                r[k] = _mm256_loadu_ps(s + (i0 + k) * si + t0);
            transpose8x8(r);
            for (int k = 0; k < 8; ++k)
                put(d + (t0 + k) * dt + i0, r[k]);
        }
        for (; i0 < in; ++i0)
            for (dim_t t = t0; t < t0 + 8; ++t)
                d[t * dt + i0] = s[i0 * si + t];
    }
    for (; t0 < tn; ++t0)
        for (dim_t i = 0; i < in; ++i)
            d[t0 * dt + i] = s[i * si + t0];
}

// d[t * 16 + i] = the quantized s[i * si + t] (f32 to s8 / u8 with one
// scale) for the sixteen channels i of a 16-channel block and t < tn, with
// AVX2: per eight points, two 8 x 8 blocks transposed in registers, the
// sixteen bytes of two points packed into one 32-byte store (around the
// caches with nt, d then on a 32-byte boundary). Returns how many points
// it wrote: whole groups of eight.
template <typename D, bool nt>
__attribute__((target("avx2"))) dim_t transpose_quantize_avx2(
        const reorder_params_t &p, const float *s, dim_t si, D *d, dim_t tn,
        float scale) {
    const quantizer_avx2_t<D> quantize(p, scale);
    dim_t t0 = 0;
    for (; t0 + 8 <= tn; t0 += 8) {
        __m256 r[8], q[8];
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm256_loadu_ps(s + k * si + t0);
            q[k] = _mm256_loadu_ps(s + (8 + k) * si + t0);
        }
        transpose8x8(r);
        transpose8x8(q);
        for (int k = 0; k < 8; k += 2) {
            const __m256i b = quantize.bytes(quantize(r[k]), quantize(q[k]),
                    quantize(r[k + 1]), quantize(q[k + 1]));
            __m256i *o = (__m256i *)(d + (t0 + k) * 16);
            if (nt)
                _mm256_stream_si256(o, b);
            else
                _mm256_storeu_si256(o, b);
        }
    }
    return t0;
}

// transpose_quantize_avx2 into the type of dst_dt (s8 or u8).
dim_t transpose_quantize(const reorder_params_t &p, const float *s, dim_t si,
        void *d, dim_t tn, float scale, bool nt) {
    if (p.dst_dt == vyxl_s8)
        return nt ? transpose_quantize_avx2<int8_t, true>(
                            p, s, si, (int8_t *)d, tn, scale)
                  : transpose_quantize_avx2<int8_t, false>(
                            p, s, si, (int8_t *)d, tn, scale);
    return nt ? transpose_quantize_avx2<uint8_t, true>(
                        p, s, si, (uint8_t *)d, tn, scale)
              : transpose_quantize_avx2<uint8_t, false>(
                        p, s, si, (uint8_t *)d, tn, scale);
}

// The 64-bit elements of a and b that idx selects (8 and up: of b).
VYXL_AVX512_INLINE __m512 pick(__m512 a, __m512i idx, __m512 b) {
    return _mm512_castpd_ps(_mm512_permutex2var_pd(
            _mm512_castps_pd(a), idx, _mm512_castps_pd(b)));
}

// 16 x 16 block of 4-byte values: row k of the result is column k of r.
// Pairs and quadruples are interleaved within the 128-bit lanes, then the
// lanes are exchanged between each group of four vectors.
VYXL_AVX512_INLINE void transpose16x16(__m512 *r) {
    const __mmask16 all = cvt512::all;
    __m512 t[16], u[16];
    for (int k = 0; k < 16; k += 2) {
        t[k] = _mm512_maskz_unpacklo_ps(all, r[k], r[k + 1]);
        t[k + 1] = _mm512_maskz_unpackhi_ps(all, r[k], r[k + 1]);
    }
    for (int k = 0; k < 16; k += 4) {
        u[k] = _mm512_maskz_shuffle_ps(all, t[k], t[k + 2], 0x44);
        u[k + 1] = _mm512_maskz_shuffle_ps(all, t[k], t[k + 2], 0xee);
        u[k + 2] = _mm512_maskz_shuffle_ps(all, t[k + 1], t[k + 3], 0x44);
        u[k + 3] = _mm512_maskz_shuffle_ps(all, t[k + 1], t[k + 3], 0xee);
    }
    // u[4 g + j], lane L: rows 4 g .. 4 g + 3 of column 4 L + j.
    const __m512i lo = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
    const __m512i hi = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
    const __m512i ev = _mm512_set_epi64(11, 10, 9, 8, 3, 2, 1, 0);
    const __m512i od = _mm512_set_epi64(15, 14, 13, 12, 7, 6, 5, 4);
    for (int j = 0; j < 4; ++j) {
        const __m512 a = pick(u[j], lo, u[4 + j]), b = pick(u[j], hi, u[4 + j]);
        const __m512 c = pick(u[8 + j], lo, u[12 + j]);
        const __m512 d = pick(u[8 + j], hi, u[12 + j]);
        r[j] = pick(a, ev, c);
        r[4 + j] = pick(a, od, c);
        r[8 + j] = pick(b, ev, d);
        r[12 + j] = pick(b, od, d);
    }
}

// d[t * dt + i] = the value pipeline of s[i * si + t] (f32) for i < in,
// t < tn: 16 x 16 blocks transposed in registers, each row converted and
// stored at once; the scale of i is sc[0] (scs 0) or sc[i] (scs 1). A plain
// copy stores the bits it loaded.
template <typename D>
VYXL_AVX512 void transpose_line_avx512(const reorder_params_t &p,
        const float *s, dim_t si, void *dv, dim_t dt, dim_t in, dim_t tn,
        const float *sc, dim_t scs) {
    D *d = static_cast<D *>(dv);
    const __m512 zs = _mm512_set1_ps(p.zp_src), sh = _mm512_set1_ps(p.shift);
    const __m512 zd = _mm512_set1_ps(p.zp_dst), sc0 = _mm512_set1_ps(sc[0]);
    for (dim_t t0 = 0; t0 < tn; t0 += 16) {
        const dim_t tr = std::min<dim_t>(16, tn - t0);
        const __mmask16 mt = cvt512::head(tr);
        for (dim_t i0 = 0; i0 < in; i0 += 16) {
            const dim_t ir = std::min<dim_t>(16, in - i0);
            const __mmask16 mi = cvt512::head(ir);
            __m512 r[16];
            for (int k = 0; k < 16; ++k)
                r[k] = k < ir ? cvt512::load(s + (i0 + k) * si + t0, mt)
                              : _mm512_setzero_ps();
            transpose16x16(r);
            const __m512 scale = scs ? cvt512::load(sc + i0, mi) : sc0;
            const auto value = [&](dim_t k) VYXL_AVX512 {
                __m512 v = r[k];
                if (p.has_attr) {
                    if (p.has_zp_src) v = _mm512_sub_ps(v, zs);
                    v = _mm512_mul_ps(v, scale);
                    if (p.has_shift) v = _mm512_add_ps(v, sh);
                    if (p.has_zp_dst) v = _mm512_add_ps(v, zd);
                }
                return v;
            };
            // Bytes of 16-channel blocks written around the caches: four
            // rows make one 64-byte line, stored at once.
            if constexpr (sizeof(D) == 1) {
                if (p.stream && tr == 16 && ir == 16 && dt == 16
                        && cvt512::aligned(d + t0 * dt + i0, 64)) {
                    for (dim_t k = 0; k < 16; k += 4)
                        stream_bytes_line(d + (t0 + k) * dt + i0, value(k),
                                value(k + 1), value(k + 2), value(k + 3));
                    continue;
                }
            }
            for (dim_t k = 0; k < tr; ++k)
                cvt512::store(d + (t0 + k) * dt + i0, value(k), mi, p.stream);
        }
    }
}

using transpose_line_f = void (*)(const reorder_params_t &, const float *,
        dim_t, void *, dim_t, dim_t, dim_t, const float *, dim_t);

transpose_line_f pick_transpose_line(int dst_dt) {
    switch (dst_dt) {
        case vyxl_f32: return transpose_line_avx512<float>;
        case vyxl_bf16: return transpose_line_avx512<cvt::bf16_t>;
        case vyxl_s32: return transpose_line_avx512<int32_t>;
        case vyxl_s8: return transpose_line_avx512<int8_t>;
        case vyxl_u8: return transpose_line_avx512<uint8_t>;
        default: return nullptr;
    }
}

void run_axes(const std::vector<axis_t> &axes, dim_t s0, dim_t d0,
        dim_t sc0, const char *src, size_t ssz, char *dst, size_t dsz,
        const reorder_params_t &p, line_f line) {
    // I: the destination-contiguous axis; T: the source-contiguous one,
    // when that is another axis (the tile is then transposed in cache).
    const int ia = (int)axes.size() - 1;
    int ta = -1;
    for (int a = 0; a < ia; ++a)
        if (axes[a].ss < axes[ia].ss && (ta < 0 || axes[a].ss < axes[ta].ss))
            ta = a;
    const axis_t I = axes[ia];
    const axis_t T = ta >= 0 ? axes[ta] : axis_t {1, 0, 0, 0};
    // A plain copy of 4-byte values between the two contiguous axes is a
    // transpose straight from source to destination, in larger tiles.
    const bool transpose = ta >= 0 && !p.has_attr && ssz == 4 && dsz == 4
            && p.src_dt == p.dst_dt && I.ds == 1 && T.ss == 1 && has_avx2();
    // With 512-bit vectors, an f32 source transposed that way goes through
    // the value pipeline in registers into any destination type.
    const transpose_line_f tline = ta >= 0 && p.src_dt == vyxl_f32
                    && I.ds == 1 && T.ss == 1 && p.post_ops.empty()
                    && (p.scale_count <= 1 || (T.sc == 0 && I.sc == 1))
                    && has_avx512()
            ? pick_transpose_line(p.dst_dt)
            : nullptr;
    // Floats quantized into the bytes of 16-channel blocks with one scale:
    // transposed and converted in registers with AVX2.
    const bool tquant = ta >= 0 && !tline && p.src_dt == vyxl_f32
            && (p.dst_dt == vyxl_s8 || p.dst_dt == vyxl_u8) && I.n == 16
            && I.ds == 1 && T.ss == 1 && T.ds == 16 && p.post_ops.empty()
            && p.scale_count <= 1 && has_avx2();
    dim_t ib = ta >= 0 ? std::min<dim_t>(I.n, 64) : std::min<dim_t>(I.n, 16384);
    // A transposed tile fills the 4096-element buffer even when the
    // destination-contiguous axis is short (a 16-channel block).
    dim_t tb = std::min<dim_t>(T.n, std::max<dim_t>(64, 4096 / ib));
    if (transpose || tline) {
        ib = std::min<dim_t>(I.n, 256);
        tb = std::min<dim_t>(T.n, std::max<dim_t>(16, 8192 / ib / 16 * 16));
    }
    const dim_t ni = (I.n + ib - 1) / ib, nt = (T.n + tb - 1) / tb;
    std::vector<axis_t> outer;
    for (int a = 0; a < ia; ++a)
        if (a != ta) outer.push_back(axes[a]);
    dim_t nouter = 1;
    for (const auto &a : outer)
        nouter *= a.n;
    const float one = 1.f;
    const float *scales = p.scales ? p.scales : &one;
    const int64_t items = nouter * nt * ni;
    const int64_t grain = std::max<int64_t>(1, 4096 / (ib * tb));
    parallel_pieces(p.large, items, [&](int64_t start, int64_t end) {
        for (int64_t it = start; it < end; ++it) {
            int64_t r = it;
            const dim_t ci = r % ni;
            r /= ni;
            const dim_t ct = r % nt;
            r /= nt;
            dim_t so = s0, dof = d0, sco = sc0;
            for (int a = (int)outer.size() - 1; a >= 0; --a) {
                const dim_t x = r % outer[a].n;
                r /= outer[a].n;
                so += x * outer[a].ss;
                dof += x * outer[a].ds;
                sco += x * outer[a].sc;
            }
            const dim_t i0 = ci * ib, in = std::min(ib, I.n - i0);
            const dim_t t0 = ct * tb;
            dim_t tn = std::min(tb, T.n - t0);
            so += t0 * T.ss + i0 * I.ss;
            dof += t0 * T.ds + i0 * I.ds;
            sco += t0 * T.sc + i0 * I.sc;
            if (ta < 0) {
                line(p, src + so * ssz, I.ss, dst + dof * dsz, I.ds, in,
                        scales + (p.scale_count > 1 ? sco : 0), I.sc);
                continue;
            }
            if (tline) {
                tline(p, (const float *)src + so, I.ss, dst + dof * dsz, T.ds,
                        in, tn, scales + (p.scale_count > 1 ? sco : 0),
                        p.scale_count > 1 ? I.sc : 0);
                continue;
            }
            // Rows far apart in the destination (16-channel blocks into a
            // plain layout) measured slower streamed on three threads or
            // fewer, faster on more.
            if (transpose) {
                float *d = (float *)dst + dof;
                if (p.stream && (T.ds == in || p.stream_team)
                        && (uintptr_t)d % 32 == 0 && T.ds % 8 == 0)
                    transpose4_avx2<true>(
                            (const float *)src + so, I.ss, d, T.ds, in, tn);
                else
                    transpose4_avx2<false>(
                            (const float *)src + so, I.ss, d, T.ds, in, tn);
                continue;
            }
            if (tquant) {
                char *d = dst + dof;
                const dim_t done = transpose_quantize(p,
                        (const float *)src + so, I.ss, d, tn, scales[0],
                        p.stream_team && (uintptr_t)d % 32 == 0);
                if (done == tn) continue;
                so += done * T.ss;
                dof += done * T.ds;
                sco += done * T.sc;
                tn -= done;
            }
            // Transpose the source tile into a buffer (reads run along T),
            // then convert destination-contiguous lines out of it.
            alignas(64) char buf[64 * 64 * 4];
            if (ssz == 4 && T.ss == 1 && has_avx2())
                transpose4_avx2<false>((const float *)(src + so * ssz), I.ss,
                        (float *)buf, in, in, tn);
            else
                gather_tile(src + so * ssz, ssz, I.ss, T.ss, in, tn, buf);
            const bool one_run = I.ds == 1 && T.ds == in
                    && (p.scale_count <= 1 || T.sc == in * I.sc);
            if (one_run) {
                line(p, buf, 1, dst + dof * dsz, 1, in * tn,
                        scales + (p.scale_count > 1 ? sco : 0), I.sc);
                continue;
            }
            for (dim_t t = 0; t < tn; ++t)
                line(p, buf + t * in * ssz, 1, dst + (dof + t * T.ds) * dsz,
                        I.ds, in,
                        scales + (p.scale_count > 1 ? sco + t * T.sc : 0),
                        I.sc);
        }
        if (p.stream) _mm_sfence();
    }, grain);
}

void run_elements(const md_t &s, const char *src, const md_t &d, char *dst,
        const dim_t *scs, dim_t sc0, const reorder_params_t &p, line_f line) {
    const dim_t n = md_nelems(s);
    const int nd = s.ndims;
    const size_t ssz = dt_size(s.data_type), dsz = dt_size(d.data_type);
    const float one = 1.f;
    const float *scales = p.scales ? p.scales : &one;
    parallel_range(n, [&](int64_t start, int64_t end) {
        dim_t pos[VYXL_MAX_NDIMS];
        dim_t r = start;
        for (int k = nd - 1; k >= 0; --k) {
            pos[k] = r % s.dims[k];
            r /= s.dims[k];
        }
        for (int64_t l = start; l < end; ++l) {
            dim_t sidx = sc0;
            for (int k = 0; k < nd; ++k)
                sidx += pos[k] * scs[k];
            line(p, src + md_off_v(s, pos) * ssz, 1,
                    dst + md_off_v(d, pos) * dsz, 1, 1, scales + sidx, 0);
            for (int k = nd - 1; k >= 0; --k) {
                if (++pos[k] < s.dims[k]) break;
                pos[k] = 0;
            }
        }
    }, 1024);
}

} // namespace

namespace {

// Runs the region of the pair whose view is (s, d); sc0 is the scale index
// of its first element. A dimension that ends in a partial block is split
// into its whole blocks and the tail, each of which may be linear.
void run_region(const md_t &s, const char *src, const md_t &d, char *dst,
        const dim_t *scs, dim_t sc0, const reorder_params_t &p, line_f line) {
    std::vector<axis_t> axes;
    dim_t s0 = 0, d0 = 0;
    if (build_axes(s, d, scs, axes, s0, d0)) {
        run_axes(axes, s0, d0, sc0, src, dt_size(s.data_type), dst,
                dt_size(d.data_type), p, line);
        return;
    }
    dim_t sb[VYXL_MAX_NDIMS], db[VYXL_MAX_NDIMS];
    if (block_sizes(s, sb) && block_sizes(d, db) && layout_is_linear(s, sb)
            && layout_is_linear(d, db)) {
        for (int k = 0; k < s.ndims; ++k) {
            const dim_t lo = std::min(sb[k], db[k]), hi = std::max(sb[k], db[k]);
            const dim_t n = s.dims[k], whole = n / hi * hi;
            if (hi % lo != 0 || dim_is_linear(n, lo, hi) || whole == 0
                    || !dim_is_linear(n - whole, lo, hi))
                continue;
            const dim_t starts[2] = {0, whole}, lens[2] = {whole, n - whole};
            for (int r = 0; r < 2; ++r) {
                md_t vs = s, vd = d;
                for (md_t *v : {&vs, &vd}) {
                    v->dims[k] = v->padded_dims[k] = lens[r];
                    v->padded_offsets[k] += starts[r];
                }
                run_region(vs, src, vd, dst, scs, sc0 + starts[r] * scs[k], p,
                        line);
            }
            return;
        }
    }
    run_elements(s, src, d, dst, scs, sc0, p, line);
}

} // namespace

void reorder_run(const md_t &src_md, const void *src, const md_t &dst_md,
        void *dst, const reorder_params_t &p) {
    if (md_nelems(src_md) == 0) return;
    const line_f line = pick_line(src_md.data_type, dst_md.data_type);
    if (!line) return;
    dim_t scs[VYXL_MAX_NDIMS] = {0};
    scale_strides(src_md, p, scs);
    // A sum post-op reads the destination, which must then stay cached.
    bool reads_dst = false;
    for (const auto &e : p.post_ops)
        reads_dst = reads_dst || e.is_sum;
    reorder_params_t q = p;
    const size_t moved = md_size(src_md) + md_size(dst_md);
    q.large = cvt512::past_caches(moved);
    // Streamed stores are there from AVX2 on; on AVX-512 levels this is
    // cvt512::stream_output's answer.
    q.stream = !reads_dst && has_avx2() && q.large;
    q.stream_team = q.stream && cvt512::stream_output_size(moved);
    run_region(src_md, (const char *)src, dst_md, (char *)dst, scs, 0, q,
            line);
}

} // namespace lib
} // namespace vyxl
