// Weighted sum of n sources into one destination, any layouts and
// supported data types; the loops are in sum_kernels.
#include <vector>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/sum/sum_kernels.hpp"

namespace vyxl {
namespace lib {

namespace {

// Holds its own copies of the descriptors and weights, so the arrays passed in need only last
// through construction. Entry i of src_mds_ and of scales_ belongs to argument
// VYXL_ARG_MULTIPLE_SRC + i.
class sum_pd_t : public pd_t {
public:
    sum_pd_t(const md_t &dst_md, int n, const float *scales,
            const md_t *src_mds, const attr_t &attr,
            const vyxl_engine &engine)
        : pd_t(vyxl_sum, nullptr, &attr, engine)
        , dst_md_(dst_md)
        , src_mds_(src_mds, src_mds + n)
        , scales_(scales, scales + n) {
        for (int i = 0; i < n; ++i)
            add_arg(VYXL_ARG_MULTIPLE_SRC + i, src_mds[i], arg_usage_t::input);
        add_arg(VYXL_ARG_DST, dst_md, arg_usage_t::output);
    }

    pd_t *clone() const override { return new sum_pd_t(*this); }
    const char *name() const override { return "generic_sum"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    const md_t &dst_md() const { return dst_md_; }
    const std::vector<md_t> &src_mds() const { return src_mds_; }
    const std::vector<float> &scales() const { return scales_; }

protected:
    // Writes each weight's bit pattern in decimal, so two lists give the same string only when
    // they match bit for bit and in order: {1.f, 0.f} gives "1065353216,0,", while -0.f in second
    // place would differ.
    std::string extra_key() const override {
        std::string k;
        for (float s : scales_) {
            uint32_t u;
            std::memcpy(&u, &s, sizeof(u));
            k += std::to_string(u) + ",";
        }
        return k;
    }

private:
    md_t dst_md_;
    std::vector<md_t> src_mds_;
    std::vector<float> scales_;
};

class generic_sum_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const sum_pd_t *>(this->pd());
        const md_t &dmd = pd->dst_md();
        const auto &smds = pd->src_mds();
        const auto &sc = pd->scales();
        const int n = (int)smds.size();
        // Comes before the buffer lookups, so an empty destination succeeds even when its pointers
        // are null.
        if (md_nelems(dmd) == 0) return vyxl_success;
        void *dst = ctx.data(VYXL_ARG_DST);
        std::vector<const void *> src(n);
        for (int i = 0; i < n; ++i) {
            src[i] = ctx.data(VYXL_ARG_MULTIPLE_SRC + i);
            if (!src[i]) return vyxl_invalid_arguments;
        }
        if (!dst) return vyxl_invalid_arguments;
        sum_run(dmd, dst, smds, src, sc);
        return vyxl_success;
    }
};

status_t sum_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    p = std::make_shared<generic_sum_t>(*this);
    return vyxl_success;
}

} // namespace

// *pd is set only once every check has passed; on failure it keeps its old value. On success the
// caller receives a newly allocated object.
status_t sum_generic_create(pd_t **pd, const md_t &dst_md, int n,
        const float *scales, const md_t *src_mds, const attr_t &attr,
        const vyxl_engine &engine) {
    if (n <= 0 || !scales || !src_mds) return vyxl_invalid_arguments;
    // Runtime descriptors are turned away before shapes are compared, so they report unimplemented
    // even if the ranks differ too.
    for (int i = 0; i < n; ++i)
        if (md_has_runtime(src_mds[i])) return vyxl_unimplemented;
    if (md_has_runtime(dst_md)) return vyxl_unimplemented;
    for (int i = 0; i < n; ++i) {
        // Sources are not broadcast, because sum_run reads them all at the destination's position:
        // a {2, 1} source for a {2, 3} destination is rejected.
        if (src_mds[i].ndims != dst_md.ndims) return vyxl_invalid_arguments;
        for (int k = 0; k < dst_md.ndims; ++k)
            if (src_mds[i].dims[k] != dst_md.dims[k])
                return vyxl_invalid_arguments;
    }
    // No attributes.
    VYXL_CHECK(attr_check(attr, 0));
    // The shapes match by now, so an empty destination means empty sources, and execute returns
    // before touching data.
    if (md_nelems(dst_md) != 0) {
        VYXL_CHECK(data_md_check(dst_md));
        for (int i = 0; i < n; ++i)
            VYXL_CHECK(data_md_check(src_mds[i]));
    }
    *pd = new sum_pd_t(dst_md, n, scales, src_mds, attr, engine);
    return vyxl_success;
}

} // namespace lib
} // namespace vyxl
