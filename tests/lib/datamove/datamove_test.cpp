// Reorder, sum and concat through the flat interface, checked against
// independent element-by-element references (their own offset rule,
// rounding and saturation).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <omp.h>

#include "cpu/kernels/team_caches.hpp"
#include "vyxl.h"

namespace {

using dims4 = std::vector<vyxl_dim_t>;

// ------------------------------------------------------------ references

// The addressing rule, written independently of the library.
vyxl_dim_t ref_off(const vyxl_memory_desc_t &md, const vyxl_dim_t *pos) {
    // The sub-memory offset is added before any block is split off, because a block's remainder
    // and quotient are only right for the shifted position: position 3 with offset 8 under a block
    // of 8 gives place 3 in block 1.
    vyxl_dim_t p[VYXL_MAX_NDIMS];
    for (int d = 0; d < md.ndims; ++d)
        p[d] = pos[d] + md.padded_offsets[d];
    // Offsets count elements, not bytes; put, get and same_bytes multiply by the element size
    // themselves.
    vyxl_dim_t off = md.offset0, stride = 1;
    // The last inner block is the innermost one, so the walk runs backwards with stride growing
    // from 1. With blocks {16, 16} the last block's index moves the offset by 1 element and the
    // first block's by 16.
    for (int b = md.blocking.inner_nblks - 1; b >= 0; --b) {
        const int d = (int)md.blocking.inner_idxs[b];
        const vyxl_dim_t blk = md.blocking.inner_blks[b];
        off += (p[d] % blk) * stride;
        // What remains in p[d] is the index of the block, which a further block over the same
        // dimension or the outer stride then takes. Channel 19 under a block of 16 adds 3 here and
        // leaves 1 for strides[1].
        p[d] /= blk;
        stride *= blk;
    }
    // By now p holds block indices for blocked dimensions and plain positions for the others, so
    // one formula with the outer strides serves both.
    for (int d = 0; d < md.ndims; ++d)
        off += p[d] * md.blocking.strides[d];
    return off;
}

// s8 and u8 fall to the default of one byte, and so would a type not listed. A wider type has to
// be added here, and to put and get, before a test compares elements of it.
size_t dt_bytes(int dt) {
    switch (dt) {
        case vyxl_f32: case vyxl_s32: return 4;
        case vyxl_bf16: return 2;
        default: return 1;
    }
}

// The conversion works on the bits of the float, so the result does not depend on the compiler's
// or the processor's own brain-float support.
uint16_t ref_bf16(float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    // A NaN must skip the rounding below: 0x7fffffff would carry into the sign and become 0x8000,
    // which is minus zero. Cutting the low half alone is not enough either, since 0x7f800001 would
    // turn into infinity, 0x7f80; setting the quiet bit gives 0x7fc0.
    if (std::isnan(v)) return (uint16_t)((b >> 16) | 0x40);
    // Rounds to nearest with ties to even by adding 0x7fff plus the lowest kept bit. The tie
    // 0x3f808000 has an even kept half and stays 0x3f80, while 0x3f818000 has an odd one and goes
    // up to 0x3f82. Infinity passes unchanged.
    return (uint16_t)((b + 0x7fff + ((b >> 16) & 1)) >> 16);
}

// NaN is answered with 0 first, because the clamp does not remove it and converting it to an
// integer is undefined.
float ref_sat_round(float v, double lo, double hi) {
    if (std::isnan(v)) return 0.f;
    // In the default rounding mode ties go to the even neighbour: 2.5 gives 2, 127.5 gives 128 and
    // is then held to 127 for s8, and -128.5 gives -128 without any clamping.
    const double r = std::nearbyint((double)v);
    return (float)std::min(hi, std::max(lo, r));
}

// Stores v into an element of type dt with the library's conversion rules.
void put(int dt, void *base, vyxl_dim_t off, float v) {
    // The element is addressed through a char pointer and the wider types are stored with memcpy,
    // so the buffer needs neither a matching type nor alignment.
    char *p = (char *)base + off * dt_bytes(dt);
    switch (dt) {
        case vyxl_f32: std::memcpy(p, &v, 4); break;
        case vyxl_bf16: {
            const uint16_t b = ref_bf16(v);
            std::memcpy(p, &b, 2);
            break;
        }
        case vyxl_s32: {
            int32_t i;
            // The limits are tested against 2^31 as a float, because INT32_MAX has no exact float.
            // A value at or past a limit must not reach the cast, where it would be undefined; the
            // largest float below the limit, 2147483520, converts exactly.
            if (std::isnan(v)) i = 0;
            else if (v >= 2147483648.f) i = INT32_MAX;
            else if (v <= -2147483648.f) i = INT32_MIN;
            else i = (int32_t)std::nearbyint(v);
            std::memcpy(p, &i, 4);
            break;
        }
        // ref_sat_round has already brought the value to a whole number inside the type's range,
        // so the narrowing casts here and below change nothing.
        case vyxl_s8: *(int8_t *)p = (int8_t)ref_sat_round(v, -128, 127); break;
        case vyxl_u8: *(uint8_t *)p = (uint8_t)ref_sat_round(v, 0, 255); break;
    }
}

// Everything is read as a float, the type in which the references calculate. An s32 above 2^24 in
// magnitude may be rounded by this, whereas bf16, s8 and u8 values are exact.
float get(int dt, const void *base, vyxl_dim_t off) {
    const char *p = (const char *)base + off * dt_bytes(dt);
    switch (dt) {
        case vyxl_f32: { float f; std::memcpy(&f, p, 4); return f; }
        case vyxl_bf16: {
            uint16_t b;
            std::memcpy(&b, p, 2);
            // A bf16 value is the upper half of a float, so widening places it there and fills the
            // lower half with zeros.
            uint32_t u = (uint32_t)b << 16;
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
        case vyxl_s32: { int32_t i; std::memcpy(&i, p, 4); return (float)i; }
        case vyxl_s8: return (float)*(const int8_t *)p;
        case vyxl_u8: return (float)*(const uint8_t *)p;
    }
    return 0.f;
}

// Comparing bytes instead of floats lets two NaNs with equal bits match and keeps +0 and -0 apart,
// which == would do the other way round.
bool same_bytes(int dt, const void *a, const void *b, vyxl_dim_t off) {
    const size_t n = dt_bytes(dt);
    return std::memcmp((const char *)a + off * n, (const char *)b + off * n, n)
            == 0;
}

float float_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Rounding ties, saturation limits, NaN (one with a payload and its sign
// set, a signalling one, one that rounding would carry into the sign)
// and subnormals (brain-float keeps them), then ordinary values.
float source_value(vyxl_dim_t l) {
    // The tests convert these 25 values at the first 25 row-major positions. One worked tie among
    // the subnormals: 0x80218000 has the odd kept half 0x8021, so as brain-float it becomes
    // 0x8022.
    static const float special[] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f,
            127.5f, 128.5f, -128.5f, -129.f, 255.5f, 256.f, 300.f, -300.f,
            3e9f, -3e9f, std::numeric_limits<float>::quiet_NaN(), 1e-3f,
            1.00390625f, 65.5f, float_bits(0x00400000u),
            float_bits(0x80218000u), float_bits(0xffc12345u),
            float_bits(0x7f800001u), float_bits(0x7fffffffu)};
    const vyxl_dim_t ns = sizeof(special) / sizeof(special[0]);
    if (l < ns) return special[l];
    // The ordinary values are exact quarter steps from -26 to 26.5. Since 211 is prime, 211
    // neighbouring positions hold 211 different values, so a misplaced element tends to show.
    // Position 25 gives 925 % 211 = 81 and so -5.75.
    return (float)((l * 37) % 211) * 0.25f - 26.f;
}

void for_each_pos(const vyxl_memory_desc_t &md,
        const std::function<void(const vyxl_dim_t *, vyxl_dim_t)> &f) {
    // The linear index l depends on the dims alone, not on the layout. Two descriptors with equal
    // dims therefore see the same l at the same position, which is what lets a test fill by one
    // descriptor and check by another. A zero dimension makes n zero and f is not called.
    vyxl_dim_t n = 1;
    for (int d = 0; d < md.ndims; ++d)
        n *= md.dims[d];
    vyxl_dim_t pos[VYXL_MAX_NDIMS] = {0};
    for (vyxl_dim_t l = 0; l < n; ++l) {
        vyxl_dim_t r = l;
        // The last dimension varies fastest, so it is peeled off first. With dims {2, 3, 4, 5}, l
        // = 67 gives 2, then 1, then 0, then 1, that is position {1, 0, 1, 2}.
        for (int d = md.ndims - 1; d >= 0; --d) {
            pos[d] = r % md.dims[d];
            r /= md.dims[d];
        }
        f(pos, l);
    }
}

// --------------------------------------------------------------- fixture

class datamove_t : public ::testing::Test {
protected:
    // The engine and the stream are static and shared by the tests of a suite. Each suite built on
    // this fixture, those of the derived class included, creates them anew and destroys them
    // before the next suite starts.
    static void SetUpTestSuite() {
        // The cases reach the loops of data past the caches from 32 MiB
        // moved on every machine, whatever its caches keep.
        vyxl::lib::set_team_cache_bytes(32 << 20);
        ASSERT_EQ(vyxl_engine_create(&eng, vyxl_cpu, 0), vyxl_success);
        ASSERT_EQ(vyxl_stream_create(&strm, eng, vyxl_stream_default_flags),
                vyxl_success);
    }
    // The stream goes before the engine it was created on. The cache size set for these tests is
    // put back to 0, so that 32 MiB does not stay in force for suites that run later.
    static void TearDownTestSuite() {
        vyxl_stream_destroy(strm);
        vyxl_engine_destroy(eng);
        vyxl::lib::set_team_cache_bytes(0);
    }

    // The descriptor is returned by value, so a failure is reported with EXPECT; an ASSERT is
    // possible only in a function returning void. The caller goes on after a failure.
    static vyxl_memory_desc_t tag_md(const dims4 &dims, int dt, int tag) {
        vyxl_memory_desc_t md;
        vyxl_dims_t d = {0};
        for (size_t i = 0; i < dims.size(); ++i)
            d[i] = dims[i];
        EXPECT_EQ(vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), d,
                          (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag),
                vyxl_success);
        return md;
    }
    // dims and strides must have the same length, since one loop reads both. Strides count
    // elements, and a dimension may be the run-time value, as the run-time dims and refusal tests
    // use it.
    static vyxl_memory_desc_t strides_md(
            const dims4 &dims, int dt, const dims4 &strides) {
        vyxl_memory_desc_t md;
        vyxl_dims_t d = {0}, s = {0};
        for (size_t i = 0; i < dims.size(); ++i) {
            d[i] = dims[i];
            s[i] = strides[i];
        }
        EXPECT_EQ(vyxl_memory_desc_init_by_strides(&md, (int)dims.size(), d,
                          (vyxl_data_type_t)dt, s),
                vyxl_success);
        return md;
    }
    // The memory is laid over the caller's buffer: tests read their results from buf itself, so it
    // has to outlive the execution. The handle is given up to run, which destroys it.
    static vyxl_memory_t mem(const vyxl_memory_desc_t &md, void *buf) {
        vyxl_memory_t m = nullptr;
        EXPECT_EQ(vyxl_memory_create(&m, &md, eng, buf), vyxl_success);
        return m;
    }

    // Creates and runs one primitive; returns the creation status.
    static vyxl_status_t run(vyxl_primitive_desc_t pd,
            std::vector<vyxl_exec_arg_t> args) {
        // run takes over pd and the memories in args and destroys them whether or not it succeeds,
        // so callers must not touch them afterwards. Once creation has succeeded, the status
        // returned is that of the execution.
        vyxl_primitive_t prim = nullptr;
        vyxl_status_t st = vyxl_primitive_create(&prim, pd);
        if (st == vyxl_success)
            st = vyxl_primitive_execute(prim, strm, (int)args.size(),
                    args.data());
        vyxl_primitive_destroy(prim);
        vyxl_primitive_desc_destroy(pd);
        // Each argument's handle is destroyed once, so args must not hold one handle twice. The
        // in-place sums for this reason create two memories over the same buffer.
        for (auto &a : args)
            vyxl_memory_destroy(a.memory);
        return st;
    }

    static vyxl_engine_t eng;
    static vyxl_stream_t strm;
};

vyxl_engine_t datamove_t::eng = nullptr;
vyxl_stream_t datamove_t::strm = nullptr;

// --------------------------------------------------------------- reorder

struct attr_setup_t {
    // The values the reference applies and the attribute passed to the library both come from this
    // struct, so the two cannot drift apart. A default-made one asks for a plain reorder with an
    // empty attribute.
    std::vector<float> scales; // empty: none
    // Bit d set means that dimension d has scales of its own; the scales are stored row-major over
    // the masked dimensions. Mask 24 sets bits 3 and 4, so dims {2, 1, 3, 4, 5} need 4 * 5 = 20
    // scales.
    int mask = 0;
    // When set, creation sees a placeholder and the real scales arrive as an execution argument.
    bool rt_scales = false;
    // Zero stands for no zero point: neither the attribute nor an argument is then set for that
    // side.
    int32_t zp_src = 0, zp_dst = 0;
    bool rt_zp = false;
    float sum_scale = 0.f; // 0: no sum post-op
    bool relu = false;
    float relu_alpha = 0.f;
    bool rnn_data = false;
    // Applied as v * data_scale + data_shift: with 63 and 64, a source of 0.5 becomes 95.5 and
    // then 96 in u8.
    float data_scale = 1.f, data_shift = 0.f;
    bool rnn_weights = false; // uses scales and mask
};

// One row of the reorder table. The name is a bare pointer that the row does not own, so its text
// must live as long as the tests; byte_line_cases keeps a static vector for that.
struct reorder_case_t {
    const char *name;
    dims4 dims;
    int sdt, stag; // stag 0: plain strided with gaps
    int ddt, dtag;
    attr_setup_t attr;
    int threads = 0; // team size; 0: the default
};

// Builds the descriptor for a tag like tag_md does, with tag 0 added for the strided layout. It is
// outside the fixture and reports no status.
vyxl_memory_desc_t make_md(const dims4 &dims, int dt, int tag) {
    vyxl_memory_desc_t md;
    vyxl_dims_t d = {0}, s = {0};
    for (size_t i = 0; i < dims.size(); ++i)
        d[i] = dims[i];
    if (tag != 0) {
        vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), d,
                (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag);
        return md;
    }
    // Row-major with every dimension's stride doubled: holes between
    // elements that a reorder must neither read as data nor write.
    vyxl_dim_t acc = 2;
    // Each stride is twice the extent of everything inside it. Dims {2, 3, 4, 5} get the strides
    // 960, 160, 20 and 2, so there is a hole after each element as well as after each row, plane
    // and volume.
    for (int i = (int)dims.size() - 1; i >= 0; --i) {
        s[i] = acc;
        acc *= 2 * dims[i];
    }
    vyxl_memory_desc_init_by_strides(&md, (int)dims.size(), d,
            (vyxl_data_type_t)dt, s);
    return md;
}

