// The fill and compare engine of the run units and their common steps.
#include "core/fill_compare.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <unistd.h>

#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/utils.hpp"
#include "core/vocabulary.hpp"

namespace fill_compare {

// Produces repeatable test data, judges library output against reference values, and settles cases
// that cannot run. The fill functions write a plain f32 memory and reorder it into the library's
// memory, so both sides start from the same values. compare rounds each expected value to the
// output type and adds its counts to res. The steps around creation report an early end through
// res->state, and a rejected primitive descriptor is left null. Memory limits are checked on
// tensor shapes alone or on a created descriptor.
uint64_t hash(int kind, int64_t idx, uint64_t seed) {
    // The kind takes the top byte, so equal positions in different tensors get different inputs.
    // Nothing else but index and seed enters, which makes a fill independent of thread count and
    // order.
    uint64_t z = seed * 0x9E3779B97F4A7C15ull ^ ((uint64_t)kind << 56)
            ^ (uint64_t)idx;
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

float fill_value(int kind, int64_t idx, int f_min, int f_max, float density,
        uint64_t seed) {
    const uint64_t h = hash(kind, idx, seed);
    // The shift clears the sign bit, so the coin receives a non-negative number.
    if (density < 1.f && !flip_coin((int64_t)(h >> 1), density)) return 0.f;
    // Both ends are included: -4 to 4 gives 9 values, and a remainder of 0 to 8 is added to -4.
    // The 64-bit arithmetic keeps even the full int range from overflowing.
    const uint64_t range = (uint64_t)((int64_t)f_max - f_min + 1);
    if (range == 0 || f_max < f_min) return (float)f_min;
    return (float)(f_min + (int64_t)((h >> 17) % range));
}

float fill_density(int64_t K) {
    // Beyond 32 the density falls so that about 32 non-zero values remain on average: K = 128
    // gives 0.25.
    if (K <= 32) return 1.f;
    return 32.f / (float)K;
}

int fill_int(vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, int kind, int f_min,
        int f_max, float density, uint64_t seed) {
    const int64_t n = mem_fp.nelems();
    if (mem_fp.ndims() == 0 || n == 0) return OK;
    float *p = static_cast<float *>(mem_fp.mapped_ptr());
    vyxl::impl::parallel_nd(n, [&](int64_t i) {
        p[i] = fill_value(kind, i, f_min, f_max, density, seed);
    });
    // With no library memory, or the same object passed twice, the plain fill is already the whole
    // result.
    if (!mem_dt.is_initialized() || &mem_dt == &mem_fp) return OK;
    return harness_check(
            "int fill_compare::fill_int(vyx_mem_t &, vyx_mem_t &, int, int, "
            "int, float, uint64_t)",
            53, "mem_dt.reorder(mem_fp)", mem_dt.reorder(mem_fp));
}

float grid_value(int kind, int64_t idx, float lo, float hi, float step,
        uint64_t seed) {
    // Rounding keeps the top grid point when the division lands just below a whole number. From -1
    // to 1 by 0.25, n is 8 and there are 9 possible values.
    const int n = (int)std::lround((hi - lo) / step);
    return lo + step * fill_value(kind, idx, 0, n, 1.f, seed);
}

int fill_values(vyx_mem_t &mem_dt, vyx_mem_t &mem_fp,
        const std::function<float(int64_t)> &value) {
    const int64_t n = mem_fp.nelems();
    if (mem_fp.ndims() == 0 || n == 0) return OK;
    float *p = static_cast<float *>(mem_fp.mapped_ptr());
    // value runs on several threads in no fixed order, so it must depend on i alone or guard
    // whatever it shares.
    vyxl::impl::parallel_nd(n, [&](int64_t i) { p[i] = value(i); });
    if (!mem_dt.is_initialized() || &mem_dt == &mem_fp) return OK;
    return harness_check(
            "int fill_compare::fill_values(vyx_mem_t &, vyx_mem_t &, const "
            "std::function<float (int64_t)> &)",
            97, "mem_dt.reorder(mem_fp)", mem_dt.reorder(mem_fp));
}

float post_ops_eps(const attr_t &attr, vyxl_data_type_t dt, float base) {
    using po = attr_t::post_ops_t;
    bool inexact = false;
    for (const auto &e : attr.post_ops.entry) {
        if (!e.is_eltwise_kind()) continue;
        switch (e.kind) {
            // An eltwise kind outside this list selects the wider threshold; entries that are not
            // eltwise have no influence.
            case po::RELU:
            case po::BRELU:
            case po::CLIP:
            case po::LINEAR:
            case po::ABS:
            case po::SQUARE: break;
            default: inexact = true; break;
        }
    }
    if (!inexact) return base;
    float wide;
    switch (dt) {
        case vyxl_f32: wide = 1e-5f; break;
        case vyxl_bf16: wide = 1.f / 128.f; break;
        case vyxl_f16: wide = 1.f / 1024.f; break;
        default: wide = 1.f; break;
    }
    // The result never goes below base: bf16 with base 0 rises to 1/128, while a larger base
    // stays.
    return base > wide ? base : wide;
}

namespace {

std::string idx_tuple(const vyx_mem_t &mem, int64_t i) {
    const dims_t dims(mem.dims(), mem.dims() + mem.ndims());
    const dims_t pos = off2dims_idx(dims, i);
    std::string s;
    for (size_t d = 0; d < pos.size(); ++d) {
        if (d) s += ",";
        s += std::to_string(pos[d]);
    }
    return s;
}

} // namespace

// Expects got_fp as the library's output in f32 and exp_fp as the reference before rounding.
// Totals and errors add up in res over several calls, so one problem can compare several tensors;
// only the final call may set a passing state.
int compare(const vyx_mem_t &got_fp, const vyx_mem_t &exp_fp,
        vyxl_data_type_t out_dt, float eps, const char *kind_name,
        res_t *res, bool final, const vyx_mem_t *mag) {
    // A tensor without dimensions counts as absent: n is 0 and the loop reads nothing.
    const int64_t n = exp_fp.ndims() == 0 ? 0 : exp_fp.nelems();
    const float *got = static_cast<const float *>(got_fp.mapped_ptr());
    const float *expv = static_cast<const float *>(exp_fp.mapped_ptr());
    const float *magv = mag && mag->ndims() != 0
            ? static_cast<const float *>(mag->mapped_ptr())
            : nullptr;

    int64_t errors = 0;
    double max_diff = 0, max_rdiff = 0;
    bool all_equal = true;
    float first_exp = 0.f;
    for (int64_t i = 0; i < n; ++i) {
        const float e = round_to_nearest_representable(out_dt, expv[i]);
        const float g = got[i];
        if (i == 0)
            first_exp = e;
        else if (!(e == first_exp
                           || (std::isnan(e) && std::isnan(first_exp))))
            all_equal = false;

        const double diff = std::fabs((double)e - (double)g);
        // Where large terms cancel, the error scales with the terms and not with the small result.
        // With e = 0.5, a magnitude of 100 and a difference of 1e-4, rdiff is 1e-6 instead of
        // 2e-4.
        const float scale
                = magv ? std::max(std::fabs(e), magv[i]) : std::fabs(e);
        // Near zero the absolute difference is used, which also avoids dividing by zero.
        const double rdiff = scale > 1e-5f ? diff / scale : diff;
        bool ok;
        // NaN matches only NaN, and an infinity only one of the same sign. Differences involving
        // them are not finite, so they stay out of the maxima.
        if (std::isnan(e) || std::isnan(g))
            ok = std::isnan(e) && std::isnan(g);
        else if (std::isinf(e) || std::isinf(g))
            ok = e == g;
        else {
            ok = rdiff <= eps;
            // With magnitudes, the bound is on the value before it is
            // rounded to out_dt: a library whose unrounded result lies
            // within it may round to a neighbour of the reference's value.
            if (!ok && magv) {
                // For an s8 output with x = 2.45, magnitude 100 and eps 1e-3, tol is 0.1. The ends
                // 2.35 and 2.55 round to 2 and 3, so both are accepted and 4 is not.
                const double tol = scale > 1e-5f ? (double)eps * scale : eps;
                const float x = expv[i];
                ok = round_to_nearest_representable(out_dt, (float)(x - tol))
                                <= g
                        && g <= round_to_nearest_representable(
                                out_dt, (float)(x + tol));
            }
            if (diff > max_diff) max_diff = diff;
            if (rdiff > max_rdiff) max_rdiff = rdiff;
        }
        if (!ok) ++errors;
        // errors already includes this element, so the first nine mismatches print from verbosity
        // 0, all mismatches from 10, and matching elements too from 99.
        const bool dump = (!ok && ((errors <= 9 && verbose >= 0)
                                   || verbose >= 10))
                || verbose >= 99;
        if (dump)
            printf("[%4ld][%s][%s] exp:%12g got:%12g diff:%8g rdiff:%8g\n",
                    (long)i, kind_name, idx_tuple(exp_fp, i).c_str(), e, g,
                    diff, rdiff);
    }

    res->total += n;
    res->errors += errors;
    if (verbose >= 5 || errors)
        printf("@@@ [%s] total:%ld errors:%ld max_diff:%g max_rdiff:%g\n",
                kind_name, (long)n, (long)errors, max_diff, max_rdiff);
    if (errors) {
        res->state = FAILED;
        flush_all_streams();
        return FAIL;
    }
    // An earlier state, such as a failure from another tensor, is kept. If two or more expected
    // values are all the same, a match proves little and is marked as mistrusted; with fewer
    // elements the case passes.
    if (final && res->state == NOT_TESTED)
        res->state = (n >= 2 && all_equal) ? MISTRUSTED : PASSED;
    return OK;
}

int invalid_problem(res_t *res, const std::string &reason) {
    // A negative verbosity silences error lines too.
    if (verbose >= 0) {
        flush_all_streams();
        fprintf(stderr, "ERROR: %s: invalid problem: %s\n",
                driver_name ? driver_name : "vyxmark", reason.c_str());
        flush_all_streams();
    }
    res->state = FAILED;
    return FAIL;
}

void skip_case(res_t *res, const std::string &reason) {
    res->state = SKIPPED;
    res->reason = SKIP_CASE_NOT_SUPPORTED;
    if (verbose >= 2) {
        printf("SKIPPED: %s\n", reason.c_str());
        flush_all_streams();
    }
}

// OK does not mean there is something to run: an unimplemented or skipped case also returns OK,
// with pd null and the state set. Callers must test pd as well as the status.
int end_init_pd(int status, vyxl_primitive_desc_t &pd, res_t *res,
        const char *func, int line) {
    if (status == vyxl_unimplemented) {
        res->state = UNIMPLEMENTED;
        pd = nullptr;
        return OK;
    }
    if (status != vyxl_success) {
        pd = nullptr;
        return harness_check(func, line, "init_status", status);
    }

    const char *impl = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &impl);
    // The text is copied into res before pd may be destroyed below, as impl only points at the
    // library's string.
    res->impl_name = impl ? impl : "";
    if (maybe_skip(res->impl_name)) {
        if (verbose >= 2) {
            printf("SKIPPED: solvyx implementation: %s\n",
                    res->impl_name.c_str());
            flush_all_streams();
        }
        vyxl_primitive_desc_destroy(pd);
        pd = nullptr;
        res->state = SKIPPED;
        res->reason = SKIP_IMPL_MATCH;
        return OK;
    }
    if (verbose >= 5) {
        printf("solvyx implementation: %s\n", res->impl_name.c_str());
        flush_all_streams();
    }
    return OK;
}

namespace {

double physical_memory() {
    // Converting before multiplying avoids integer overflow of pages times page size.
    return (double)sysconf(_SC_PHYS_PAGES) * (double)sysconf(_SC_PAGESIZE);
}

// Bytes of the library memory of md and of its two plain f32 copies.
double footprint(const vyxl_memory_desc_t &md) {
    if (md.ndims <= 0) return 0;
    double n = 1;
    for (int d = 0; d < md.ndims; ++d)
        n *= (double)md.dims[d];
    // A u8 tensor of 1000 elements without padding counts 1000 bytes plus two copies of 4000, so
    // 9000.
    return (double)vyxl_memory_desc_get_size(&md) + 2.0 * sizeof(float) * n;
}

} // namespace

bool reference_copies_fit(const_vyxl_primitive_desc_t pd,
        const std::vector<vyxl_memory_desc_t> &real_mds, double extra_bytes) {
    if (!mem_check) return true;
    double total = extra_bytes;
    // Descriptors given in real_mds replace those of pd; they are not added to them.
    if (!real_mds.empty()) {
        for (const auto &md : real_mds)
            total += footprint(md);
    } else {
        std::vector<int> data_args = {VYXL_ARG_SRC, VYXL_ARG_SRC_1,
                VYXL_ARG_DIFF_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_DIFF_WEIGHTS,
                VYXL_ARG_BIAS, VYXL_ARG_DIFF_BIAS, VYXL_ARG_DST,
                VYXL_ARG_DIFF_DST};
        const int n_inputs = vyxl_primitive_desc_query_s32(
                pd, vyxl_query_num_of_inputs_s32, 0);
        for (int i = 0; i < n_inputs; ++i)
            data_args.push_back(VYXL_ARG_MULTIPLE_SRC + i);
        // An argument the primitive lacks yields an empty descriptor and adds nothing, so the list
        // can name more than one primitive uses.
        for (const int arg : data_args)
            total += footprint(query_md(pd, arg));
    }
    const vyxl_memory_desc_t sp = query_md(pd, VYXL_ARG_SCRATCHPAD);
    // The scratchpad has no reference copy, so only its own size counts.
    if (sp.ndims > 0) total += (double)vyxl_memory_desc_get_size(&sp);
    const double limit = 0.75 * physical_memory();
    const bool fits = total <= limit;
    if (!fits && verbose >= 2) {
        const double gb = 1.0 / (1024.0 * 1024.0 * 1024.0);
        printf("vyxmark: not enough RAM for a problem and its reference "
               "copies.\nRequested: %g GB, vyxmark limit: %g GB\n",
                total * gb, limit * gb);
        flush_all_streams();
    }
    return fits;
}

bool skip_too_large(res_t *res, const std::vector<dims_t> &tensors) {
    // Every tensor costs the memory check at least four bytes per element
    // (its memory and its f32 reference copy), so one that alone passes the
    // RAM limit would be skipped after creation anyway: skipping it here
    // keeps the harness and the library from building attribute arrays as
    // long as one of its dimensions first.
    const double limit = mem_check && engine_tgt_kind == vyxl_cpu
            ? 0.75 * physical_memory()
            : 0x1p59;
    for (const dims_t &dims : tensors) {
        double n = 1;
        for (const int64_t d : dims)
            n *= (double)d;
        const double bytes = n * sizeof(float);
        // Tensors are measured singly, not summed. At 2^57 elements, or 2^59 bytes, one is refused
        // even with the memory check off.
        if (!(bytes >= 0x1p59 || bytes > limit)) continue;
        if (verbose >= 2) {
            printf("vyxmark: not enough RAM for a problem: a tensor of %g "
                   "elements.\n", n);
            flush_all_streams();
        }
        res->state = SKIPPED;
        res->reason = SKIP_NOT_ENOUGH_RAM;
        return true;
    }
    return false;
}

// True leaves pd with the caller. False means pd has been destroyed and nulled and the skip
// recorded, so the caller must not destroy it again.
bool fits_in_memory(vyxl_primitive_desc_t &pd, res_t *res) {
    if (vyx_mem_t::check_mem_size(pd) == OK && reference_copies_fit(pd))
        return true;
    vyxl_primitive_desc_destroy(pd);
    pd = nullptr;
    res->state = SKIPPED;
    res->reason = SKIP_NOT_ENOUGH_RAM;
    return false;
}

vyxl_memory_desc_t query_md(const_vyxl_primitive_desc_t pd, int arg) {
    const vyxl_memory_desc_t *md
            = vyxl_primitive_desc_query_md(pd, vyxl_query_exec_arg_md, arg);
    // A null answer becomes a zeroed descriptor, whose ndims of 0 footprint reads as absent.
    return md ? *md : vyxl_memory_desc_t {};
}

int setup_binary_po(const_vyxl_primitive_desc_t pd, const attr_t &attr,
        int in_min, int in_max, binary_po_t &po) {
    const auto &chain = attr.post_ops;
    for (int i = 0; i < chain.len(); ++i) {
        const auto &e = chain.entry[i];
        if (!e.is_binary_kind()) continue;
        // i counts every entry of the chain, not just binary ones: a binary entry after one
        // eltwise entry has i = 1 and gets 32768 + VYXL_ARG_SRC_1.
        const int arg = 16384 * (i + 1) + VYXL_ARG_SRC_1;
        const vyxl_memory_desc_t md = query_md(pd, arg);
        // args, mem_dt and mem_fp grow together, so one index finds an operand's number and both
        // its memories.
        po.args.push_back(arg);
        po.mem_dt.emplace_back(md, get_test_engine());
        po.mem_fp.emplace_back(
                md, vyxl_f32, get_abx_tag(md.ndims), get_test_engine());
        const bool mul = e.kind == attr_t::post_ops_t::MUL;
        // Multipliers stay within -2 and 2 to keep results small; other operands take the caller's
        // range.
        int lo = mul ? -2 : in_min, hi = mul ? 2 : in_max;
        // The operand's own type bounds the values (u8 holds no negatives).
        if (md.data_type == vyxl_u8 && lo < 0) lo = 0;
        const int status = fill_int(po.mem_dt.back(), po.mem_fp.back(),
                DAT_TOTAL + i, lo, hi, 1.f);
        if (status != OK) return status;
    }
    return OK;
}

void prim_holder_t::reset() {
    if (!p_) return;
    const vyxl_status_t status = vyxl_primitive_destroy(p_);
    // Cleared before the status is checked, so a later reset finds null and cannot destroy the
    // primitive twice.
    p_ = nullptr;
    library_check_fatal("void fill_compare::prim_holder_t::reset()", 276,
            "vyxl_primitive_destroy(p_)", status);
}

} // namespace fill_compare
