// Memory descriptor rules: the canonical layout of a tag, sizes, equality
// and the one logical-to-physical offset routine that every kernel uses.
#ifndef VYXL_LIB_MEMORY_DESC_HPP
#define VYXL_LIB_MEMORY_DESC_HPP

#include <vector>

#include "utils.hpp"

namespace vyxl {
namespace lib {

// Every field in range and every size of the descriptor fits: ndims,
// data type and format kind known; no negative size, stride or offset;
// inner blocks over existing dimensions; padded extents and offsets whole
// blocks; the element count and the byte size fit in 64 bits. What every
// descriptor from outside must be before the library uses it.
bool md_valid(const md_t &md);

// The all-zero descriptor (absent operand).
const md_t &zero_md();
bool md_is_zero(const md_t &md);
bool md_is_any(const md_t &md);
// Any dimension or stride given at execution.
bool md_has_runtime(const md_t &md);

// Number of logical elements (dims product); padded: padded dims product.
dim_t md_nelems(const md_t &md, bool padded = false);

// Physical element offset of the logical position pos[0..ndims). Follows
// the rule: start at offset0, add padded_offsets unless is_padded, walk
// the inner blocks from last to first, then add outer strides.
dim_t md_off_v(const md_t &md, const dim_t *pos, bool is_padded = false);
// The same for the row-major linear index of a position over dims.
dim_t md_off_l(const md_t &md, dim_t l_offset, bool is_padded = false);

// Offset of the logical position 0.
dim_t md_base(const md_t &md);
// Offsets of the positions 0..size-1 of dimension d (the other indices at
// 0) relative to md_base. The offset rule is a sum of one term per
// dimension, so off(pos) = md_base + sum over d of table_d[pos[d]] for
// every layout. Positions at or past dims[d] (a dimension broadcast over a
// larger range) and every position of an absent dimension (d outside the
// descriptor) read 0.
std::vector<dim_t> md_dim_offsets(const md_t &md, int d, dim_t size);

// Tag of the plain row-major layout of 1 to 6 dimensions (undef otherwise).
int plain_tag(int ndims);

// Fills md with the canonical layout of tag (see vyxl_memory_desc_init_by_tag).
status_t md_init_by_tag(md_t &md, int ndims, const dim_t *dims, int data_type,
        int tag);
status_t md_init_by_strides(md_t &md, int ndims, const dim_t *dims,
        int data_type, const dim_t *strides);

// True when md has exactly the layout of tag (same dims and data type
// aside, the by-tag construction compares equal).
bool md_matches_tag(const md_t &md, int tag);

// Plain (no inner blocks) layout whose strides are dense row-major in
// dims order.
bool md_is_plain_dense(const md_t &md);
// No inner blocks, no padding, no offsets: a strided view.
bool md_is_plain(const md_t &md);
// Dense: the elements fill size bytes exactly, no holes and no padding.
bool md_is_dense(const md_t &md);
// Blocked along some dimension with padded dims larger than dims.
bool md_has_padding(const md_t &md);

// Size in bytes (see vyxl_memory_desc_get_size).
size_t md_size(const md_t &md);

// Same layout ignoring the data type.
bool md_same_layout(const md_t &a, const md_t &b);

// Whether a memory of (valid) descriptor mem can serve an argument that a
// primitive addresses through want. Equal descriptors do. So does a memory
// of which want is a view (a sub-memory over it: the same layout, every
// position want reaches inside the memory's range), since the primitive
// addresses want over the memory's buffer. A want with run-time sizes or
// strides takes a memory that fills them in: the same rank, data type and
// blocking, every fixed size and stride equal; the primitive then
// addresses it through the memory's own descriptor.
bool md_fits_memory(const md_t &want, const md_t &mem);

// A copy of md with another data type (layout kept).
md_t md_with_dt(const md_t &md, int data_type);

// Zeroes the padded area (elements outside dims inside padded dims) of a
// blocked layout in buffer.
void md_zero_pad(const md_t &md, void *buffer);

// The format tag number of name ("abcd", "aBcd16b", ...), 0 when unknown,
// and the name of a tag (nullptr when unknown).
int tag_from_name(const char *name);
const char *tag_name(int tag);
// Dimensions a tag describes (0 for undef/any or unknown).
int tag_ndims(int tag);

} // namespace lib
} // namespace vyxl

#endif