class reorder_table_t : public datamove_t,
                        public ::testing::WithParamInterface<reorder_case_t> {
};

// A zeroed buffer starting on a 64-byte line, as the library's own
// memories do (its widest streamed stores take that path only there).
class line_buffer_t {
public:
    // 64 spare bytes are enough for any shift to the next boundary, which is at most 63. The outer
    // modulo keeps an already aligned start where it is: an address 16 past a line moves by 48,
    // one on a line by 0. p_ points into buf_, so the object is used where it was made and not
    // copied.
    explicit line_buffer_t(size_t n) : buf_(n + 64, 0), n_(n) {
        p_ = buf_.data() + (64 - (uintptr_t)buf_.data() % 64) % 64;
    }
    char *data() { return p_; }
    // The size asked for, without the spare bytes, so loops over the buffer stay within the
    // aligned part.
    size_t size() const { return n_; }
    char &operator[](size_t i) { return p_[i]; }

private:
    std::vector<char> buf_;
    size_t n_;
    char *p_;
};

// One pass fills the source, the old destination and the expected result from the reference rules.
// The same settings are then turned into a library attribute, the reorder runs, and the
// destination is compared element by element and, outside the elements, byte by byte.
TEST_P(reorder_table_t, matches_reference) {
    const reorder_case_t &c = GetParam();
    const attr_setup_t &a = c.attr;
    const vyxl_memory_desc_t smd = make_md(c.dims, c.sdt, c.stag);
    const vyxl_memory_desc_t dmd = make_md(c.dims, c.ddt, c.dtag);
    std::vector<char> src(vyxl_memory_desc_get_size(&smd), 0);
    line_buffer_t dst(vyxl_memory_desc_get_size(&dmd));
    std::vector<char> expect(dst.size(), 0);

    // Scale index over the masked dimensions, row-major.
    auto scale_idx = [&](const vyxl_dim_t *pos) {
        // The index is built digit by digit over the masked dimensions. With dims {2, 3, 4, 5},
        // mask 3 and position {1, 2, ...} it becomes 1 and then 1 * 3 + 2 = 5, the last of six
        // scales. A single scale serves every position whatever the mask says.
        vyxl_dim_t idx = 0;
        for (size_t d = 0; d < c.dims.size(); ++d)
            if ((a.mask >> d) & 1) idx = idx * c.dims[d] + pos[d];
        return a.scales.size() == 1 ? 0 : idx;
    };
    for_each_pos(smd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
        put(c.sdt, src.data(), ref_off(smd, pos), source_value(l));
        // The destination starts with small known values from -3 to 3, which the sum post-op reads
        // back. In a u8 destination the negative ones are stored as 0.
        const float old = (float)(l % 7) - 3.f;
        put(c.ddt, dst.data(), ref_off(dmd, pos), old);
        // The value is read back from the source and not taken from source_value, because storing
        // it may have changed it: 300 in an s8 source is 127, and that is what the library sees.
        float v = get(c.sdt, src.data(), ref_off(smd, pos));
        // Recurrent weights need no term of their own here: their scales are not empty, so the
        // first one covers them.
        const bool attrs = !a.scales.empty() || a.zp_src || a.zp_dst
                || a.sum_scale != 0.f || a.relu || a.rnn_data;
        if (attrs) {
            // With both recurrent sets, the destination type picks one.
            if (a.rnn_data && (!a.rnn_weights || c.ddt == vyxl_u8)) {
                v = v * a.data_scale + a.data_shift;
            } else {
                // The order matters: source zero point, scale, sum, relu, destination zero point,
                // and rounding last of all in put. With zero points -3 and 128 and scale 0.75, a
                // source of 10 gives 13 * 0.75 + 128 = 137.75, stored as 138.
                if (a.zp_src) v = v - (float)a.zp_src;
                if (!a.scales.empty()) v = v * a.scales[scale_idx(pos)];
            }
            // The old destination value is read in its own type, after any saturation on storing
            // it. With sum scale 2, scale 0.5 and relu slope 0.25, source -4 over old value -1
            // gives -2 - 2 = -4 and then -1.
            if (a.sum_scale != 0.f)
                v = a.sum_scale * get(c.ddt, dst.data(), ref_off(dmd, pos)) + v;
            // A NaN fails the comparison and is multiplied by the slope, so it stays NaN until put
            // converts it.
            if (a.relu) v = v > 0 ? v : a.relu_alpha * v;
            if (a.zp_dst) v = v + (float)a.zp_dst;
        }
        // With equal types and no attributes the reorder is a copy, so the bytes themselves are
        // expected. Going through float would round large s32 values and could alter the bits of a
        // NaN.
        if (!attrs && c.sdt == c.ddt)
            std::memcpy(expect.data() + ref_off(dmd, pos) * dt_bytes(c.ddt),
                    src.data() + ref_off(smd, pos) * dt_bytes(c.sdt),
                    dt_bytes(c.ddt));
        else
            put(c.ddt, expect.data(), ref_off(dmd, pos), v);
    });

    vyxl_primitive_attr_t attr;
    ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
    // These placeholders tell the library at creation that the real value comes with the
    // execution.
    const float rt_f = VYXL_RUNTIME_F32_VAL;
    const int32_t rt_i = VYXL_RUNTIME_S32_VAL;
    // The recurrent weights use the same scales and mask fields but a setter of their own, so the
    // two branches exclude each other and the scales are not given to the library twice.
    if (a.rnn_weights) {
        ASSERT_EQ(vyxl_primitive_attr_set_rnn_weights_qparams(attr,
                          (vyxl_dim_t)a.scales.size(), a.mask, a.scales.data()),
                vyxl_success);
    } else if (!a.scales.empty()) {
        // Run-time scales are announced with one placeholder under the real mask; how many there
        // are is known only from the memory passed at execution.
        ASSERT_EQ(vyxl_primitive_attr_set_output_scales(attr,
                          a.rt_scales ? 1 : (vyxl_dim_t)a.scales.size(), a.mask,
                          a.rt_scales ? &rt_f : a.scales.data()),
                vyxl_success);
    }
    if (a.rnn_data) {
        ASSERT_EQ(vyxl_primitive_attr_set_rnn_data_qparams(
                          attr, a.data_scale, a.data_shift),
                vyxl_success);
    }
    // Count 1 with mask 0 makes it a single zero point for the whole tensor, as the reference
    // applies it.
    if (a.zp_src) {
        ASSERT_EQ(vyxl_primitive_attr_set_zero_points(attr, VYXL_ARG_SRC, 1, 0,
                          a.rt_zp ? &rt_i : &a.zp_src),
                vyxl_success);
    }
    if (a.zp_dst) {
        ASSERT_EQ(vyxl_primitive_attr_set_zero_points(attr, VYXL_ARG_DST, 1, 0,
                          a.rt_zp ? &rt_i : &a.zp_dst),
                vyxl_success);
    }
    // The sum is appended before the relu because post-ops run in the order appended, and the
    // reference applies the relu to the summed value.
    if (a.sum_scale != 0.f || a.relu) {
        vyxl_post_ops_t po;
        ASSERT_EQ(vyxl_post_ops_create(&po), vyxl_success);
        if (a.sum_scale != 0.f) vyxl_post_ops_append_sum(po, a.sum_scale);
        if (a.relu)
            vyxl_post_ops_append_eltwise(po, 1.f, vyxl_eltwise_relu,
                    a.relu_alpha, 0.f);
        ASSERT_EQ(vyxl_primitive_attr_set_post_ops(attr, po), vyxl_success);
        vyxl_post_ops_destroy(po);
    }
    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &smd, eng, &dmd, eng,
                      attr),
            vyxl_success)
            << c.name;
    vyxl_primitive_attr_destroy(attr);

    std::vector<vyxl_exec_arg_t> args = {{VYXL_ARG_FROM, mem(smd, src.data())},
            {VYXL_ARG_TO, mem(dmd, dst.data())}};
    // The case is const while a memory takes a writable pointer, so the run-time values are copied
    // into locals. They live to the end of the test and so are still there when run executes.
    std::vector<float> rt_scales = a.scales;
    int32_t zps = a.zp_src, zpd = a.zp_dst;
    if (a.rt_scales)
        args.push_back({VYXL_ARG_ATTR_OUTPUT_SCALES,
                mem(strides_md({(vyxl_dim_t)rt_scales.size()}, vyxl_f32, {1}),
                        rt_scales.data())});
    // An argument is passed only for a side whose zero point was announced in the attribute, that
    // is a nonzero one.
    if (a.rt_zp) {
        if (zps)
            args.push_back({VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_SRC,
                    mem(strides_md({1}, vyxl_s32, {1}), &zps)});
        if (zpd)
            args.push_back({VYXL_ARG_ATTR_ZERO_POINTS | VYXL_ARG_DST,
                    mem(strides_md({1}, vyxl_s32, {1}), &zpd)});
    }
    // The OpenMP thread count is global to the process, so it is remembered here and restored for
    // the cases that follow.
    const int saved_threads = omp_get_max_threads();
