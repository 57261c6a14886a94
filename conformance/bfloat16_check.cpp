// Checks the library's brain-float type: a subnormal added by every
// arithmetic path gives one result, a double gives the bits of its float,
// and every standard integer type gives the bits of its float value.
#include <limits>

#include <gtest/gtest.h>

#include "vyxl_internal.hpp"

namespace vyxl {

using impl::bfloat16_t;

namespace {
// 2^-127: subnormal as a float.
const float denorm_f32 {5.877471754111438e-39f};
} // namespace

TEST(bfloat16_check_plus_float, TestDenormF32) {
    const bfloat16_t initial_value_bf16 {1.1754943508222875e-38f};
    const bfloat16_t expect_bf16 {float {initial_value_bf16} + denorm_f32};
    ASSERT_GT(float {expect_bf16}, float {initial_value_bf16});

    bfloat16_t bf16_plus_equal_f32 = initial_value_bf16;
    bf16_plus_equal_f32 += denorm_f32;
    ASSERT_EQ(float {bf16_plus_equal_f32}, float {expect_bf16});

    const bfloat16_t bf16_plus_f32 = initial_value_bf16 + denorm_f32;
    ASSERT_EQ(float {bf16_plus_f32}, float {expect_bf16});
}

TEST(bfloat16_check_denorm_f32, BitsFromDoubleSameAsFromFloat) {
    const auto expected_bits = bfloat16_t {denorm_f32}.raw_bits_;
    EXPECT_EQ(bfloat16_t {double {denorm_f32}}.raw_bits_, expected_bits);

    bfloat16_t bf16;
    bf16 = double {denorm_f32};
    EXPECT_EQ(bf16.raw_bits_, expected_bits);
}

namespace {

// Each check ends only its own step: a failed construction check still
// lets the assignment check run.
template <typename T>
void assert_same_bits_from_integer_as_from_float(T value) {
    const float f = static_cast<float>(value);
    [&] {
        const bfloat16_t constructed_from_integer {value};
        const bfloat16_t constructed_from_float {f};
        ASSERT_EQ(constructed_from_integer.raw_bits_,
                constructed_from_float.raw_bits_);
    }();
    [&] {
        bfloat16_t assigned_from_integer;
        assigned_from_integer = value;
        bfloat16_t assigned_from_float;
        assigned_from_float = f;
        ASSERT_EQ(assigned_from_integer.raw_bits_,
                assigned_from_float.raw_bits_);
    }();
}

// Minimum, minimum + 1, -1, 0, 1, maximum - 1 and maximum. For the 8- and
// 16-bit types the arithmetic promotes the values one inside the limits,
// which then reach the check as int.
template <typename T>
void assert_signed_values() {
    using lim = std::numeric_limits<T>;
    assert_same_bits_from_integer_as_from_float(lim::min());
    assert_same_bits_from_integer_as_from_float(lim::min() + 1);
    assert_same_bits_from_integer_as_from_float(T(-1));
    assert_same_bits_from_integer_as_from_float(T(0));
    assert_same_bits_from_integer_as_from_float(T(1));
    assert_same_bits_from_integer_as_from_float(lim::max() - 1);
    assert_same_bits_from_integer_as_from_float(lim::max());
}

// 0, 1, maximum - 1 and maximum (promoted like the signed ones).
template <typename T>
void assert_unsigned_values() {
    using lim = std::numeric_limits<T>;
    assert_same_bits_from_integer_as_from_float(T(0));
    assert_same_bits_from_integer_as_from_float(T(1));
    assert_same_bits_from_integer_as_from_float(lim::max() - 1);
    assert_same_bits_from_integer_as_from_float(lim::max());
}

} // namespace

TEST(bfloat16_check_converting_constructor_and_assignment,
        BitsFromIntegerSameAsFromFloat) {
    assert_signed_values<signed char>();
    assert_unsigned_values<unsigned char>();
    assert_signed_values<short>();
    assert_unsigned_values<unsigned short>();
    assert_signed_values<int>();
    assert_unsigned_values<unsigned int>();
    assert_signed_values<long>();
    assert_unsigned_values<unsigned long>();
    assert_signed_values<long long>();
    assert_unsigned_values<unsigned long long>();
}

} // namespace vyxl
