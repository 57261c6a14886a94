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
    // Holds the descriptor by reference and its own copy of the position, so the descriptor must
    // outlive the walker.
    const md_t &md;
    dim_t p[VYXL_MAX_NDIMS];
    bool plain;
    dim_t off0 = 0, cs = 0;
    row_walker_t(const md_t &m, const dim_t *pos) : md(m) {
        for (int d = 0; d < md.ndims; ++d)
            p[d] = pos[d];
        plain = md_is_plain(md);
        // In a plain layout one offset and the stride of the last dimension reach the whole row:
        // with off0 = 40 and cs = 2, channel 3 is at 46.
        if (plain) {
            off0 = md_off_v(md, p);
            cs = md.blocking.strides[md.ndims - 1];
        }
    }
    dim_t off(dim_t i) {
        if (plain) return off0 + i * cs;
        const dim_t c = p[md.ndims - 1];
        // Moves the last coordinate for the lookup and puts it back, so calls may come in any
        // order. The change to p means a walker can't be shared between threads. Channel i counts
        // from the row's starting position, which may lie past 0.
        p[md.ndims - 1] = c + i;
        const dim_t o = md_off_v(md, p);
        p[md.ndims - 1] = c;
        return o;
    }
    // Looks at the last dimension alone: the channels of a row must be adjacent for a memcpy,
    // whatever the strides between rows.
    bool dense() const { return plain && cs == 1; }
};

} // namespace

const void *elem_ptr(const md_t &md, const void *base, const dim_t *pos) {
    return static_cast<const char *>(base)
            + md_off_v(md, pos) * (dim_t)dt_size(md.data_type);
}

void load_row(const md_t &md, const void *base, const dim_t *pos, dim_t n,
        float *out) {
    if (n <= 0) return; // an empty row may come with no buffer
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
    if (n <= 0) return;
    row_walker_t w(md, pos);
    // A u8 source already holds codes, so it is copied without applying scale or shift.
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
        // With scale 2 and shift 128, the value 1.5 becomes 131; results outside 0 to 255 are
        // clamped by the saturation.
        const float y = x * scale + shift;
        out[i] = saturate_to_u8(y);
    }
}

void store_row(const md_t &md, void *base, const dim_t *pos, dim_t n,
        const float *in) {
    if (n <= 0) return;
    row_walker_t w(md, pos);
    // Only a dense f32 row can be copied as bytes; any other type or layout goes through a
    // conversion per element. Channels outside the n given are left untouched.
    if (md.data_type == vyxl_f32 && w.dense()) {
        std::memcpy(static_cast<float *>(base) + w.off0, in,
                n * sizeof(float));
        return;
    }
    for (dim_t i = 0; i < n; ++i)
        store_from_f32(md.data_type, base, w.off(i), in[i]);
}

namespace {

// Copies between a tensor and its plain logical-order copy.
void copy_logical(const md_t &md, char *tensor, char *plain, bool to_plain) {
    // Works on raw elements of es bytes, so both sides have the tensor's data type and nothing is
    // converted.
    const size_t es = dt_size(md.data_type);
    if (md_nelems(md) == 0) return;
    // Here logical and memory order agree and there are no gaps, so one block copy does it.
    if (md_is_plain_dense(md)) {
        const size_t bytes = md_nelems(md) * es;
        if (to_plain)
            std::memcpy(plain, tensor, bytes);
        else
            std::memcpy(tensor, plain, bytes);
        return;
    }
    // Element i of the plain side pairs with the tensor's offset for logical index i. Distinct
    // indices touch distinct elements, so the ranges can run in parallel.
    parallel_range(md_nelems(md), [&](int64_t s, int64_t e) {
        for (int64_t i = s; i < e; ++i) {
            char *t = tensor + md_off_l(md, i) * es, *p = plain + i * es;
            if (to_plain)
                std::memcpy(p, t, es);
            else
                std::memcpy(t, p, es);
        }
    }, 4096);
}

} // namespace

void gather(const md_t &md, const void *base, void *out) {
    // The const_cast only serves the shared signature: with to_plain set, the tensor is just read.
    copy_logical(md, const_cast<char *>(static_cast<const char *>(base)),
            static_cast<char *>(out), true);
}

void scatter(const md_t &md, void *base, const void *in) {
    // In this direction the plain copy is the side that is only read.
    copy_logical(md, static_cast<char *>(base),
            const_cast<char *>(static_cast<const char *>(in)), false);
}

} // namespace rnn
} // namespace lib
} // namespace vyxl
