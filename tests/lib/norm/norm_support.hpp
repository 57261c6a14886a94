// What the normalization tests share: memories in any layout filled and
// read in logical order through reorders, the padding check, the
// exact-statistics data of the harness fills, and the references, written
// in the reference order of operations so that every result compares bit
// for bit.
#ifndef TESTS_LIB_NORM_SUPPORT_HPP
#define TESTS_LIB_NORM_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "flat_engine.hpp"
#include "vyxl.h"

namespace norm_test {

using dims_t = std::vector<vyxl_dim_t>;

using vyxl_test::engine_t;

engine_t &eng();

vyxl_memory_desc_t md_tag(const dims_t &dims, int tag, int dt = vyxl_f32);
vyxl_memory_desc_t md_strides(const dims_t &dims, const dims_t &strides,
        int dt = vyxl_f32);
dims_t dims_of(const vyxl_memory_desc_t &md);
int64_t nelems(const dims_t &dims);

// A memory of the library, its buffer filled with 0xff bytes on creation
// so that nothing relies on zeroed memory.
struct mem_t {
    vyxl_memory_t m = nullptr;
    vyxl_memory_desc_t md {};
    mem_t() = default;
    explicit mem_t(const vyxl_memory_desc_t &d);
    mem_t(const mem_t &) = delete;
    mem_t &operator=(const mem_t &) = delete;
    ~mem_t();
    void *ptr() const;
    float *f32() const { return static_cast<float *>(ptr()); }
};

// Logical (row-major over dims) f32 values in and out of any layout and
// data type; writing rounds to the memory's type.
void write(const mem_t &m, const std::vector<float> &v);
std::vector<float> read(const mem_t &m);

// Whether every element in the padded area of a blocked layout is zero.
bool padding_is_zero(const mem_t &m);

// The value a data type stores for v (bf16: round to nearest even).
float round_to(int dt, float v);

// Runs one primitive; 0 on success.
vyxl_status_t execute(const vyxl_primitive_desc_t pd,
        const std::vector<vyxl_exec_arg_t> &args);

// The first implementation's descriptor for an operation descriptor (null
// with the status when none serves).
vyxl_primitive_desc_t make_pd(const void *od, vyxl_primitive_attr_t attr,
        const_vyxl_primitive_desc_t hint, vyxl_status_t *st);
std::string impl_name(const_vyxl_primitive_desc_t pd);
const vyxl_memory_desc_t &arg_md(const_vyxl_primitive_desc_t pd, int arg);

// The exact-statistics forward fill of one group of L elements (a channel
// or a row): values whose mean and variance f32 gives without rounding in
// the data type's precision. Returns false when the type cannot hold such
// data for L. pos(i) is the logical index of the group's i-th element.
template <typename F>
bool fill_exact_group(std::vector<float> &x, int64_t g, int64_t L, int dt,
        F pos, float &mean, float &var) {
    const int digits = dt == vyxl_bf16 ? 8 : 24;
    const int64_t logL = (int64_t)std::ceil(std::log2((float)L));
    const bool alg1 = digits - logL > 7;
    const int64_t flex = alg1
            ? std::min<int64_t>((digits - logL) / 2 - 1, dt == vyxl_bf16 ? 7 : digits)
            : (digits <= 13 ? digits / 2 : 6);
    if (flex < 3) return false;
    const int64_t mask = (int64_t(1) << flex) - 1;
    const float density = alg1 ? 1.f : std::ldexp(1.f, (int)(digits - 2 * flex)) / (float)L;
    const float m = alg1 ? 0.25f * (float)(1 << (g % 7)) : 0.f;
    float s = 0.f;
    for (int64_t i = 0; i < L; ++i) {
        const int64_t l = 478 * g + i, l2 = l / 2;
        float v = 0.f;
        // Pairs (2t, 2t + 1) share l2: equal magnitudes of opposite signs,
        // kept or dropped together.
        const uint32_t coin = (uint32_t)(257 * l2) * 2654435761u;
        if (alg1 || (float)(coin >> 8) / 16777216.f < density) {
            const int64_t k = (1637 * l2) & mask;
            v = (float)k / (float)(int64_t(1) << flex);
            if (l % 2) v = -v;
        }
        float value = alg1 ? (v + 1.f) * m : v;
        if (L % 2 && i == L - 1) value = m;
        x[(size_t)pos(i)] = value;
        s += (value - m) * (value - m);
    }
    mean = m;
    var = s / (float)L;
    return true;
}

// Deterministic gradient-like values k / 8, |k| <= 20 (exact in bf16).
inline std::vector<float> grad_values(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (float)(((int64_t)i * 7919 + 13) % 41 - 20) / 8.f;
    return v;
}

// One element-wise linear post-op (alpha * y + beta), or none.
struct post_op_t {
    bool on = false;
    float alpha = 0.5f, beta = -0.25f;
    float apply(float y) const { return on ? alpha * y + beta : y; }
};

// Batch normalization (N, C, SP) on logical f32 data.
struct bnorm_ref_t {
    int64_t N, C, SP;
    float eps;
    bool global, use_ss, relu, training;
    post_op_t po;

