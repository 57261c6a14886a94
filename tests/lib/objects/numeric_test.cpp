// Conversions between f32 and every data type: rounding ties, saturation,
// NaN, brain-float and half-precision bit patterns.
#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "common/utils.hpp"
#include "vyxl_internal.hpp"

using namespace vyxl::lib;

namespace {

// Copies the bits with memcpy, because reading a uint32_t through a float pointer would break the
// aliasing rules.
float f_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// Comparing bit patterns also works where comparing floats does not: a NaN is unequal to itself,
// and -0 equals +0.
uint32_t u_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// The expected value is an int32_t for all three integer types, so one table serves them; it must
// lie in the range of the row's own type.
struct int_row_t {
    const char *name;
    int data_type;
    float in;
    int32_t out;
};

} // namespace

TEST(numeric, integer_conversions_round_half_even_and_saturate) {
    // Ties go to the even neighbour (2.5 and 1.5 both give 2), values out of range stop at the
    // nearest limit and NaN gives 0. The largest float below 2^31 is 2^31 - 128 = 2147483520,
    // which still converts exactly.
    const int_row_t rows[] = {
            {"s32 half down", vyxl_s32, 2.5f, 2},
            {"s32 half up", vyxl_s32, 1.5f, 2},
            {"s32 negative half", vyxl_s32, -1.5f, -2},
            {"s32 minus half", vyxl_s32, -0.5f, 0},
            {"s32 largest float below 2^31", vyxl_s32, 2147483520.f, 2147483520},
            {"s32 2^31 saturates", vyxl_s32, 2147483648.f, 2147483647},
            {"s32 above range", vyxl_s32, 3e9f, 2147483647},
            {"s32 below range", vyxl_s32, -3e9f, INT32_MIN},
            {"s32 +inf", vyxl_s32, inf_f, 2147483647},
            {"s32 -inf", vyxl_s32, -inf_f, INT32_MIN},
            {"s32 NaN", vyxl_s32, nan_f, 0},
            {"s8 126.5", vyxl_s8, 126.5f, 126},
            {"s8 127.5 saturates", vyxl_s8, 127.5f, 127},
            {"s8 -128.5 saturates", vyxl_s8, -128.5f, -128},
            {"s8 large", vyxl_s8, 1e30f, 127},
            {"s8 -inf", vyxl_s8, -inf_f, -128},
            {"s8 NaN", vyxl_s8, nan_f, 0},
            {"u8 0.5", vyxl_u8, 0.5f, 0},
            {"u8 1.5", vyxl_u8, 1.5f, 2},
            {"u8 254.5", vyxl_u8, 254.5f, 254},
            {"u8 255.5 saturates", vyxl_u8, 255.5f, 255},
            {"u8 negative", vyxl_u8, -3.f, 0},
            {"u8 NaN", vyxl_u8, nan_f, 0},
    };
    for (const auto &r : rows) {
        int32_t got = 0;
        switch (r.data_type) {
            case vyxl_s32: got = saturate_to_s32(r.in); break;
            case vyxl_s8: got = saturate_to_s8(r.in); break;
            // Everything but s32 and s8 lands here, so rows of a further type need a case of their
            // own.
            default: got = saturate_to_u8(r.in); break;
        }
        EXPECT_EQ(got, r.out) << "row '" << r.name << "'";
        // The store path must agree with the direct conversion.
        int32_t buf[2] = {0x55555555, 0x55555555};
        store_from_f32(r.data_type, buf, 1, r.in);
        // Both sides are rounded to float: 2147483647 is not representable and becomes 2147483648
        // on either side, so the saturated s32 rows still compare equal.
        EXPECT_EQ(load_as_f32(r.data_type, buf, 1), static_cast<float>(r.out))
                << "row '" << r.name << "' through store_from_f32";
    }
}

