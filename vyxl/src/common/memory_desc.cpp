// Memory descriptors: canonical layouts from tags and strides, sizes,
// equality, sub-memories and the logical-to-physical offset routine.
#include "memory_desc.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "parallel.hpp"

namespace vyxl {
namespace lib {
namespace {

// The layout a tag name describes: dimension order (outermost first) and
// inner blocks (outermost first).
struct tag_layout_t {
    // Only the first ndims entries of order and the first nblks entries of blks and idxs are ever
    // set; the rest hold no defined value.
    int ndims = 0;
    int order[VYXL_MAX_NDIMS];
    int nblks = 0;
    dim_t blks[VYXL_MAX_NDIMS];
    int idxs[VYXL_MAX_NDIMS];
};

// Parses names such as "acdb", "aBcd16b" or "ABcd16a16b": letters give the
// outer order, a capital marks a blocked dimension, and each trailing
// "<size><letter>" is one inner block.
bool parse_tag_name(const char *name, tag_layout_t &l) {
    // Appends to l, so l must be freshly constructed, and a false return can leave it half filled.
    // For "aBcd16b" the first loop gives order 0, 1, 2, 3 with dimension 1 blocked, and the second
    // gives one block of 16 on dimension 1.
    const char *p = name;
    bool seen[VYXL_MAX_NDIMS] = {};
    bool blocked[VYXL_MAX_NDIMS] = {};
    while (*p && std::isalpha((unsigned char)*p)) {
        int d = std::tolower((unsigned char)*p) - 'a';
        if (d < 0 || d >= VYXL_MAX_NDIMS || seen[d]) return false;
        seen[d] = true;
        blocked[d] = std::isupper((unsigned char)*p);
        l.order[l.ndims++] = d;
        ++p;
    }
    // The letters must be the first ndims of the alphabet, in whatever order: "abd" has three
    // letters but lacks c, so it is refused.
    for (int d = 0; d < l.ndims; ++d)
        if (!seen[d]) return false;
    bool has_block[VYXL_MAX_NDIMS] = {};
    while (*p) {
        if (!std::isdigit((unsigned char)*p)) return false;
        dim_t b = 0;
        while (std::isdigit((unsigned char)*p))
            b = b * 10 + (*p++ - '0');
        if (!std::islower((unsigned char)*p)) return false;
        int d = *p++ - 'a';
        // A block must belong to a dimension written as a capital and hold at least 2 elements.
        // The test on nblks keeps the writes below inside the arrays.
        if (d >= l.ndims || !blocked[d] || b <= 1 || l.nblks == VYXL_MAX_NDIMS)
            return false;
        has_block[d] = true;
        l.blks[l.nblks] = b;
        l.idxs[l.nblks] = d;
        ++l.nblks;
    }
    // A capital without a block, as in "aBcd", is refused here; a block on a small letter was
    // already refused above.
    for (int d = 0; d < l.ndims; ++d)
        if (blocked[d] != has_block[d]) return false;
    return l.ndims > 0;
}

// This is a range test: every number from undef up to u8 passes.
bool valid_dt(int dt) {
    return dt >= vyxl_data_type_undef && dt <= vyxl_u8;
}

bool valid_dims(int ndims, const dim_t *dims) {
    for (int d = 0; d < ndims; ++d)
        if (dims[d] < 0 && !is_runtime(dims[d])) return false;
    return true;
}

// What both constructions check first.
bool init_args_ok(int ndims, const dim_t *dims, int data_type) {
    // The order matters: ndims is known to be in range before valid_dims reads that many extents.
    // A null dims is accepted only without dimensions.
    return ndims >= 0 && ndims <= VYXL_MAX_NDIMS && valid_dt(data_type)
            && (ndims == 0 || (dims && valid_dims(ndims, dims)));
}

// Product in which a run-time factor makes the result run-time; false on
// overflow.
bool rt_mul(dim_t a, dim_t b, dim_t &r) {
    // The run-time marker is tested first, as it must never enter the arithmetic as a number.
    if (is_runtime(a) || is_runtime(b)) {
        r = VYXL_RUNTIME_DIM_VAL;
        return true;
    }
    return mul_ok(a, b, r);
}

// Dense outer strides in `order` over the outer extents, innermost being
// `inner` elements apart. Zero extents count as 1 so strides stay
// meaningful for empty tensors. False when a stride does not fit.
bool dense_strides(md_t &md, const int *order, dim_t inner,
        const dim_t *outer_extent) {
    // For extents 2x32x3x4 in aBcd16b the outer extents are 2, 2, 3, 4 and inner is 16, which
    // gives strides 16 for d, 64 for c, 192 for b and 384 for a. After a run-time extent, all
    // strides further out are run-time too.
    dim_t stride = inner;
    for (int i = md.ndims - 1; i >= 0; --i) {
        const int d = order[i];
        md.blocking.strides[d] = stride;
        const dim_t e = outer_extent[d];
        // The stride past the outermost dimension is never stored.
        if (!rt_mul(stride, e == 0 ? 1 : e, stride) && i > 0) return false;
    }
    return true;
}

// Largest element offset over the padded position space of a valid
// blocked descriptor with no run-time value and no empty dimension; false
// when it does not fit. Every stride is non-negative and padded extents and
// offsets are whole blocks, so the largest offset is that of the last
// padded position, and every other offset lies between 0 and it.
bool max_offset(const md_t &md, dim_t &out) {
    // For padded extents 2x32x3x4 in aBcd16b the last position is (1, 31, 2, 3). The block adds 31
    // % 16 = 15 and leaves 1 for b, so the sum is 15 + 384 + 192 + 128 + 48 = 767, the last of 768
    // elements.
    dim_t p[VYXL_MAX_NDIMS];
    for (int d = 0; d < md.ndims; ++d)
        if (!add_ok(md.padded_offsets[d], md.padded_dims[d] - 1, p[d]))
            return false;
    dim_t off = md.offset0, blk_stride = 1, t;
    for (int i = md.blocking.inner_nblks - 1; i >= 0; --i) {
        const int d = (int)md.blocking.inner_idxs[i];
        const dim_t b = md.blocking.inner_blks[i];
        if (!mul_ok(p[d] % b, blk_stride, t) || !add_ok(off, t, off))
            return false;
        p[d] /= b;
        // This product needs no check, because blocking_ok has already shown that all inner blocks
        // multiplied together fit.
        blk_stride *= b;
    }
    for (int d = 0; d < md.ndims; ++d)
        if (!mul_ok(p[d], md.blocking.strides[d], t) || !add_ok(off, t, off))
            return false;
    out = off;
    return true;
}

// The blocking fields of a blocked descriptor are in range; blk receives
// the product of the inner blocks of each dimension.
bool blocking_ok(const md_t &md, dim_t *blk) {
    // The caller must have checked ndims. Each dimension index is tested before it is used on blk,
    // and the product of all blocks is tested as well, since the offset routines multiply block
    // sizes without checks.
    const auto &b = md.blocking;
    if (md.offset0 < 0 || b.inner_nblks < 0 || b.inner_nblks > VYXL_MAX_NDIMS)
        return false;
    for (int d = 0; d < VYXL_MAX_NDIMS; ++d)
        blk[d] = 1;
    dim_t inner = 1;
    for (int i = 0; i < b.inner_nblks; ++i) {
        const dim_t d = b.inner_idxs[i], bs = b.inner_blks[i];
        if (d < 0 || d >= md.ndims || bs < 1 || !mul_ok(blk[d], bs, blk[d])
                || !mul_ok(inner, bs, inner))
            return false;
    }
    return true;
}

// A dimension can have more than one inner block, so their sizes are multiplied: blocks of 4 and 4
// on one dimension make 16. The product is unchecked and relies on a descriptor that passed
// md_valid.
dim_t block_of(const md_t &md, int d) {
    dim_t b = 1;
    for (int i = 0; i < md.blocking.inner_nblks; ++i)
        if (md.blocking.inner_idxs[i] == d) b *= md.blocking.inner_blks[i];
    return b;
}

} // namespace

const md_t &zero_md() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const md_t z {};
    return z;
}

// Field by field, so padding bytes of the record never matter.
bool md_is_zero(const md_t &md) {
    return md.ndims == 0 && md.data_type == 0 && md.format_kind == 0
            && md.offset0 == 0 && md.extra.flags == 0;
}

bool md_is_any(const md_t &md) {
    return md.format_kind == vyxl_format_kind_any;
}

bool md_has_runtime(const md_t &md) {
    // A stride can be run-time while the extents are all known, so both are looked at. Strides
    // count only in a blocked descriptor, as the other kinds do not use them.
    for (int d = 0; d < md.ndims; ++d) {
        if (is_runtime(md.dims[d])) return true;
        if (md.format_kind == vyxl_blocked && is_runtime(md.blocking.strides[d]))
            return true;
    }
    return false;
}

// Other routines lean on this test: once a blocked descriptor without run-time values passes and
// has elements, the offsets and byte size of its padded space are known to fit, so md_off_v and
// md_size compute them unchecked.
bool md_valid(const md_t &md) {
    if (md.ndims < 0 || md.ndims > VYXL_MAX_NDIMS || !valid_dt(md.data_type))
        return false;
    if (md.ndims == 0) return true;
    if (md.format_kind != vyxl_format_kind_undef
            && md.format_kind != vyxl_format_kind_any
            && md.format_kind != vyxl_blocked)
        return false;
    if (!valid_dims(md.ndims, md.dims)) return false;
    // The kinds "undef" and "any" carry no layout yet, so their padded extents and strides are not
    // examined.
    if (md.format_kind != vyxl_blocked) return true;
    dim_t blk[VYXL_MAX_NDIMS];
    if (!blocking_ok(md, blk)) return false;
    bool runtime = false;
    for (int d = 0; d < md.ndims; ++d) {
        const dim_t s = md.blocking.strides[d];
        const dim_t p = md.padded_dims[d], po = md.padded_offsets[d];
        if (s < 0 && !is_runtime(s)) return false;
        runtime = runtime || is_runtime(s);
        // Offsets must be whole blocks, so that moving the origin never splits an inner block.
        if (po < 0 || po % blk[d] != 0) return false;
        if (is_runtime(md.dims[d])) {
            // A run-time extent cannot be rounded up to whole blocks, so such a dimension must be
            // unblocked and its padded extent run-time as well.
            if (blk[d] != 1 || !is_runtime(p)) return false;
            runtime = true;
            continue;
        }
        if (p < md.dims[d] || p % blk[d] != 0) return false;
    }
    // With a run-time value there is no final size to test yet.
    if (runtime) return true;
    dim_t n = 1;
    for (int d = 0; d < md.ndims; ++d)
        if (!mul_ok(n, md.padded_dims[d], n)) return false;
    // An empty tensor reaches no element. Returning here also keeps max_offset from seeing an
    // extent of 0, which would give it a last position of -1.
    if (n == 0) return true;
    dim_t off, bytes;
    // The size is tested in bytes, from the start of the buffer through the last element. An
    // element size of 0 counts as 1, so that the element count itself is still tested.
    const dim_t esz = std::max<dim_t>(1, (dim_t)dt_size(md.data_type));
    return max_offset(md, off) && add_ok(off, 1, bytes)
            && mul_ok(bytes, esz, bytes);
}

dim_t md_nelems(const md_t &md, bool padded) {
    // No dimensions means no elements here, not the single element that an empty product would
    // suggest.
    if (md.ndims == 0) return 0;
    dim_t n = 1;
    for (int d = 0; d < md.ndims; ++d) {
        const dim_t v = padded ? md.padded_dims[d] : md.dims[d];
        if (is_runtime(v)) return VYXL_RUNTIME_DIM_VAL;
        n *= v;
    }
    return n;
}

// Needs a blocked descriptor with no run-time value. A logical position is first moved by
// padded_offsets; a padded one is taken as it stands. In aBcd16b over 2x32x3x4, position (1, 20,
// 2, 3) gives 20 % 16 = 4 inside the block and block 1 of b, so the offset is 4 + 384 + 192 + 128
// + 48 = 756.
dim_t md_off_v(const md_t &md, const dim_t *pos, bool is_padded) {
    dim_t p[VYXL_MAX_NDIMS];
    for (int d = 0; d < md.ndims; ++d)
        p[d] = pos[d] + (is_padded ? 0 : md.padded_offsets[d]);
    dim_t off = md.offset0;
    dim_t blk_stride = 1;
    // Runs from the innermost block outwards: each block takes the remainder and passes the
    // quotient on, to the next block of the same dimension or to its outer stride.
    for (int i = md.blocking.inner_nblks - 1; i >= 0; --i) {
        const int d = (int)md.blocking.inner_idxs[i];
        const dim_t b = md.blocking.inner_blks[i];
        off += (p[d] % b) * blk_stride;
        p[d] /= b;
        blk_stride *= b;
    }
    for (int d = 0; d < md.ndims; ++d)
        off += p[d] * md.blocking.strides[d];
    return off;
}

// Turns a row-major index, last dimension fastest, into a position. With extents 2x3x4, index 17
// gives 17 % 4 = 1, then 4 % 3 = 1, then 1, which is (1, 1, 1). An extent of 0 yields position 0
// instead of a division by zero.
dim_t md_off_l(const md_t &md, dim_t l_offset, bool is_padded) {
    dim_t pos[VYXL_MAX_NDIMS];
    for (int d = md.ndims - 1; d >= 0; --d) {
        const dim_t extent = is_padded ? md.padded_dims[d] : md.dims[d];
        pos[d] = extent ? l_offset % extent : 0;
        l_offset = extent ? l_offset / extent : 0;
    }
    return md_off_v(md, pos, is_padded);
}

dim_t md_base(const md_t &md) {
    const dim_t pos[VYXL_MAX_NDIMS] = {0};
    return md_off_v(md, pos);
}

// Each dimension adds its own term to an offset, whatever the others are. So the offset of a
// position is md_base plus one entry from the table of each dimension. In aBcd16b over 2x32x3x4,
// the table for b has 15 at index 15 and 192 at index 16.
std::vector<dim_t> md_dim_offsets(const md_t &md, int d, dim_t size) {
    std::vector<dim_t> t((size_t)std::max<dim_t>(1, size), 0);
    // The table has at least one entry and starts as zeros, so a dimension the descriptor lacks
    // adds nothing. Entries past the extent stay 0 too.
    if (d < 0 || d >= md.ndims) return t;
    const dim_t n = std::min<dim_t>(md.dims[d], (dim_t)t.size());
    dim_t pos[VYXL_MAX_NDIMS] = {0};
    const dim_t base = md_off_v(md, pos);
    for (dim_t i = 1; i < n; ++i) {
        pos[d] = i;
        t[(size_t)i] = md_off_v(md, pos) - base;
    }
    return t;
}

int plain_tag(int ndims) {
    static const int tags[] = {vyxl_a, vyxl_ab, vyxl_abc, vyxl_abcd,
            vyxl_abcde, vyxl_abcdef};
    // Ranks outside 1 to 6 give undef, which md_init_by_tag refuses.
    return ndims >= 1 && ndims <= 6 ? tags[ndims - 1] : vyxl_format_tag_undef;
}

status_t md_init_by_tag(md_t &md, int ndims, const dim_t *dims,
        int data_type, int tag) {
    if (!init_args_ok(ndims, dims, data_type)) return vyxl_invalid_arguments;
    // The result is built in r and copied to md only on success, so a failure leaves md unchanged
    // and dims may point into md itself.
    md_t r {};
    r.data_type = data_type;
    if (ndims == 0) {
        if (tag == vyxl_format_tag_undef) return vyxl_invalid_arguments;
        md = r;
        return vyxl_success;
    }
    if (tag == vyxl_format_tag_undef) return vyxl_invalid_arguments;
    r.ndims = ndims;
    for (int d = 0; d < ndims; ++d)
        r.dims[d] = dims[d];
    // For "any" only the type and extents are recorded; padded extents and strides stay zero.
    if (tag == vyxl_format_tag_any) {
        r.format_kind = vyxl_format_kind_any;
        md = r;
        return vyxl_success;
    }
    const char *name = tag_name(tag);
    tag_layout_t l;
    if (!name || !parse_tag_name(name, l) || l.ndims != ndims)
        return vyxl_invalid_arguments;

    r.format_kind = vyxl_blocked;
    dim_t blk[VYXL_MAX_NDIMS];
    for (int d = 0; d < ndims; ++d)
        blk[d] = 1;
    // The number of elements in one whole inner block, which is the step of the innermost outer
    // dimension: 256 for ABcd16a16b.
    dim_t inner = 1;
    for (int i = 0; i < l.nblks; ++i) {
        blk[l.idxs[i]] *= l.blks[i];
        inner *= l.blks[i];
        r.blocking.inner_blks[i] = l.blks[i];
        r.blocking.inner_idxs[i] = l.idxs[i];
    }
    r.blocking.inner_nblks = l.nblks;
    dim_t outer[VYXL_MAX_NDIMS];
    for (int d = 0; d < ndims; ++d) {
        if (is_runtime(dims[d])) {
            // The request is well formed but cannot be laid out, hence a status other than invalid
            // arguments.
            if (blk[d] > 1) return vyxl_unimplemented;
            r.padded_dims[d] = dims[d];
            outer[d] = dims[d];
            continue;
        }
        // Rounds the extent up to whole blocks. With 17 elements and blocks of 16, up is 32, the
        // padded extent is 32 and the outer extent is 2.
        dim_t up;
        if (!add_ok(dims[d], blk[d] - 1, up)) return vyxl_invalid_arguments;
        r.padded_dims[d] = up / blk[d] * blk[d];
        outer[d] = r.padded_dims[d] / blk[d];
    }
    // Fitting strides do not prove that the whole tensor fits, since the step past the outermost
    // dimension is not tested there; md_valid settles that.
    if (!dense_strides(r, l.order, inner, outer) || !md_valid(r))
        return vyxl_invalid_arguments;
    md = r;
    return vyxl_success;
}

status_t md_init_by_strides(md_t &md, int ndims, const dim_t *dims,
        int data_type, const dim_t *strides) {
    if (!init_args_ok(ndims, dims, data_type)) return vyxl_invalid_arguments;
    md_t r {};
    r.data_type = data_type;
    if (ndims == 0) {
        md = r;
        return vyxl_success;
    }
    r.ndims = ndims;
    r.format_kind = vyxl_blocked;
    for (int d = 0; d < ndims; ++d) {
        r.dims[d] = dims[d];
        r.padded_dims[d] = dims[d];
    }
    // Given strides are tested for sign alone, apart from the size test in md_valid, so a stride
    // of 0 or strides that make elements overlap are accepted. Null strides ask for a dense
    // row-major layout.
    if (strides) {
        for (int d = 0; d < ndims; ++d) {
            if (strides[d] < 0 && !is_runtime(strides[d]))
                return vyxl_invalid_arguments;
            r.blocking.strides[d] = strides[d];
        }
    } else {
        int order[VYXL_MAX_NDIMS];
        for (int d = 0; d < ndims; ++d)
            order[d] = d;
        if (!dense_strides(r, order, 1, r.dims)) return vyxl_invalid_arguments;
    }
    if (!md_valid(r)) return vyxl_invalid_arguments;
    md = r;
    return vyxl_success;
}

bool md_matches_tag(const md_t &md, int tag) {
    if (md.format_kind != vyxl_blocked) return false;
    md_t t;
    if (md_init_by_tag(t, md.ndims, md.dims, md.data_type, tag) != vyxl_success)
        return false;
    // The start of the data and the origin of a view are copied over, so they do not affect the
    // match. Padded extents and strides do, even the stride of a dimension of extent 1.
    t.offset0 = md.offset0;
    for (int d = 0; d < md.ndims; ++d)
        t.padded_offsets[d] = md.padded_offsets[d];
    return md_same_layout(md, t);
}

bool md_is_plain(const md_t &md) {
    return md.format_kind == vyxl_blocked && md.blocking.inner_nblks == 0;
}

bool md_is_plain_dense(const md_t &md) {
    if (!md_is_plain(md) || md.offset0 != 0 || md_has_runtime(md)) return false;
    // The dense stride of the next dimension out; past 64 bits (only an
    // empty tensor's extents get there) no stride matches it.
    dim_t stride = 1;
    bool beyond = false;
    for (int d = md.ndims - 1; d >= 0; --d) {
        if (md.padded_dims[d] != md.dims[d] || md.padded_offsets[d] != 0)
            return false;
        // The stride of a dimension of extent 1 is never stepped along, so its value does not
        // matter: 2x1x4 with strides 4, 99, 1 is dense.
        if (md.dims[d] != 1 && (beyond || md.blocking.strides[d] != stride))
            return false;
        beyond = beyond || !mul_ok(stride, md.dims[d], stride);
    }
    return true;
}

// Compares extents only, so a view that starts at a nonzero padded offset has no padding by this
// test.
bool md_has_padding(const md_t &md) {
    for (int d = 0; d < md.ndims; ++d)
        if (md.padded_dims[d] != md.dims[d]) return true;
    return false;
}

// Counts from the start of the buffer through the last padded element, so offset0 and gaps between
// rows are included.
size_t md_size(const md_t &md) {
    if (!md_valid(md) || md.ndims == 0 || md.format_kind != vyxl_blocked)
        return 0;
    if (md_has_runtime(md)) return VYXL_RUNTIME_SIZE_VAL;
    for (int d = 0; d < md.ndims; ++d)
        if (md.dims[d] == 0) return 0;
    dim_t off = 0;
    // The result can be ignored: md_valid made the same computation, and with no empty dimension
    // it did not skip it.
    max_offset(md, off);
    return dt_size(md.data_type) * (size_t)(off + 1);
}

bool md_is_dense(const md_t &md) {
    if (md.format_kind != vyxl_blocked) return false;
    const dim_t n = md_nelems(md, true);
    // Padding counts as part of the data here, gaps do not: 2x3 with strides 4, 1 spans 7 elements
    // for its 6 and is not dense. The test n > 0 turns away empty tensors.
    return n > 0 && md_size(md) == (size_t)n * dt_size(md.data_type);
}

// Leaves out the data type and the extra fields, which vyxl_memory_desc_equal compares on its own.
bool md_same_layout(const md_t &a, const md_t &b) {
    if (a.ndims != b.ndims) return false;
    // Without dimensions there is nothing to lay out: the other fields
    // mean nothing.
    if (a.ndims == 0) return true;
    if (a.format_kind != b.format_kind || a.offset0 != b.offset0) return false;
    for (int d = 0; d < a.ndims; ++d)
        if (a.dims[d] != b.dims[d] || a.padded_dims[d] != b.padded_dims[d]
                || a.padded_offsets[d] != b.padded_offsets[d])
            return false;
    if (a.format_kind != vyxl_blocked) return true;
    const auto &x = a.blocking, &y = b.blocking;
    // The arguments need not have passed md_valid, so the block count is tested before it bounds
    // the loop.
    if (x.inner_nblks != y.inner_nblks || x.inner_nblks < 0
            || x.inner_nblks > VYXL_MAX_NDIMS)
        return false;
    for (int i = 0; i < x.inner_nblks; ++i)
        if (x.inner_blks[i] != y.inner_blks[i] || x.inner_idxs[i] != y.inner_idxs[i])
            return false;
    for (int d = 0; d < a.ndims; ++d)
        if (x.strides[d] != y.strides[d]) return false;
    return true;
}

// Besides an identical layout, a memory fits in two cases: want has run-time values, which its
// concrete ones fill in, or want is a view into it. The memory itself must have no run-time value.
bool md_fits_memory(const md_t &want, const md_t &mem) {
    if (want.data_type != mem.data_type || want.ndims != mem.ndims
            || want.format_kind != mem.format_kind || md_has_runtime(mem))
        return false;
    if (want.format_kind != vyxl_blocked) return md_same_layout(want, mem);
    const auto &x = want.blocking, &y = mem.blocking;
    if (x.inner_nblks != y.inner_nblks || want.offset0 != mem.offset0)
        return false;
    for (int i = 0; i < x.inner_nblks; ++i)
        if (x.inner_blks[i] != y.inner_blks[i]
                || x.inner_idxs[i] != y.inner_idxs[i])
            return false;
    const bool runtime = md_has_runtime(want);
    if (!runtime && md_same_layout(want, mem)) return true;
    // A run-time marker is a wildcard on the side of want only; known values must still agree.
    auto same = [&](dim_t w, dim_t m) {
        return w == m || (runtime && is_runtime(w));
    };
    // As an example of a view, a memory with padded extents 8x8 accepts a want of 4x8 at offsets
    // 2, 0 with the same strides, because 2 + 4 does not pass 8. When want has run-time values,
    // offsets must be equal and views are not considered.
    for (int d = 0; d < want.ndims; ++d) {
        if (!same(x.strides[d], y.strides[d])) return false;
        if (runtime) {
            if (!same(want.dims[d], mem.dims[d])
                    || !same(want.padded_dims[d], mem.padded_dims[d])
                    || want.padded_offsets[d] != mem.padded_offsets[d])
                return false;
            continue;
        }
        // A view has no padding of its own, and every position it reaches
        // lies in the memory's range.
        if (want.padded_dims[d] != want.dims[d]
                || want.padded_offsets[d] < mem.padded_offsets[d]
                || want.padded_offsets[d] + want.padded_dims[d]
                        > mem.padded_offsets[d] + mem.padded_dims[d])
            return false;
    }
    return true;
}

md_t md_with_dt(const md_t &md, int data_type) {
    // Strides and offsets count elements, not bytes, so they carry over to another element size.
    // The byte size is not tested again.
    md_t r = md;
    r.data_type = data_type;
    return r;
}

void md_zero_pad(const md_t &md, void *buffer) {
    if (!buffer || md.format_kind != vyxl_blocked || !md_has_padding(md)) return;
    const size_t esz = dt_size(md.data_type);
    if (esz == 0) return;
    char *base = static_cast<char *>(buffer);
    // One pass for each padded dimension. Positions in the tails of two dimensions are cleared in
    // both passes, which does no harm. For extents 2x17 padded to 2x32, the pass over dimension 1
    // has a tail of 15 and clears 30 elements.
    for (int pd = 0; pd < md.ndims; ++pd) {
        const dim_t tail = md.padded_dims[pd] - md.dims[pd];
        if (tail <= 0) continue;
        // Positions with coordinate pd in the tail, all others over the
        // padded extents.
        dim_t n = tail;
        for (int d = 0; d < md.ndims; ++d)
            if (d != pd) n *= md.padded_dims[d];
        parallel_range(n, [&](dim_t s, dim_t e) {
            dim_t pos[VYXL_MAX_NDIMS];
            for (dim_t i = s; i < e; ++i) {
                dim_t l = i;
                // Splits i into a position, last dimension fastest, with the tail standing in for
                // the extent of pd. The shift after the loop then moves that coordinate from
                // 0..tail-1 to the padded range past dims[pd].
                for (int d = md.ndims - 1; d >= 0; --d) {
                    const dim_t ext = d == pd ? tail : md.padded_dims[d];
                    pos[d] = l % ext;
                    l /= ext;
                }
                pos[pd] += md.dims[pd];
                std::memset(base + md_off_v(md, pos, true) * esz, 0, esz);
            }
        }, 4096);
    }
}

int tag_ndims(int tag) {
    const char *name = tag_name(tag);
    tag_layout_t l;
    // These two tags name no layout, so they are ruled out before the name is parsed.
    if (!name || tag == vyxl_format_tag_undef || tag == vyxl_format_tag_any
            || !parse_tag_name(name, l))
        return 0;
    return l.ndims;
}

} // namespace lib
} // namespace vyxl

