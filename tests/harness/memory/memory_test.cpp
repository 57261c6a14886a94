// The memory object's element conversions and logical offsets, and the
// zero-padding check on a blocked layout with dirty padding.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/common.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_memory.hpp"

namespace {

// Copying the bytes builds floats that are awkward to write as literals, such as subnormals and
// NaNs with a chosen payload. A pointer cast between the two types would break the aliasing rules.
float bits2f(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// A memory object over a host buffer of the test, without a library memory:
// element access and the padding check need only the descriptor and the
// mapped pointer.
struct host_mem_t {
    // The byte count is rounded down to 4-byte words and one more word is added to cover a
    // remainder, so 16 bytes give 5 words. The storage starts at zero. The tests depend on that:
    // an untouched neighbour reads 0 and padding is clean until a test writes to it.
    host_mem_t(const vyxl_memory_desc_t &md, size_t bytes)
        : buf(bytes / 4 + 1, 0) {
        mem.md_ = md;
        mem.mapped_ = true;
        // The object keeps a raw pointer into the vector's storage, so buf must not be resized
        // while mem is in use.
        mem.mapped_ptr_ = buf.data();
    }
    // Whole words keep f32 and s32 elements aligned and let a test write raw bit patterns. Being
    // declared before mem, the buffer is created first and destroyed last.
    std::vector<uint32_t> buf;
    vyx_mem_t mem;
};

// A dense one-dimensional layout: with stride 1 and padded sizes equal to the sizes, element i
// lies at offset i and there is no padding. The empty initializer leaves offset0 and the inner
// block count at 0.
vyxl_memory_desc_t plain_md(vyxl_data_type_t dt, int64_t n) {
    vyxl_memory_desc_t md {};
    md.ndims = 1;
    md.dims[0] = md.padded_dims[0] = n;
    md.data_type = dt;
    md.format_kind = vyxl_blocked;
    md.blocking.strides[0] = 1;
    return md;
}

// 2x3x2x2 in aBcd16b: channels padded to 16.
vyxl_memory_desc_t blocked_md(vyxl_data_type_t dt) {
    vyxl_memory_desc_t md {};
    md.ndims = 4;
    const int64_t dims[] = {2, 3, 2, 2};
    // Channels 3 to 15 are padding, so 2 * 13 * 2 * 2 = 104 of the 128 stored elements do not
    // belong to the logical tensor.
    const int64_t padded[] = {2, 16, 2, 2};
    for (int d = 0; d < 4; ++d) {
        md.dims[d] = dims[d];
        md.padded_dims[d] = padded[d];
    }
    md.data_type = dt;
    md.format_kind = vyxl_blocked;
    md.blocking.inner_nblks = 1;
    md.blocking.inner_blks[0] = 16;
    md.blocking.inner_idxs[0] = 1;
    // Strides count elements between neighbouring blocks. A block holds 16 channels, so the last
    // dimension steps by 16, the third by 2 * 16 = 32 and the first by 2 * 32 = 64. The 16 padded
    // channels fit one block, so the channel stride of 64 is multiplied by block index 0
    // throughout.
    md.blocking.strides[0] = 64;
    md.blocking.strides[1] = 64;
    md.blocking.strides[2] = 32;
    md.blocking.strides[3] = 16;
    return md;
}

// Rounding is to nearest, ties to even. The step above 1 is 2^-10, so 1 + 2^-11 lies midway
// between 0x3C00 and 0x3C01 and goes to the even 0x3C00, while 1 + 3 * 2^-11 goes up to 0x3C02. In
// the same way 65520 is midway between 65504 and 65536 and carries into infinity.
TEST(MemoryElements, F16Conversion) {
    struct row_t {
        const char *name;
        float in;
        // For NaN inputs the expected bits hold the top ten fraction bits: 0x7FC02000 has fraction
        // 0x402000, which shifted right by 13 is 0x201, giving 0x7E01. A payload of 1 shifts out
        // to 0, which would read as infinity, so the row wants 0x7C01 to keep it a NaN.
        uint16_t bits;
    } table[] = {
            {"largest half", 65504.f, 0x7BFF},
            {"rounds to infinity", 65520.f, 0x7C00},
            {"just below the carry", 65519.f, 0x7BFF},
            {"negative infinity", -std::numeric_limits<float>::infinity(),
                    0xFC00},
            {"one", 1.f, 0x3C00},
            {"tie to even down", 1.f + std::ldexp(1.f, -11), 0x3C00},
            {"tie to even up", 1.f + 3 * std::ldexp(1.f, -11), 0x3C02},
            {"float subnormal", bits2f(0x00000001), 0x0000},
            {"negative float subnormal", bits2f(0x80000001), 0x8000},
            {"negative zero", -0.f, 0x8000},
            {"smallest half subnormal", std::ldexp(1.f, -24), 0x0001},
            {"half subnormal tie to even", 3 * std::ldexp(1.f, -25), 0x0002},
            {"below half of the smallest", std::ldexp(1.f, -26), 0x0000},
            {"subnormal carries to normal", std::ldexp(1.f, -14) * 0.99999f,
                    0x0400},
            {"largest subnormal", 1023 * std::ldexp(1.f, -24), 0x03FF},
            {"smallest normal", std::ldexp(1.f, -14), 0x0400},
            {"negative value", -2.5f, 0xC100},
            {"nan payload kept", bits2f(0x7FC02000), 0x7E01},
            {"nan low payload", bits2f(0x7F800001), 0x7C01},
    };
    // Comparing bit patterns tells negative zero from zero and checks NaN payloads, neither of
    // which a float comparison can do.
    for (const auto &r : table)
        EXPECT_EQ(f32_to_f16_bits(r.in), r.bits)
                << r.name << ": got 0x" << std::hex << f32_to_f16_bits(r.in)
                << " want 0x" << r.bits;

    EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.f, -24));
    EXPECT_EQ(f16_bits_to_f32(0x7BFF), 65504.f);
    EXPECT_TRUE(std::isinf(f16_bits_to_f32(0xFC00)));
    // The sign bit is tested because -0.f compares equal to 0.f.
    EXPECT_TRUE(std::signbit(f16_bits_to_f32(0x8000)));
    EXPECT_TRUE(std::isnan(f16_bits_to_f32(0x7E00)));
    // Widening a half to float is exact, so converting back must return the same bits for each
    // pattern that is not a NaN. The counter is 32 bits wide because a 16-bit one would wrap
    // before reaching 0x10000 and the loop would not end.
    for (uint32_t h = 0; h < 0x10000; ++h) {
        // An exponent of all ones with a nonzero fraction is a NaN. The two infinities, 0x7C00 and
        // 0xFC00, have a zero fraction and stay in the check.
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF)) continue; // NaNs
        ASSERT_EQ(f32_to_f16_bits(f16_bits_to_f32((uint16_t)h)), h)
                << "half 0x" << std::hex << h << " does not round-trip";
    }
}

