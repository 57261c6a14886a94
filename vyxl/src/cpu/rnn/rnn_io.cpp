// Row and whole-tensor copies of the recurrent primitive. Plain layouts are
// walked by strides; blocked ones element by element through the offset
// routine.
#include "cpu/rnn/rnn_io.hpp"

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

namespace {

// Element offset of channel i of the row at pos, for any layout.
struct row_walker_t {
    const md_t &md;
    dim_t p[VYXL_MAX_NDIMS];
    bool plain;
    dim_t off0 = 0, cs = 0;
    row_walker_t(const md_t &m, const dim_t *pos) : md(m) {
        for (int d = 0; d < md.ndims; ++d)
            p[d] = pos[d];
        plain = md_is_plain(md);
        if (plain) {
            off0 = md_off_v(md, p);
            cs = md.blocking.strides[md.ndims - 1];
        }
    }
    dim_t off(dim_t i) {
        if (plain) return off0 + i * cs;
        const dim_t c = p[md.ndims - 1];
        p[md.ndims - 1] = c + i;
        const dim_t o = md_off_v(md, p);
        p[md.ndims - 1] = c;
        return o;
    }
    bool dense() const { return plain && cs == 1; }
};

} // namespace

const void *elem_ptr(const md_t &md, const void *base, const dim_t *pos) {
    return static_cast<const char *>(base)
            + md_off_v(md, pos) * (dim_t)dt_size(md.data_type);
}

void load_row(const md_t &md, const void *base, const dim_t *pos, dim_t n,
        float *out) {
    row_walker_t w(md, pos);
    if (md.data_type == vyxl_f32 && w.dense()) {
        std::memcpy(out, static_cast<const float *>(base) + w.off0,
                n * sizeof(float));
        return;
    }
    for (dim_t i = 0; i < n; ++i)
        out[i] = load_as_f32(md.data_type, base, w.off(i));
}

void load_row_q(const md_t &md, const void *base, const dim_t *pos, dim_t n,
        float scale, float shift, uint8_t *out) {
    row_walker_t w(md, pos);
    if (md.data_type == vyxl_u8) {
        if (w.dense()) {
            std::memcpy(out, static_cast<const uint8_t *>(base) + w.off0, n);
            return;
        }
        for (dim_t i = 0; i < n; ++i)
            out[i] = static_cast<const uint8_t *>(base)[w.off(i)];
        return;
    }
    for (dim_t i = 0; i < n; ++i) {
        const float x = load_as_f32(md.data_type, base, w.off(i));
        const float y = x * scale + shift;
        out[i] = saturate_to_u8(y);
    }
}

void store_row(const md_t &md, void *base, const dim_t *pos, dim_t n,
        const float *in) {
    row_walker_t w(md, pos);
    if (md.data_type == vyxl_f32 && w.dense()) {
        std::memcpy(static_cast<float *>(base) + w.off0, in,
                n * sizeof(float));
        return;
    }
    for (dim_t i = 0; i < n; ++i)
        store_from_f32(md.data_type, base, w.off(i), in[i]);
}

void gather(const md_t &md, const void *base, void *out) {
    const size_t es = dt_size(md.data_type);
    const char *src = static_cast<const char *>(base);
    char *dst = static_cast<char *>(out);
    if (md_is_plain_dense(md)) {
        std::memcpy(dst, src, md_nelems(md) * es);
        return;
    }
    parallel_range(md_nelems(md), [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i)
            std::memcpy(dst + i * es, src + md_off_l(md, i) * es, es);
    }, 4096);
}

void scatter(const md_t &md, void *base, const void *in) {
    const size_t es = dt_size(md.data_type);
    const char *src = static_cast<const char *>(in);
    char *dst = static_cast<char *>(base);
    if (md_is_plain_dense(md)) {
        std::memcpy(dst, src, md_nelems(md) * es);
        return;
    }
    parallel_range(md_nelems(md), [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i)
            std::memcpy(dst + md_off_l(md, i) * es, src + i * es, es);
    }, 4096);
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