#if !defined(__SANITIZE_THREAD__)
    // (The race detector runs one thread: OpenMP is not instrumented.)
    if (c.threads) omp_set_num_threads(c.threads);
#endif
    const vyxl_status_t st = run(pd, args);
    // Restored before the assertion below, which leaves the function on failure and would
    // otherwise carry this case's team size into later tests.
    omp_set_num_threads(saved_threads);
    ASSERT_EQ(st, vyxl_success) << c.name;

    int bad = 0;
    for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
        const vyxl_dim_t off = ref_off(dmd, pos);
        // bad counts every differing element, but only the first five are reported, so a broken
        // kernel does not flood the log.
        if (!same_bytes(c.ddt, dst.data(), expect.data(), off) && bad++ < 5)
            ADD_FAILURE() << c.name << ": element " << l << " (source "
                          << source_value(l) << ") got "
                          << get(c.ddt, dst.data(), off) << ", expected "
                          << get(c.ddt, expect.data(), off);
    });
    // Padding and holes: untouched (zero before, zero after).
    std::vector<char> mask(dst.size(), 0);
    // Marks the bytes that belong to elements; what stays 0 in the mask is block padding or the
    // gaps of a strided destination.
    for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t) {
        std::memset(mask.data() + ref_off(dmd, pos) * dt_bytes(c.ddt), 1,
                dt_bytes(c.ddt));
    });
    // Only element positions were given old values, so a nonzero byte elsewhere can come from the
    // reorder alone. The first one is reported and ends the search.
    for (size_t i = 0; i < dst.size(); ++i)
        if (!mask[i] && dst[i] != 0) {
            ADD_FAILURE() << c.name << ": byte " << i
                          << " outside the elements was written";
            break;
        }
}

// This builder and those after it set just the fields their cases need and leave the rest at the
// defaults, which mean absent. The mask matters only with more than one scale.
attr_setup_t scales(std::vector<float> s, int mask = 0, bool rt = false) {
    attr_setup_t a;
    a.scales = std::move(s);
    a.mask = mask;
    a.rt_scales = rt;
    return a;
}
// rt applies to both zero points at once, while the optional scales stay static.
attr_setup_t zps(int32_t src, int32_t dst, bool rt, std::vector<float> s = {}) {
    attr_setup_t a;
    a.scales = std::move(s);
    a.zp_src = src;
    a.zp_dst = dst;
    a.rt_zp = rt;
    return a;
}
// A sum of 0 leaves the sum out, and alpha has an effect only together with relu.
attr_setup_t post_ops(float sum, bool relu, float alpha, std::vector<float> s) {
    attr_setup_t a;
    a.scales = std::move(s);
    a.sum_scale = sum;
    a.relu = relu;
    a.relu_alpha = alpha;
    return a;
}
attr_setup_t rnn_data(float scale, float shift) {
    attr_setup_t a;
    a.rnn_data = true;
    a.data_scale = scale;
    a.data_shift = shift;
    return a;
}
attr_setup_t rnn_weights(std::vector<float> s, int mask) {
    attr_setup_t a;
    a.scales = std::move(s);
    a.mask = mask;
    a.rnn_weights = true;
    return a;
}
// The one attribute a recurrent network gives to all its quantizing
// reorders: data and weights parameters together.
attr_setup_t rnn_both(float scale, float shift, std::vector<float> s, int mask) {
    attr_setup_t a = rnn_weights(std::move(s), mask);
    a.rnn_data = true;
    a.data_scale = scale;
    a.data_shift = shift;
    return a;
}

// The values rise steadily, so each channel or element gets a scale of its own and a wrong scale
// index changes the result. ramp(19, 0.5, 0.25) runs from 0.5 to 5.
std::vector<float> ramp(int n, float base, float step) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i)
        v[i] = base + step * (float)i;
    return v;
}

// 32 channels fill blocks of 4, 8 and 16 exactly, so these dims bring no padding, whereas the 3
// channels of D3 leave every such block partly empty.
const dims4 D32 = {2, 32, 3, 5};
const dims4 D3 = {2, 3, 4, 5};

