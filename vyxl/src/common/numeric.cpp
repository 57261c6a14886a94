// Element sizes and the conversions between f32 and every data type: round
// to nearest even in the current mode, saturate, NaN to 0 for integers.
#include <cmath>

#include "utils.hpp"

namespace vyxl {
namespace lib {

namespace {

uint32_t bits_of(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u;
}

float float_of(uint32_t u) {
    float v;
    std::memcpy(&v, &u, sizeof(v));
    return v;
}

// Clamps before rounding so that out-of-range values never reach the
// integer conversion; lo and hi are exactly representable bounds.
template <typename T>
T saturate(float v, float lo, float hi) {
    if (std::isnan(v)) return 0;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return static_cast<T>(std::nearbyint(v));
}

} // namespace

size_t dt_size(int data_type) {
    switch (data_type) {
        case vyxl_f16:
        case vyxl_bf16: return 2;
        case vyxl_f32:
        case vyxl_s32: return 4;
        case vyxl_s8:
        case vyxl_u8: return 1;
        default: return 0;
    }
}

// Values from 2^31 up give the int32 maximum, as the harness expects;
// 2147483520 is the largest float below 2^31 and converts exactly.
int32_t saturate_to_s32(float v) {
    if (v >= 2147483648.f) return INT32_MAX;
    return saturate<int32_t>(v, -2147483648.f, 2147483520.f);
}

int8_t saturate_to_s8(float v) {
    return saturate<int8_t>(v, -128.f, 127.f);
}

uint8_t saturate_to_u8(float v) {
    return saturate<uint8_t>(v, 0.f, 255.f);
}

uint16_t f32_to_bf16_bits(float v) {
    const uint32_t b = bits_of(v);
    if (std::isnan(v)) return static_cast<uint16_t>((b >> 16) | 0x40);
    return static_cast<uint16_t>((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

float bf16_bits_to_f32(uint16_t b) {
    return float_of(static_cast<uint32_t>(b) << 16);
}

uint16_t f32_to_f16_bits(float v) {
    const uint32_t x = bits_of(v);
    const uint32_t sign = (x >> 16) & 0x8000u;
    const uint32_t a = x & 0x7fffffffu;
    if (a > 0x7f800000u) // NaN: keep it quiet and keep the top payload bits
        return static_cast<uint16_t>(sign | 0x7e00u | ((a >> 13) & 0x3ffu));
    // 65520 is half-way between the largest half (65504) and 2^16.
    if (a >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);
    if (a >= 0x38800000u) { // normal half: rebias the exponent and round
        const uint32_t odd = (a >> 13) & 1u;
        const uint32_t r = a - 0x38000000u + 0xfffu + odd;
        return static_cast<uint16_t>(sign | (r >> 13));
    }
    // Subnormal half (units of 2^-24) or zero.
    const int e = static_cast<int>(a >> 23);
    const int shift = 126 - e;
    if (shift > 24) return static_cast<uint16_t>(sign);
    const uint32_t mant = (a & 0x7fffffu) | 0x800000u;
    uint32_t r = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1u))) ++r;
    return static_cast<uint16_t>(sign | r);
}

float f16_bits_to_f32(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t e = (h >> 10) & 0x1fu;
    const uint32_t mant = h & 0x3ffu;
    if (e == 0x1f) return float_of(sign | 0x7f800000u | (mant << 13));
    if (e == 0) {
        const float m = std::ldexp(static_cast<float>(mant), -24);
        return sign ? -m : m;
    }
    return float_of(sign | ((e + 112u) << 23) | (mant << 13));
}

float load_as_f32(int data_type, const void *base, dim_t off) {
    switch (data_type) {
        case vyxl_f32: return static_cast<const float *>(base)[off];
        case vyxl_s32:
            return static_cast<float>(static_cast<const int32_t *>(base)[off]);
        case vyxl_s8:
            return static_cast<float>(static_cast<const int8_t *>(base)[off]);
        case vyxl_u8:
            return static_cast<float>(static_cast<const uint8_t *>(base)[off]);
        case vyxl_bf16:
            return bf16_bits_to_f32(static_cast<const uint16_t *>(base)[off]);
        case vyxl_f16:
            return f16_bits_to_f32(static_cast<const uint16_t *>(base)[off]);
        default: return 0.f;
    }
}

void store_from_f32(int data_type, void *base, dim_t off, float v) {
    switch (data_type) {
        case vyxl_f32: static_cast<float *>(base)[off] = v; break;
        case vyxl_s32: static_cast<int32_t *>(base)[off] = saturate_to_s32(v); break;
        case vyxl_s8: static_cast<int8_t *>(base)[off] = saturate_to_s8(v); break;
        case vyxl_u8: static_cast<uint8_t *>(base)[off] = saturate_to_u8(v); break;
        case vyxl_bf16:
            static_cast<uint16_t *>(base)[off] = f32_to_bf16_bits(v);
            break;
        case vyxl_f16:
            static_cast<uint16_t *>(base)[off] = f32_to_f16_bits(v);
            break;
        default: break;
    }
}

} // namespace lib
} // namespace vyxl
