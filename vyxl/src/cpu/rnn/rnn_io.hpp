// Moving recurrent tensors between the user's layouts and the plain
// buffers the cells work on: rows of channels read and written by logical
// position, whole tensors gathered into (and scattered back from) their
// plain logical order.
#ifndef VYXL_CPU_RNN_RNN_IO_HPP
#define VYXL_CPU_RNN_RNN_IO_HPP

#include <algorithm>

#include "common/parallel.hpp"
#include "common/utils.hpp"

namespace vyxl {
namespace lib {
namespace rnn {

// n channels of the row whose first element sits at the logical position
// pos (the channel index pos[ndims-1] included), converted to float.
void load_row(const md_t &md, const void *base, const dim_t *pos, dim_t n,
        float *out);
// The same into u8 codes: u8 tensors are copied, f32 ones quantized as
// saturate(round(x * scale + shift)).
void load_row_q(const md_t &md, const void *base, const dim_t *pos, dim_t n,
        float scale, float shift, uint8_t *out);
// Writes n floats (converted to the tensor's type with rounding and
// saturation) at the row starting at pos.
void store_row(const md_t &md, void *base, const dim_t *pos, dim_t n,
        const float *in);

// Copies every element in logical row-major order into out (elements of
// the tensor's own type), and back.
void gather(const md_t &md, const void *base, void *out);
void scatter(const md_t &md, void *base, const void *in);

// Calls f(i) for the rows [0, n) of `cols` elements each, on as many
// threads as the work fills.
template <typename F>
void for_rows(dim_t n, dim_t cols, F f) {
    parallel_for(n, f, std::max<dim_t>(1, 8192 / std::max<dim_t>(1, cols)));
}

// Address of the element at the logical position pos.
const void *elem_ptr(const md_t &md, const void *base, const dim_t *pos);

} // namespace rnn
} // namespace lib
} // namespace vyxl

#endif