// The integer rows expect truncation toward zero, then clamping to the int32 range, then the low
// byte for 8-bit types. So 200.7 becomes 200, or 0xC8, which is -56 as s8; 300 becomes 300 - 256 =
// 44 as u8; and 1e20 clamps to 0x7FFFFFFF, whose low byte 0xFF is -1.
TEST(MemoryElements, SetAndGetByType) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row_t {
        const char *name;
        vyxl_data_type_t dt;
        float in;
        float out; // NaN: read back must be NaN
    } table[] = {
            {"s8 keeps the low byte", vyxl_s8, 200.7f, -56.f},
            {"s8 toward zero", vyxl_s8, -3.9f, -3.f},
            {"u8 low byte", vyxl_u8, 300.f, 44.f},
            {"u8 nan", vyxl_u8, nan, 0.f},
            {"s32 toward zero", vyxl_s32, -2.9f, -2.f},
            {"s32 nan", vyxl_s32, nan, 0.f},
            {"s32 saturates up", vyxl_s32, 3e9f, 2147483647.f},
            {"s32 saturates down", vyxl_s32, -3e9f, -2147483648.f},
            {"s8 beyond int32", vyxl_s8, 1e20f, -1.f},
            {"f32 as is", vyxl_f32, 0.1f, 0.1f},
            {"f16 rounds", vyxl_f16, 1.f + std::ldexp(1.f, -11), 1.f},
            {"f16 overflow", vyxl_f16, 65520.f,
                    std::numeric_limits<float>::infinity()},
            {"bf16 tie to even", vyxl_bf16, 1.f + std::ldexp(1.f, -8), 1.f},
            {"bf16 rounds up", vyxl_bf16, 1.f + 3 * std::ldexp(1.f, -8),
                    1.f + std::ldexp(1.f, -6)},
            {"bf16 nan", vyxl_bf16, nan, nan},
            {"undef reads 0", vyxl_data_type_undef, 5.f, 0.f},
    };
    for (const auto &r : table) {
        // Each row gets a fresh zeroed object, so a value from an earlier row cannot hide a
        // missing write. Sixteen bytes hold four elements of the widest type used here.
        host_mem_t h(plain_md(r.dt, 4), 16);
        // Element 1 has a neighbour on both sides, so a write of the wrong width or at the wrong
        // offset shows up in element 0 or 2.
        h.mem.set_elem(1, r.in);
        const float got = h.mem.get_elem(1);
        // A NaN is unequal to itself, so it needs its own check.
        if (std::isnan(r.out)) {
            EXPECT_TRUE(std::isnan(got)) << r.name << ": got " << got;
        } else {
            EXPECT_EQ(got, r.out) << r.name;
        }
        if (r.dt == vyxl_data_type_undef) {
            // The first two words cover element 1 for element widths up to four bytes, so their OR
            // being 0 shows that nothing was stored there.
            EXPECT_EQ(h.buf[0] | h.buf[1], 0u) << r.name << ": undef type wrote";
            continue;
        }
        EXPECT_EQ(h.mem.get_elem(0), 0.f) << r.name << ": element 0 touched";
        EXPECT_EQ(h.mem.get_elem(2), 0.f) << r.name << ": element 2 touched";
    }
}

