// A field-by-field copy of a memory descriptor into a zeroed record, so that
// the padding bytes of the record are zero: records compared or hashed as
// bytes (cache keys) then depend on their content alone.
#ifndef VYXL_LIB_MD_CANONICAL_HPP
#define VYXL_LIB_MD_CANONICAL_HPP

#include "utils.hpp"

namespace vyxl {
namespace lib {

inline md_t md_canonical(const md_t &in) {
    md_t md;
    std::memset(&md, 0, sizeof(md));
    md.ndims = in.ndims;
    md.data_type = in.data_type;
    md.offset0 = in.offset0;
    md.format_kind = in.format_kind;
    md.blocking.inner_nblks = in.blocking.inner_nblks;
    for (int d = 0; d < VYXL_MAX_NDIMS; ++d) {
        md.dims[d] = in.dims[d];
        md.padded_dims[d] = in.padded_dims[d];
        md.padded_offsets[d] = in.padded_offsets[d];
        md.blocking.strides[d] = in.blocking.strides[d];
        md.blocking.inner_blks[d] = in.blocking.inner_blks[d];
        md.blocking.inner_idxs[d] = in.blocking.inner_idxs[d];
    }
    md.extra.flags = in.extra.flags;
    md.extra.compensation_mask = in.extra.compensation_mask;
    md.extra.scale_adjust = in.extra.scale_adjust;
    std::memcpy(md.extra.reserved, in.extra.reserved, sizeof(md.extra.reserved));
    return md;
}

} // namespace lib
} // namespace vyxl

#endif
