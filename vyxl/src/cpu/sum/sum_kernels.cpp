// Weighted-sum loops: dst = (((0 + x0*s0) + x1*s1) + ...), each product
// rounded before it is added. Sources sharing the destination's dense
// layout are summed over their buffers in order; anything else goes
// through the offset routine element by element.
#include "cpu/sum/sum_kernels.hpp"

#include <algorithm>

#include <immintrin.h>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/cvt.hpp"

namespace vyxl {
namespace lib {

namespace {

float load_elem(int dt, const char *base, dim_t off) {
    switch (dt) {
        case vyxl_f32: return ((const float *)base)[off];
        case vyxl_bf16: return cvt::to_f32(((const cvt::bf16_t *)base)[off]);
        case vyxl_s32: return (float)((const int32_t *)base)[off];
        case vyxl_s8: return (float)((const int8_t *)base)[off];
        case vyxl_u8: return (float)((const uint8_t *)base)[off];
        default: return 0.f;
    }
}

void store_elem(int dt, char *base, dim_t off, float v) {
    switch (dt) {
        case vyxl_f32: ((float *)base)[off] = v; break;
        case vyxl_bf16:
            ((cvt::bf16_t *)base)[off] = cvt::from_f32<cvt::bf16_t>(v);
            break;
        case vyxl_s32: ((int32_t *)base)[off] = cvt::from_f32<int32_t>(v); break;
        case vyxl_s8: ((int8_t *)base)[off] = cvt::from_f32<int8_t>(v); break;
        case vyxl_u8: ((uint8_t *)base)[off] = cvt::from_f32<uint8_t>(v); break;
        default: break;
    }
}

bool dense_from_start(const md_t &md) {
    if (md.offset0 != 0) return false;
    for (int d = 0; d < md.ndims; ++d)
        if (md.padded_offsets[d] != 0) return false;
    return (size_t)md_nelems(md, true) * dt_size(md.data_type) == md_size(md);
}

// AVX2 within the instruction-set limit (fixed once first read).
bool has_avx2() {
    static const bool v = mayiuse(cpu_isa_t::avx2);
    return v;
}

// d[j] = ((0 + x0[j]*s0) + x1[j]*s1) + ... for j < len, f32 sources: the
// first two sources in one pass, each further one added in place (d stays
// in cache over one call). Multiplies and adds are separate instructions,
// so the rounding is that of the scalar loop. `stream` (d 32-byte aligned,
// at most two sources) writes the vectors past the cache.
__attribute__((target("avx2"))) void sum_f32_avx2(float *d,
        const float *const *x, const float *sc, int n, int64_t len,
        bool stream) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 s0 = _mm256_set1_ps(sc[0]);
    const __m256 s1 = _mm256_set1_ps(n > 1 ? sc[1] : 0.f);
    const float *x0 = x[0], *x1 = n > 1 ? x[1] : nullptr;
    int64_t j = 0;
    if (n > 1) {
        for (; j + 8 <= len; j += 8) {
            const __m256 a = _mm256_add_ps(zero,
                    _mm256_mul_ps(_mm256_loadu_ps(x0 + j), s0));
            const __m256 v = _mm256_add_ps(a,
                    _mm256_mul_ps(_mm256_loadu_ps(x1 + j), s1));
            if (stream)
                _mm256_stream_ps(d + j, v);
            else
                _mm256_storeu_ps(d + j, v);
        }
        for (; j < len; ++j)
            d[j] = (0.f + x0[j] * sc[0]) + x1[j] * sc[1];
    } else {
        for (; j + 8 <= len; j += 8) {
            const __m256 v = _mm256_add_ps(zero,
                    _mm256_mul_ps(_mm256_loadu_ps(x0 + j), s0));
            if (stream)
                _mm256_stream_ps(d + j, v);
            else
                _mm256_storeu_ps(d + j, v);
        }
        for (; j < len; ++j)
            d[j] = 0.f + x0[j] * sc[0];
    }
    if (stream) _mm_sfence();
    for (int i = 2; i < n; ++i) {
        const __m256 si = _mm256_set1_ps(sc[i]);
        const float *xi = x[i];
        for (j = 0; j + 8 <= len; j += 8)
            _mm256_storeu_ps(d + j, _mm256_add_ps(_mm256_loadu_ps(d + j),
                    _mm256_mul_ps(_mm256_loadu_ps(xi + j), si)));
        for (; j < len; ++j)
            d[j] = d[j] + xi[j] * sc[i];
    }
}

} // namespace

void sum_run(const md_t &dmd, void *dst_buf, const std::vector<md_t> &smds,
        const std::vector<const void *> &srcs, const std::vector<float> &sc) {
    const int n = (int)smds.size();
    char *dst = (char *)dst_buf;
    std::vector<const char *> src(n);
    for (int i = 0; i < n; ++i)
        src[i] = (const char *)srcs[i];

    bool same_dense = dense_from_start(dmd);
    for (const auto &m : smds)
        same_dense = same_dense && md_same_layout(m, dmd)
                && dense_from_start(m);
    bool all_f32 = dmd.data_type == vyxl_f32;
    for (const auto &m : smds)
        all_f32 = all_f32 && m.data_type == vyxl_f32;

    constexpr int64_t chunk = 1024;
    // The fused loop writes the destination before it reads the third and
    // later sources: one of those being the destination takes the
    // buffered loop.
    bool dst_is_late_src = false;
    for (int i = 2; i < n; ++i)
        dst_is_late_src = dst_is_late_src || src[i] == dst;
    if (same_dense && all_f32 && !dst_is_late_src && has_avx2()) {
        // Contiguous balanced ranges, one per thread, walked in blocks that
        // keep the destination in cache while more than two sources add in.
        const int64_t total = md_nelems(dmd, true);
        const int64_t block = n > 2 ? 2048 : total;
        // A destination this large leaves the cache before it is read
        // again: writing it past the cache saves reading it in first and
        // keeps the sources cached.
        const bool stream = n <= 2 && ((uintptr_t)dst % 32) == 0
                && total * (int64_t)sizeof(float) >= ((int64_t)32 << 20);
        parallel_range((total + 15) / 16, [&](int64_t start, int64_t end) {
            const int64_t lo = start * 16, hi = std::min(total, end * 16);
            std::vector<const float *> xs(n);
            for (int64_t off = lo; off < hi; off += block) {
                for (int i = 0; i < n; ++i)
                    xs[i] = (const float *)src[i] + off;
                sum_f32_avx2((float *)dst + off, xs.data(), sc.data(), n,
                        std::min(block, hi - off), stream);
            }
        }, 4096);
        return;
    }
    if (same_dense) {
        const int64_t total = md_nelems(dmd, true);
        parallel_for((total + chunk - 1) / chunk, [&](int64_t c) {
            float acc[chunk];
            const int64_t off = c * chunk;
            const int64_t len = std::min(chunk, total - off);
            for (int64_t j = 0; j < len; ++j)
                acc[j] = 0.f;
            for (int i = 0; i < n; ++i) {
                const float s = sc[i];
                if (all_f32) {
                    const float *x = (const float *)src[i] + off;
                    for (int64_t j = 0; j < len; ++j)
                        acc[j] += x[j] * s;
                } else {
                    for (int64_t j = 0; j < len; ++j)
                        acc[j] += load_elem(smds[i].data_type, src[i],
                                          off + j)
                                * s;
                }
            }
            if (all_f32)
                std::memcpy((float *)dst + off, acc, len * sizeof(float));
            else
                for (int64_t j = 0; j < len; ++j)
                    store_elem(dmd.data_type, dst, off + j, acc[j]);
        });
        return;
    }

    const int nd = dmd.ndims;
    parallel_range(md_nelems(dmd), [&](int64_t start, int64_t end) {
        dim_t pos[VYXL_MAX_NDIMS];
        dim_t r = start;
        for (int k = nd - 1; k >= 0; --k) {
            pos[k] = r % dmd.dims[k];
            r /= dmd.dims[k];
        }
        for (int64_t l = start; l < end; ++l) {
            float acc = 0.f;
            for (int i = 0; i < n; ++i)
                acc += load_elem(smds[i].data_type, src[i],
                               md_off_v(smds[i], pos))
                        * sc[i];
            store_elem(dmd.data_type, dst, md_off_v(dmd, pos), acc);
            for (int k = nd - 1; k >= 0; --k) {
                if (++pos[k] < dmd.dims[k]) break;
                pos[k] = 0;
            }
        }
    }, chunk);
}

} // namespace lib
} // namespace vyxl