TEST(MemoryElements, LogicalOffsets) {
    // Logical index 11 splits into (0, 2, 1, 1) over the sizes 2x3x2x2. Its offset is channel 2
    // inside the block plus 1 * 32 and 1 * 16, which is 50.
    const vyxl_memory_desc_t md = blocked_md(vyxl_f32);
    int64_t pos[VYXL_MAX_NDIMS] = {0};
    // Logical (0, 2, 1, 1) of the unpadded space.
    EXPECT_EQ(md_off_l(pos, md, ((0 * 3 + 2) * 2 + 1) * 2 + 1, false),
            2 + 1 * 16 + 1 * 32);
    EXPECT_EQ(pos[1], 2);
    // Padded (1, 7, 0, 1): inside the channel padding.
    const int64_t idx = ((1 * 16 + 7) * 2 + 0) * 2 + 1;
    // The last argument selects the padded sizes for splitting the index. With 16 channels, index
    // 93 becomes (1, 7, 0, 1), and the offset is 64 + 7 + 16 = 87.
    EXPECT_EQ(md_off_l(pos, md, idx, true), 64 + 7 + 16);
    EXPECT_EQ(pos[0], 1);
    EXPECT_EQ(pos[1], 7);
    EXPECT_EQ(pos[2], 0);
    EXPECT_EQ(pos[3], 1);

    vyxl_memory_desc_t shifted = plain_md(vyxl_f32, 10);
    shifted.offset0 = 3;
    // The base offset is added to the result, 3 + 4 = 7, and the position output may be null when
    // the caller does not need it.
    EXPECT_EQ(md_off_l(nullptr, shifted, 4), 7);
}

// Fills every logical element with all bits set and the padding with zero,
// as a fresh memory object holds it.
void fill_fresh(host_mem_t &h) {
    const auto &md = h.mem.md_;
    // This is the unpadded size of blocked_md, written out by hand, so a change of the sizes there
    // must be made here too.
    const int64_t n = 2 * 3 * 2 * 2;
    for (int64_t i = 0; i < n; ++i) {
        // Passing false walks the unpadded sizes, so the padding keeps the zeros from the
        // construction of the buffer.
        const int64_t off = md_off_l(nullptr, md, i, false);
        // For f32 the offset indexes words. The other branch uses it as a byte index, which holds
        // for one-byte types such as s8 and u8.
        if (md.data_type == vyxl_f32)
            h.buf[off] = 0xFFFFFFFFu;
        else
            reinterpret_cast<uint8_t *>(h.buf.data())[off] = 0xFF;
    }
}