// Masks by row: 1 is dimension 0, 2 the channels, 3 both together with 2 * 3 = 6 scales, and 24
// the last two of five dimensions. In the rnn_both_data row the 20 weights scales do not match the
// shape and are not applied, since a u8 destination takes the data parameters.
INSTANTIATE_TEST_SUITE_P(layouts_types_attrs, reorder_table_t,
        ::testing::Values(
                reorder_case_t {"f32_plain_to_16b", D32, vyxl_f32, vyxl_abcd,
                        vyxl_f32, vyxl_aBcd16b, {}},
                reorder_case_t {"f32_16b_to_plain", D32, vyxl_f32,
                        vyxl_aBcd16b, vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"f32_plain_to_8b_padded", D3, vyxl_f32,
                        vyxl_abcd, vyxl_f32, vyxl_aBcd8b, {}},
                reorder_case_t {"f32_4b_padded_to_cl", D3, vyxl_f32,
                        vyxl_aBcd4b, vyxl_f32, vyxl_acdb, {}},
                reorder_case_t {"f32_16a16b_to_plain", {32, 16, 2, 3},
                        vyxl_f32, vyxl_ABcd16a16b, vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"f32_strided_to_16a16b", {32, 16, 2, 3},
                        vyxl_f32, 0, vyxl_f32, vyxl_ABcd16a16b, {}},
                reorder_case_t {"f32_to_s8_scale_ties", D32, vyxl_f32,
                        vyxl_abcd, vyxl_s8, vyxl_aBcd16b, scales({0.5f})},
                reorder_case_t {"f32_to_s8_plain_scale", D32, vyxl_f32,
                        vyxl_abcd, vyxl_s8, vyxl_abcd, scales({2.f})},
                reorder_case_t {"f32_to_u8_line_of_many_tiles", {2, 16, 30, 40},
                        vyxl_f32, vyxl_abcd, vyxl_u8, vyxl_abcd,
                        scales({0.5f})},
                // Large enough to be written around the caches in whole
                // 64-byte lines of four 16-channel blocks (seven threads:
                // enough for that on every level), also with a tail of
                // points in each row of tiles.
                reorder_case_t {"f32_to_s8_16b_streamed", {2, 64, 128, 512},
                        vyxl_f32, vyxl_abcd, vyxl_s8, vyxl_aBcd16b,
                        scales({0.5f}), 7},
                reorder_case_t {"f32_to_u8_16b_streamed_point_tail",
                        {2, 64, 131, 509}, vyxl_f32, vyxl_abcd, vyxl_u8,
                        vyxl_aBcd16b, zps(5, 40, false, {1.5f}), 7},
                reorder_case_t {"f32_to_s8_16b_many_tiles", {3, 48, 9, 70},
                        vyxl_f32, vyxl_abcd, vyxl_s8, vyxl_aBcd16b,
                        scales({0.25f})},
                reorder_case_t {"f32_16b_to_plain_many_tiles", {3, 48, 9, 70},
                        vyxl_f32, vyxl_aBcd16b, vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"f32_to_bf16_strided_dst", D3, vyxl_f32,
                        vyxl_aBcd4b, vyxl_bf16, 0, {}},
                reorder_case_t {"f32_to_s8_16b_tail_per_channel",
                        {2, 19, 3, 5}, vyxl_f32, vyxl_abcd, vyxl_s8,
                        vyxl_aBcd16b, scales(ramp(19, 0.5f, 0.25f), 2)},
                reorder_case_t {"f32_16a16b_tails_to_plain", {20, 19, 2, 3},
                        vyxl_f32, vyxl_ABcd16a16b, vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"bf16_8b_tail_to_f32_16b", {2, 21, 2, 3},
                        vyxl_bf16, vyxl_aBcd8b, vyxl_f32, vyxl_aBcd16b, {}},
                reorder_case_t {"f32_to_u8_no_attr", D3, vyxl_f32, vyxl_abcd,
                        vyxl_u8, vyxl_acdb, {}},
                reorder_case_t {"f32_to_s32_saturate", D3, vyxl_f32,
                        vyxl_acdb, vyxl_s32, vyxl_abcd, {}},
                reorder_case_t {"f32_to_bf16_ties", D3, vyxl_f32, vyxl_abcd,
                        vyxl_bf16, vyxl_aBcd8b, {}},
                reorder_case_t {"bf16_to_f32", D32, vyxl_bf16, vyxl_aBcd16b,
                        vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"f32_to_bf16_plain", D32, vyxl_f32, vyxl_abcd,
                        vyxl_bf16, vyxl_abcd, {}},
                reorder_case_t {"bf16_to_f32_plain", D32, vyxl_bf16, vyxl_abcd,
                        vyxl_f32, vyxl_abcd, {}},
                reorder_case_t {"bf16_to_s8_plain_scale", D32, vyxl_bf16,
                        vyxl_abcd, vyxl_s8, vyxl_abcd, scales({4.f})},
                reorder_case_t {"u8_to_f32_cl_scale_zero_point", D32, vyxl_u8,
                        vyxl_acdb, vyxl_f32, vyxl_acdb,
                        zps(7, 0, false, {0.5f})},
                reorder_case_t {"s32_to_bf16_plain", D32, vyxl_s32, vyxl_abcd,
                        vyxl_bf16, vyxl_abcd, {}},
                reorder_case_t {"s32_to_s8_saturate", D3, vyxl_s32, vyxl_abcd,
                        vyxl_s8, vyxl_abcd, {}},
                reorder_case_t {"s8_to_u8_saturate", D3, vyxl_s8, vyxl_abcd,
                        vyxl_u8, vyxl_acdb, {}},
                reorder_case_t {"u8_to_s32", D3, vyxl_u8, vyxl_acdb, vyxl_s32,
                        vyxl_abcd, {}},
                reorder_case_t {"s8_copy_strided", D3, vyxl_s8, 0, vyxl_s8,
                        vyxl_abcd, {}},
                reorder_case_t {"mask_dim1_per_channel", D32, vyxl_f32,
                        vyxl_abcd, vyxl_s8, vyxl_aBcd16b,
                        scales(ramp(32, 0.25f, 0.125f), 2)},
                reorder_case_t {"mask_dims01", D3, vyxl_f32, vyxl_acdb,
                        vyxl_f32, vyxl_abcd, scales(ramp(6, -1.f, 0.5f), 3)},
                reorder_case_t {"mask_count1_broadcasts", D3, vyxl_f32,
                        vyxl_abcd, vyxl_u8, vyxl_abcd, scales({3.f}, 2)},
                reorder_case_t {"runtime_scales_per_dim0", D3, vyxl_f32,
                        vyxl_abcd, vyxl_s8, vyxl_aBcd8b,
                        scales({0.5f, 4.f}, 1, true)},
                reorder_case_t {"zero_points_static", D3, vyxl_s8, vyxl_abcd,
                        vyxl_u8, vyxl_abcd, zps(-3, 128, false, {0.75f})},
                reorder_case_t {"zero_points_runtime", D32, vyxl_f32,
                        vyxl_abcd, vyxl_u8, vyxl_aBcd16b,
                        zps(5, 40, true, {1.5f})},
                reorder_case_t {"sum_and_relu", D3, vyxl_f32, vyxl_abcd,
                        vyxl_f32, vyxl_aBcd8b,
                        post_ops(2.f, true, 0.25f, {0.5f})},
                reorder_case_t {"sum_into_s8", D32, vyxl_f32, vyxl_abcd,
                        vyxl_s8, vyxl_abcd, post_ops(1.f, false, 0.f, {1.f})},
                reorder_case_t {"rnn_data_qparams", D3, vyxl_f32, vyxl_abcd,
                        vyxl_u8, vyxl_abcd, rnn_data(63.f, 64.f)},
                reorder_case_t {"rnn_weights_ldigo", {2, 1, 3, 4, 5}, vyxl_f32,
                        vyxl_abcde, vyxl_s8, vyxl_abcde,
                        rnn_weights(ramp(20, 10.f, 3.f), 24)},
                reorder_case_t {"rnn_both_data", D3, vyxl_f32, vyxl_abcd,
                        vyxl_u8, vyxl_abcd,
                        rnn_both(63.f, 64.f, ramp(20, 10.f, 3.f), 24)},
                reorder_case_t {"rnn_both_weights", {2, 1, 3, 4, 5}, vyxl_f32,
                        vyxl_abcde, vyxl_s8, vyxl_abcde,
                        rnn_both(63.f, 64.f, ramp(20, 10.f, 3.f), 24)}),
        [](const ::testing::TestParamInfo<reorder_case_t> &i) {
            // The name becomes part of the test's name, so it must be unique in the table and made
            // of letters, digits and underscores.
            return std::string(i.param.name);
        });

// Byte sources widened to f32 along one line, at lengths around the
// vector (16) and the 64-byte load: the wide body and the masked tail
// must give the exact conversion, then the one multiply.
std::vector<reorder_case_t> byte_line_cases() {
    // Static because the cases keep pointers into these strings after the function has returned.
    static std::vector<std::string> names;
    std::vector<reorder_case_t> cases;
    const vyxl_dim_t lengths[] = {1, 15, 16, 17, 63, 64, 65, 127, 129, 1000};
    for (vyxl_dim_t n : lengths) {
        // Mask 1 on a one-dimensional tensor gives every element its own scale: element i becomes
        // (v - 3) * (0.5 + 0.25 * i). The vector body and the tail therefore have to step through
        // the scales along with the data.
        attr_setup_t per_elem = zps(3, 0, false, ramp((int)n, 0.5f, 0.25f));
        per_elem.mask = 1;
        const struct {
            const char *what;
            int sdt;
            attr_setup_t attr;
        } kinds[] = {{"s8_plain", vyxl_s8, {}},
                {"u8_scale", vyxl_u8, scales({0.5f})},
                {"s8_zp_per_element_scale", vyxl_s8, per_elem}};
        for (const auto &k : kinds) {
            names.push_back(std::string(k.what) + "_to_f32_n"
                    + std::to_string(n));
            cases.push_back({nullptr, {n}, k.sdt, vyxl_a, vyxl_f32, vyxl_a,
                    k.attr});
        }
    }
    // The names are attached once all of them are stored. Adding to the vector can move its
    // strings, and a pointer taken earlier would then be left dangling.
    for (size_t i = 0; i < cases.size(); ++i)
        cases[i].name = names[i].c_str();
    return cases;
}

INSTANTIATE_TEST_SUITE_P(byte_lines, reorder_table_t,
        ::testing::ValuesIn(byte_line_cases()),
        [](const ::testing::TestParamInfo<reorder_case_t> &i) {
            return std::string(i.param.name);
        });

