// The depthwise-fusion check: a convolution with a fused depthwise 3x3
// post-op compared with the two convolutions run one after the other.
#ifndef VYXMARK_CONV_DW_FUSION_HPP
#define VYXMARK_CONV_DW_FUSION_HPP

#include <memory>

#include "drivers/conv/conv.hpp"

namespace conv_dw_fusion {

using prb_t = conv::prb_t;
using alg_t = conv::alg_t;

int doit(const prb_t *p, res_t *r);
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t dir, const_vyxl_primitive_desc_t hint);
vyxl_primitive_attr_t create_vyxl_fusion_attr(const prb_t *p, int64_t scale_cnt);
std::unique_ptr<prb_t> get_first_conv_prb(const prb_t *p);
std::unique_ptr<prb_t> get_fused_conv_prb(const prb_t *p);
void check_known_skipped_case(const prb_t *p, res_t *r);

} // namespace conv_dw_fusion

#endif
