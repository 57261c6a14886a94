// The reorder primitive descriptor shared by the reorder implementations:
// validation of the descriptor pair and of the attributes a reorder
// accepts, and the translation of the attributes into kernel parameters.
#ifndef VYXL_CPU_REORDER_PD_HPP
#define VYXL_CPU_REORDER_PD_HPP

#include "common/primitive_desc.hpp"
#include "cpu/kernels/reorder_kernels.hpp"

namespace vyxl {
namespace lib {

// What the value pipeline of a reorder applies: output scales, one source
// and one destination zero point, the recurrent quantization parameters,
// sum and element-wise post-ops.
constexpr uint32_t reorder_accepted_attrs = attr_oscale_any | attr_zp_src
        | attr_zp_dst | attr_rnn_data_qparams | attr_rnn_weights_qparams
        | attr_po_sum | attr_po_eltwise;

// Checks what every reorder needs: matching dims, supported data types and
// layouts, and attributes within reorder_accepted_attrs and what the value
// pipeline applies. 0, 2 for a malformed pair, 3 for what no reorder here
// computes.
status_t reorder_check(const md_t &src_md, const md_t &dst_md,
        const attr_t &attr);

// True when the pair has no element to move (a zero dimension).
bool reorder_is_empty(const md_t &src_md, const md_t &dst_md);

// Fills the kernel parameters of one execution: static values from attr,
// run-time scales (513) and zero points (4097, 4113) from ctx. `scales`
// keeps the scale values alive while the kernel runs. `src_md` is the
// resolved source descriptor (it gives the masked dimensions).
status_t reorder_make_params(const attr_t &attr, const md_t &src_md,
        const md_t &dst_md, const exec_ctx_t *ctx, std::vector<float> &scales,
        reorder_params_t &p);

class reorder_pd_t : public pd_t {
public:
    enum class impl_t { direct_copy, generic };

    reorder_pd_t(impl_t impl, const md_t &src_md, const md_t &dst_md,
            const attr_t &attr, const vyxl_engine &engine);

    pd_t *clone() const override { return new reorder_pd_t(*this); }
    const char *name() const override;
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    impl_t impl() const { return impl_; }
    const md_t &src_md() const { return src_md_; }
    const md_t &dst_md() const { return dst_md_; }

private:
    impl_t impl_;
    md_t src_md_, dst_md_;
};

} // namespace lib
} // namespace vyxl

#endif
