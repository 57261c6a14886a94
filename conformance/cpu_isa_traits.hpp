// The internal instruction-set levels and `mayiuse`: whether a level is usable
// under the library's current limit and on this processor. Compiled into
// every program that includes it; the processor is probed once at start-up.
#ifndef CONFORMANCE_CPU_ISA_TRAITS_HPP
#define CONFORMANCE_CPU_ISA_TRAITS_HPP

#include <cstdint>

#include <xbyak/xbyak_util.h>

#include "vyxl_internal.hpp"

namespace vyxl {
namespace impl {
namespace cpu {
namespace x64 {

// Bit sets: a level that extends another holds all of its bits.
enum cpu_isa_t : uint32_t {
    // The AVX-512 line splits after avx512_common (0xf): avx512_mic adds 0x10 and avx512_core adds
    // 0x40, so neither contains the other. The amx_ levels start from bit 0x200 and hold no vector
    // bits; the combined levels join both sets. isa_all leaves out 0x200, 0x400 and 0x800, so it
    // does not admit the AMX levels.
    isa_any = 0x0,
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
    isa_all = 0xfffff1ff,
};

namespace {

// Internal linkage gives each including source file its own copy, built during that file's static
// initialisation.
const Xbyak::util::Cpu cpu;

// Needs every bit of the level. Under an avx limit (0x3), avx2 (0x7) leaves 0x3 after the AND,
// which differs from 0x7, so it is refused. isa_any has no bits and passes under any limit.
inline bool isa_in_mask(uint32_t level, bool mask_variant) {
    return (get_max_cpu_isa_mask(mask_variant) & level) == level;
}

inline bool mayiuse(cpu_isa_t level, bool mask_variant = false) {
    using namespace Xbyak::util;
    // The limit is tested before the processor, so a level above the limit is refused even where
    // the hardware has it. This also means that a call reads the limit, which matters to code that
    // still wants to set it.
    if (!isa_in_mask(level, mask_variant)) return false;

    const bool avx512_mic_features = cpu.has(Cpu::tAVX512F)
            && cpu.has(Cpu::tAVX512CD) && cpu.has(Cpu::tAVX512ER)
            && cpu.has(Cpu::tAVX512PF);
    const bool avx512_core_features = cpu.has(Cpu::tAVX512F)
            && cpu.has(Cpu::tAVX512DQ) && cpu.has(Cpu::tAVX512BW)
            && cpu.has(Cpu::tAVX512VL);
    // These flags build on each other: bf16_features needs the VNNI flag, which needs the whole
    // avx512_core group. A processor reporting only the last feature does not qualify.
    const bool vnni_features
            = avx512_core_features && cpu.has(Cpu::tAVX512_VNNI);
    const bool bf16_features = vnni_features && cpu.has(Cpu::tAVX512_BF16);

    switch (level) {
        // This level has no bit of its own: 0x7cf | 0xbcf = 0xfcf. It is usable when both halves
        // are, and the recursion stops after one step because each half has a case that makes no
        // further call to mayiuse.
        case avx512_core_amx:
            return mayiuse(avx512_core_bf16_amx_int8, mask_variant)
                    && mayiuse(avx512_core_bf16_amx_bf16, mask_variant);
        case isa_any: return true;
        case sse41: return cpu.has(Cpu::tSSE41);
        case avx: return cpu.has(Cpu::tAVX);
        case avx2: return cpu.has(Cpu::tAVX2);
        case avx512_common: return cpu.has(Cpu::tAVX512F);
        case avx512_mic: return avx512_mic_features;
        case avx512_mic_4ops:
            return isa_in_mask(avx512_mic, mask_variant) && avx512_mic_features
                    && cpu.has(Cpu::tAVX512_4FMAPS)
                    && cpu.has(Cpu::tAVX512_4VNNIW);
        case avx512_core: return avx512_core_features;
        case avx512_core_vnni: return vnni_features;
        case avx512_core_bf16:
            return isa_in_mask(avx512_core_vnni, mask_variant) && bf16_features;
        case amx_tile: return cpu.has(Cpu::tAMX_TILE);
        case amx_int8:
            // AMX_INT8 and AMX_BF16 work on tiles, so the tile feature must be present as well.
            return isa_in_mask(amx_tile, mask_variant) && cpu.has(Cpu::tAMX_TILE)
                    && cpu.has(Cpu::tAMX_INT8);
        case amx_bf16:
            return isa_in_mask(amx_tile, mask_variant) && cpu.has(Cpu::tAMX_TILE)
                    && cpu.has(Cpu::tAMX_BF16);
        case avx512_core_bf16_amx_int8:
            return isa_in_mask(avx512_core_bf16, mask_variant)
                    && isa_in_mask(avx512_core_vnni, mask_variant)
                    && isa_in_mask(amx_int8, mask_variant)
                    && isa_in_mask(amx_tile, mask_variant) && bf16_features
                    && cpu.has(Cpu::tAMX_TILE) && cpu.has(Cpu::tAMX_INT8);
        case avx512_core_bf16_amx_bf16:
            return isa_in_mask(avx512_core_bf16, mask_variant)
                    && isa_in_mask(avx512_core_vnni, mask_variant)
                    && isa_in_mask(amx_bf16, mask_variant)
                    && isa_in_mask(amx_tile, mask_variant) && bf16_features
                    && cpu.has(Cpu::tAMX_TILE) && cpu.has(Cpu::tAMX_BF16);
        // isa_all has no case and ends here, so it is reported as not usable even when the limit
        // admits all its bits.
        default: return false;
    }
}

} // namespace

} // namespace x64
} // namespace cpu
} // namespace impl
} // namespace vyxl

#endif
