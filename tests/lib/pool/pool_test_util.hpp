// Test support for the pooling and LRN tests, on the flat interface only:
// descriptors, memories filled and read back in logical order through the
// library's reorder, the implementations an operation descriptor offers,
// and conversions of reference values to a data type.
#ifndef TESTS_LIB_POOL_POOL_TEST_UTIL_HPP
#define TESTS_LIB_POOL_POOL_TEST_UTIL_HPP

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flat_engine.hpp"
#include "vyxl.h"

namespace pool_test {

using dims_t = std::vector<vyxl_dim_t>;

using vyxl_test::engine_t;

inline engine_t &eng() {
    static engine_t *e = new engine_t();
    return *e;
}

inline vyxl_memory_desc_t md_tag(const dims_t &dims, int dt, int tag) {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    vyxl_memory_desc_init_by_tag(&md, (int)dims.size(), dims.data(),
            (vyxl_data_type_t)dt, (vyxl_format_tag_t)tag);
    return md;
}

inline vyxl_memory_desc_t md_strides(
        const dims_t &dims, int dt, const dims_t &strides) {
    vyxl_memory_desc_t md;
    std::memset(&md, 0, sizeof(md));
    vyxl_memory_desc_init_by_strides(&md, (int)dims.size(), dims.data(),
            (vyxl_data_type_t)dt, strides.empty() ? nullptr : strides.data());
    return md;
}

inline vyxl_dim_t nelems(const vyxl_memory_desc_t &md) {
    vyxl_dim_t n = 1;
    for (int d = 0; d < md.ndims; ++d)
        n *= md.dims[d];
    return md.ndims ? n : 0;
}

inline vyxl_status_t reorder(vyxl_memory_t from, vyxl_memory_t to) {
    const vyxl_memory_desc_t *a, *b;
    vyxl_memory_get_memory_desc(from, &a);
    vyxl_memory_get_memory_desc(to, &b);
    vyxl_primitive_desc_t rpd;
    vyxl_status_t st = vyxl_reorder_primitive_desc_create(
            &rpd, a, eng().e, b, eng().e, nullptr);
    if (st != vyxl_success) return st;
    vyxl_primitive_t r;
    vyxl_primitive_create(&r, rpd);
    vyxl_exec_arg_t args[] = {{VYXL_ARG_SRC, from}, {VYXL_ARG_DST, to}};
    st = vyxl_primitive_execute(r, eng().s, 2, args);
    vyxl_primitive_destroy(r);
    vyxl_primitive_desc_destroy(rpd);
    return st;
}

// A library memory whose contents are written and read as plain f32 in
// logical (row-major) order.
class mem_t {
public:
    explicit mem_t(const vyxl_memory_desc_t &md) : md_(md) {
        vyxl_memory_create(&m_, &md_, eng().e, VYXL_MEMORY_ALLOCATE);
    }
    ~mem_t() { vyxl_memory_destroy(m_); }
    mem_t(const mem_t &) = delete;
    mem_t &operator=(const mem_t &) = delete;

    vyxl_memory_t get() const { return m_; }
    const vyxl_memory_desc_t &md() const { return md_; }
    void *handle() const {
        void *p = nullptr;
        vyxl_memory_get_data_handle(m_, &p);
        return p;
    }

    void set(const std::vector<float> &logical) {
        if (nelems(md_) == 0) return;
        vyxl_memory_t user = plain(vyxl_f32);
        void *p;
        vyxl_memory_get_data_handle(user, &p);
        std::memcpy(p, logical.data(), logical.size() * sizeof(float));
        reorder(user, m_);
        vyxl_memory_destroy(user);
    }
    std::vector<float> read() const {
        const vyxl_dim_t n = nelems(md_);
        std::vector<float> out((size_t)n);
        if (n == 0) return out;
        // The workspace is s32: read it through s32 to keep its values.
        const bool s32 = md_.data_type == vyxl_s32;
        vyxl_memory_t user = plain(s32 ? vyxl_s32 : vyxl_f32);
        reorder(m_, user);
        void *p;
        vyxl_memory_get_data_handle(user, &p);
        for (vyxl_dim_t i = 0; i < n; ++i)
            out[i] = s32 ? (float)((const int32_t *)p)[i] : ((const float *)p)[i];
        vyxl_memory_destroy(user);
        return out;
    }
    // Raw s32 values in logical order (the workspace).
    std::vector<int32_t> read_s32() const {
        const vyxl_dim_t n = nelems(md_);
        std::vector<int32_t> out((size_t)n);
        if (n == 0) return out;
        vyxl_memory_t user = plain(vyxl_s32);
        reorder(m_, user);
        void *p;
        vyxl_memory_get_data_handle(user, &p);
        std::memcpy(out.data(), p, out.size() * sizeof(int32_t));
        vyxl_memory_destroy(user);
        return out;
    }

private:
    vyxl_memory_t plain(int dt) const {
        const dims_t dims(md_.dims, md_.dims + md_.ndims);
        const auto md = md_strides(dims, dt, {});
        vyxl_memory_t m;
        vyxl_memory_create(&m, &md, eng().e, VYXL_MEMORY_ALLOCATE);
        return m;
    }