// Every pair of layouts over shapes with whole blocks, partial blocks and
// unit dimensions: the copy moves each element to its place.
TEST_F(datamove_t, reorder_every_layout_pair) {
    // Seven layouts in each direction over five shapes make 245 reorders. In {2, 19, 3, 5} the
    // channels leave a partial block, in {17, 3, 2, 2} dimension 0 does as well under the 16a16b
    // layout.
    const struct {
        const char *name;
        int tag;
    } layouts[] = {{"abcd", vyxl_abcd}, {"acdb", vyxl_acdb},
            {"aBcd4b", vyxl_aBcd4b}, {"aBcd8b", vyxl_aBcd8b},
            {"aBcd16b", vyxl_aBcd16b}, {"ABcd16a16b", vyxl_ABcd16a16b},
            {"strided", 0}};
    const dims4 shapes[] = {{2, 19, 3, 5}, {17, 3, 2, 2}, {32, 16, 1, 1},
            {1, 1, 1, 1}, {3, 40, 1, 70}};
    for (const auto &sh : shapes)
        for (const auto &ls : layouts)
            for (const auto &ld : layouts) {
                const auto smd = make_md(sh, vyxl_f32, ls.tag);
                const auto dmd = make_md(sh, vyxl_f32, ld.tag);
                std::vector<float> src(vyxl_memory_desc_get_size(&smd) / 4, 0.f);
                std::vector<float> dst(vyxl_memory_desc_get_size(&dmd) / 4, 0.f);
                for_each_pos(smd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
                    // Counting from 1 keeps every element different from the 0 that fills the
                    // buffers, so an element that was not written cannot pass. The largest shape
                    // has 8400 elements, all exact as floats.
                    src[ref_off(smd, pos)] = (float)l + 1.f;
                });
                vyxl_primitive_desc_t pd = nullptr;
                ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &smd, eng,
                                  &dmd, eng, nullptr),
                        vyxl_success);
                ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(smd, src.data())},
                                          {VYXL_ARG_TO, mem(dmd, dst.data())}}),
                        vyxl_success);
                size_t placed = 0;
                for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
                    placed += dst[ref_off(dmd, pos)] == (float)l + 1.f;
                    // Each element is cleared once it has been counted. Whatever is nonzero
                    // afterwards lies in padding or in a gap, which the count of zeros below then
                    // detects.
                    dst[ref_off(dmd, pos)] = 0.f;
                });
                const size_t n = sh[0] * sh[1] * sh[2] * sh[3];
                EXPECT_EQ(placed, n) << ls.name << " -> " << ld.name << " on "
                                     << sh[0] << "x" << sh[1] << "x" << sh[2]
                                     << "x" << sh[3];
                EXPECT_EQ(std::count(dst.begin(), dst.end(), 0.f),
                        (long)dst.size())
                        << ls.name << " -> " << ld.name
                        << ": written outside the elements";
            }
}

// Each row gives one pair of descriptors and the status its creation must return. The zero-size
// row is the one that succeeds, although its data types are undefined, because there is nothing to
// convert.
TEST_F(datamove_t, reorder_refusals) {
    struct row_t {
        const char *name;
        vyxl_memory_desc_t s, d;
        vyxl_status_t expect;
    };
    // The copy with a nonzero extra flag is otherwise an ordinary s8 descriptor, so the flag is
    // what sets this row apart.
    vyxl_memory_desc_t with_flags = tag_md({4, 4}, vyxl_s8, vyxl_ab);
    with_flags.extra.flags = 1;
    const row_t rows[] = {
            {"f16_source", tag_md({4, 4}, vyxl_f16, vyxl_ab),
                    tag_md({4, 4}, vyxl_f32, vyxl_ab), vyxl_unimplemented},
            {"extra_flags", tag_md({4, 4}, vyxl_f32, vyxl_ab), with_flags,
                    vyxl_unimplemented},
            {"dims_mismatch", tag_md({4, 4}, vyxl_f32, vyxl_ab),
                    tag_md({4, 5}, vyxl_f32, vyxl_ab), vyxl_invalid_arguments},
            {"zero_size_undef_types", tag_md({0, 4}, vyxl_data_type_undef, vyxl_ab),
                    tag_md({0, 4}, vyxl_data_type_undef, vyxl_ab), vyxl_success},
    };
    for (const auto &r : rows) {
        vyxl_primitive_desc_t pd = nullptr;
        EXPECT_EQ(vyxl_reorder_primitive_desc_create(&pd, &r.s, eng, &r.d, eng,
                          nullptr),
                r.expect)
                << r.name;
        // The accepted row is also executed, with null buffers, as it has no elements to access.
        // run destroys pd in this branch, so the other branch is the one that has to do it itself.
        if (pd && r.expect == vyxl_success) {
            EXPECT_EQ(run(pd, {{VYXL_ARG_FROM, mem(r.s, nullptr)},
                                      {VYXL_ARG_TO, mem(r.d, nullptr)}}),
                    vyxl_success)
                    << r.name;
        } else {
            vyxl_primitive_desc_destroy(pd);
        }
    }
}

TEST_F(datamove_t, reorder_same_layout_is_bit_copy) {
    // 16 channels fill the block exactly, so there is no padding and the two buffers can be
    // compared whole.
    const auto md = tag_md({3, 16, 5, 5}, vyxl_f32, vyxl_aBcd16b);
    const size_t n = vyxl_memory_desc_get_size(&md) / 4;
    std::vector<uint32_t> src(n), dst(n, 0);
    // The patterns are kept as integers from start to end, since passing a signalling NaN through
    // float arithmetic would set its quiet bit and hide just the change this test looks for.
    for (size_t i = 0; i < n; ++i)
        src[i] = 0x7fa00000u + (uint32_t)i; // signalling-NaN payloads
    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &md, eng, &md, eng,
                      nullptr),
            vyxl_success);
    ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(md, src.data())},
                              {VYXL_ARG_TO, mem(md, dst.data())}}),
            vyxl_success);
    EXPECT_EQ(src, dst);
}

// Copies between layouts whose contiguous runs lie along different
// dimensions, over extents with tails and spanning several tiles: every
// element arrives bit for bit (NaN payloads included) and padding stays 0.
TEST_F(datamove_t, reorder_transposes_bit_exact) {
    // The data type changes only the descriptors: both types are four bytes wide, and the buffers
    // hold the same integer patterns for f32 and s32. Rows with 20 or 21 channels leave a tail in
    // a block or in a vector.
    const struct {
        const char *name;
        dims4 dims;
        int dt, stag, dtag;
    } rows[] = {
            {"plain_to_16b", {2, 48, 37, 29}, vyxl_f32, vyxl_abcd, vyxl_aBcd16b},
            {"16b_to_plain", {2, 48, 37, 29}, vyxl_f32, vyxl_aBcd16b, vyxl_abcd},
            {"plain_to_8b_tail", {3, 20, 7, 41}, vyxl_f32, vyxl_abcd, vyxl_aBcd8b},
            {"8b_to_plain_tail", {3, 20, 7, 41}, vyxl_f32, vyxl_aBcd8b, vyxl_abcd},
            {"plain_to_channels_last", {2, 21, 19, 23}, vyxl_f32, vyxl_abcd,
                    vyxl_acdb},
            {"channels_last_to_plain", {2, 21, 19, 23}, vyxl_f32, vyxl_acdb,
                    vyxl_abcd},
            {"16a16b_to_16b", {32, 48, 3, 3}, vyxl_f32, vyxl_ABcd16a16b,
                    vyxl_aBcd16b},
            {"s32_plain_to_16b", {1, 32, 40, 40}, vyxl_s32, vyxl_abcd,
                    vyxl_aBcd16b},
    };
    for (const auto &r : rows) {
        const auto smd = tag_md(r.dims, r.dt, r.stag);
        const auto dmd = tag_md(r.dims, r.dt, r.dtag);
        std::vector<uint32_t> src(vyxl_memory_desc_get_size(&smd) / 4, 0);
        std::vector<uint32_t> dst(vyxl_memory_desc_get_size(&dmd) / 4, 0);
        for_each_pos(smd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            // The pattern carries the row-major index, so each element is unique and nonzero and
            // can be told from padding and from any other element.
            src[ref_off(smd, pos)] = 0x7fa00000u + (uint32_t)l;
        });
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &smd, eng, &dmd, eng,
                          nullptr),
                vyxl_success)
                << r.name;
        ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(smd, src.data())},
                                  {VYXL_ARG_TO, mem(dmd, dst.data())}}),
                vyxl_success)
                << r.name;
        size_t wrong = 0;
        for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            wrong += dst[ref_off(dmd, pos)] != 0x7fa00000u + (uint32_t)l;
            // Clearing the checked elements leaves the buffer all zero unless something was
            // written outside them.
            dst[ref_off(dmd, pos)] = 0;
        });
        EXPECT_EQ(wrong, 0u) << r.name << ": elements misplaced or altered";
        EXPECT_EQ(std::count(dst.begin(), dst.end(), 0u), (long)dst.size())
                << r.name << ": written outside the elements";
    }
}

