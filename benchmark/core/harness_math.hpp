// Reference math shared by the drivers: attributes applied to one reference
// value, element-wise forward and backward kinds, binary kinds and rounding
// to what a data type holds. All are pure and safe to call from workers.
#ifndef HARNESS_MATH_HPP
#define HARNESS_MATH_HPP

#include <cstdint>
#include <vector>

#include "core/harness_attr.hpp"
#include "vyxl_types.h"

void maybe_oscale(const attr_t &attr, float &d, const float *scales, int64_t oc);
void maybe_zero_point(const attr_t &attr, float &d, const int32_t *zero_points,
        int64_t c, int arg, bool opposite_zero_point = false);
// Applies the post-op chain in order; a binary entry with no operand left
// in v_binary_vals makes the value NaN.
void maybe_post_ops(const attr_t &attr, float &val, float sum_val,
        const std::vector<float> &v_binary_vals);

float compute_eltwise_fwd(attr_t::post_ops_t::kind_t kind, float src,
        float scale, float alpha, float beta);
float compute_eltwise_bwd(attr_t::post_ops_t::kind_t kind, float d_dst,
        float src, float alpha, float beta);
float compute_binary(attr_t::post_ops_t::kind_t kind, float x, float y);

// The value saturated and rounded to what dt holds; fatal for an unknown
// data type.
float round_to_nearest_representable(vyxl_data_type_t dt, float value);

#endif
