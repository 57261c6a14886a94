// Shuffle primitives: the axis of C = G x K positions read as G groups of K
// is written as K groups of G (input position a * K + b goes to b * G + a);
// backward applies the inverse, the same walk with G and K swapped. Data
// movement only, so every data type is one element size. dense_shuffle
// copies whole inner rows of plain dense tensors; generic_shuffle walks any
// layout through per-dimension offsets.
#include <cstring>
#include <memory>

#include "common/memory_desc.hpp"
#include "common/parallel.hpp"
#include "common/primitive_desc.hpp"
#include "cpu/cpu_impls.hpp"
#include "cpu/pd_helpers.hpp"
#include "cpu/softmax/axis_view.hpp"

namespace vyxl {
namespace lib {

namespace {

class shuffle_pd_t : public pd_t {
public:
    shuffle_pd_t(const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine, bool dense)
        : pd_t(vyxl_shuffle, &od, &attr, engine), dense_(dense) {}

    pd_t *clone() const override { return new shuffle_pd_t(*this); }
    const char *name() const override {
        return dense_ ? "dense_shuffle" : "generic_shuffle";
    }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

    status_t init(const pd_t *) {
        const auto &d = op_desc_.shuffle;
        const md_t &md = d.data_desc;
        if (md_is_any(md) || md.format_kind != vyxl_blocked || !md_usable(md)
                || !dt_computed(md.data_type))
            return vyxl_unimplemented;
        VYXL_CHECK(attr_check(attr_, accepted_attrs()));
        dim_t outer, C, inner;
        if (dense_ && !plain_shape(md, d.axis, outer, C, inner))
            return vyxl_unimplemented;
        const bool fwd = prop_kind() != vyxl_backward_data;
        add_arg(fwd ? VYXL_ARG_SRC : VYXL_ARG_DIFF_DST, md, arg_usage_t::input);
        add_arg(fwd ? VYXL_ARG_DST : VYXL_ARG_DIFF_SRC, md,
                arg_usage_t::output);
        return vyxl_success;
    }

    bool dense() const { return dense_; }
    const vyxl_shuffle_desc_t &desc() const { return op_desc_.shuffle; }
    // The group count of the walk: G forward, K backward.
    dim_t walk_group() const {
        const auto &d = desc();
        return prop_kind() == vyxl_backward_data
                ? d.data_desc.dims[d.axis] / d.group_size
                : d.group_size;
    }

private:
    // No attribute in any direction.
    uint32_t accepted_attrs() const { return 0; }

    bool dense_;
};

class shuffle_t : public primitive_t {
public:
    using primitive_t::primitive_t;

    status_t execute(const exec_ctx_t &ctx) const override {
        const auto *pd = static_cast<const shuffle_pd_t *>(this->pd());
        const auto &d = pd->desc();
        const md_t &md = d.data_desc;
        if (md_nelems(md) == 0) return vyxl_success;
        const bool fwd = pd->prop_kind() != vyxl_backward_data;
        const char *src = static_cast<const char *>(
                ctx.data(fwd ? VYXL_ARG_SRC : VYXL_ARG_DIFF_DST));
        char *dst = static_cast<char *>(
                ctx.data(fwd ? VYXL_ARG_DST : VYXL_ARG_DIFF_SRC));
        if (!src || !dst) return vyxl_invalid_arguments;
        const dim_t g = pd->walk_group();
        const dim_t C = md.dims[d.axis], K = C / g;
        // Output position q of the axis reads input position from(q).
        auto from = [=](dim_t q) { return (q % g) * K + q / g; };
        const size_t es = dt_size(md.data_type);
        if (pd->dense()) {
            dim_t outer = 0, c = 0, inner = 0;
            plain_shape(md, d.axis, outer, c, inner);
            const dim_t base = md_base(md);
            const size_t row = (size_t)inner * es;
            parallel_for(outer * C, [&](dim_t it) {
                const dim_t o = it / C, q = it % C;
                std::memcpy(dst + (base + (o * C + q) * inner) * es,
                        src + (base + (o * C + from(q)) * inner) * es, row);
            }, 16);
            return vyxl_success;
        }
        const slices_t sl(md, d.axis);
        parallel_for(md_nelems(md) / C, [&](dim_t s) {
            const dim_t o = sl.start(s);
            for (dim_t q = 0; q < C; ++q)
                std::memcpy(dst + (o + sl.at(q)) * es,
                        src + (o + sl.at(from(q))) * es, es);
        }, 16);
        return vyxl_success;
    }
};

status_t shuffle_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    return make_primitive<shuffle_t>(p, *this);
}

} // namespace

status_t shuffle_dense_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<shuffle_pd_t>(
            pd, vyxl_shuffle, od, attr, engine, hint, true);
}

status_t shuffle_generic_create(pd_t **pd, const op_desc_t &od,
        const attr_t &attr, const vyxl_engine &engine, const pd_t *hint) {
    return make_pd<shuffle_pd_t>(
            pd, vyxl_shuffle, od, attr, engine, hint, false);
}

} // namespace lib
} // namespace vyxl