// Contiguous lines converted 16 or 32 values a step (brain-float rounding
// takes the processor's instruction where the level has it, except on
// steps holding a subnormal; lines written around the caches go out in
// whole 64-byte lines from the first line boundary), at lengths around
// the steps and the pieces the threads take, on source bits spread over
// every class (NaN, infinity, subnormal: about one element in 256 each),
// and large enough that the destination is written around the caches, on
// one, three and seven threads; destinations also start off a line
// boundary.
TEST_F(datamove_t, reorder_contiguous_lines_every_value_class) {
    // Each start offset is a multiple of the destination's element size, so elements stay aligned
    // while the line as a whole begins inside a 64-byte line: 21 for s8, 14 for bf16, 20, 36 or 52
    // for f32.
    const struct {
        const char *name;
        int sdt, ddt;
        float scale;
        size_t dst_off; // bytes past a 64-byte boundary
    } kinds[] = {{"f32_to_bf16", vyxl_f32, vyxl_bf16, 1.f, 0},
            {"bf16_to_f32", vyxl_bf16, vyxl_f32, 1.f, 0},
            {"s8_to_f32_scale", vyxl_s8, vyxl_f32, 0.5f, 0},
            {"f32_to_s8_scale", vyxl_f32, vyxl_s8, 0.5f, 0},
            {"f32_to_s8_scale_off_line", vyxl_f32, vyxl_s8, 0.5f, 21},
            {"f32_to_u8_scale_off_line", vyxl_f32, vyxl_u8, 0.25f, 40},
            {"f32_to_bf16_off_line", vyxl_f32, vyxl_bf16, 1.f, 14},
            {"bf16_to_f32_off_line", vyxl_bf16, vyxl_f32, 1.f, 20},
            {"s8_to_f32_scale_off_line", vyxl_s8, vyxl_f32, 0.5f, 36},
            {"u8_to_f32_off_line", vyxl_u8, vyxl_f32, 1.f, 52}};
    // The last length moves at least 40 MiB, source and destination together, in every kind: f32
    // to s8 is 32 MiB read and 8 written. That is past the 32 MiB the fixture sets as the cache
    // size. The odd 200 elements leave a tail.
    const vyxl_dim_t lengths[] = {31, 32, 33, 1025, 16384 + 33,
            (vyxl_dim_t(1) << 23) + 200};
    const int saved = omp_get_max_threads();
#if defined(__SANITIZE_THREAD__)
    // The OpenMP runtime is not instrumented: one thread under the race
    // detector.
    const int team_sizes[] = {1};
#else
    const int team_sizes[] = {1, 3, 7};
#endif
    for (const auto &k : kinds)
        for (const vyxl_dim_t n : lengths)
            for (const int threads : team_sizes) {
                // Set before the descriptor is created, so creation and execution see the same
                // team size.
                omp_set_num_threads(threads);
                const std::string row = std::string(k.name) + " n "
                        + std::to_string(n) + " threads "
                        + std::to_string(threads);
                const auto smd = tag_md({n}, k.sdt, vyxl_a);
                const auto dmd = tag_md({n}, k.ddt, vyxl_a);
                const size_t ss = dt_bytes(k.sdt), ds = dt_bytes(k.ddt);
                // The bytes around the line hold a mark, so that a stray
                // store of zeros shows too.
                const char mark = (char)0x5a;
                std::vector<char> src(n * ss), dst_buf(n * ds + 128, mark),
                        expect(n * ds);
                // The shift is 1 to 64 bytes, without the outer modulo used elsewhere, so there is
                // at least one marked byte before the line even when the storage is already
                // aligned. With the largest offset, 52, at most 116 of the 128 spare bytes lie in
                // front, which leaves 12 behind.
                char *dst = dst_buf.data() + (64 - (uintptr_t)dst_buf.data() % 64)
                        + k.dst_off;
                for (vyxl_dim_t l = 0; l < n; ++l) {
                    // The multiplier is odd, so different positions give different 32-bit
                    // patterns, scattered over all exponents instead of rising slowly. Narrower
                    // types take the first bytes of the pattern.
                    const uint32_t h = (uint32_t)l * 2654435761u;
                    std::memcpy(&src[l * ss], &h, ss);
                    // Unscaled values keep their bits (signalling NaN too).
                    const float v = get(k.sdt, src.data(), l);
                    put(k.ddt, expect.data(), l,
                            k.scale != 1.f ? v * k.scale : v);
                }
                vyxl_primitive_attr_t attr = nullptr;
                ASSERT_EQ(vyxl_primitive_attr_create(&attr), vyxl_success);
                // Without a scale the attribute stays empty, so the kind tests the conversion
                // without a multiply.
                if (k.scale != 1.f) {
                    ASSERT_EQ(vyxl_primitive_attr_set_output_scales(
                                      attr, 1, 0, &k.scale),
                            vyxl_success);
                }
                vyxl_primitive_desc_t pd = nullptr;
                ASSERT_EQ(vyxl_reorder_primitive_desc_create(
                                  &pd, &smd, eng, &dmd, eng, attr),
                        vyxl_success)
                        << row;
                vyxl_primitive_attr_destroy(attr);
                ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(smd, src.data())},
                                          {VYXL_ARG_TO, mem(dmd, dst)}}),
                        vyxl_success)
                        << row;
                int bad = 0;
                for (vyxl_dim_t l = 0; l < n && bad < 3; ++l)
                    if (!same_bytes(k.ddt, dst, expect.data(), l)) {
                        ++bad;
                        // The words start at 0 because a narrow type fills only one or two of
                        // their bytes, and the rest is printed too.
                        uint32_t got = 0, want = 0, in = 0;
                        std::memcpy(&got, &dst[l * ds], ds);
                        std::memcpy(&want, &expect[l * ds], ds);
                        std::memcpy(&in, &src[l * ss], ss);
                        ADD_FAILURE() << row << ": element " << l
                                      << " from bits 0x" << std::hex << in
                                      << " gave 0x" << got << ", expected 0x"
                                      << want;
                    }
                // Bytes in front of the line; together with those behind it, every byte outside
                // must still hold the mark. The expected count is therefore the buffer's size less
                // the line's.
                const size_t before = (size_t)(dst - dst_buf.data());
                EXPECT_EQ(std::count(dst_buf.begin(),
                                  dst_buf.begin() + (long)before, mark)
                                + std::count(dst_buf.begin() + (long)(before + n * ds),
                                        dst_buf.end(), mark),
                        (long)(dst_buf.size() - n * ds))
                        << row << ": written outside the line";
            }
    omp_set_num_threads(saved);
}

// Large copies between the plain and the 16-channel layouts (written
// around the caches where the destination's rows allow it), with spatial
// and channel tails, destinations on a line, on a 32-byte boundary inside
// one and off any vector boundary, on one and seven threads: every
// element arrives bit for bit, padding stays 0, and nothing before or
// after the destination is written.
TEST_F(datamove_t, reorder_large_transposes_bit_exact) {
    // 40 channels take three blocks of 16, the last one half padding. Spatial extents of 211 leave
    // a tail in a 16-element vector, while rows of 208 times 210 points do not.
    const struct {
        const char *name;
        dims4 dims;
        int stag, dtag;
    } rows[] = {{"plain_to_16b", {3, 48, 211, 211}, vyxl_abcd, vyxl_aBcd16b},
            {"plain_to_16b_channel_tail", {3, 40, 211, 211}, vyxl_abcd,
                    vyxl_aBcd16b},
            {"16b_to_plain", {3, 48, 211, 211}, vyxl_aBcd16b, vyxl_abcd},
            // Plain rows of whole vectors (streamed on seven threads).
            {"16b_to_plain_rows_of_vectors", {3, 48, 208, 210}, vyxl_aBcd16b,
                    vyxl_abcd}};
    // All are multiples of 4, since the destination is written and read as 32-bit elements.
    const size_t offsets[] = {0, 32, 4}; // bytes past a 64-byte boundary
    const int saved = omp_get_max_threads();
#if defined(__SANITIZE_THREAD__)
    const int team_sizes[] = {1};
#else
    const int team_sizes[] = {1, 7};
#endif
    for (const auto &r : rows) {
        const auto smd = tag_md(r.dims, vyxl_f32, r.stag);
        const auto dmd = tag_md(r.dims, vyxl_f32, r.dtag);
        const size_t dn = vyxl_memory_desc_get_size(&dmd) / 4;
        std::vector<uint32_t> src(vyxl_memory_desc_get_size(&smd) / 4, 0);
        for_each_pos(smd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            // With about 6.4 million elements the patterns run on from signalling NaNs into quiet
            // ones and, from element 6291456, into minus zero and negative subnormals. They remain
            // distinct and nonzero, which is all the checks below rely on.
            src[ref_off(smd, pos)] = 0x7fa00000u + (uint32_t)l;
        });
        for (const size_t off : offsets)
            for (const int threads : team_sizes) {
                omp_set_num_threads(threads);
                const std::string row = std::string(r.name) + " offset "
                        + std::to_string(off) + " threads "
                        + std::to_string(threads);
                // The aligned buffer has 64 spare bytes plus the offset before the destination and
                // at least 32 after it, all zero. The source is filled once per row and shared by
                // the runs, but each run gets a new destination.
                line_buffer_t buf(dn * 4 + 128);
                uint32_t *dst = (uint32_t *)(buf.data() + 64 + off);
                vyxl_primitive_desc_t pd = nullptr;
                ASSERT_EQ(vyxl_reorder_primitive_desc_create(
                                  &pd, &smd, eng, &dmd, eng, nullptr),
                        vyxl_success)
                        << row;
                ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(smd, src.data())},
                                          {VYXL_ARG_TO, mem(dmd, dst)}}),
                        vyxl_success)
                        << row;
                size_t wrong = 0;
                for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
                    wrong += dst[ref_off(dmd, pos)] != 0x7fa00000u + (uint32_t)l;
                    dst[ref_off(dmd, pos)] = 0;
                });
                EXPECT_EQ(wrong, 0u) << row << ": elements misplaced or altered";
                // The count covers the spare bytes at both ends as well as the padding; the
                // elements themselves were cleared in the loop above.
                EXPECT_EQ(std::count(buf.data(), buf.data() + buf.size(), 0),
                        (long)buf.size())
                        << row << ": written outside the elements";
            }
    }
    omp_set_num_threads(saved);
}

