// The memory object: set-up over a harness-allocated buffer, mapping,
// element conversions, reorders, logical offsets and the RAM check.
#include "core/harness_memory.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/common.hpp"
#include "core/utils.hpp"
#include "vyxl_internal.hpp"

namespace {

// Signature texts handed to the check helpers with each checked call in the two initialize
// overloads.
const char *init_md_sig
        = "int vyx_mem_t::initialize(const vyxl_memory_desc_t &, "
          "vyxl_data_type_t, vyxl_format_tag_t, vyxl_engine_t, void *)";
const char *init_dims_sig
        = "int vyx_mem_t::initialize(int, const vyxl_dim_t *, "
          "vyxl_data_type_t, vyxl_format_tag_t, vyxl_engine_t)";

uint32_t f32_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

float bits_f32(uint32_t u) {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
}

// The default of 4 covers f32 and s32, and also any type not listed.
size_t dt_size(int dt) {
    switch (dt) {
        case vyxl_f16:
        case vyxl_bf16: return 2;
        case vyxl_s8:
        case vyxl_u8: return 1;
        default: return 4;
    }
}

// Queried once and cached. A failed query yields 0, which makes the limit in check_mem_size 0 as
// well, so any problem with a positive total is then refused.
double physical_memory_bytes() {
    static const double bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long page_size = sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page_size > 0 ? (double)pages * (double)page_size
                                          : 0.0;
    }();
    return bytes;
}

// Bytes a descriptor costs the harness: the library memory plus its f32
// reference copy.
double mem_size(const vyxl_memory_desc_t *md) {
    // A null descriptor, or one whose size is known only at run time, counts as nothing.
    if (md == nullptr) return 0;
    const size_t size = vyxl_memory_desc_get_size(md);
    if (size == VYXL_RUNTIME_SIZE_VAL) return 0;
    // One share for the memory itself plus 4 / dt_size for the f32 copy: 100 bytes of s8 count as
    // 500, of f16 as 300, of f32 as 200.
    const size_t factor = 1 + 4 / dt_size(md->data_type);
    return (double)size * (double)factor;
}

} // namespace

// Rounds to the nearest half, ties to even, by handling zero, infinity and NaN, normal and
// subnormal results in turn. For example 1.0 has exp 127, so e = 0, half_exp = 15 and the result
// is 0x3c00.
uint16_t f32_to_f16_bits(float value) {
    const uint32_t u = f32_bits(value);
    const uint16_t sign = (uint16_t)((u >> 16) & 0x8000);
    const int exp = (int)((u >> 23) & 0xff);
    const uint32_t mant = u & 0x7fffff;

    // Zero and subnormal floats lie far below the smallest half, so only the sign survives.
    if (exp == 0) return sign;
    if (exp == 0xff) {
        if (mant == 0) return sign | 0x7c00;
        const uint16_t m = (uint16_t)(mant >> 13);
        // Keeps the top mantissa bits of a NaN but forces at least one to be set, since an empty
        // mantissa would turn it into infinity.
        return sign | 0x7c00 | (m ? m : 1);
    }

    const int e = exp - 127;
    if (e > 15) return sign | 0x7c00;
    if (e >= -14) {
        uint32_t m = mant >> 13;
        const uint32_t rest = mant & 0x1fff;
        int half_exp = e + 15;
        // rest holds the 13 dropped bits and 0x1000 is exactly half, so a tie rounds up only when
        // m is odd.
        if (rest > 0x1000 || (rest == 0x1000 && (m & 1))) ++m;
        // Rounding overflowed the 10-bit mantissa, so the carry moves into the exponent. 65520
        // takes this path: m goes from 0x3ff to 0x400, half_exp becomes 31 and the result is
        // infinity.
        if (m == 0x400) {
            m = 0;
            ++half_exp;
        }
        if (half_exp >= 31) return sign | 0x7c00;
        return sign | (uint16_t)(half_exp << 10) | (uint16_t)m;
    }

    // Subnormal half: |value| * 2^24 < 1024 is exact in float.
    const float x = std::fabs(value) * 16777216.f;
    uint32_t i = (uint32_t)x;
    const float frac = x - (float)i;
    // Ties go to even again: 1.5 becomes 2 and 0.5 becomes 0. If i reaches 1024, its bits are
    // already those of the smallest normal half, so no carry step is needed.
    if (frac > 0.5f || (frac == 0.5f && (i & 1))) ++i;
    return sign | (uint16_t)i;
}

