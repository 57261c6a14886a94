// Checks shared by the operation-descriptor initialisers (one unit per
// family: conv_desc_init.cpp, eltwise_desc_init.cpp, pool_desc_init.cpp,
// norm_desc_init.cpp, matrix_desc_init.cpp, rnn_desc_init.cpp). Each
// initialiser checks the shapes, the propagation kind and the algorithm (2
// when they do not fit), refuses run-time dimensions in its descriptors
// with 3 (matmul aside), and fills a zeroed record with canonical copies of
// the memory descriptors.
#ifndef VYXL_LIB_OP_DESC_CHECKS_HPP
#define VYXL_LIB_OP_DESC_CHECKS_HPP

#include <initializer_list>

#include "alg_kinds.hpp"
#include "md_canonical.hpp"
#include "memory_desc.hpp"

namespace vyxl {
namespace lib {
namespace desc_init {

constexpr status_t ok = vyxl_success;
constexpr status_t bad = vyxl_invalid_arguments;
constexpr status_t unimpl = vyxl_unimplemented;

template <typename T>
void zero(T *d) {
    std::memset(static_cast<void *>(d), 0, sizeof(*d));
}

// An absent optional operand: no pointer, or a descriptor of no dimension
// (the all-zero one, or an empty one that kept its data type).
bool absent(const md_t *md);
// The canonical copy of a present operand, the zero descriptor otherwise.
md_t or_zero(const md_t *md);

// Sound enough to be looked at: every field in range and every size fits
// (md_valid).
bool sane(const md_t &md);
// A tensor operand: sound, at least one dimension, no negative size.
bool tensor_ok(const md_t &md);
// 2 when any present operand is malformed, else 3 when any carries a
// run-time dimension, else 0.
status_t check_operands(std::initializer_list<const md_t *> mds);
bool same_dims(const md_t &a, const md_t &b);

// Output extent of a window of k taps with dilation d (gap - 1) at stride
// s over an input of in positions padded by pl and pr, with truncating
// division: (in - ((k - 1)(d + 1) + 1) + pl + pr) / s + 1 for a convolution
// or pooling, (in - 1) s + (k - 1)(d + 1) + 1 - pl - pr for a
// deconvolution. False when a parameter is out of range (k, s < 1, d < 0)
// or a quantity of the window arithmetic leaves +-2^60, so that the
// kernels' position arithmetic (output position times stride, minus
// padding, plus tap times dilation) never overflows.
bool window_out(bool transposed, dim_t in, dim_t k, dim_t d, dim_t s,
        dim_t pl, dim_t pr, dim_t &out);

// Accumulation type of a source type: s32 for 8-bit integers, else f32.
int accum_dt(int src_dt);
// A dense row-major descriptor.
md_t plain_md(int ndims, const dim_t *dims, int dt);

// Stores the canonical operands of a convolution or inner-product record
// in the members of direction prop: src and dst are the data operands in
// the forward sense (diff_src and diff_dst backward), wei the (diff)
// weights, bias the (diff) bias (none backward by data).
template <typename desc_t>
void set_dir_mds(desc_t *d, int prop, const md_t *src, const md_t *wei,
        const md_t *bias, const md_t *dst) {
    if (prop == vyxl_backward_data) {
        d->diff_src_desc = md_canonical(*src);
        d->weights_desc = md_canonical(*wei);
        d->diff_dst_desc = md_canonical(*dst);
    } else if (prop == vyxl_backward_weights) {
        d->src_desc = md_canonical(*src);
        d->diff_weights_desc = md_canonical(*wei);
        d->diff_bias_desc = or_zero(bias);
        d->diff_dst_desc = md_canonical(*dst);
    } else {
        d->src_desc = md_canonical(*src);
        d->weights_desc = md_canonical(*wei);
        d->bias_desc = or_zero(bias);
        d->dst_desc = md_canonical(*dst);
    }
}

} // namespace desc_init
} // namespace lib
} // namespace vyxl

#endif
