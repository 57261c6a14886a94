// Convolution and deconvolution primitive descriptors: data-type and
// attribute validation and layouts for "any" (the create functions are
// declared in cpu_impls.hpp).
#ifndef VYXL_CPU_CONV_CONV_PD_HPP
#define VYXL_CPU_CONV_CONV_PD_HPP

#include "cpu/conv/blocked_conv.hpp"
#include "cpu/conv/conv_conf.hpp"
#include "cpu/conv/gemm_conv_kernels.hpp"
#include "cpu/conv/wino_conv_kernels.hpp"

namespace vyxl {
namespace lib {

// Which loops an implementation runs.
enum class conv_impl_t { direct, gemm, wino, blocked };

class conv_pd_t : public pd_t {
public:
    conv_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, conv_impl_t impl);

    pd_t *clone() const override { return new conv_pd_t(*this); }
    const char *name() const override;
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    // 0 when this implementation serves the request, else 3.
    status_t init(const pd_t *hint);

    bool deconv() const { return kind_ == vyxl_deconvolution; }
    conv_impl_t impl() const { return impl_; }
    int prop() const { return op_desc_.conv.prop_kind; }
    const conv_shape_t &shape() const { return shape_; }
    // What the blocked loops settled (impl() == blocked).
    const bconv_conf_t &blocked_conf() const { return bconf_; }
    // Settled descriptors in the direction's own roles: src is the
    // (diff) source, wei the (diff) weights, bias the (diff) bias, dst the
    // (diff) destination.
    const md_t &src_md() const { return src_md_; }
    const md_t &wei_md() const { return wei_md_; }
    const md_t &bias_md() const { return bias_md_; }
    const md_t &dst_md() const { return dst_md_; }

    // Post-ops the convolution stage applies: the whole chain, or with a
    // fused depthwise entry the entries before it.
    const post_ops_t &conv_post_ops() const { return conv_po_; }

    // A fused depthwise 3x3 post-op: the convolution writes an intermediate
    // of the descriptor's destination (mid_md), which a depthwise stage
    // reads to produce dst_md with its own weights, bias, scales and the
    // entries after it in the chain.
    bool fused_dw() const { return dw_idx_ >= 0; }
    const post_op_t &dw_op() const { return attr_.post_ops.entries[dw_idx_]; }
    const md_t &mid_md() const { return mid_md_; }
    const md_t &dw_wei_md() const { return dw_wei_md_; }
    const md_t &dw_bias_md() const { return dw_bias_md_; }
    const conv_shape_t &dw_shape() const { return dw_shape_; }
    const post_ops_t &dw_post_ops() const { return dw_po_; }

    // The scratchpad holds the fused intermediate (at offset 0), then the
    // work buffers of the GEMM or Winograd loops (at loop_scratch_offset()),
    // as their plan (the one with bytes) gives them.
    const gemm_conv_plan_t &gemm_plan() const { return plan_; }
    const wino_conv_plan_t &wino_plan() const { return wino_plan_; }
    size_t loop_scratch_offset() const;

private:
    status_t check_data_types() const;
    uint32_t accepted_attrs() const;
    status_t check_attr() const;
    status_t check_winograd() const;
    status_t settle_layouts(const pd_t *hint);
    status_t init_dw_fusion();

    conv_impl_t impl_;
    conv_shape_t shape_;
    bconv_conf_t bconf_;
    md_t src_md_{}, wei_md_{}, bias_md_{}, dst_md_{};
    post_ops_t conv_po_;
    int dw_idx_ = -1;
    md_t mid_md_{}, dw_wei_md_{}, dw_bias_md_{};
    conv_shape_t dw_shape_;
    post_ops_t dw_po_;
    gemm_conv_plan_t plan_;
    wino_conv_plan_t wino_plan_;
};

} // namespace lib
} // namespace vyxl

#endif