// A sub-memory destination: only the addressed elements change.
TEST_F(datamove_t, reorder_into_submemory) {
    // dims and offsets describe the slice inside the parent. In the blocked row the channel offset
    // 8 is a whole block of 8, so the slice starts at the second block.
    struct row_t {
        const char *name;
        vyxl_memory_desc_t parent;
        dims4 dims, offsets;
    };
    const row_t rows[] = {
            {"plain", tag_md({2, 8, 4, 4}, vyxl_f32, vyxl_abcd), {2, 4, 2, 3},
                    {0, 2, 1, 1}},
            {"blocked", tag_md({1, 16, 3, 3}, vyxl_f32, vyxl_aBcd8b),
                    {1, 8, 3, 2}, {0, 8, 0, 1}},
            // Transposed from the plain source, channels (a vector and a
            // tail) inside longer channels-last rows.
            {"channels_last", tag_md({2, 24, 5, 6}, vyxl_f32, vyxl_acdb),
                    {2, 19, 5, 6}, {0, 2, 0, 0}},
    };
    for (const auto &r : rows) {
        vyxl_memory_desc_t sub;
        vyxl_dims_t d = {0}, o = {0};
        for (int i = 0; i < 4; ++i) {
            d[i] = r.dims[i];
            o[i] = r.offsets[i];
        }
        ASSERT_EQ(vyxl_memory_desc_init_submemory(&sub, &r.parent, d, o),
                vyxl_success)
                << r.name;
        const auto smd = tag_md(r.dims, vyxl_f32, vyxl_abcd);
        std::vector<float> src(vyxl_memory_desc_get_size(&smd) / 4);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = (float)i + 1.f;
        const size_t pn = vyxl_memory_desc_get_size(&r.parent) / 4;
        // The source holds 1 and upwards, so -7 marks parent elements the reorder must leave
        // alone. expect begins as the same buffer and gets the source values at the slice's
        // offsets.
        std::vector<float> dst(pn, -7.f), expect(pn, -7.f);
        for_each_pos(sub, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            // The source is dense and row-major, so its element at position pos lies at index l
            // and needs no offset calculation.
            expect[ref_off(sub, pos)] = src[l];
        });
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &smd, eng, &sub, eng,
                          nullptr),
                vyxl_success)
                << r.name;
        // The memory describes the whole parent, while the primitive was created for the slice:
        // the offsets come from sub and the buffer from here.
        vyxl_memory_t pm = mem(r.parent, nullptr);
        vyxl_memory_set_data_handle(pm, dst.data());
        // The padding of the parent was zeroed by set_data_handle.
        for (size_t i = 0; i < pn; ++i)
            if (dst[i] == 0.f) expect[i] = 0.f;
        ASSERT_EQ(run(pd, {{VYXL_ARG_FROM, mem(smd, src.data())},
                                  {VYXL_ARG_TO, pm}}),
                vyxl_success)
                << r.name;
        for (size_t i = 0; i < pn; ++i)
            ASSERT_EQ(dst[i], expect[i]) << r.name << ": offset " << i;
    }
}

// Run-time dims at creation, resolved from the memories at execution.
TEST_F(datamove_t, reorder_runtime_dims) {
    const vyxl_dim_t RT = VYXL_RUNTIME_DIM_VAL;
    // The strides are known and only the number of rows is left open, so the same primitive could
    // serve any row count of this shape.
    const auto s_rt = strides_md({RT, 8}, vyxl_f32, {8, 1});
    const auto d_rt = strides_md({RT, 8}, vyxl_s8, {8, 1});
    vyxl_primitive_attr_t attr;
    vyxl_primitive_attr_create(&attr);
    const float sc = 0.5f;
    vyxl_primitive_attr_set_output_scales(attr, 1, 0, &sc);
    vyxl_primitive_desc_t pd = nullptr;
    ASSERT_EQ(vyxl_reorder_primitive_desc_create(&pd, &s_rt, eng, &d_rt, eng,
                      attr),
            vyxl_success);
    vyxl_primitive_attr_destroy(attr);
    std::vector<float> src(5 * 8);
    std::vector<int8_t> dst(5 * 8, 0);
    for (size_t i = 0; i < src.size(); ++i)
        src[i] = (float)i - 20.5f;
    // The memories carry the real dims, five rows of eight, with the strides the primitive was
    // created with.
    ASSERT_EQ(run(pd, {{VYXL_ARG_FROM,
                               mem(strides_md({5, 8}, vyxl_f32, {8, 1}),
                                       src.data())},
                              {VYXL_ARG_TO,
                                      mem(strides_md({5, 8}, vyxl_s8, {8, 1}),
                                              dst.data())}}),
            vyxl_success);
    for (size_t i = 0; i < src.size(); ++i)
        ASSERT_EQ(dst[i], (int8_t)std::nearbyint(src[i] * 0.5f)) << i;
}

// ------------------------------------------------------------ sum, concat

TEST_F(datamove_t, sum_of_mixed_layouts_and_types) {
    const dims4 dims = {2, 19, 3, 4};
    const vyxl_memory_desc_t srcs[3] = {tag_md(dims, vyxl_f32, vyxl_abcd),
            tag_md(dims, vyxl_f32, vyxl_aBcd8b),
            tag_md(dims, vyxl_s8, vyxl_acdb)};
    // The scales differ in size and sign, so exchanging two sources or their scales changes the
    // sum.
    const float sc[3] = {0.25f, 3.f, -1.5f};
    const struct {
        const char *name;
        int ddt, dtag;
    } rows[] = {{"f32_plain", vyxl_f32, vyxl_abcd},
            {"bf16_blocked", vyxl_bf16, vyxl_aBcd16b},
            {"s8_channels_last", vyxl_s8, vyxl_acdb}};
    for (const auto &r : rows) {
        const auto dmd = tag_md(dims, r.ddt, r.dtag);
        std::vector<std::vector<char>> bufs;
        for (const auto &m : srcs)
            bufs.emplace_back(vyxl_memory_desc_get_size(&m), 0);
        std::vector<char> dst(vyxl_memory_desc_get_size(&dmd), 0), expect = dst;
        // The walk follows the destination, but the sources have the same dims, so one position
        // serves all four buffers and the sources are filled along the way.
        for_each_pos(dmd, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            float acc = 0.f;
            for (int i = 0; i < 3; ++i) {
                // Starting at index 20 skips the rounding ties and the huge values, but keeps the
                // two subnormals and three NaNs at 20 to 24. The shift of 7 per source pairs
                // different values at each position.
                put(srcs[i].data_type, bufs[i].data(), ref_off(srcs[i], pos),
                        source_value((l + 7 * i) % 400 + 20));
                // Sources are added in argument order, each read back from its own type. Float
                // addition depends on that order, and the results are compared bit for bit.
                acc += get(srcs[i].data_type, bufs[i].data(),
                               ref_off(srcs[i], pos))
                        * sc[i];
            }
            put(r.ddt, expect.data(), ref_off(dmd, pos), acc);
        });
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_sum_primitive_desc_create(&pd, &dmd, 3, sc, srcs,
                          nullptr, eng),
                vyxl_success)
                << r.name;
        std::vector<vyxl_exec_arg_t> args;
        for (int i = 0; i < 3; ++i)
            args.push_back({VYXL_ARG_MULTIPLE_SRC + i,
                    mem(srcs[i], bufs[i].data())});
        args.push_back({VYXL_ARG_DST, mem(dmd, dst.data())});
        ASSERT_EQ(run(pd, args), vyxl_success) << r.name;
        // Whole buffers are compared, so block padding, zero in both from the start, is covered
        // too: 19 channels take 32 places in the 16-channel layout.
        EXPECT_EQ(dst, expect) << r.name;
    }
}

// f32 sources in the destination's dense layout, over more elements than
// one block and not a multiple of the vector width, some summed in place:
// the result is bit for bit ((0 + x0*s0) + x1*s1) + ..., each product
// rounded on its own (so -0 products give +0 and no fused multiply-add).
// Zeros of alternating sign make every product at a position -0.
TEST_F(datamove_t, sum_of_dense_f32_bit_exact) {
    // One scale is minus zero, so its source adds nothing but a signed zero or a NaN; another is
    // close to 1, so that its products still need rounding.
    const float sc[4] = {0.1f, -3.7f, 1.0009765625f, -0.f};
    const struct {
        const char *name;
        int n;
        int tag;
        int in_place; // source the destination shares its buffer with, or -1
        dims4 dims;
    } rows[] = {{"one_source", 1, vyxl_abcd, -1, {3, 5, 29, 31}},
            {"two_sources", 2, vyxl_abcd, -1, {3, 5, 29, 31}},
            {"four_sources_blocked", 4, vyxl_aBcd8b, -1, {3, 5, 29, 31}},
            {"in_place_first", 2, vyxl_abcd, 0, {3, 5, 29, 31}},
            {"in_place_third", 3, vyxl_abcd, 2, {3, 5, 29, 31}},
            // Over 32 MiB: a destination too large to stay in cache.
            {"two_sources_large", 2, vyxl_abcd, -1, {1, 17, 701, 705}},
            {"in_place_large", 2, vyxl_abcd, 1, {1, 17, 701, 705}}};
    for (const auto &r : rows) {
        const auto md = tag_md(r.dims, vyxl_f32, r.tag);
        const size_t len = vyxl_memory_desc_get_size(&md) / 4;
        // Sources, then the destination, each 64-byte aligned as the
        // library's own buffers are.
        std::vector<std::vector<float>> store(r.n + 1,
                std::vector<float>(len + 16, 0.f));
        std::vector<float *> bufs;
        // 16 spare floats are 64 bytes, enough for any shift to the next line. The shift is found
        // in bytes and divided by 4 to count floats: an address 16 past a line moves by 48 / 4 =
        // 12.
        for (auto &b : store)
            bufs.push_back(b.data() + (64 - (uintptr_t)b.data() % 64) % 64 / 4);
        // Every 97th place holds the signed zeros and, failing that, every 89th a NaN in all
        // sources. The factor of up to about 1.000001 fills the low bits of the other values, so
        // products are inexact and a fused multiply-add would give different bits.
        for (int i = 0; i < r.n; ++i)
            for (size_t j = 0; j < len; ++j)
                bufs[i][j] = j % 97 == 0 ? (i % 2 ? 0.f : -0.f)
                        : j % 89 == 0 ? std::numeric_limits<float>::quiet_NaN()
                                      : source_value((j + 13 * i) % 300 + 20)
                                * (1.f + 1e-7f * (float)(j % 11));
        std::vector<float> expect(len);
        for (size_t j = 0; j < len; ++j) {
            // volatile makes each product and each partial sum a stored float, which keeps the
            // compiler from fusing them or holding extra precision. At a signed-zero place the sum
            // is 0 + -0 = +0; starting from the first product instead would leave -0.
            volatile float acc = 0.f;
            for (int i = 0; i < r.n; ++i) {
                volatile float prod = bufs[i][j] * sc[i];
                acc = acc + prod;
            }
            expect[j] = acc;
        }
        // In place the destination is one of the sources' own buffers and is overwritten by the
        // run, which is why expect is calculated beforehand. Otherwise it is the extra buffer at
        // the end of the list.
        float *dst = bufs[r.in_place >= 0 ? r.in_place : r.n];
        const std::vector<vyxl_memory_desc_t> mds(r.n, md);
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_sum_primitive_desc_create(&pd, &md, r.n, sc, mds.data(),
                          nullptr, eng),
                vyxl_success)
                << r.name;
        std::vector<vyxl_exec_arg_t> args;
        for (int i = 0; i < r.n; ++i)
            args.push_back({VYXL_ARG_MULTIPLE_SRC + i, mem(md, bufs[i])});
        args.push_back({VYXL_ARG_DST, mem(md, dst)});
        ASSERT_EQ(run(pd, args), vyxl_success) << r.name;
        vyxl_dim_t wrong = 0, first = -1;
        for_each_pos(md, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
            const vyxl_dim_t j = ref_off(md, pos);
            // The bits are compared so that -0 against +0 counts as a difference. Only true
            // elements are visited, which leaves out the padding of the blocked row.
            if (std::memcmp(&dst[j], &expect[j], 4) == 0) return;
            if (wrong++ == 0) first = l;
        });
        EXPECT_EQ(wrong, 0) << r.name << ": first differing element " << first;
    }
}

