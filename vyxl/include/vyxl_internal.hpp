// The few C++ internals of the library that programs call by name: aligned
// allocation, the brain-float type, the instruction-set mask, the primitive
// cache size and the recurrent test mode.
#ifndef VYXL_INTERNAL_HPP
#define VYXL_INTERNAL_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "vyxl.h"

namespace vyxl {
namespace impl {

// A block of `size` bytes aligned to `alignment`, or null; never throws.
// Size 0 gives a non-null block.
VYXL_API void *malloc(size_t size, int alignment);
// Releases a block of malloc; null is allowed.
VYXL_API void free(void *p);

// Number of primitives in the primitive cache.
VYXL_API vyxl_status_t get_primitive_cache_size(int *size);

// Recurrent test mode: gates become x * gate_scales[k] and the cell
// activation c * cell_scale instead of the nonlinear functions.
VYXL_API vyxl_status_t set_rnn_test_mode(vyxl_primitive_attr_t attr,
        const float *gate_scales, int n_gate_scales, float cell_scale);

// 16-bit brain float: the upper half of an IEEE single.
struct bfloat16_t {
    uint16_t raw_bits_;

    bfloat16_t() = default;
    constexpr bfloat16_t(uint16_t raw_bits, bool) : raw_bits_(raw_bits) {}
    bfloat16_t(float f) { (*this) = f; }
    bfloat16_t(double d) { (*this) = static_cast<float>(d); }

    template <typename IntegerType,
            typename std::enable_if<std::is_integral<IntegerType>::value,
                    int>::type = 0>
    bfloat16_t(const IntegerType i) : raw_bits_(round_integer(i)) {}

    // Rounds to nearest even; subnormals are kept.
    VYXL_API bfloat16_t &operator=(float f);

    bfloat16_t &operator=(double d) { return (*this) = static_cast<float>(d); }

    template <typename IntegerType,
            typename std::enable_if<std::is_integral<IntegerType>::value,
                    int>::type = 0>
    bfloat16_t &operator=(const IntegerType i) {
        raw_bits_ = round_integer(i);
        return *this;
    }

    VYXL_API operator float() const;

    bfloat16_t &operator+=(float a) {
        (*this) = float(*this) + a;
        return *this;
    }

private:
    // The upper half of the integer's float, rounded to nearest even on the
    // dropped half; an integer's float is never NaN or infinite.
    template <typename IntegerType>
    static uint16_t round_integer(const IntegerType i) {
        const float f = static_cast<float>(i);
        uint32_t b;
        std::memcpy(&b, &f, sizeof(b));
        return static_cast<uint16_t>((b + ((b >> 16) & 1) + 0x7fff) >> 16);
    }
};

static_assert(sizeof(bfloat16_t) == 2, "bfloat16_t must be 2 bytes");

inline float operator+(bfloat16_t a, float b) {
    return float(a) + b;
}

namespace cpu {
namespace x64 {
// The internal instruction-set mask in force. Reading it fixes the limit.
VYXL_API uint32_t get_max_cpu_isa_mask(bool soft = false);
} // namespace x64
} // namespace cpu

} // namespace impl
} // namespace vyxl

#endif
