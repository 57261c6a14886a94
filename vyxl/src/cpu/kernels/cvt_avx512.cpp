// The instruction-set checks of the 512-bit conversion loops, when their
// outputs go around the caches, and the brain-float rounding of contiguous
// values.
#include "cpu/kernels/cvt_avx512.hpp"

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"
#include "cpu/kernels/team_caches.hpp"

namespace vyxl {
namespace lib {
namespace cvt512 {

// The limit is fixed once read, so the answer can be kept.
bool usable() {
    static const bool v = mayiuse(cpu_isa_t::avx512_core);
    return v;
}

bool past_caches(size_t moved) {
    return (double)moved >= listed_cache_bytes(max_threads());
}

bool stream_output_size(size_t moved) {
    return moved >= (size_t(32) << 20) && max_threads() >= 4;
}

bool stream_output(size_t moved) {
    return past_caches(moved) && usable();
}

bool has_bf16_insns() {
    static const bool v = mayiuse(cpu_isa_t::avx512_core_bf16);
    return v;
}

namespace {

#define VYXL_AVX512_BF16 \
    __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512bf16")))

// The whole steps of 32 through the processor's conversion; returns how
// many values it wrote.
VYXL_AVX512_BF16 int64_t narrow_insns(const float *s, uint16_t *d,
        int64_t n, bool nt) {
    constexpr int denormal = 0x20;
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 a = _mm512_loadu_ps(s + i);
        const __m512 b = _mm512_loadu_ps(s + i + 16);
        if ((_mm512_mask_fpclass_ps_mask(all, a, denormal)
                    | _mm512_mask_fpclass_ps_mask(all, b, denormal))
                != 0) {
            store(reinterpret_cast<cvt::bf16_t *>(d + i), a, all, nt);
            store(reinterpret_cast<cvt::bf16_t *>(d + i + 16), b, all, nt);
            continue;
        }
        const __m512i h = (__m512i)_mm512_cvtne2ps_pbh(b, a);
        if (nt && aligned(d + i, 64))
            _mm512_stream_si512((__m512i *)(d + i), h);
        else
            _mm512_storeu_si512(d + i, h);
    }
    return i;
}

} // namespace

VYXL_AVX512 void narrow_bf16(const float *src, uint16_t *dst, int64_t n,
        bool nt) {
    int64_t i = has_bf16_insns() ? narrow_insns(src, dst, n, nt) : 0;
    for (; i < n; i += 16) {
        const __mmask16 m = head(n - i);
        store(reinterpret_cast<cvt::bf16_t *>(dst + i), load(src + i, m), m,
                nt);
    }
}

} // namespace cvt512
} // namespace lib
} // namespace vyxl
