// Views of a tensor along one axis, shared by softmax and shuffle: the
// [outer][C][inner] shape of a plain dense layout, and the offsets of every
// slice along the axis in any layout.
#ifndef VYXL_CPU_SOFTMAX_AXIS_VIEW_HPP
#define VYXL_CPU_SOFTMAX_AXIS_VIEW_HPP

#include <vector>

#include "common/memory_desc.hpp"

namespace vyxl {
namespace lib {

// Offsets of every slice of a descriptor along the axis: the slice's start
// and the offset of each axis position from it.
struct slices_t {
    std::vector<std::vector<dim_t>> tab;
    dim_t base = 0;
    int axis = 0, ndims = 0;
    const dim_t *dims = nullptr;

    slices_t(const md_t &md, int ax)
        : base(md_base(md)), axis(ax), ndims(md.ndims), dims(md.dims) {
        for (int d = 0; d < ndims; ++d)
            tab.push_back(md_dim_offsets(md, d, dims[d]));
    }
    // Start of slice s (row-major over the dims other than the axis).
    dim_t start(dim_t s) const {
        dim_t off = base;
        for (int d = ndims - 1; d >= 0; --d) {
            if (d == axis) continue;
            off += tab[d][s % dims[d]];
            s /= dims[d];
        }
        return off;
    }
    dim_t at(dim_t k) const { return tab[axis][k]; }
};

// The [outer][C][inner] shape of a plain dense descriptor along axis.
inline bool plain_shape(const md_t &md, int axis, dim_t &outer, dim_t &C,
        dim_t &inner) {
    if (!md_is_plain(md) || !md_is_dense(md)) return false;
    C = md.dims[axis];
    inner = md.blocking.strides[axis];
    const dim_t n = md_nelems(md);
    if (C <= 1 || n == 0) return false;
    dim_t below = 1;
    for (int d = 0; d < md.ndims; ++d) {
        if (d == axis || md.dims[d] == 1) continue;
        const dim_t st = md.blocking.strides[d];
        if (st < inner)
            below *= md.dims[d];
        else if (st % (C * inner) != 0)
            return false;
    }
    if (below != inner || n % (C * inner) != 0) return false;
    outer = n / (C * inner);
    return true;
}

} // namespace lib
} // namespace vyxl

#endif
