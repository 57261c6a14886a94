// Small helpers shared by every unit of the library.
#ifndef VYXL_LIB_UTILS_HPP
#define VYXL_LIB_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "vyxl.h"

namespace vyxl {
namespace lib {

using status_t = vyxl_status_t;
using dim_t = vyxl_dim_t;
using md_t = vyxl_memory_desc_t;

#define VYXL_CHECK(expr) \
    do { \
        vyxl_status_t status_ = (expr); \
        if (status_ != vyxl_success) return status_; \
    } while (0)

// Bytes of one element of the data type; 0 for undef.
size_t dt_size(int data_type);

inline bool one_of(int v, std::initializer_list<int> l) {
    for (int x : l)
        if (v == x) return true;
    return false;
}

// Forward training or inference.
inline bool is_fwd(int prop) {
    return prop == vyxl_forward_training || prop == vyxl_forward_inference;
}

inline bool is_int8(int dt) {
    return dt == vyxl_u8 || dt == vyxl_s8;
}

inline bool is_runtime(dim_t v) {
    return v == VYXL_RUNTIME_DIM_VAL;
}

// Overflow-checked dim_t arithmetic: false (r unspecified) when the exact
// result does not fit.
inline bool add_ok(dim_t a, dim_t b, dim_t &r) {
    return !__builtin_add_overflow(a, b, &r);
}
inline bool sub_ok(dim_t a, dim_t b, dim_t &r) {
    return !__builtin_sub_overflow(a, b, &r);
}
inline bool mul_ok(dim_t a, dim_t b, dim_t &r) {
    return !__builtin_mul_overflow(a, b, &r);
}

// Bit pattern of the float run-time placeholder.
inline bool is_runtime_f32(float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof(u));
    return u == 0x7FC000D0u;
}

// Round-to-nearest-even conversion in the current mode, saturating to the
// integer type's range, NaN giving 0. Implemented in numeric.cpp.
int32_t saturate_to_s32(float v);
int8_t saturate_to_s8(float v);
uint8_t saturate_to_u8(float v);

// Brain-float conversions (round to nearest even, subnormals kept).
uint16_t f32_to_bf16_bits(float v);
float bf16_bits_to_f32(uint16_t b);

// Half-precision conversions (round to nearest even).
uint16_t f32_to_f16_bits(float v);
float f16_bits_to_f32(uint16_t b);

// Loads an element of the data type as float and stores a float into the
// data type (with the rounding and saturation rules above).
float load_as_f32(int data_type, const void *base, dim_t off);
void store_from_f32(int data_type, void *base, dim_t off, float v);

} // namespace lib
} // namespace vyxl

#endif
