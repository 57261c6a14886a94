// The instruction-set check of the 512-bit conversion loops.
#include "cpu/kernels/cvt_avx512.hpp"

#include "cpu/cpu_isa.hpp"

namespace vyxl {
namespace lib {
namespace cvt512 {

// The limit is fixed once read, so the answer can be kept.
bool usable() {
    static const bool v = mayiuse(cpu_isa_t::avx512_core);
    return v;
}

} // namespace cvt512
} // namespace lib
} // namespace vyxl