TEST(numeric, bf16_rounds_to_nearest_even_without_flushing) {
    // The result is the upper half of the float, rounded by the lower half, where 0x8000 is the
    // tie. 0x3f80|8000 stays at the even 0x3f80, 0x3f81|8000 goes up to 0x3f82, and 0x7f7f|ffff
    // carries into the exponent and gives infinity. Cutting NaN 0x7f800001 would leave 0x7f80, an
    // infinity, so bit 0x40 is set as well.
    struct row_t {
        const char *name;
        uint32_t in;
        uint16_t out;
    } rows[] = {
            {"one", 0x3f800000u, 0x3f80},
            {"tie to even, kept", 0x3f808000u, 0x3f80},
            {"tie to even, up", 0x3f818000u, 0x3f82},
            {"above tie", 0x3f808001u, 0x3f81},
            {"below tie", 0x3f807fffu, 0x3f80},
            {"subnormal 2^-127", 0x00400000u, 0x0040},
            {"subnormal tie to zero", 0x00008000u, 0x0000},
            {"subnormal tie up", 0x00018000u, 0x0002},
            {"negative zero", 0x80000000u, 0x8000},
            {"largest float overflows", 0x7f7fffffu, 0x7f80},
            {"infinity", 0x7f800000u, 0x7f80},
            {"-infinity", 0xff800000u, 0xff80},
            {"quiet NaN", 0x7fc00000u, 0x7fc0},
            {"NaN with low payload stays NaN", 0x7f800001u, 0x7fc0},
            {"negative NaN", 0xff812345u, 0xffc1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(f32_to_bf16_bits(f_of(r.in)), r.out) << "row '" << r.name << "'";
        // The converting constructor has to give the same bits as the free function.
        vyxl::impl::bfloat16_t b = f_of(r.in);
        EXPECT_EQ(b.raw_bits_, r.out) << "row '" << r.name << "' via bfloat16_t";
    }
}

TEST(numeric, bf16_round_trip_of_every_pattern) {
    // The counter is wider than the pattern; a uint16_t would wrap to 0 after 0xffff and the loop
    // would not end.
    for (uint32_t b = 0; b <= 0xffff; ++b) {
        const float f = bf16_bits_to_f32(static_cast<uint16_t>(b));
        ASSERT_EQ(u_of(f), b << 16) << "pattern 0x" << std::hex << b;
        // NaNs do not come back unchanged, because narrowing sets the quiet bit: 0x7f81 would
        // return as 0x7fc1.
        if (std::isnan(f)) continue;
        ASSERT_EQ(f32_to_bf16_bits(f), b) << "pattern 0x" << std::hex << b;
    }
}

TEST(numeric, f16_conversion_rows) {
    // Halves near 1 are 2^-10 apart, so 1 + 2^-11 is a tie and stays at the even 0x3c00. The step
    // after 65504 would be 65536; their midpoint 65520 ties away from the odd 0x7bff into
    // infinity. Subnormals are multiples of 2^-24: 2^-14 - 2^-26 is 1023.75 of them and rounds to
    // 1024, the smallest normal 0x0400.
    struct row_t {
        const char *name;
        float in;
        uint16_t out;
    } rows[] = {
            {"one", 1.f, 0x3c00},
            {"minus two", -2.f, 0xc000},
            {"tie to even, kept", 1.f + 0x1p-11f, 0x3c00},
            {"tie to even, up", 1.f + 3 * 0x1p-11f, 0x3c02},
            {"largest half", 65504.f, 0x7bff},
            {"just below overflow tie", 65519.99f, 0x7bff},
            {"overflow tie goes to infinity", 65520.f, 0x7c00},
            {"smallest normal", 0x1p-14f, 0x0400},
            {"smallest subnormal", 0x1p-24f, 0x0001},
            {"half of smallest subnormal ties to zero", 0x1p-25f, 0x0000},
            {"1.5 units of 2^-24 ties up to even", 3 * 0x1p-25f, 0x0002},
            {"subnormal rounding into the normal range", 0x1p-14f - 0x1p-26f, 0x0400},
            {"tiny", 1e-30f, 0x0000},
            {"infinity", inf_f, 0x7c00},
    };
    for (const auto &r : rows)
        EXPECT_EQ(f32_to_f16_bits(r.in), r.out) << "row '" << r.name << "'";
    // The payload is left open. Only the two properties that make a half a NaN are checked; with a
    // zero mantissa it would be an infinity.
    const uint16_t h = f32_to_f16_bits(nan_f);
    EXPECT_EQ(h & 0x7c00, 0x7c00) << "NaN keeps the all-ones exponent";
    EXPECT_NE(h & 0x3ff, 0) << "NaN keeps a non-zero mantissa";
}

TEST(numeric, f16_round_trip_of_every_pattern) {
    for (uint32_t b = 0; b <= 0xffff; ++b) {
        const float f = f16_bits_to_f32(static_cast<uint16_t>(b));
        if (std::isnan(f)) continue;
        // ASSERT stops at the first bad pattern instead of reporting thousands.
        ASSERT_EQ(f32_to_f16_bits(f), b) << "pattern 0x" << std::hex << b;
    }
}

#ifdef __FLT16_MAX__
// The compiler's own conversion (IEEE, round to nearest even) over a sweep
// of float patterns is an independent reference.
TEST(numeric, f16_matches_compiler_conversions) {
    // The odd step makes the low bits vary over about a million samples; a step of 4096 would keep
    // the low 12 bits at zero and test little besides exact values and ties. The 64-bit counter
    // can pass 0xffffffff and so end the loop.
    for (uint64_t u = 0; u <= 0xffffffffull; u += 4093) {
        const float f = f_of(static_cast<uint32_t>(u));
        if (std::isnan(f)) continue;
        const _Float16 h = static_cast<_Float16>(f);
        uint16_t hb;
        std::memcpy(&hb, &h, sizeof(hb));
        ASSERT_EQ(f32_to_f16_bits(f), hb) << "float pattern 0x" << std::hex << u;
    }
    for (uint32_t b = 0; b <= 0xffff; ++b) {
        const uint16_t hb = static_cast<uint16_t>(b);
        _Float16 h;
        std::memcpy(&h, &hb, sizeof(h));
        const float expect = static_cast<float>(h);
        if (std::isnan(expect)) {
            ASSERT_TRUE(std::isnan(f16_bits_to_f32(hb))) << "pattern 0x" << std::hex << b;
            continue;
        }
        // Compared as bits so that a lost sign on zero is noticed.
        ASSERT_EQ(u_of(f16_bits_to_f32(hb)), u_of(expect)) << "pattern 0x" << std::hex << b;
    }
}
#endif

TEST(numeric, load_and_store_every_type) {
    // The inputs are inexact for every type but f32, so the rounding shows: 1.00390625 is 1 +
    // 2^-8, half a bf16 step above 1, and ties to 1. For f16 the step near 0.333333 is 2^-12,
    // which gives 1365/4096 = 0.33325195.
    struct row_t {
        const char *name;
        int data_type;
        size_t size;
        float in;
        float out;
    } rows[] = {
            {"f32", vyxl_f32, 4, -1.25f, -1.25f},
            {"s32", vyxl_s32, 4, -7.5f, -8.f},
            {"s8", vyxl_s8, 1, 2.5f, 2.f},
            {"u8", vyxl_u8, 1, 200.4f, 200.f},
            {"bf16", vyxl_bf16, 2, 1.00390625f, 1.f},
            {"f16", vyxl_f16, 2, 0.333333f, 0.33325195f},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(dt_size(r.data_type), r.size) << "row '" << r.name << "'";
        unsigned char buf[32];
        std::memset(buf, 0xa5, sizeof(buf));
        // The offset 3 counts elements, not bytes: a 2-byte type must write bytes 6 and 7 only.
        // The 0xa5 filling shows any write outside that range, and 32 bytes leave room for the
        // widest row, which ends at byte 15.
        store_from_f32(r.data_type, buf, 3, r.in);
        EXPECT_EQ(load_as_f32(r.data_type, buf, 3), r.out) << "row '" << r.name << "'";
        for (size_t i = 0; i < sizeof(buf); ++i) {
            if (i < 3 * r.size || i >= 4 * r.size) {
                EXPECT_EQ(buf[i], 0xa5) << "row '" << r.name << "' wrote byte " << i;
            }
        }
    }
    // An undefined or unknown type has size 0 rather than raising an error.
    EXPECT_EQ(dt_size(vyxl_data_type_undef), 0u);
    EXPECT_EQ(dt_size(42), 0u);
}
