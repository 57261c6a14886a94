// Execution of a recurrent primitive over the user's buffers: the forward
// pass (f32, and u8 activations with s8 weights for the LSTM) and the
// backward pass (f32), with the shared views of the plan's buffers.
#ifndef VYXL_CPU_RNN_RNN_EXEC_HPP
#define VYXL_CPU_RNN_RNN_EXEC_HPP

#include "common/memory_desc.hpp"
#include "cpu/rnn/rnn_conf.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

struct exec_args_t {
    void *mem[2 * n_tensors] = {}; // user buffers, null when not given
    void *workspace = nullptr;
    void *scratchpad = nullptr;
};

status_t execute_fwd(const conf_t &c, const exec_args_t &a);
status_t execute_bwd(const conf_t &c, const exec_args_t &a);

// Shared by both passes: typed views of the plan's buffers and of the
// weights' (layer, direction) matrices.
struct bufs_t {
    const conf_t &c;
    const exec_args_t &a;
    bufs_t(const conf_t &conf, const exec_args_t &args) : c(conf), a(args) {}

    template <typename T>
    T *at(const region_t &r) const {
        if (r.bytes == 0) return nullptr;
        char *base = static_cast<char *>(r.in_workspace ? a.workspace
                                                        : a.scratchpad);
        return reinterpret_cast<T *>(base + r.offset);
    }

    dim_t lh(dim_t l) const { return c.LH == c.L ? l : l % 2; }
    dim_t lg(dim_t l) const { return c.LG == c.L ? l : 0; }
    // Row 0 of state slot s of layer l, direction d.
    template <typename T>
    T *state(T *base, dim_t ld, dim_t l, dim_t d, dim_t s) const {
        return base + ((lh(l) * c.D + d) * (c.T + 2) + s) * c.N * ld;
    }
    // Row 0 of step t of a per-step buffer with rows of ld elements.
    template <typename T>
    T *step(T *base, dim_t ld, dim_t l, dim_t d, dim_t t) const {
        return base + ((lg(l) * c.D + d) * c.T + t) * c.N * ld;
    }
};

// The row-major [K][cols] matrix of one (layer, direction) slice of a
// weights tensor: the user's buffer when reached directly, else its plain
// copy in `gathered` (filled by the caller).
struct wmat_t {
    const char *base = nullptr;
    dim_t ld = 0, slice = 0; // elements
    size_t es = 4;
    const md_t *md = nullptr;
    bool direct = false;
    dim_t D = 1;
    template <typename T>
    T *get(dim_t l, dim_t d) const {
        if (direct) {
            const dim_t pos[5] = {l, d, 0, 0, 0};
            return (T *)(base + md_off_v(*md, pos) * (dim_t)es);
        }
        return (T *)(base + (l * D + d) * slice * (dim_t)es);
    }
};

// Sets m up for tensor t (or its diff); gathers a non-direct tensor into
// the plan region when `load` is set.
void wmat_init(wmat_t &m, const bufs_t &b, int t, const region_t &gathered,
        dim_t rows, dim_t cols, bool load);

// A plain f32 copy of a small per-(layer, direction) tensor (bias,
// peephole) in the region, zero when the tensor is absent.
float *load_small(const bufs_t &b, int t, const region_t &r);

// n channels of the state rows (l, d, .) of tensor t into out, zero when
// the tensor is absent; and back.
void load_state(const bufs_t &b, int t, dim_t l, dim_t d, dim_t n, float *out,
        dim_t ld);
void store_state(const bufs_t &b, int t, dim_t l, dim_t d, dim_t n,
        const float *in, dim_t ld);

// Layer input as a [T*N][K] matrix: the user's src_layer or its plain copy
// in the plan (u8 codes for the u8 pass).
template <typename T>
const T *layer_input(const bufs_t &b, dim_t &ld);

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
