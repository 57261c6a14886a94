// A test implementation list in place of the CPU one: two eltwise
// implementations that copy src to dst (a dense one first, then a generic
// one that takes any layout), and a convolution whose primitive cannot be
// created. Linked with the library's object model only.
#include <map>

#include "common/memory_desc.hpp"
#include "common/primitive_desc.hpp"
#include "test_impls.hpp"

namespace test_impls {
// A lookup by primitive kind hands out lists of create functions; each of these either refuses
// with vyxl_unimplemented or allocates a descriptor, whose create_primitive then makes the
// executing object or fails. Eltwise primitives report through two globals: the scratchpad pointer
// of the latest execution, and a count that the constructor raises and the destructor lowers. Both
// are plain variables, so their readings presume that creation, execution and destruction do not
// overlap between threads. Reorder, sum and concat get empty lists.
void *last_scratchpad = nullptr;
int live_primitives = 0;
} // namespace test_impls

namespace vyxl {
namespace lib {
namespace {

class copy_pd_t : public pd_t {
public:
    copy_pd_t(const char *name, const op_desc_t &od, const attr_t &attr,
            const vyxl_engine &engine)
        : pd_t(vyxl_eltwise, &od, &attr, engine), name_(name) {
        const md_t &data = od.eltwise.data_desc;
        add_arg(VYXL_ARG_SRC, data, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, data, arg_usage_t::output);
        set_scratchpad_size(test_impls::scratchpad_bytes);
    }
    pd_t *clone() const override { return new copy_pd_t(*this); }
    const char *name() const override { return name_; }
    status_t create_primitive(std::shared_ptr<primitive_t> &p) const override;

private:
    // Only the pointer is kept, and clones share it, so the name must outlive every copy; the
    // create functions pass string literals.
    const char *name_;
};

class copy_t : public primitive_t {
public:
    explicit copy_t(const pd_t &pd) : primitive_t(pd) {
        ++test_impls::live_primitives;
    }
    ~copy_t() override { --test_impls::live_primitives; }
    status_t execute(const exec_ctx_t &ctx) const override {
        test_impls::last_scratchpad = ctx.scratchpad();
        // Writes every byte the descriptor asked for, so the buffer must really hold
        // scratchpad_bytes; a null scratchpad is skipped.
        if (ctx.scratchpad())
            std::memset(ctx.scratchpad(), 0xA5, test_impls::scratchpad_bytes);
        const md_t &md = *pd()->arg_md(VYXL_ARG_SRC);
        const float *src = ctx.data_as<const float>(VYXL_ARG_SRC);
        float *dst = ctx.data_as<float>(VYXL_ARG_DST);
        // One descriptor gives the offsets on both sides, because the constructor registers the
        // same data_desc for source and destination. Going through md_off_l makes the loop serve
        // blocked or padded layouts as well as dense ones.
        for (dim_t i = 0; i < md_nelems(md); ++i)
            dst[md_off_l(md, i)] = src[md_off_l(md, i)];
        return vyxl_success;
    }
};

status_t copy_pd_t::create_primitive(std::shared_ptr<primitive_t> &p) const {
    p = std::make_shared<copy_t>(*this);
    return vyxl_success;
}

// Compares the attribute key with that of default attributes carrying the same scratchpad mode, so
// a request may choose its scratchpad mode, but another setting that shows in the key is refused.
// A layout still left as "any" is refused too, since the copy needs real offsets.
bool servable(const op_desc_t &od, const attr_t &attr) {
    const md_t &d = od.eltwise.data_desc;
    attr_t plain;
    plain.scratchpad_mode = attr.scratchpad_mode;
    return d.data_type == vyxl_f32 && !md_is_any(d)
            && attr.key() == plain.key();
}

status_t dense_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *) {
    // A dense f32 tensor passes this test and the generic one alike, so the order in impl_list
    // decides which of the two is offered first.
    if (!servable(od, attr) || !md_is_plain_dense(od.eltwise.data_desc))
        return vyxl_unimplemented;
    *pd = new copy_pd_t("test_dense_copy", od, attr, engine);
    return vyxl_success;
}

status_t generic_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *) {
    if (!servable(od, attr)) return vyxl_unimplemented;
    *pd = new copy_pd_t("test_generic_copy", od, attr, engine);
    return vyxl_success;
}

class conv_pd_t : public pd_t {
public:
    conv_pd_t(const op_desc_t &od, const attr_t &attr, const vyxl_engine &e)
        : pd_t(vyxl_convolution, &od, &attr, e) {
        add_arg(VYXL_ARG_SRC, od.conv.src_desc, arg_usage_t::input);
        add_arg(VYXL_ARG_WEIGHTS, od.conv.weights_desc, arg_usage_t::input);
        // A bias descriptor with zero dimensions means no bias, and then the argument is not
        // registered.
        if (od.conv.bias_desc.ndims)
            add_arg(VYXL_ARG_BIAS, od.conv.bias_desc, arg_usage_t::input);
        add_arg(VYXL_ARG_DST, od.conv.dst_desc, arg_usage_t::output);
    }
    pd_t *clone() const override { return new conv_pd_t(*this); }
    const char *name() const override { return "test_conv"; }
    status_t create_primitive(std::shared_ptr<primitive_t> &) const override {
        return vyxl_unimplemented;
    }
};

status_t conv_create(pd_t **pd, const op_desc_t &od, const attr_t &attr,
        const vyxl_engine &engine, const pd_t *) {
    *pd = new conv_pd_t(od, attr, engine);
    return vyxl_success;
}

} // namespace

const std::vector<pd_create_f> &impl_list(int primitive_kind) {
    // The map is allocated once, on the first call, and never deleted, so the references returned
    // stay valid even while static destructors run.
    static const auto *lists = new std::map<int, std::vector<pd_create_f>> {
            {vyxl_eltwise, {dense_create, generic_create}},
            {vyxl_convolution, {conv_create}},
    };
    static const auto *none = new std::vector<pd_create_f>();
    // A kind without an entry yields an empty list rather than an error.
    auto it = lists->find(primitive_kind);
    return it == lists->end() ? *none : it->second;
}

const std::vector<reorder_pd_create_f> &reorder_impl_list() {
    static const auto *list = new std::vector<reorder_pd_create_f>();
    return *list;
}

const std::vector<sum_pd_create_f> &sum_impl_list() {
    static const auto *list = new std::vector<sum_pd_create_f>();
    return *list;
}

const std::vector<concat_pd_create_f> &concat_impl_list() {
    static const auto *list = new std::vector<concat_pd_create_f>();
    return *list;
}

} // namespace lib
} // namespace vyxl