TEST(ZeroPadding, CleanAndDirtyPadding) {
    // Index 93 is position (1, 7, 0, 1) of the padded space. Channel 7 is beyond the 3 real
    // channels, so the element is padding.
    const int64_t dirty_idx = ((1 * 16 + 7) * 2 + 0) * 2 + 1;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row_t {
        const char *name;
        vyxl_data_type_t dt;
        float dirt; // 0 means clean
        // Kept apart from dirt because the negative zero row writes a value whose bits are not all
        // zero and still expects the check to pass.
        bool dirty;
    } table[] = {
            {"f32 clean", vyxl_f32, 0.f, false},
            {"f32 one in padding", vyxl_f32, 1.f, true},
            {"f32 negative zero", vyxl_f32, -0.f, false},
            {"f32 nan", vyxl_f32, nan, true},
            {"s8 one in padding", vyxl_s8, 1.f, true},
            {"u8 clean", vyxl_u8, 0.f, false},
    };
    for (const auto &r : table) {
        const vyxl_memory_desc_t md = blocked_md(r.dt);
        host_mem_t h(md, 2 * 16 * 2 * 2 * 4);
        // The real elements get all bits set, which is a NaN in f32, so a check that looked at
        // them would report the clean rows as dirty.
        fill_fresh(h);
        const int64_t off = md_off_l(nullptr, md, dirty_idx, true);
        // The sign test lets the negative zero row write its value. The element is addressed by
        // its offset in the buffer, so the logical index must be converted first.
        if (r.dirty || std::signbit(r.dirt)) h.mem.set_elem(off, r.dirt);

        testing::internal::CaptureStdout();
        const int status = check_zero_padding(h.mem, VYXL_ARG_DST);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, r.dirty ? FAIL : OK) << r.name;
        if (!r.dirty) {
            EXPECT_EQ(out, "") << r.name;
            continue;
        }
        // The line gives offset 87, the argument number and the position, filled up with zeros to
        // six dimensions, then the expected value 0. It must start the output, hence the
        // comparison with position 0 below.
        const std::string line = "[  87][arg:17][1,7,0,1,0,0] fp:  0.f dt:";
        EXPECT_EQ(out.find(line), 0u) << r.name << ": printed\n" << out;
        EXPECT_NE(out.find("@@@ [arg:17] check_zero_padding failed\n"),
                std::string::npos)
                << r.name << ": printed\n" << out;
        // One line for the single dirty element and one for the summary, so a second report of the
        // same element would fail here.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << r.name;
    }
}

TEST(ZeroPadding, CountsAcrossDimensionsAndStopsPrintingAtNine) {
    // Two padded dimensions, both dirty everywhere.
    vyxl_memory_desc_t md {};
    // A 1x1 tensor stored as 8x8 leaves one real element at offset 0 and 63 elements of padding.
    md.ndims = 2;
    md.dims[0] = 1;
    md.dims[1] = 1;
    md.padded_dims[0] = 8;
    md.padded_dims[1] = 8;
    md.data_type = vyxl_f32;
    md.format_kind = vyxl_blocked;
    md.blocking.strides[0] = 8;
    md.blocking.strides[1] = 1;
    host_mem_t h(md, 64 * 4);
    // Starting at 1 leaves the real element at zero and makes each padding element dirty.
    for (int i = 1; i < 64; ++i)
        h.mem.set_elem(i, 2.f);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check_zero_padding(h.mem, 1), FAIL);
    const std::string out = testing::internal::GetCapturedStdout();
    // Nine element lines and one summary line are expected, although 63 elements are wrong.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 9 + 1) << out;
}

TEST(ZeroPadding, NothingToScan) {
    // The padded sizes equal the sizes here, so nonzero data must not be taken for dirty padding.
    host_mem_t plain(plain_md(vyxl_f32, 4), 16);
    for (int i = 0; i < 4; ++i)
        plain.mem.set_elem(i, 1.f);
    EXPECT_EQ(check_zero_padding(plain.mem, 1), OK);

    // The descriptor has no dimensions at all.
    vyxl_memory_desc_t empty {};
    empty.data_type = vyxl_f32;
    host_mem_t zero_dims(empty, 4);
    EXPECT_EQ(check_zero_padding(zero_dims.mem, 1), OK);

    vyxl_memory_desc_t undef = blocked_md(vyxl_data_type_undef);
    // The buffer is far smaller than the 128 elements the layout describes, so the check has to
    // return before it reads any. The same holds for the unknown type below.
    host_mem_t undef_mem(undef, 4);
    EXPECT_EQ(check_zero_padding(undef_mem.mem, 1), OK);

    vyxl_memory_desc_t bad = blocked_md((vyxl_data_type_t)42);
    host_mem_t bad_mem(bad, 4);
    // An unknown data type is a failure even though the buffer holds nothing but zeros, unlike the
    // undefined type above, which passes.
    EXPECT_EQ(check_zero_padding(bad_mem.mem, 1), FAIL);
}

} // namespace