TEST_F(datamove_t, sum_and_concat_refusals) {
    const auto a = tag_md({2, 3}, vyxl_f32, vyxl_ab);
    const auto b = tag_md({2, 4}, vyxl_f32, vyxl_ab);
    const auto rt = strides_md({VYXL_RUNTIME_DIM_VAL, 3}, vyxl_f32, {3, 1});
    const float sc[2] = {1.f, 1.f};
    vyxl_primitive_desc_t pd = nullptr;
    // Each pair is valid in its first source, so it is the second, of another width or with a
    // run-time dimension, that the calls must refuse.
    const vyxl_memory_desc_t mismatched[2] = {a, b}, with_rt[2] = {a, rt};
    EXPECT_EQ(vyxl_sum_primitive_desc_create(&pd, &a, 2, sc, mismatched,
                      nullptr, eng),
            vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_sum_primitive_desc_create(&pd, &a, 0, sc, mismatched,
                      nullptr, eng),
            vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_sum_primitive_desc_create(&pd, &a, 2, sc, with_rt, nullptr,
                      eng),
            vyxl_unimplemented);
    // 7 is the sum of the widths 3 and 4, so the destination fits a concat along axis 1. The calls
    // below go wrong elsewhere: axis 2 does not exist in two dimensions, along axis 0 the widths
    // differ, and the last has a run-time dimension.
    const auto d = tag_md({2, 7}, vyxl_f32, vyxl_ab);
    EXPECT_EQ(vyxl_concat_primitive_desc_create(&pd, &d, 2, 2, mismatched,
                      nullptr, eng),
            vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_concat_primitive_desc_create(&pd, &d, 2, 0, mismatched,
                      nullptr, eng),
            vyxl_invalid_arguments);
    EXPECT_EQ(vyxl_concat_primitive_desc_create(&pd, &d, 2, 1, with_rt,
                      nullptr, eng),
            vyxl_unimplemented);
}

// Sources of the destination's type and layout are copied as contiguous
// runs, the others reordered: rows cover both, mixed in one primitive,
// runs split across threads, and layouts that must not take the runs
// (padded blocks, a slice not aligned to the block).
TEST_F(datamove_t, concat_along_axis) {
    // The offset of a slice decides as much as its layout. In slice_off_block the middle source
    // has the destination's 8-channel blocks but starts at channel 4, inside a block. In
    // blocked_axis_runs_and_reorder the first and third start at 0 and 24, on block boundaries.
    const struct {
        const char *name;
        int axis;
        std::vector<dims4> sdims;
        int sdt, stag, ddt, dtag;
        int stag_odd; // the layout of the odd sources, 0: stag
    } rows[] = {
            {"channels_blocked_dst", 1, {{2, 3, 2, 2}, {2, 8, 2, 2}, {2, 5, 2, 2}},
                    vyxl_f32, vyxl_abcd, vyxl_f32, vyxl_aBcd8b, 0},
            {"spatial_bit_copy", 2, {{1, 16, 1, 3}, {1, 16, 4, 3}}, vyxl_f32,
                    vyxl_aBcd16b, vyxl_f32, vyxl_aBcd16b, 0},
            {"s8_to_f32_convert", 0, {{1, 4, 2, 2}, {3, 4, 2, 2}}, vyxl_s8,
                    vyxl_acdb, vyxl_f32, vyxl_abcd, 0},
            {"plain_runs_large", 1, {{4, 24, 32, 32}, {4, 40, 32, 32}},
                    vyxl_f32, vyxl_abcd, vyxl_f32, vyxl_abcd, 0},
            {"outermost_axis_runs", 0, {{2, 3, 5, 7}, {1, 3, 5, 7}}, vyxl_s8,
                    vyxl_abcd, vyxl_s8, vyxl_abcd, 0},
            {"channels_last_runs", 1, {{3, 5, 4, 3}, {3, 1, 4, 3}, {3, 6, 4, 3}},
                    vyxl_bf16, vyxl_acdb, vyxl_bf16, vyxl_acdb, 0},
            {"channels_last_short_runs", 1, {{16, 3, 32, 32}, {16, 5, 32, 32}},
                    vyxl_f32, vyxl_acdb, vyxl_f32, vyxl_acdb, 0},
            {"innermost_axis_short_runs", 3, {{4, 8, 16, 5}, {4, 8, 16, 7}},
                    vyxl_s8, vyxl_abcd, vyxl_s8, vyxl_abcd, 0},
            {"blocked_axis_runs_and_reorder", 1,
                    {{2, 16, 3, 3}, {2, 8, 3, 3}, {2, 8, 3, 3}}, vyxl_f32,
                    vyxl_aBcd8b, vyxl_f32, vyxl_aBcd8b, vyxl_abcd},
            {"padded_blocks", 1, {{2, 4, 3, 3}, {2, 8, 3, 3}}, vyxl_f32,
                    vyxl_aBcd8b, vyxl_f32, vyxl_aBcd8b, 0},
            {"slice_off_block", 1, {{2, 4, 3, 3}, {2, 8, 3, 3}, {2, 4, 3, 3}},
                    vyxl_s32, vyxl_abcd, vyxl_s32, vyxl_aBcd8b, vyxl_aBcd8b},
    };
    for (const auto &r : rows) {
        dims4 dd = r.sdims[0];
        // Cleared first, because the loop adds every source including the first one the dims were
        // copied from: 3 + 8 + 5 gives the 16 channels of the first row.
        dd[r.axis] = 0;
        for (const auto &s : r.sdims)
            dd[r.axis] += s[r.axis];
        const auto dmd = tag_md(dd, r.ddt, r.dtag);
        std::vector<vyxl_memory_desc_t> smds;
        std::vector<std::vector<char>> bufs;
        std::vector<char> dst(vyxl_memory_desc_get_size(&dmd), 0), expect = dst;
        vyxl_dim_t off = 0;
        for (const auto &s : r.sdims) {
            // Taken before the push, so the size is this source's index and the second, fourth and
            // so on may get the other layout.
            const bool odd = smds.size() % 2 == 1;
            smds.push_back(
                    tag_md(s, r.sdt, odd && r.stag_odd ? r.stag_odd : r.stag));
            // This reference and the one to the buffer hold only within this pass, since the next
            // push may move the vectors' contents.
            const auto &m = smds.back();
            bufs.emplace_back(vyxl_memory_desc_get_size(&m), 0);
            auto &buf = bufs.back();
            for_each_pos(m, [&](const vyxl_dim_t *pos, vyxl_dim_t l) {
                // The start value grows with the source's offset, so sources differ before
                // conversion: in f32 the first element of a source at offset 3 is (0 + 400) * 0.5
                // = 200.
                put(r.sdt, buf.data(), ref_off(m, pos),
                        (float)(l + 100 * (off + 1)) * 0.5f);
                // The destination position is the source position moved along the axis by the
                // extent of the sources before it. The array takes four entries, so each row must
                // have four dimensions.
                vyxl_dim_t dp[4] = {pos[0], pos[1], pos[2], pos[3]};
                dp[r.axis] += off;
                put(r.ddt, expect.data(), ref_off(dmd, dp),
                        get(r.sdt, buf.data(), ref_off(m, pos)));
            });
            // Advanced after the source's elements are placed, because the loop above uses off as
            // this source's start.
            off += s[r.axis];
        }
        vyxl_primitive_desc_t pd = nullptr;
        ASSERT_EQ(vyxl_concat_primitive_desc_create(&pd, &dmd,
                          (int)smds.size(), r.axis, smds.data(), nullptr, eng),
                vyxl_success)
                << r.name;
        std::vector<vyxl_exec_arg_t> args;
        for (size_t i = 0; i < smds.size(); ++i)
            args.push_back({VYXL_ARG_MULTIPLE_SRC + (int)i,
                    mem(smds[i], bufs[i].data())});
        args.push_back({VYXL_ARG_DST, mem(dmd, dst.data())});
        ASSERT_EQ(run(pd, args), vyxl_success) << r.name;
        // The padding is compared along with the data: in padded_blocks 4 + 8 = 12 channels leave
        // the last four places of the second block at zero.
        EXPECT_EQ(dst, expect) << r.name;
    }
}

} // namespace