    vyxl_memory_desc_t md_;
    vyxl_memory_t m_ = nullptr;
};

// True when every byte of m's buffer that holds no logical element (the
// padding of blocked layouts, the gaps of strided ones) is `byte`: elements
// are found by writing ones through a reorder into a zeroed second memory
// of the same layout.
inline bool padding_holds(const mem_t &m, unsigned char byte) {
    const size_t size = vyxl_memory_desc_get_size(&m.md());
    const int dt = m.md().data_type;
    const size_t el = dt == vyxl_f32 || dt == vyxl_s32 ? 4 : dt == vyxl_bf16 ? 2 : 1;
    mem_t mask(m.md());
    std::memset(mask.handle(), 0, size);
    mask.set(std::vector<float>((size_t)nelems(m.md()), 1.f));
    const auto *a = static_cast<const unsigned char *>(m.handle());
    const auto *b = static_cast<const unsigned char *>(mask.handle());
    for (size_t i = 0; i + el <= size; i += el) {
        bool element = false, held = true;
        for (size_t j = 0; j < el; ++j) {
            element = element || b[i + j] != 0;
            held = held && a[i + j] == byte;
        }
        if (!element && !held) return false;
    }
    return true;
}

inline bool padding_is_zero(const mem_t &m) {
    return padding_holds(m, 0);
}

// Names of the implementations the iterator offers, in order.
inline std::vector<std::string> impl_names(const void *op_desc,
        vyxl_primitive_attr_t attr = nullptr,
        vyxl_primitive_desc_t hint = nullptr) {
    std::vector<std::string> names;
    vyxl_primitive_desc_iterator_t it;
    if (vyxl_primitive_desc_iterator_create(&it, op_desc, attr, eng().e, hint)
            != vyxl_success)
        return names;
    do {
        vyxl_primitive_desc_t pd = vyxl_primitive_desc_iterator_fetch(it);
        const char *name = nullptr;
        vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
        names.push_back(name);
        vyxl_primitive_desc_destroy(pd);
    } while (vyxl_primitive_desc_iterator_next(it) == vyxl_success);
    vyxl_primitive_desc_iterator_destroy(it);
    return names;
}

// The pd of implementation `index` of the iterator (null when absent).
inline vyxl_primitive_desc_t nth_pd(const void *op_desc, size_t index,
        vyxl_primitive_attr_t attr = nullptr,
        vyxl_primitive_desc_t hint = nullptr) {
    vyxl_primitive_desc_iterator_t it;
    if (vyxl_primitive_desc_iterator_create(&it, op_desc, attr, eng().e, hint)
            != vyxl_success)
        return nullptr;
    vyxl_status_t st = vyxl_success;
    for (size_t i = 0; i < index && st == vyxl_success; ++i)
        st = vyxl_primitive_desc_iterator_next(it);
    vyxl_primitive_desc_t pd
            = st == vyxl_success ? vyxl_primitive_desc_iterator_fetch(it) : nullptr;
    vyxl_primitive_desc_iterator_destroy(it);
    return pd;
}

inline const char *pd_name(const_vyxl_primitive_desc_t pd) {
    const char *name = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &name);
    return name;
}

inline vyxl_status_t execute(
        vyxl_primitive_desc_t pd, const std::map<int, vyxl_memory_t> &args) {
    vyxl_primitive_t p;
    vyxl_status_t st = vyxl_primitive_create(&p, pd);
    if (st != vyxl_success) return st;
    std::vector<vyxl_exec_arg_t> a;
    for (const auto &kv : args)
        a.push_back({kv.first, kv.second});
    st = vyxl_primitive_execute(p, eng().s, (int)a.size(), a.data());
    vyxl_primitive_destroy(p);
    return st;
}

// The value a reference f32 value takes in a data type.
inline float round_to(int dt, float v) {
    switch (dt) {
        case vyxl_bf16: {
            uint32_t b;
            std::memcpy(&b, &v, 4);
            if (std::isnan(v)) return v;
            b = ((b + 0x7fffu + ((b >> 16) & 1u)) >> 16) << 16;
            float r;
            std::memcpy(&r, &b, 4);
            return r;
        }
        case vyxl_s32:
        case vyxl_s8:
        case vyxl_u8: {
            if (std::isnan(v)) return 0.f;
            const double lo = dt == vyxl_s32 ? -2147483648.0 : dt == vyxl_s8 ? -128 : 0;
            const double hi = dt == vyxl_s32 ? 2147483647.0 : dt == vyxl_s8 ? 127 : 255;
            const double r = std::nearbyint((double)v);
            return (float)(r < lo ? lo : r > hi ? hi : r);
        }
        default: return v;
    }
}

// Equal values, NaN equal to NaN.
inline bool same(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace pool_test

#endif
