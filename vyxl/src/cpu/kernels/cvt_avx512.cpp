// The instruction-set check of the 512-bit conversion loops, and when their
// outputs go around the caches.
#include "cpu/kernels/cvt_avx512.hpp"

#include <algorithm>

#include "common/parallel.hpp"
#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {
namespace cvt512 {

// The limit is fixed once read, so the answer can be kept.
bool usable() {
    static const bool v = mayiuse(cpu_isa_t::avx512_core);
    return v;
}

bool stream_output(size_t moved) {
    return moved >= (size_t(32) << 20) && max_threads() >= 4 && usable();
}

VYXL_AVX512 void stream_f32(float *dst, const float *src, int64_t n) {
    int64_t i = 0;
    const int64_t lead = (int64_t)(((64 - ((uintptr_t)dst & 63)) & 63) / 4);
    if (lead > 0) {
        const int64_t h = std::min(lead, n);
        store(dst, load(src, head(h)), head(h));
        i = h;
    }
    for (; i + 16 <= n; i += 16)
        store(dst + i, load(src + i, all), all, true);
    if (i < n) store(dst + i, load(src + i, head(n - i)), head(n - i));
    _mm_sfence();
}

} // namespace cvt512
} // namespace lib
} // namespace vyxl