// Exact for every finite half. Infinity and NaN keep their mantissa bits, subnormals are mant *
// 2^-24, and normals only have their exponent bias moved from 15 to 127.
float f16_bits_to_f32(uint16_t bits) {
    const uint32_t sign = (uint32_t)(bits & 0x8000) << 16;
    const uint32_t exp = (bits >> 10) & 0x1f;
    const uint32_t mant = bits & 0x3ff;
    if (exp == 31) return bits_f32(sign | 0x7f800000 | (mant << 13));
    if (exp == 0) {
        const float v = std::ldexp((float)mant, -24);
        return sign ? -v : v;
    }
    return bits_f32(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

// Drops the fraction, so -2.7 gives -2. NaN and out-of-range values are handled first because
// casting them to int32_t is undefined behaviour.
int32_t f32_to_s32_trunc_sat(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.f) return INT32_MAX;
    if (value <= -2147483648.f) return INT32_MIN;
    return (int32_t)value;
}

vyx_mem_t &vyx_mem_t::operator=(vyx_mem_t &&rhs) {
    // Without this test a self-move would release the very memory it is about to take over.
    if (&rhs == this) return *this;
    cleanup();
    md_ = rhs.md_;
    m_ = rhs.m_;
    data_ = rhs.data_;
    owns_data_ = rhs.owns_data_;
    initialized_ = rhs.initialized_;
    engine_kind_ = rhs.engine_kind_;
    engine_ = rhs.engine_;
    mapped_ = rhs.mapped_;
    mapped_ptr_ = rhs.mapped_ptr_;
    // Enough to disarm rhs: its cleanup returns early on this flag, so the memory and buffer now
    // held here are not released twice. Its other fields keep their old values and must not be
    // used.
    rhs.initialized_ = false;
    return *this;
}

// Sets up md_, creates the library memory and leaves it mapped. Whatever the object held before is
// overwritten, not released, so an initialized object needs cleanup first. Errors go through the
// fatal checks; the return value is OK.
int vyx_mem_t::initialize(const vyxl_memory_desc_t &md, vyxl_data_type_t dt,
        vyxl_format_tag_t tag, vyxl_engine_t engine, void *handle) {
    mapped_ = false;
    if (tag != vyxl_format_tag_undef) {
        library_check_fatal(init_md_sig, 209,
                "vyxl_memory_desc_init_by_tag( &md_, md.ndims, md.dims, dt, "
                "tag)",
                vyxl_memory_desc_init_by_tag(
                        &md_, md.ndims, md.dims, dt, tag));
    } else {
        // With no tag the layout of md is kept as it is and only the data type is replaced; with a
        // tag only its dimensions are used.
        md_ = md;
        md_.data_type = dt;
    }

    engine_ = engine;
    library_check_fatal(init_md_sig, 212,
            "vyxl_engine_get_kind(engine_, &engine_kind_)",
            vyxl_engine_get_kind(engine_, &engine_kind_));

    const size_t size = vyxl_memory_desc_get_size(&md_);
    // Only this branch allocates in the harness. Otherwise the handle goes to the library as
    // given, and owns_data_ stays false so that cleanup does not free it.
    if (handle == VYXL_MEMORY_ALLOCATE && engine_kind_ == vyxl_cpu) {
        owns_data_ = true;
        data_ = zmalloc(size, 2097152);
        library_check_fatal(init_md_sig, 220,
                "data_ == NULL ? vyxl_out_of_memory : vyxl_success",
                data_ == nullptr ? vyxl_out_of_memory : vyxl_success);
        library_check_fatal(init_md_sig, 221,
                "vyxl_memory_create(&m_, &md_, engine, data_)",
                vyxl_memory_create(&m_, &md_, engine, data_));
    } else {
        owns_data_ = false;
        data_ = nullptr;
        library_check_fatal(init_md_sig, 225,
                "vyxl_memory_create(&m_, &md_, engine, handle)",
                vyxl_memory_create(&m_, &md_, engine, handle));
    }

    // A buffer supplied by the caller skips this fill, so its contents are not overwritten here.
    if (handle == VYXL_MEMORY_ALLOCATE) {
        // All bits set everywhere; re-setting the handle makes the library
        // bring the padded area back to zero, which the zero-padding check
        // relies on.
        map();
        if (mapped_ptr_) std::memset(mapped_ptr_, 0xFF, size);
        unmap();
        void *ret_handle = nullptr;
        library_check_fatal(init_md_sig, 237,
                "vyxl_memory_get_data_handle(m_, &ret_handle)",
                vyxl_memory_get_data_handle(m_, &ret_handle));
        library_check_fatal(init_md_sig, 238,
                "vyxl_memory_set_data_handle(m_, ret_handle)",
                vyxl_memory_set_data_handle(m_, ret_handle));
    }

    // The object ends up mapped, so get_elem and set_elem can be used straight after
    // initialization.
    map();
    initialized_ = true;
    return OK;
}

// Builds a descriptor from the dimensions and passes it on with an undefined tag, because xmd
// already carries the layout. The buffer is always newly allocated.
int vyx_mem_t::initialize(int ndims, const vyxl_dim_t *dims,
        vyxl_data_type_t dt, vyxl_format_tag_t tag, vyxl_engine_t engine) {
    vyxl_memory_desc_t xmd {};
    library_check_fatal(init_dims_sig, 257,
            "vyxl_memory_desc_init_by_tag(&xmd, ndims, dims, dt, tag)",
            vyxl_memory_desc_init_by_tag(&xmd, ndims, dims, dt, tag));
    harness_check_fatal(init_dims_sig, 258, "initialize(xmd, engine)",
            initialize(xmd, dt, vyxl_format_tag_undef, engine,
                    VYXL_MEMORY_ALLOCATE));
    return OK;
}

void vyx_mem_t::map() const {
    mapped_ = true;
    if (m_)
        library_check_fatal("void vyx_mem_t::map() const", 169,
                "vyxl_memory_map_data(m_, &mapped_ptr_)",
                vyxl_memory_map_data(m_, &mapped_ptr_));
}

void vyx_mem_t::unmap() const {
    // Only a mapped object is unmapped, so that cleanup after a failed
    // timing run never hands the library a null mapping.
    if (!mapped_) return;
    mapped_ = false;
    if (m_) {
        library_check_fatal("void vyx_mem_t::unmap() const", 177,
                "vyxl_memory_unmap_data(m_, mapped_ptr_)",
                vyxl_memory_unmap_data(m_, mapped_ptr_));
        // Element access has no valid pointer from here until the next map().
        mapped_ptr_ = nullptr;
    }
}

// The order matters: unmap while the library memory still exists, destroy that memory, and only
// then free the buffer it was created over. An uninitialized object returns at once.
int vyx_mem_t::cleanup() {
    if (!initialized_) return OK;
    unmap();
    library_check_fatal("int vyx_mem_t::cleanup()", 275,
            "vyxl_memory_destroy(m_)", vyxl_memory_destroy(m_));
    if (owns_data_) zfree(data_);
    // A released object is never released again (explicit cleanup, then the
    // destructor).
    initialized_ = false;
    return OK;
}

// Counts logical elements from dims, without padding: 2x3x4 gives 24. Any zero dimension gives 0,
// and so does a descriptor with no dimensions.
int64_t vyx_mem_t::nelems() const {
    if (md_.ndims == 0) return 0;
    int64_t n = 1;
    for (int d = 0; d < md_.ndims; ++d)
        n *= md_.dims[d];
    return n;
}

// Fills this object from rhs. Reordering an object onto itself does nothing, even when attr is
// given.
int vyx_mem_t::reorder(const vyx_mem_t &rhs, const_vyxl_primitive_attr_t attr) {
    if (&rhs == this) return OK;
    return execute_reorder(rhs, *this, attr);
}

// idx is a physical element offset, such as md_off_l returns, not a logical index. The memory must
// be mapped, and neither this nor the range is checked.
float vyx_mem_t::get_elem(int64_t idx) const {
    switch (md_.data_type) {
        case vyxl_f16:
            return f16_bits_to_f32(static_cast<const uint16_t *>(mapped_ptr_)[idx]);
        case vyxl_bf16:
            return static_cast<const vyxl::impl::bfloat16_t *>(mapped_ptr_)[idx];
        case vyxl_f32: return static_cast<const float *>(mapped_ptr_)[idx];
        // A float cannot hold every s32 above 2^24 in magnitude: 16777217 reads back as 16777216.
        case vyxl_s32: return (float)static_cast<const int32_t *>(mapped_ptr_)[idx];
        case vyxl_s8: return static_cast<const int8_t *>(mapped_ptr_)[idx];
        case vyxl_u8: return static_cast<const uint8_t *>(mapped_ptr_)[idx];
        default: return 0;
    }
}

// Has the same index and mapping rules as get_elem. It is const because it writes through the
// mapped pointer. Integer types drop the fraction, so a value that should be rounded must be
// rounded before the call.
void vyx_mem_t::set_elem(int64_t idx, float value) const {
    switch (md_.data_type) {
        case vyxl_f16:
            static_cast<uint16_t *>(mapped_ptr_)[idx] = f32_to_f16_bits(value);
            break;
        case vyxl_bf16:
            static_cast<vyxl::impl::bfloat16_t *>(mapped_ptr_)[idx] = value;
            break;
        case vyxl_f32: static_cast<float *>(mapped_ptr_)[idx] = value; break;
        case vyxl_s32:
            static_cast<int32_t *>(mapped_ptr_)[idx]
                    = f32_to_s32_trunc_sat(value);
            break;
        case vyxl_s8:
            static_cast<int8_t *>(mapped_ptr_)[idx]
                    = (int8_t)(uint8_t)(f32_to_s32_trunc_sat(value) & 0xff);
            break;
        case vyxl_u8:
            static_cast<uint8_t *>(mapped_ptr_)[idx]
                    = (uint8_t)(f32_to_s32_trunc_sat(value) & 0xff);
            break;
        default: break;
    }
}

// Adds up the estimated bytes of every memory the primitive descriptor reports and returns FAIL if
// they exceed the limit. It allocates nothing, and with mem_check off it accepts everything.
int vyx_mem_t::check_mem_size(const_vyxl_primitive_desc_t pd) {
    if (!mem_check) return OK;

    const double phys = physical_memory_bytes();
    const double limit = engine_tgt_kind == vyxl_cpu
            ? (double)(0.75f * (float)phys)
            : 0.0;

    // Inputs plus outputs serves as a common index bound for each kind queried below; a null
    // descriptor adds nothing to the total.
    const int n = vyxl_primitive_desc_query_s32(
                          pd, vyxl_query_num_of_inputs_s32, 0)
            + vyxl_primitive_desc_query_s32(
                    pd, vyxl_query_num_of_outputs_s32, 0);
    const vyxl_query_t kinds[] = {vyxl_query_src_md, vyxl_query_diff_src_md,
            vyxl_query_weights_md, vyxl_query_diff_weights_md,
            vyxl_query_dst_md, vyxl_query_diff_dst_md};
    double total = 0;
    for (const vyxl_query_t kind : kinds)
        for (int i = 0; i < n; ++i)
            total += mem_size(vyxl_primitive_desc_query_md(pd, kind, i));
    total += mem_size(
            vyxl_primitive_desc_query_md(pd, vyxl_query_workspace_md, 0));
    total += mem_size(
            vyxl_primitive_desc_query_md(pd, vyxl_query_scratchpad_md, 0));
    int64_t consumption = 0;
    if (vyxl_primitive_desc_query(pd, vyxl_query_memory_consumption_s64, 0,
                &consumption)
            != vyxl_success)
        consumption = 0;
    total += (double)consumption;

    if (total > limit) {
        // Verbosity affects only the message; FAIL is returned either way.
        if (verbose >= 2) {
            const double gb = 1.0 / (1024.0 * 1024.0 * 1024.0);
            printf("vyxmark: not enough RAM for a problem.\nRequested: %g GB, "
                   "vyxmark limit: %g GB, CPU RAM capacity: %g GB, GPU RAM "
                   "capacity: %g GB\n",
                    total * gb, limit * gb, phys * gb, 0.0);
            flush_all_streams();
        }
        return FAIL;
    }
    return OK;
}

// Turns a logical row-major index into a physical element offset. Example: dims 32x4, one inner
// block of 16 on dimension 0, strides 64 and 16, no offsets. Index 75 is position (18, 3); the
// block part gives 18 % 16 = 2, leaving (1, 3), so the offset is 2 + 64 + 48 = 114.
int64_t md_off_l(int64_t *pos, const vyxl_memory_desc_t &md, int64_t l_off,
        bool is_pos_padded) {
    int64_t p[VYXL_MAX_NDIMS] = {0};
    const vyxl_dim_t *extents = is_pos_padded ? md.padded_dims : md.dims;
    for (int d = md.ndims - 1; d >= 0; --d) {
        // An extent of 0 is treated as 1 to avoid dividing by zero.
        const int64_t e = extents[d] > 0 ? extents[d] : 1;
        p[d] = l_off % e;
        l_off /= e;
    }
    // Must come before the padded offsets are added, so that the caller gets the position in the
    // coordinates it asked for.
    if (pos)
        for (int d = 0; d < md.ndims; ++d)
            pos[d] = p[d];
    if (!is_pos_padded)
        for (int d = 0; d < md.ndims; ++d)
            p[d] += md.padded_offsets[d];

    int64_t offset = md.offset0;
    int64_t stride = 1;
    const auto &blk = md.blocking;
    // Runs from the innermost block outwards. The remainder is the place inside the block and the
    // quotient stays in p[d], so a dimension blocked twice is split correctly and the strides
    // below apply to whole blocks.
    for (int b = blk.inner_nblks - 1; b >= 0; --b) {
        const int d = (int)blk.inner_idxs[b];
        const int64_t size = blk.inner_blks[b];
        offset += (p[d] % size) * stride;
        stride *= size;
        p[d] /= size;
    }
    for (int d = 0; d < md.ndims; ++d)
        offset += p[d] * blk.strides[d];
    return offset;
}
