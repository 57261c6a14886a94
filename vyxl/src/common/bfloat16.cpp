// The library half of the brain-float type: the float conversions.
#include "vyxl_internal.hpp"

#include "utils.hpp"

namespace vyxl {
namespace impl {

bfloat16_t &bfloat16_t::operator=(float f) {
    raw_bits_ = lib::f32_to_bf16_bits(f);
    return *this;
}

bfloat16_t::operator float() const {
    return lib::bf16_bits_to_f32(raw_bits_);
}

} // namespace impl
} // namespace vyxl
