// Compiles the normalization loops for AVX-512, AVX2 and the baseline
// instruction set and picks one table by the instruction-set limit.
#include "cpu/bnorm/norm_kernels.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl")
namespace norm_avx512 {
constexpr int VBYTES = 64;
#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_avx512
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx2")
namespace norm_avx2 {
constexpr int VBYTES = 32;
#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_avx2
#pragma GCC pop_options

namespace norm_base {
constexpr int VBYTES = 16;
#include "cpu/bnorm/norm_loops.inc"
} // namespace norm_base

const norm_kernels_t &norm_kernels() {
    static const norm_kernels_t *t = mayiuse(0x4f) ? &norm_avx512::table
            : mayiuse(0x7)                         ? &norm_avx2::table
                                                   : &norm_base::table;
    return *t;
}

} // namespace lib
} // namespace vyxl
