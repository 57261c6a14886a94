// Test support: tensors addressed by logical position, attribute building
// through the flat setters, and direct creation and execution of one
// implementation.
#ifndef TESTS_LIB_MATRIX_MATRIX_TEST_UTIL_HPP
#define TESTS_LIB_MATRIX_MATRIX_TEST_UTIL_HPP

#include <map>
#include <memory>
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

// A memory with its own buffer; values set and read by logical position
// or by row-major logical index.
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

private:
    vyxl_primitive_attr *attr_ = nullptr;
    vyxl_post_ops *po_ = nullptr;
};

const vyxl_engine &engine();

// Creates the pd of one implementation; its status.
status_t make_pd(pd_create_f create, const void *op_desc, const attr_t &attr,
        std::unique_ptr<pd_t> &pd, const pd_t *hint = nullptr);
// Creates the primitive of pd and executes it over args.
status_t run(const pd_t &pd, const std::map<int, vyxl_memory *> &args);

// f32 to integer as the library must convert: clamp, nearest even.
float round_to(int dt, float v);

} // namespace test
} // namespace lib
} // namespace vyxl

#endif
