// Operands shared by the forward and backward passes: weight matrices
// reached directly or through their plain copies, small per-slice tensors
// and the layer input.
#include "cpu/rnn/rnn_exec.hpp"
#include "cpu/rnn/rnn_io.hpp"


namespace vyxl {
namespace lib {
namespace rnn {

// Gives the passes uniform access to tensors whose layout may not suit the kernels. A matrix or
// layer input that is usable in place is addressed through its own memory and leading dimension;
// otherwise a plain copy in the planned scratch region takes its place. States are moved row by
// row between user memory and the caller's buffers. Callers see only a pointer and a leading
// dimension, and must write gathered gradients back themselves.
void wmat_init(wmat_t &m, const bufs_t &b, int t, const region_t &gathered,
        dim_t rows, dim_t cols, bool load) {
    const conf_t &c = b.c;
    m = wmat_t();
    if (!c.has(t)) return;
    m.md = &c.md[t];
    m.es = dt_size(m.md->data_type);
    m.D = c.D;
    m.direct = c.w[t].direct;
    if (m.direct) {
        m.base = static_cast<const char *>(b.a.mem[t]);
        m.ld = c.w[t].ld;
        return;
    }
    char *g = b.at<char>(gathered);
    m.base = g;
    m.ld = cols;
    // Gathered slices lie back to back without row padding, so one slice spans rows * cols
    // elements.
    m.slice = rows * cols;
    if (load) gather(*m.md, b.a.mem[t], g);
}

float *load_small(const bufs_t &b, int t, const region_t &r) {
    float *out = b.at<float>(r);
    if (!out) return nullptr;
    // A tensor that is not given reads as zeros, so callers can use the buffer without a separate
    // case.
    if (b.c.has(t) && b.a.mem[t])
        gather(b.c.md[t], b.a.mem[t], out);
    else
        std::memset(out, 0, r.bytes);
    return out;
}

void load_state(const bufs_t &b, int t, dim_t l, dim_t d, dim_t n, float *out,
        dim_t ld) {
    const conf_t &c = b.c;
    // A missing initial state counts as zero, while store_state skips a missing target.
    const bool have = c.has(t) && b.a.mem[t];
    for_rows(c.N, n, [&](int64_t i) {
        float *row = out + i * ld;
        if (!have) {
            std::memset(row, 0, n * sizeof(float));
            return;
        }
        const dim_t pos[4] = {l, d, i, 0};
        load_row(c.md[t], b.a.mem[t], pos, n, row);
    });
}

void store_state(const bufs_t &b, int t, dim_t l, dim_t d, dim_t n,
        const float *in, dim_t ld) {
    const conf_t &c = b.c;
    if (!c.has(t) || !b.a.mem[t]) return;
    for_rows(c.N, n, [&](int64_t i) {
        const dim_t pos[4] = {l, d, i, 0};
        store_row(c.md[t], b.a.mem[t], pos, n, in + i * ld);
    });
}

template <typename T>
const T *layer_input(const bufs_t &b, dim_t &ld) {
    const conf_t &c = b.c;
    const md_t &md = c.md[src_layer];
    const void *src = b.a.mem[src_layer];
    if (c.x_direct) {
        ld = c.x_ld;
        const dim_t origin[3] = {0, 0, 0};
        return static_cast<const T *>(src) + md_off_v(md, origin);
    }
    T *x = b.at<T>(c.plan.x);
    ld = c.SLC;
    for_rows(c.T * c.N, c.SLC, [&](int64_t r) {
        // Rows run over the minibatch first: with N = 3, row 7 is iteration 2, sample 1.
        const dim_t pos[3] = {r / c.N, r % c.N, 0};
        T *row = x + r * c.SLC;
        // The element size tells the two instantiations apart; both branches are compiled for
        // either type, hence the casts.
        if (sizeof(T) == 1)
            load_row_q(md, src, pos, c.SLC, 1.f, 0.f, (uint8_t *)row);
        else
            load_row(md, src, pos, c.SLC, (float *)row);
    });
    return x;
}

template const float *layer_input<float>(const bufs_t &, dim_t &);
template const uint8_t *layer_input<uint8_t>(const bufs_t &, dim_t &);

} // namespace rnn
} // namespace lib
} // namespace vyxl
