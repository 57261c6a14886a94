// The instruction-set check of the 512-bit conversion loops, and when their
// outputs go around the caches.
#include "cpu/kernels/cvt_avx512.hpp"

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

bool stream_output_size(size_t moved) {
    return moved >= (size_t(32) << 20) && max_threads() >= 4;
}

bool stream_output(size_t moved) {
    return stream_output_size(moved) && usable();
}

} // namespace cvt512
} // namespace lib
} // namespace vyxl
