// The library's internal instruction-set levels. Each level is a bit mask
// that includes the levels below it; a level is usable when all its bits
// are within the limit in force and the processor (and the operating
// system) provide its features. Implementations ask with mayiuse().
#ifndef VYXL_CPU_CPU_ISA_HPP
#define VYXL_CPU_CPU_ISA_HPP

#include <cstdint>

namespace vyxl {
namespace lib {

enum class cpu_isa_t : uint32_t {
    any = 0x0,
    sse41 = 0x1,
    avx = 0x3,
    avx2 = 0x7,
    avx512_common = 0xf,
    avx512_mic = 0x1f,
    avx512_mic_4ops = 0x3f,
    avx512_core = 0x4f,
    avx512_core_vnni = 0xcf,
    avx512_core_bf16 = 0x1cf,
    amx_tile = 0x200,
    amx_int8 = 0x600,
    avx512_core_bf16_amx_int8 = 0x7cf,
    amx_bf16 = 0xa00,
    avx512_core_bf16_amx_bf16 = 0xbcf,
    avx512_core_amx = 0xfcf,
    // Every level but the matrix extensions, which must be asked for.
    all = 0xfffff1ff,
};

inline uint32_t isa_bits(cpu_isa_t level) {
    return static_cast<uint32_t>(level);
}

// True when the level is usable. Reads the limit, which fixes it.
bool mayiuse(cpu_isa_t level);

} // namespace lib
} // namespace vyxl

#endif
