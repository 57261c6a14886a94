// Support of the library's white-box unit tests: tensors addressed by
// logical position, attributes built through the flat setters, creation of
// one implementation's pd or of the library's choice, and prim_tester_t,
// the steps every primitive family's test takes.
//
// A family test starts from this template:
//  - a table of named cases (shapes, data types, layouts, attributes);
//  - per case, the operation descriptor from the flat *_desc_init and the
//    attribute from attr_builder_t;
//  - prim_tester_t: create() with an implementation's create function (or
//    create_flat() for the library's choice), fill() every input, execute(),
//    and compare() the output with a naive loop over the logical values
//    fill() returned. Small-integer data keeps every f32 sum exact, so the
//    comparison can ask for equality.
#ifndef TESTS_LIB_COMMON_LIB_TESTER_HPP
#define TESTS_LIB_COMMON_LIB_TESTER_HPP

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/attr.hpp"
#include "common/memory_desc.hpp"
#include "common/objects.hpp"
#include "common/primitive_desc.hpp"

namespace vyxl {
namespace lib {
namespace test {

md_t tag_md(const std::vector<dim_t> &dims, int dt, int tag);
md_t strides_md(const std::vector<dim_t> &dims, int dt,
        const std::vector<dim_t> &strides);

// A memory with its own buffer (zeroed); values set and read by logical
// position or by row-major logical index.
class tensor_t {
public:
    explicit tensor_t(const md_t &md);
    ~tensor_t();
    tensor_t(const tensor_t &) = delete;
    tensor_t &operator=(const tensor_t &) = delete;

    const md_t &md() const { return mem_->md; }
    vyxl_memory *mem() const { return mem_; }
    dim_t nelems() const { return md_nelems(mem_->md); }
    void set_l(dim_t l, float v);
    float get_l(dim_t l) const;
    // Fills with small integers from a seed: every product and sum stays
    // exact in f32.
    void fill(int seed, int lo, int hi);
    // Every value in row-major logical order, written or read.
    void fill(const std::vector<float> &logical);
    std::vector<float> read() const;
    // True when every byte of the buffer outside the logical elements
    // (the padding of blocked layouts) is zero.
    bool padding_is_zero() const;

private:
    vyxl_memory *mem_ = nullptr;
};

// Attribute built through the flat setters.
class attr_builder_t {
public:
    attr_builder_t();
    ~attr_builder_t();
    attr_builder_t &oscales(dim_t count, int mask, const float *v);
    attr_builder_t &zero_point(int arg, int32_t v);
    attr_builder_t &zero_point_runtime(int arg);
    attr_builder_t &scale(int arg, float v);
    attr_builder_t &eltwise(int alg, float alpha, float beta);
    attr_builder_t &sum(float scale);
    attr_builder_t &binary(int alg, const md_t &src1);
    const attr_t &get() const;
    const vyxl_primitive_attr *handle() const { return attr_; }

private:
    vyxl_primitive_attr *attr_ = nullptr;
    vyxl_post_ops *po_ = nullptr;
};

const vyxl_engine &engine();

// Creates the pd of one implementation; its status.
status_t make_pd(pd_create_f create, const void *op_desc, const attr_t &attr,
        std::unique_ptr<pd_t> &pd, const pd_t *hint = nullptr);
// Creates the primitive of pd and executes it over args, with the
// scratchpad given as argument 80 or else one of the pd's size.
status_t run(const pd_t &pd, const std::map<int, vyxl_memory *> &args);

// A primitive's scratchpad through the flat interface: the operation
// descriptor, the post-ops of its attribute (none when null), the
// implementation to take, the argument it writes and whether it uses a
// scratchpad at all.
struct scratchpad_case_t {
    const char *name;
    const void *op_desc;
    const vyxl_post_ops *post_ops;
    const char *impl;
    int out_arg;
    bool has_scratchpad;
};

// Runs the case in library and in user scratchpad mode on the same inputs
// and checks: the report (query 6 the library-mode bytes, query 136 the
// user-mode descriptor), that user mode refuses a missing or a short
// argument 80 and writes inside it and nowhere past it, and that both
// modes give the same output. An implementation that is not offered fails
// the case unless may_be_absent (a level the instruction-set limit may
// exclude).
void check_scratchpad_modes(const scratchpad_case_t &c, bool may_be_absent);

// f32 to integer as the library must convert: clamp, nearest even; to
// brain float by the library's rounding.
float round_to(int dt, float v);

// One primitive driven through create, fill, execute and compare.
class prim_tester_t {
public:
    // The pd of one implementation.
    status_t create(pd_create_f create, const void *op_desc,
            const attr_t &attr, const pd_t *hint = nullptr);
    // The library's choice through the flat interface.
    status_t create_flat(const void *op_desc,
            const vyxl_primitive_attr *attr = nullptr);
    const pd_t &pd() const { return *pd_; }

    // The tensor of an argument, made on first use from the pd's
    // descriptor of it, or from md.
    tensor_t &arg(int id);
    tensor_t &arg(int id, const md_t &md);
    // Argument id is given the tensor of argument to (in place).
    void alias(int id, int to) { alias_[id] = to; }
    // Fills the argument with integers in [lo, hi] (rounded to its data
    // type) and returns them in logical order.
    std::vector<float> fill(int id, int seed, int lo, int hi);
    std::vector<float> fill(int id, const std::vector<float> &logical);

    // Creates the primitive and executes it over every argument made.
    status_t execute();

    // Compares the argument's logical values with expected (tolerance
    // relative to |expected|, 0 for equality), reporting the first
    // differences under `name`; the number of differences.
    int compare(int id, const std::vector<float> &expected,
            const std::string &name, float tol = 0.f);

private:
    std::unique_ptr<pd_t> pd_;
    std::map<int, std::unique_ptr<tensor_t>> args_;
    std::map<int, int> alias_;
};

} // namespace test
} // namespace lib
} // namespace vyxl

#endif
