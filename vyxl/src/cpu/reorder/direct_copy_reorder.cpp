// Reorder between two identical dense layouts of one data type without
// attributes: a parallel byte copy of the whole buffer (padding included,
// which is zero in the source and must be zero in the destination).
#include "common/memory_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/kernels/copy_kernels.hpp"
#include "cpu/reorder/reorder_pd.hpp"

namespace vyxl {
namespace lib {

namespace {

// The elements and their padding fill the buffer from its first byte.
bool dense_from_start(const md_t &md) {
    if (md.offset0 != 0) return false;
    for (int d = 0; d < md.ndims; ++d)
        if (md.padded_offsets[d] != 0) return false;
    return (size_t)md_nelems(md, true) * dt_size(md.data_type) == md_size(md);
}

class direct_copy_reorder_t : public primitive_t {
public:
    using primitive_t::primitive_t;
    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const reorder_pd_t *>(this->pd());
        const char *src = ctx.data_as<const char>(VYXL_ARG_FROM);
        char *dst = ctx.data_as<char>(VYXL_ARG_TO);
        if (!src || !dst) return vyxl_invalid_arguments;
        if (src != dst)
            parallel_copy(dst, src, (int64_t)md_size(pd->dst_md()));
        return vyxl_success;
    }
};

} // namespace

std::shared_ptr<primitive_t> make_direct_copy_reorder(const reorder_pd_t &pd) {
    return std::make_shared<direct_copy_reorder_t>(pd);
}

status_t reorder_direct_copy_create(pd_t **pd, const md_t &src_md,
        const md_t &dst_md, const attr_t &attr, const vyxl_engine &engine) {
    VYXL_CHECK(reorder_check(src_md, dst_md, attr));
    // No attributes: the copy moves bits.
    VYXL_CHECK(attr_check(attr, 0));
    if (reorder_is_empty(src_md, dst_md)
            || md_has_runtime(src_md) || md_has_runtime(dst_md)
            || src_md.data_type != dst_md.data_type
            || !md_same_layout(src_md, dst_md) || !dense_from_start(src_md)
            || !dense_from_start(dst_md))
        return vyxl_unimplemented;
    *pd = new reorder_pd_t(reorder_pd_t::impl_t::direct_copy, src_md, dst_md,
            attr, engine);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
