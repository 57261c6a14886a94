// The harness's memory object: one library memory kept mapped into host
// memory whenever the harness reads or writes it, with element access by
// data type, reorders between layouts and the memory-size check.
#ifndef HARNESS_MEMORY_HPP
#define HARNESS_MEMORY_HPP

#include <cstdint>
#include <utility>

#include "vyxl.h"

// IEEE binary16 conversions of the memory object: to half rounds to
// nearest even (float subnormals become signed zeros), from half is exact.
uint16_t f32_to_f16_bits(float value);
float f16_bits_to_f32(uint16_t bits);

// Float to a 32-bit integer toward zero, defined for every input: NaN gives
// 0 and values beyond the int32 range saturate.
int32_t f32_to_s32_trunc_sat(float value);

struct vyx_mem_t {
    vyx_mem_t() = default;
    vyx_mem_t(const vyxl_memory_desc_t &md, vyxl_engine_t engine,
            void *handle = VYXL_MEMORY_ALLOCATE) {
        initialized_ = initialize(md, (vyxl_data_type_t)md.data_type,
                               vyxl_format_tag_undef, engine, handle)
                == 0;
    }
    vyx_mem_t(const vyxl_memory_desc_t &md, vyxl_data_type_t dt,
            vyxl_format_tag_t tag, vyxl_engine_t engine) {
        initialized_
                = initialize(md, dt, tag, engine, VYXL_MEMORY_ALLOCATE) == 0;
    }
    vyx_mem_t(int ndims, const vyxl_dim_t *dims, vyxl_data_type_t dt,
            vyxl_format_tag_t tag, vyxl_engine_t engine) {
        initialized_ = initialize(ndims, dims, dt, tag, engine) == 0;
    }
    vyx_mem_t(const vyx_mem_t &rhs, vyxl_data_type_t dt,
            vyxl_format_tag_t tag, vyxl_engine_t engine) {
        initialized_ = initialize(rhs.md_, dt, tag, engine,
                               VYXL_MEMORY_ALLOCATE)
                == 0;
        if (initialized_) reorder(rhs);
    }

    vyx_mem_t(vyx_mem_t &&rhs) { *this = std::move(rhs); }
    vyx_mem_t(const vyx_mem_t &) = delete;
    vyx_mem_t &operator=(const vyx_mem_t &) = delete;

    // Takes every member of rhs; only this object releases them afterwards.
    vyx_mem_t &operator=(vyx_mem_t &&rhs);

    ~vyx_mem_t() { cleanup(); }

    int initialize(const vyxl_memory_desc_t &md, vyxl_data_type_t dt,
            vyxl_format_tag_t tag, vyxl_engine_t engine, void *handle);
    int initialize(int ndims, const vyxl_dim_t *dims, vyxl_data_type_t dt,
            vyxl_format_tag_t tag, vyxl_engine_t engine);

    int reorder(const vyx_mem_t &rhs, const_vyxl_primitive_attr_t attr = nullptr);

    // Element idx of the mapped buffer, in elements of the data type.
    float get_elem(int64_t idx) const;
    void set_elem(int64_t idx, float value) const;

    // OK when the primitive's memories fit the RAM limit, else FAIL.
    static int check_mem_size(const_vyxl_primitive_desc_t pd);

    void map() const;
    void unmap() const;
    int cleanup();

    // Number of logical elements.
    int64_t nelems() const;
    // Size in bytes of the buffer.
    size_t size() const { return vyxl_memory_desc_get_size(&md_); }
    int ndims() const { return md_.ndims; }
    const vyxl_dims_t &dims() const { return md_.dims; }
    const vyxl_dims_t &padded_dims() const { return md_.padded_dims; }
    vyxl_data_type_t dt() const { return (vyxl_data_type_t)md_.data_type; }
    bool is_mapped() const { return mapped_; }
    bool is_initialized() const { return initialized_; }
    vyxl_engine_t engine() const { return engine_; }
    vyxl_engine_kind_t engine_kind() const { return engine_kind_; }
    vyxl_memory_t m() const { return m_; }
    void *mapped_ptr() const { return mapped_ptr_; }

    template <typename T>
    explicit operator T *() const {
        return static_cast<T *>(mapped_ptr_);
    }

    vyxl_memory_desc_t md_ {};
    vyxl_memory_t m_ = nullptr;
    void *data_ = nullptr;
    bool owns_data_ = false;
    bool initialized_ = false;
    vyxl_engine_kind_t engine_kind_ = vyxl_any_engine;
    vyxl_engine_t engine_ = nullptr;
    mutable bool mapped_ = false;
    mutable void *mapped_ptr_ = nullptr;
};

// Reorders src into dst (layouts, data types and engines may differ); the
// execution layer runs it (harness_exec.cpp).
int execute_reorder(const vyx_mem_t &src, vyx_mem_t &dst,
        const_vyxl_primitive_attr_t attr);

// Physical element offset of logical element l_off of md; writes the
// position (ndims entries) when pos is not null. Over the padded dims when
// is_pos_padded is set. Meaningful for the blocked format kind only.
int64_t md_off_l(int64_t *pos, const vyxl_memory_desc_t &md, int64_t l_off,
        bool is_pos_padded = false);

#endif
