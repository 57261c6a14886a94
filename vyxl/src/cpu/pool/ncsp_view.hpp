// A data descriptor seen as (batch, channel, depth, height, width), with
// absent spatial dimensions of size 1. Physical offsets are a base plus one
// table entry per dimension, so every layout (plain, channels-last,
// blocked, strided) is addressed by table lookups. Pooling and LRN share it.
#ifndef VYXL_CPU_POOL_NCSP_VIEW_HPP
#define VYXL_CPU_POOL_NCSP_VIEW_HPP

#include <utility>
#include <vector>

#include "cpu/kernels/post_ops.hpp"

namespace vyxl {
namespace lib {

struct ncsp_view_t {
    dim_t base = 0;
    dim_t N = 1, C = 1, D = 1, H = 1, W = 1;
    std::vector<dim_t> n, c, d, h, w;

    // md has 2 to 5 dimensions: N, C and up to three spatial ones.
    explicit ncsp_view_t(const md_t &md) {
        offset_table_t t(md);
        base = t.base;
        const int nsp = md.ndims - 2;
        std::vector<dim_t> *sp[3] = {&d, &h, &w};
        dim_t *ext[3] = {&D, &H, &W};
        N = md.dims[0];
        C = md.dims[1];
        n = std::move(t.tab[0]);
        c = std::move(t.tab[1]);
        for (int i = 0; i < 3; ++i) {
            const int md_dim = 2 + i - (3 - nsp);
            if (md_dim < 2) {
                sp[i]->assign(1, 0);
                continue;
            }
            *sp[i] = std::move(t.tab[md_dim]);
            *ext[i] = md.dims[md_dim];
        }
    }

    dim_t nc(dim_t in, dim_t ic) const { return base + n[in] + c[ic]; }
    dim_t sp(dim_t id, dim_t ih, dim_t iw) const { return d[id] + h[ih] + w[iw]; }
    dim_t off(dim_t in, dim_t ic, dim_t id, dim_t ih, dim_t iw) const {
        return nc(in, ic) + sp(id, ih, iw);
    }
};

// Logical position in the descriptor's own dimension order (for post-ops)
// of the point (n, c, d, h, w) of a tensor with `ndims` dimensions.
inline void ncsp_pos(dim_t *pos, int ndims, dim_t in, dim_t ic, dim_t id,
        dim_t ih, dim_t iw) {
    const dim_t sp[3] = {id, ih, iw};
    pos[0] = in;
    pos[1] = ic;
    for (int k = 2; k < ndims; ++k)
        pos[k] = sp[3 - (ndims - k)];
}

} // namespace lib
} // namespace vyxl

#endif
