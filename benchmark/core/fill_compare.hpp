// The fill and compare engine shared by the drivers' run units, with the
// common steps of every run: invalid problems, keep-away skips, the end of
// primitive-descriptor creation, binary post-op operands and primitive
// ownership.
//
// Fills draw integers from a pure hash of (kind, index, seed) so that the
// library and the f32 reference agree exactly for any summation order;
// compares walk two plain f32 memories by their own dims.
#ifndef VYXMARK_FILL_COMPARE_HPP
#define VYXMARK_FILL_COMPARE_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/harness_attr.hpp"
#include "core/harness_memory.hpp"
#include "core/vocabulary.hpp"
#include "vyxl.h"

namespace fill_compare {

// The default seed of the drivers' fills.
constexpr uint64_t default_seed = 0x5eed;

// Pure 64-bit hash of (kind, idx, seed).
uint64_t hash(int kind, int64_t idx, uint64_t seed);

// The value of element idx of kind: an integer in [f_min, f_max], or 0
// when flip_coin drops it at the given density.
float fill_value(int kind, int64_t idx, int f_min, int f_max, float density,
        uint64_t seed = default_seed);

// min(1, 32 / K) for a reduction of length K (K <= 0 gives 1).
float fill_density(int64_t K);

// Writes fill_value of every element into the plain f32 memory mem_fp,
// then reorders it into the library memory mem_dt (skipped when mem_dt is
// not initialized or is the same object). A memory with 0 dims or no
// elements is a no-op. OK, or FAIL after the harness line of the reorder.
int fill_int(vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, int kind, int f_min,
        int f_max, float density, uint64_t seed = default_seed);

// The value of element idx of kind on the grid lo, lo + step, ..., hi
// (hi - lo a whole number of steps), drawn by fill_value.
float grid_value(int kind, int64_t idx, float lo, float hi, float step,
        uint64_t seed = default_seed);

// Writes value(i) into every element i of the plain f32 memory mem_fp, then
// reorders it into mem_dt, as fill_int does.
int fill_values(vyx_mem_t &mem_dt, vyx_mem_t &mem_fp,
        const std::function<float(int64_t)> &value);

// Threshold of an exact-arithmetic output with the post-op chain of attr:
// base, widened for an element-wise post-op other than RELU, BRELU, CLIP,
// LINEAR, ABS and SQUARE to 1e-5 (f32), 2^-7 (bf16), 2^-10 (f16) or 1
// (integers).
float post_ops_eps(const attr_t &attr, vyxl_data_type_t dt, float base);

// Compares got_fp (library result as plain f32) with exp_fp (reference, plain
// f32) element by element over the memory's own dims. exp is rounded to
// out_dt first. Counts into res->total and res->errors, prints bad
// elements ("[%4ld][%s][%s] exp:%12g got:%12g diff:%8g rdiff:%8g") and the
// "@@@ [kind] total:.. errors:.." summary as the verbosity asks. Errors:
// FAILED and FAIL. Otherwise, when final and the state is NOT_TESTED, the
// state becomes PASSED, or MISTRUSTED when all n >= 2 expected values are
// equal. An empty memory passes and counts nothing.
// With mag (plain f32, the same dims), the difference is taken relative to
// max(|exp|, mag) instead of |exp|: the magnitude of the terms that make a
// point bounds the rounding noise of a method that is not exact, also where
// the terms cancel. The bound then holds before the rounding to out_dt: got
// also passes when it is out_dt's rounding of a value within eps * max(|exp|,
// mag) of exp.
int compare(const vyx_mem_t &got_fp, const vyx_mem_t &exp_fp,
        vyxl_data_type_t out_dt, float eps, const char *kind_name,
        res_t *res, bool final, const vyx_mem_t *mag = nullptr);

// Prints "ERROR: <driver>: invalid problem: <reason>" on standard error,
// marks the problem FAILED and returns FAIL.
int invalid_problem(res_t *res, const std::string &reason);

// Marks the problem SKIPPED with SKIP_CASE_NOT_SUPPORTED and prints
// "SKIPPED: <reason>" at verbose >= 2.
void skip_case(res_t *res, const std::string &reason);

// The end of a driver's init_pd after vyxl_primitive_desc_create returned
// status: 3 marks UNIMPLEMENTED (OK); another failure prints the harness
// line "init_status" for func/line and returns the status; success stores
// the implementation name, applies the skip-impl filter (SKIP_IMPL_MATCH,
// the descriptor destroyed and pd null) or prints it at verbose >= 5.
int end_init_pd(int status, vyxl_primitive_desc_t &pd, res_t *res,
        const char *func, int line);

// Marks the problem SKIPPED with SKIP_NOT_ENOUGH_RAM (printing why at
// verbose >= 2) when one of its tensors, given by dims, would take 2^59
// bytes or more (the library refuses to describe a tensor whose byte size
// does not fit 64 bits) or, with the memory check on, when four bytes per
// element of it pass the RAM limit (the check after creation would skip it
// anyway): the problem is skipped before any descriptor or attribute array
// is made. True when it did.
bool skip_too_large(res_t *res, const std::vector<dims_t> &tensors);

// Whether a problem's memories and the two plain f32 copies per data
// argument that the reference and the comparison keep fit in 0.75 of the
// machine's memory: the library memories of every data argument of pd, or
// of real_mds when given (a descriptor with sizes given only at execution
// reports no size), plus the scratchpad and the extra bytes a reference
// allocates for itself. Over the limit, at verbose >= 2, prints how much was
// asked. True under --mem-check=false.
bool reference_copies_fit(const_vyxl_primitive_desc_t pd,
        const std::vector<vyxl_memory_desc_t> &real_mds = {},
        double extra_bytes = 0);

// The memory check of a run unit, made on the primitive descriptor before
// the primitive is created (creation already allocates the scratchpad):
// vyx_mem_t::check_mem_size, then reference_copies_fit. Over the limit: the
// descriptor is destroyed, pd null, the problem SKIPPED with
// SKIP_NOT_ENOUGH_RAM, and false is returned.
bool fits_in_memory(vyxl_primitive_desc_t &pd, res_t *res);

// Binary post-op operands of a primitive: one library memory (descriptor
// queried from pd) and one plain f32 memory per binary entry of attr, in
// chain order, filled from [-2, 2] for MUL and from [in_min, in_max]
// otherwise. args gets the ids 16384 * (i + 1) + 2.
struct binary_po_t {
    std::vector<int> args;
    std::vector<vyx_mem_t> mem_dt;
    std::vector<vyx_mem_t> mem_fp;
};
int setup_binary_po(const_vyxl_primitive_desc_t pd, const attr_t &attr,
        int in_min, int in_max, binary_po_t &po);

// The descriptor that pd reports for an execution argument (zero when
// none).
vyxl_memory_desc_t query_md(const_vyxl_primitive_desc_t pd, int arg);

// Owns a primitive: destroyed on every return. A destroy failure is the
// fatal library line.
class prim_holder_t {
public:
    prim_holder_t() = default;
    ~prim_holder_t() { reset(); }
    prim_holder_t(const prim_holder_t &) = delete;
    prim_holder_t &operator=(const prim_holder_t &) = delete;

    // The slot init_prim writes the primitive into.
    vyxl_primitive_t *out() { return &p_; }
    operator vyxl_primitive_t() const { return p_; }
    vyxl_primitive_t get() const { return p_; }
    void reset();

private:
    vyxl_primitive_t p_ = nullptr;
};

} // namespace fill_compare

#endif