    int64_t at(int64_t n, int64_t c, int64_t s) const {
        return (n * C + c) * SP + s;
    }
    void fwd(const std::vector<float> &src, const std::vector<float> &mean,
            const std::vector<float> &var, const std::vector<float> &ss,
            std::vector<float> &dst, std::vector<float> &ws) const;
    void bwd(const std::vector<float> &src, const std::vector<float> &mean,
            const std::vector<float> &var, const std::vector<float> &ss,
            const std::vector<float> &ws, const std::vector<float> &ddst,
            std::vector<float> &dsrc, std::vector<float> &dss) const;
};

// Layer normalization of N rows of C columns on logical f32 data.
struct lnorm_ref_t {
    int64_t N, C;
    float eps;
    bool global, use_ss;

    void fwd(const std::vector<float> &src, const std::vector<float> &mean,
            const std::vector<float> &var, const std::vector<float> &ss,
            std::vector<float> &dst) const;
    void bwd(const std::vector<float> &src, const std::vector<float> &mean,
            const std::vector<float> &var, const std::vector<float> &ss,
            const std::vector<float> &ddst, bool weights,
            std::vector<float> &dsrc, std::vector<float> &dss) const;
};

// The sum of n contiguous values (with a mean, of their squared deviations
// from it) in the order the library's statistics fix for every thread count
// and instruction set: value i goes to lane i % 64, each lane sums in
// order, and lane l < 16 takes (l + (l + 32)) + ((l + 16) + (l + 48)) before
// the halves fold pairwise.
float lane64_sum(const float *x, int64_t n, const float *mean = nullptr);

// Runs the forward-training operation `op_desc` (of implementation impl)
// on src and checks the statistics it writes bit for bit.
void expect_statistics(const std::string &what, const void *op_desc,
        const vyxl_memory_desc_t &data, const std::vector<float> &src,
        const std::vector<float> &mean, const std::vector<float> &var,
        const char *impl);

// Values in [-1, 3) whose sums round, from a seed.
std::vector<float> rounding_values(size_t n, uint32_t seed);

// The index of the first element where two vectors differ bit for bit
// (after rounding `expect` to dt), or -1.
int64_t first_difference(const std::vector<float> &got,
        const std::vector<float> &expect, int dt = vyxl_f32);
// A failure naming the case, the tensor and the first differing element.
void expect_same(const std::string &what, const char *tensor,
        const std::vector<float> &got, const std::vector<float> &expect,
        int dt = vyxl_f32);

// The directions of the harness problems.
enum dir_t { fwd_d, fwd_i, bwd_d, bwd_dw };
extern const char *const dir_name[4];
const float eps = 0.0625f;
const unsigned G = vyxl_use_global_stats, S = vyxl_use_scaleshift,
               R = vyxl_fuse_norm_relu;

} // namespace norm_test

#endif
