// The instruction-set limit and the usability of internal levels. The
// limit can be set until it is first read; the processor is queried on
// first use, never at load time. All state is constant-initialised.
#include <atomic>
#include <cpuid.h>

#include "cpu/cpu_isa.hpp"
#include "vyxl_internal.hpp"

namespace {

// Processor features, one bit each.
enum feature_t : uint32_t {
    f_sse41 = 1u << 0,
    f_avx = 1u << 1,
    f_avx2 = 1u << 2,
    f_avx512f = 1u << 3,
    f_avx512cd = 1u << 4,
    f_avx512er = 1u << 5,
    f_avx512pf = 1u << 6,
    f_avx512_4fmaps = 1u << 7,
    f_avx512_4vnniw = 1u << 8,
    f_avx512dq = 1u << 9,
    f_avx512bw = 1u << 10,
    f_avx512vl = 1u << 11,
    f_avx512_vnni = 1u << 12,
    f_avx512_bf16 = 1u << 13,
    f_amx_tile = 1u << 14,
    f_amx_int8 = 1u << 15,
    f_amx_bf16 = 1u << 16,
};

uint64_t read_xcr0() {
    uint32_t eax, edx;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (static_cast<uint64_t>(edx) << 32) | eax;
}

// Features count only when the operating system saves the registers they
// use (XCR0): AVX needs the SSE and AVX states, AVX-512 the opmask and
// upper-ZMM states too, AMX the tile states.
uint32_t detect_features() {
    uint32_t eax, ebx, ecx, edx;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1) return 0;
    __cpuid(1, eax, ebx, ecx, edx);
    uint32_t f = 0;
    if (ecx & (1u << 19)) f |= f_sse41;
    const bool osxsave = ecx & (1u << 27);
    const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
    const bool os_avx = (xcr0 & 0x6) == 0x6;
    const bool os_avx512 = (xcr0 & 0xe6) == 0xe6;
    const bool os_amx = (xcr0 & 0x60000) == 0x60000;
    if (os_avx && (ecx & (1u << 28))) f |= f_avx;
    if (max_leaf < 7) return f;

    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    const uint32_t leaf7_max_sub = eax;
    if ((f & f_avx) && (ebx & (1u << 5))) f |= f_avx2;
    if (os_avx512 && (ebx & (1u << 16))) {
        f |= f_avx512f;
        if (ebx & (1u << 17)) f |= f_avx512dq;
        if (ebx & (1u << 26)) f |= f_avx512pf;
        if (ebx & (1u << 27)) f |= f_avx512er;
        if (ebx & (1u << 28)) f |= f_avx512cd;
        if (ebx & (1u << 30)) f |= f_avx512bw;
        if (ebx & (1u << 31)) f |= f_avx512vl;
        if (ecx & (1u << 11)) f |= f_avx512_vnni;
        if (edx & (1u << 2)) f |= f_avx512_4vnniw;
        if (edx & (1u << 3)) f |= f_avx512_4fmaps;
    }
    if (os_amx && (edx & (1u << 24))) {
        f |= f_amx_tile;
        if (edx & (1u << 25)) f |= f_amx_int8;
        if (edx & (1u << 22)) f |= f_amx_bf16;
    }
    if ((f & f_avx512f) && leaf7_max_sub >= 1) {
        __cpuid_count(7, 1, eax, ebx, ecx, edx);
        if (eax & (1u << 5)) f |= f_avx512_bf16;
    }
    return f;
}

uint32_t features() {
    static const uint32_t f = detect_features();
    return f;
}

// Low 32 bits: the internal mask of the limit; bit 32: the limit was read.
constexpr uint64_t read_bit = uint64_t(1) << 32;
std::atomic<uint64_t> isa_state {0xffffffffu};

// Once the read bit is set the state never changes again, so later reads
// load it without writing: the kernels ask for the level from every thread,
// and a write each time would bounce the line between their cores.
uint32_t read_mask() {
    uint64_t s = isa_state.load(std::memory_order_acquire);
    if (!(s & read_bit)) s = isa_state.fetch_or(read_bit);
    return static_cast<uint32_t>(s & 0xffffffffu);
}

using vyxl::lib::cpu_isa_t;
using vyxl::lib::isa_bits;

struct isa_map_t {
    uint32_t public_value;
    cpu_isa_t level;
};