using namespace vyxl::lib;

extern "C" {

VYXL_API vyxl_status_t vyxl_memory_desc_init_by_tag(vyxl_memory_desc_t *memory_desc,
        int ndims, const vyxl_dims_t dims, vyxl_data_type_t data_type,
        vyxl_format_tag_t tag) {
    if (!memory_desc) return vyxl_invalid_arguments;
    return md_init_by_tag(*memory_desc, ndims, dims, data_type, tag);
}

VYXL_API vyxl_status_t vyxl_memory_desc_init_by_strides(
        vyxl_memory_desc_t *memory_desc, int ndims, const vyxl_dims_t dims,
        vyxl_data_type_t data_type, const vyxl_dims_t strides) {
    if (!memory_desc) return vyxl_invalid_arguments;
    return md_init_by_strides(*memory_desc, ndims, dims, data_type, strides);
}

VYXL_API vyxl_status_t vyxl_memory_desc_init_submemory(
        vyxl_memory_desc_t *memory_desc,
        const vyxl_memory_desc_t *parent_memory_desc, const vyxl_dims_t dims,
        const vyxl_dims_t offsets) {
    if (!memory_desc || !parent_memory_desc || !dims || !offsets)
        return vyxl_invalid_arguments;
    const md_t &p = *parent_memory_desc;
    if (!md_valid(p) || p.ndims == 0 || p.format_kind != vyxl_blocked
            || md_has_runtime(p))
        return vyxl_invalid_arguments;
    // Extents are tested first, so the subtraction cannot go negative, and no sum of offset and
    // extent is formed that could overflow.
    for (int d = 0; d < p.ndims; ++d) {
        if (dims[d] < 0 || offsets[d] < 0 || dims[d] > p.dims[d]
                || offsets[d] > p.dims[d] - dims[d])
            return vyxl_invalid_arguments;
    }
    // A separate loop, so that a bad argument in a later dimension is reported before an
    // unsupported split. With blocks of 16, an extent of 16 at offset 16 is accepted and an extent
    // of 8 is not, even if it ends where the parent ends.
    for (int d = 0; d < p.ndims; ++d) {
        const dim_t b = block_of(p, d);
        if (b > 1 && (dims[d] % b != 0 || offsets[d] % b != 0))
            return vyxl_unimplemented;
    }
    // Strides and offset0 stay those of the parent, so the view addresses the parent's own buffer.
    // Offsets are added up, which lets a view be taken of a view.
    md_t r = p;
    for (int d = 0; d < p.ndims; ++d) {
        r.dims[d] = dims[d];
        r.padded_dims[d] = dims[d];
        r.padded_offsets[d] = p.padded_offsets[d] + offsets[d];
    }
    *memory_desc = r;
    return vyxl_success;
}

VYXL_API vyxl_status_t vyxl_memory_desc_reshape(vyxl_memory_desc_t *out_memory_desc,
        const vyxl_memory_desc_t *in_memory_desc, int ndims,
        const vyxl_dims_t dims) {
    if (!out_memory_desc || !in_memory_desc || ndims < 0
            || ndims > VYXL_MAX_NDIMS || (ndims > 0 && !dims))
        return vyxl_invalid_arguments;
    const md_t &in = *in_memory_desc;
    if (!md_valid(in)) return vyxl_invalid_arguments;
    // Only with elements in row-major order and no gaps does a new shape describe the same data
    // without moving it.
    if (!md_is_plain_dense(in)) return vyxl_unimplemented;
    bool empty = false;
    for (int d = 0; d < ndims; ++d) {
        if (dims[d] < 0) return vyxl_invalid_arguments;
        empty = empty || dims[d] == 0;
    }
    // A zero extent settles the count at once, so the product of the others is not formed. With no
    // dimensions n is 1, so only an input of one element can be reshaped to that.
    dim_t n = empty ? 0 : 1;
    for (int d = 0; d < ndims && !empty; ++d)
        if (!mul_ok(n, dims[d], n)) return vyxl_invalid_arguments;
    if (n != md_nelems(in)) return vyxl_invalid_arguments;
    // The new descriptor is built from scratch, so the extra fields of the input are not carried
    // over.
    return md_init_by_strides(*out_memory_desc, ndims, dims, in.data_type, nullptr);
}

VYXL_API vyxl_status_t vyxl_memory_desc_permute_axes(
        vyxl_memory_desc_t *out_memory_desc,
        const vyxl_memory_desc_t *in_memory_desc, const int *permutation) {
    if (!out_memory_desc || !in_memory_desc || !permutation)
        return vyxl_invalid_arguments;
    const md_t &in = *in_memory_desc;
    if (!md_valid(in)) return vyxl_invalid_arguments;
    // Inner blocks refer to dimensions by index and are not renumbered below, so only plain
    // layouts are accepted.
    if (!md_is_plain(in) || md_has_runtime(in)) return vyxl_unimplemented;
    bool seen[VYXL_MAX_NDIMS] = {};
    for (int d = 0; d < in.ndims; ++d) {
        const int p = permutation[d];
        if (p < 0 || p >= in.ndims || seen[p]) return vyxl_invalid_arguments;
        seen[p] = true;
    }
    md_t r = in;
    // permutation[d] is the new place of input dimension d. Extents 2x3x4 with strides 12, 4, 1
    // and permutation 1, 2, 0 become 4x2x3 with strides 1, 12, 4: the strides move along and the
    // data stays put.
    for (int d = 0; d < in.ndims; ++d) {
        const int p = permutation[d];
        r.dims[p] = in.dims[d];
        r.padded_dims[p] = in.padded_dims[d];
        r.padded_offsets[p] = in.padded_offsets[d];
        r.blocking.strides[p] = in.blocking.strides[d];
    }
    *out_memory_desc = r;
    return vyxl_success;
}

VYXL_API int vyxl_memory_desc_equal(const vyxl_memory_desc_t *lhs,
        const vyxl_memory_desc_t *rhs) {
    // The same pointer is equal to itself before any validation, two nulls included; otherwise an
    // invalid descriptor equals nothing.
    if (lhs == rhs) return 1;
    if (!lhs || !rhs || !md_valid(*lhs) || !md_valid(*rhs)) return 0;
    if (lhs->data_type != rhs->data_type) return 0;
    if (std::memcmp(&lhs->extra, &rhs->extra, sizeof(lhs->extra)) != 0) return 0;
    return md_same_layout(*lhs, *rhs) ? 1 : 0;
}

VYXL_API size_t vyxl_memory_desc_get_size(const vyxl_memory_desc_t *memory_desc) {
    // The result is also 0 for an invalid, empty or not yet laid out descriptor, and the run-time
    // marker when a value is still open.
    if (!memory_desc) return 0;
    return md_size(*memory_desc);
}

} // extern "C"
