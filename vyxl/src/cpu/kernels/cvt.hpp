// Inline element conversions of the data-movement kernels. Integer
// destinations clamp first, then round to nearest even in the current
// rounding mode; NaN becomes 0. Brain-float rounds to nearest even.
#ifndef VYXL_CPU_KERNELS_CVT_HPP
#define VYXL_CPU_KERNELS_CVT_HPP

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vyxl {
namespace lib {
namespace cvt {

// Storage types standing for the library's data types.
struct bf16_t {
    uint16_t bits;
};

// Rounds |v| <= 2^22 to an integer in the current rounding mode: adding and
// subtracting 1.5 * 2^23 leaves no fraction bits. Needs IEEE semantics
// (no fast-math), which the library's build guarantees.
inline float round_small(float v) {
    const float magic = 12582912.f;
    return (v + magic) - magic;
}

template <typename T>
inline float to_f32(T v) {
    return (float)v;
}
template <>
inline float to_f32<bf16_t>(bf16_t v) {
    uint32_t u = (uint32_t)v.bits << 16;
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

template <typename T>
inline T from_f32(float v);

template <>
inline float from_f32<float>(float v) {
    return v;
}
template <>
inline bf16_t from_f32<bf16_t>(float v) {
    uint32_t b;
    std::memcpy(&b, &v, sizeof(b));
    // NaN tested on the bits and both results computed, so that loops of
    // conversions vectorise.
    const uint32_t quiet = (b >> 16) | 0x40u;
    const uint32_t rounded = (b + 0x7fffu + ((b >> 16) & 1u)) >> 16;
    return bf16_t {(uint16_t)((b & 0x7fffffffu) > 0x7f800000u ? quiet : rounded)};
}
template <>
inline int8_t from_f32<int8_t>(float v) {
    if (!(v == v)) return 0;
    v = v < -128.f ? -128.f : v;
    v = v > 127.f ? 127.f : v;
    return (int8_t)round_small(v);
}
template <>
inline uint8_t from_f32<uint8_t>(float v) {
    if (!(v == v)) return 0;
    v = v < 0.f ? 0.f : v;
    v = v > 255.f ? 255.f : v;
    return (uint8_t)round_small(v);
}
template <>
inline int32_t from_f32<int32_t>(float v) {
    if (!(v == v)) return 0;
    // Saturates like the references: 2^31 and above give INT32_MAX.
    if (v >= 2147483648.f) return INT32_MAX;
    if (v <= -2147483648.f) return INT32_MIN;
    return (int32_t)std::nearbyint(v);
}

} // namespace cvt
} // namespace lib
} // namespace vyxl

#endif