// Public limit values with the internal level each one names, highest
// public value first.
constexpr isa_map_t isa_map[] = {
        {vyxl_cpu_isa_avx512_core_amx, cpu_isa_t::avx512_core_amx},
        {vyxl_cpu_isa_avx512_core_bf16, cpu_isa_t::avx512_core_bf16},
        {vyxl_cpu_isa_avx512_core_vnni, cpu_isa_t::avx512_core_vnni},
        {vyxl_cpu_isa_avx512_core, cpu_isa_t::avx512_core},
        {vyxl_cpu_isa_avx512_mic_4ops, cpu_isa_t::avx512_mic_4ops},
        {vyxl_cpu_isa_avx512_mic, cpu_isa_t::avx512_mic},
        {vyxl_cpu_isa_avx2, cpu_isa_t::avx2},
        {vyxl_cpu_isa_avx, cpu_isa_t::avx},
        {vyxl_cpu_isa_sse41, cpu_isa_t::sse41},
        {vyxl_cpu_isa_all, cpu_isa_t::all},
};

constexpr uint32_t mic_features
        = f_avx512f | f_avx512cd | f_avx512er | f_avx512pf;
constexpr uint32_t core_features
        = f_avx512f | f_avx512dq | f_avx512bw | f_avx512vl;

// Features each level needs; false when the level is unknown or never
// usable.
bool level_features(cpu_isa_t level, uint32_t &need) {
    constexpr uint32_t vnni = core_features | f_avx512_vnni;
    constexpr uint32_t bf16 = vnni | f_avx512_bf16;
    switch (level) {
        case cpu_isa_t::any: need = 0; return true;
        case cpu_isa_t::sse41: need = f_sse41; return true;
        case cpu_isa_t::avx: need = f_avx; return true;
        case cpu_isa_t::avx2: need = f_avx2; return true;
        case cpu_isa_t::avx512_common: need = f_avx512f; return true;
        case cpu_isa_t::avx512_mic: need = mic_features; return true;
        case cpu_isa_t::avx512_mic_4ops:
            need = mic_features | f_avx512_4fmaps | f_avx512_4vnniw;
            return true;
        case cpu_isa_t::avx512_core: need = core_features; return true;
        case cpu_isa_t::avx512_core_vnni: need = vnni; return true;
        case cpu_isa_t::avx512_core_bf16: need = bf16; return true;
        case cpu_isa_t::amx_tile: need = f_amx_tile; return true;
        case cpu_isa_t::amx_int8: need = f_amx_tile | f_amx_int8; return true;
        case cpu_isa_t::avx512_core_bf16_amx_int8:
            need = bf16 | f_amx_tile | f_amx_int8;
            return true;
        case cpu_isa_t::amx_bf16: need = f_amx_tile | f_amx_bf16; return true;
        case cpu_isa_t::avx512_core_bf16_amx_bf16:
            need = bf16 | f_amx_tile | f_amx_bf16;
            return true;
        default: return false;
    }
}

bool usable(cpu_isa_t level) {
    if ((read_mask() & isa_bits(level)) != isa_bits(level)) return false;
    // The combined matrix level needs both of its halves.
    if (level == cpu_isa_t::avx512_core_amx)
        return usable(cpu_isa_t::avx512_core_bf16_amx_int8)
                && usable(cpu_isa_t::avx512_core_bf16_amx_bf16);
    uint32_t need = 0;
    if (!level_features(level, need)) return false;
    return (features() & need) == need;
}

} // namespace

namespace vyxl {
namespace impl {
namespace cpu {
namespace x64 {

// Both forms answer the same mask.
uint32_t get_max_cpu_isa_mask(bool) {
    return read_mask();
}

} // namespace x64
} // namespace cpu
} // namespace impl

namespace lib {

bool mayiuse(cpu_isa_t level) {
    return usable(level);
}

} // namespace lib
} // namespace vyxl

extern "C" {

vyxl_status_t vyxl_set_max_cpu_isa(vyxl_cpu_isa_t isa) {
    uint32_t mask = 0;
    bool known = false;
    for (const isa_map_t &m : isa_map)
        if (m.public_value == static_cast<uint32_t>(isa)) {
            mask = isa_bits(m.level);
            known = true;
        }
    if (!known) return vyxl_invalid_arguments;
    uint64_t cur = isa_state.load();
    do {
        if (cur & read_bit) return vyxl_invalid_arguments;
    } while (!isa_state.compare_exchange_weak(cur, mask));
    return vyxl_success;
}

vyxl_cpu_isa_t vyxl_get_effective_cpu_isa(void) {
    for (const isa_map_t &m : isa_map)
        if (m.public_value != vyxl_cpu_isa_all && usable(m.level))
            return static_cast<vyxl_cpu_isa_t>(m.public_value);
    return vyxl_cpu_isa_all;
}

} // extern "C"
