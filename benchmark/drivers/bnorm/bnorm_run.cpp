// The batch-normalization run unit: the primitive descriptor, doit with its
// memories, fills, executions and timing, the comparisons and the
// workspace check; with the comparison norms and the implementation report
// that the layer-normalization run shares.
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/bnorm/bnorm.hpp"

namespace bnorm {

// Slot 0 gathers the sum of magnitudes, slot 1 the sum of squares and slot 2 the maximum, for the
// expected values, the got values and their difference. A NaN enters the sums but not the maximum,
// because its comparison is false.
void diff_norm_t::add(float fp_v, float dt_v) {
    const float d = fp_v - dt_v;
    const float a[3] = {std::fabs(fp_v), std::fabs(dt_v), std::fabs(d)};
    double *norms[3] = {fp, dt, diff};
    for (int k = 0; k < 3; ++k) {
        norms[k][0] += a[k];
        norms[k][1] += a[k] * a[k];
        if (a[k] > norms[k][2]) norms[k][2] = a[k];
    }
    // A reference of about zero divides by 1, so l0 then holds the absolute difference.
    const float den = a[0] > FLT_MIN ? a[0] : 1.f;
    if (a[2] / den > l0) l0 = a[2] / den;
}

// The kind is the slot number used in add; slot 1 still needs its root.
float diff_norm_t::rel(int kind) const {
    auto norm = [&](const double *v) {
        return (float)(kind == 1 ? std::sqrt(v[1]) : v[kind]);
    };
    const float f = norm(fp), d = norm(diff);
    // A zero reference norm has no ratio: any difference counts as infinite, none as 0.
    if (f == 0.f) return d != 0.f ? INFINITY : 0.f;
    return d / f;
}

void diff_norm_t::print(const char *prefix, const char *kind_name) const {
    float v[3][4];
    const double *norms[3] = {fp, dt, diff};
    for (int k = 0; k < 3; ++k) {
        // The first index is the kind of norm and the second is expected, got or difference, the
        // order in which printf takes them; column 3 is the relative value.
        for (int j = 0; j < 3; ++j)
            v[k][j] = (float)(k == 1 ? std::sqrt(norms[j][1]) : norms[j][k]);
        v[k][3] = rel(k);
    }
    printf("@@@ [%s%s] diff: l0(``%g``) l1:(%g,%g,%g,``%g``) "
           "l2:(%g,%g,%g,``%g``) l8:(%g,%g,%g,``%g``)\n",
            prefix, kind_name, (float)l0, v[0][0], v[0][1], v[0][2], v[0][3],
            v[1][0], v[1][1], v[1][2], v[1][3], v[2][0], v[2][1], v[2][2],
            v[2][3]);
    flush_all_streams();
}

void print_point(int64_t i, const char *prefix, const char *kind_name,
        const std::string &index, float fp, float dt, float diff,
        float rdiff) {
    printf("[%4ld][%s%s][%s] fp:%8g dt:%8g diff:%8g rdiff:%8g\n", (long)i,
            prefix, kind_name, index.c_str(), fp, dt, diff, rdiff);
    flush_all_streams();
}

// Returns true when the implementation's name matches the skip list. State and reason are then
// set, but pd is left alive, and the caller has to destroy it.
bool report_impl(const_vyxl_primitive_desc_t pd, res_t *r) {
    const char *impl = nullptr;
    vyxl_primitive_desc_query(pd, vyxl_query_impl_info_str, 0, &impl);
    r->impl_name = impl ? impl : "";
    if (maybe_skip(r->impl_name)) {
        if (verbose >= 2) {
            printf("SKIPPED: solvyx implementation: %s\n",
                    r->impl_name.c_str());
            flush_all_streams();
        }
        r->state = SKIPPED;
        r->reason = SKIP_IMPL_MATCH;
        return true;
    }
    if (verbose >= 5) {
        printf("solvyx implementation: %s\n", r->impl_name.c_str());
        flush_all_streams();
    }
    if (r->impl_name.find("jit") == std::string::npos && verbose >= 2) {
        printf("WARNING: %s",
                "accuracy of the implementation being tested depends on the "
                "compiler and might give false-positives.\n");
        flush_all_streams();
        printf("         %s",
                "please consider recompiling the sources with "
                "`-ffp-contract=off -fno-fast-math` for a reliable "
                "testing.\n");
        flush_all_streams();
    }
    return false;
}

// Runs the steps in list order and stops at the first failure, so later memories may remain
// unfilled. A step whose condition is false is passed over without an error.
int reorder_steps(
        const char *func, std::initializer_list<reorder_step_t> steps) {
    for (const auto &step : steps) {
        if (!step.when) continue;
        const int st = run_road::fail_at(func, step.site, step.to.reorder(step.from));
        if (st != OK) return st;
    }
    return OK;
}

namespace {

// This signature and the one below are plain text for failure reports, so renaming a function or
// changing its parameters does not update them.
const char *doit_sig = "int bnorm::doit(const bnorm::prb_t *, res_t *)";
const char *init_pd_sig
        = "int bnorm::init_pd(vyxl_engine_t, const bnorm::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
// The expressions are fixed report texts and need not match the variables at the call: compare_dst
// says dst_fp where doit passes src_fp, which holds the reference destination by then.
const run_site_t init_prim {469, "init_prim(&b, init_pd, p, r)"};
const run_site_t get_fpd {473, "vyxl_primitive_get_primitive_desc(b, &const_fpd)"};
const run_site_t destroy_no_ram {476, "vyxl_primitive_destroy(b)"};
const run_site_t no_ws {521, "ws_md.ndims != 0 ? 0 : 1"};
const run_site_t destroy_mistrusted {529, "vyxl_primitive_destroy(b)"};
const run_site_t reorder_src {533, "src_dt.reorder(src_fp)"};
const run_site_t reorder_mean {535, "mean_dt.reorder(mean_fp)"};
const run_site_t reorder_var {536, "var_dt.reorder(var_fp)"};
const run_site_t reorder_ss {538, "ss_dt.reorder(ss_fp)"};
const run_site_t execute_fwd {549, "execute_and_wait(b, args)"};
const run_site_t compare_mean {558, "compare(p, MEAN, mean_fp, mean_dt, r)"};
const run_site_t compare_var {559, "compare(p, VAR, var_fp, var_dt, r)"};
const run_site_t compare_dst {562, "compare(p, DATA, dst_fp, dst, r, &ss_fp)"};
const run_site_t check_ws {563, "check_fwd_ws(dst_dt, ws_dt, r)"};
const run_site_t get_bpd {576, "vyxl_primitive_get_primitive_desc(b, &const_bpd)"};
const run_site_t destroy_no_ram_bwd {579, "vyxl_primitive_destroy(b)"};
const run_site_t prepare_bwd {597, "prepare_bwd(p, d_dst_dt, d_dst_fp)"};
const run_site_t execute_bwd {610, "execute_and_wait(b, args)"};
const run_site_t compare_d_ss {616, "compare(p, SS, d_ss_fp, d_ss_dt, r)"};
const run_site_t compare_d_src {619, "compare(p, DATA, d_src_fp, d_src, r)"};
const run_site_t measure {622, "measure_perf(r->timer, b, args)"};
const run_site_t destroy {624, "vyxl_primitive_destroy(b)"};
} // namespace site

// Passes the status through, OK included, so doit can wrap a call and test the result in one go.
int fail_at(const run_road::run_site_t &site, int status) {
    return run_road::fail_at(doit_sig, site, status);
}

void destroy_at(prim_t &prim, const run_road::run_site_t &site) {
    prim.destroy(doit_sig, site.line, site.expr);
}

// dir says which descriptor to build, p->dir what the problem asks for. They differ in a backward
// problem, whose forward descriptor is built first. A refusal by the library or the skip list is
// recorded in r and still returns OK, so callers must look at the state as well.
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t dir, const_vyxl_primitive_desc_t hint) {
    vyxl_dims_t data_dims = {p->mb, p->ic};
    const int64_t spatial[3] = {p->id, p->ih, p->iw};
    // Takes the last ndims - 2 spatial sizes: with ndims = 4, k = 2 reads index 1 (ih) and k = 3
    // reads index 2 (iw). With ndims = 2 the loop does not run.
    for (int k = 2; k < p->ndims; ++k)
        data_dims[k] = spatial[5 - p->ndims + k - 2];

    vyxl_memory_desc_t data_d;
    if (library_check(init_pd_sig, 400,
                "vyxl_memory_desc_init_by_tag(&data_d, p->ndims, data_dims, "
                "p->dt, convert_tag(p->tag, p->ndims))",
                vyxl_memory_desc_init_by_tag(&data_d, p->ndims, data_dims,
                        p->dt, convert_tag(p->tag, p->ndims)))
            != OK)
        return FAIL;

    vyxl_batch_normalization_desc_t bd;
    if (dir & DIR_FLAG_FWD) {
        // Reads p->dir, because dir is the bare forward flag here and does not tell inference from
        // training.
        const vyxl_prop_kind_t prop = (p->dir & DIR_FLAG_INF)
                ? vyxl_forward_inference
                : vyxl_forward_training;
        if (library_check(init_pd_sig, 408,
                    "vyxl_batch_normalization_forward_desc_init( &bd, prop, "
                    "&data_d, p->eps, flags)",
                    vyxl_batch_normalization_forward_desc_init(
                            &bd, prop, &data_d, p->eps, p->flags))
                != OK)
            return FAIL;
    } else {
        vyxl_memory_desc_t diff_data_d;
        // The gradient's layout is left to the library, which is why doit asks the backward
        // descriptor for it instead of reusing data_md.
        if (library_check(init_pd_sig, 414,
                    "vyxl_memory_desc_init_by_tag(&diff_data_d, p->ndims, "
                    "data_dims, p->dt, vyxl_format_tag_any)",
                    vyxl_memory_desc_init_by_tag(&diff_data_d, p->ndims,
                            data_dims, p->dt, vyxl_format_tag_any))
                != OK)
            return FAIL;
        const vyxl_prop_kind_t prop = (p->dir & DIR_FLAG_WEIGHTS)
                ? vyxl_backward
                : vyxl_backward_data;
        if (library_check(init_pd_sig, 418,
                    "vyxl_batch_normalization_backward_desc_init( &bd, prop, "
                    "&diff_data_d, &data_d, p->eps, flags)",
                    vyxl_batch_normalization_backward_desc_init(&bd, prop,
                            &diff_data_d, &data_d, p->eps, p->flags))
                != OK)
            return FAIL;
    }

    vyxl_primitive_attr_t attr = create_vyxl_attr(p->attr, attr_args_t());
    const vyxl_status_t init_status
            = vyxl_primitive_desc_create(&pd, &bd, attr, engine, hint);
    // Released before the status is examined, so none of the returns below leaks it.
    vyxl_primitive_attr_destroy(attr);
    // Not an error: doit sees the state through declined() and ends the problem quietly.
    if (init_status == vyxl_unimplemented) {
        r->state = UNIMPLEMENTED;
        return OK;
    }
    if (init_status != vyxl_success)
        return harness_check(init_pd_sig, 431, "init_status", init_status);
    // The forward descriptor of a backward problem is only the hint.
    if ((dir & DIR_FLAG_FWD) != (p->dir & DIR_FLAG_FWD)) return OK;
    if (report_impl(pd, r)) {
        const int st = library_check(init_pd_sig, 440,
                "vyxl_primitive_desc_destroy(bpd)",
                vyxl_primitive_desc_destroy(pd));
        // The handle is dead after the destroy; clearing it keeps the caller from using or
        // destroying it again.
        pd = nullptr;
        return st;
    }
    return OK;
}

// Needed after each init_prim, since init_pd returns OK in both cases and there is then nothing to
// run.
bool declined(const res_t *r) {
    return r->state == SKIPPED || r->state == UNIMPLEMENTED;
}

// extra_bytes: what the reference keeps besides the plain copies.
bool fits_in_memory(const_vyxl_primitive_desc_t pd, double extra_bytes = 0) {
    return vyx_mem_t::check_mem_size(pd) == OK
            && fill_compare::reference_copies_fit(pd, {}, extra_bytes);
}

void check_known_skipped_case(const prb_t *p, res_t *r) {
    check_known_skipped_case_common({p->dt}, p->dir, r);
}

// The text of a data index: n, c, d, h, w (width fastest).
std::string data_index(const prb_t *p, int64_t i) {
    // For mb 2, ic 3 and iw 4, offset 17 is 1 * 12 + 1 * 4 + 1, so the text is "1,1,0,0,1".
    const dims_t idx = off2dims_idx({p->mb, p->ic, p->id, p->ih, p->iw}, i);
    std::string s;
    for (size_t k = 0; k < idx.size(); ++k)
        s += (k ? "," : "") + std::to_string(idx[k]);
    return s;
}

// compare_bwd with the magnitudes mag, in compare_copy's calling form.
auto bwd_compare_with(const vyx_mem_t &mag) {
    // mag is captured by reference, so the memory must outlive the returned callable; doit uses it
    // within the same statement. The last parameter is there for the calling form and is not used.
    return [&mag](const prb_t *p, int kind, const vyx_mem_t &exp,
                   const vyx_mem_t &got, res_t *r, const vyx_mem_t *) {
        return compare_bwd(p, kind, exp, got, mag, r);
    };
}

} // namespace

int compare(const prb_t *p, int kind, const vyx_mem_t &fp_mem,
        const vyx_mem_t &dt_mem, res_t *r, const vyx_mem_t *ss) {
    // Mean and variance get threshold 0, as the fill is built to make them exact, and must match
    // the reference bit for bit apart from the sign of zero. Data get 5e-7 scaled to the type.
    const float thr = threshold(p->dt, kind == DATA ? 5e-7 : 0.0);
    const int64_t C = p->ic;
    // Statistics have one value per channel, so both other sizes collapse to 1.
    const int64_t N = kind == DATA ? p->mb : 1;
    const int64_t SP = kind == DATA ? p->sp() : 1;
    const int64_t nelems = N * C * SP;
    if (nelems == 0) {
        r->state = PASSED;
        return OK;
    }
    r->total += nelems;
    const char *kind_name = data_kind2str(kind);

    diff_norm_t norm;
    for (int64_t i = 0; i < nelems; ++i) {
        const float dt = dt_mem.get_elem(i);
        float fp = fp_mem.get_elem(i);
        // The reference is computed in f32; rounding it to the tested type keeps that type's own
        // rounding from counting as an error.
        if (kind == DATA) fp = round_to_nearest_representable(p->dt, fp);
        const float diff = fp - dt;
        norm.add(fp, dt);

        const float den = std::fabs(fp) > FLT_MIN ? std::fabs(fp) : 1.f;
        const float rdiff = std::fabs(diff) / den;
        // Small references are judged by the absolute difference: fp = 1e-7 against dt = 0 has a
        // relative error of 1 but err = 1e-7, which passes for f32.
        const float err = std::fabs(fp) > 1e-5 ? rdiff : std::fabs(diff);
        // Stated as "at most" so that a NaN, whose comparisons are false, counts as an error.
        bool ok = err <= thr;
        if (!ok && kind == DATA && ss) {
            // A value made mostly of its channel's shift is judged without
            // it.
            const float beta = ss->get_elem(p->ic + (i / SP) % C);
            // The test below holds when taking the shift away makes the value larger, meaning that
            // scale part and shift nearly cancelled. With fp = 0.001, beta = -8 and a difference
            // of 1e-6 the relative error is 0.001, yet against 8.001 it is about 1.2e-7 and
            // passes.
            const float shifted = std::fabs(fp - beta);
            if (shifted / den > 1) {
                const float rel = std::fabs((fp - beta) - (dt - beta))
                        / (shifted > FLT_MIN ? shifted : 1.f);
                ok = rel <= thr;
            }
        }
        if (!ok) ++r->errors;
        // The counter has already been raised, so this shows the first nine errors, or all of them
        // from verbosity 10. Verbosity 50 adds the first 30 points and 99 every point; a negative
        // one prints nothing.
        const bool show = (!ok && (r->errors < 10 || verbose >= 10))
                || verbose >= 99 || (verbose >= 50 && i < 30);
        if (show && verbose >= 0)
            print_point(i, "", kind_name,
                    kind == DATA ? data_index(p, i) : std::to_string(i), fp,
                    dt, std::fabs(diff), rdiff);
    }
    if ((r->errors != 0 && verbose >= 0) || verbose >= 5)
        norm.print("", kind_name);
    // The error count in r carries over from earlier comparisons of the same problem, so one
    // failure keeps the result at FAIL. PASSED replaces only NOT_TESTED, which leaves other states
    // alone.
    if (r->errors != 0)
        r->state = FAILED;
    else if (r->state == NOT_TESTED)
        r->state = PASSED;
    return r->state == FAILED ? FAIL : OK;
}

// Allows an error of bwd_eps() times the element's magnitude from compute_ref_bwd, which divided
// its bounds by that same factor; the two must change together. The shared comparison takes the
// got values first, the reverse of the order here.
int compare_bwd(const prb_t *p, int kind, const vyx_mem_t &exp,
        const vyx_mem_t &got, const vyx_mem_t &mag, res_t *r) {
    using fill_compare::compare;
    const float eps = bwd_eps();
    int st = OK;
    if (kind == DATA) {
        st = compare(got, exp, p->dt, eps, "D_DATA", r, false, &mag);
    } else {
        // The scale's and the shift's gradients, each of ic elements.
        const int64_t C = p->ic;
        // prepare_bwd fills whole numbers from -2 to 2, so no partial sum of the shift's gradient
        // exceeds twice the group size. Below 2^24 f32 holds such sums exactly and the tolerance
        // can be 0: a group of 6272 reaches at most 12544.
        const bool exact_shift = 2 * p->group_size() < (int64_t(1) << 24);
        const char *names[2] = {"D_SCALE", "D_SHIFT"};
        for (int part = 0; part < 2; ++part) {
            // Scale and shift lie one after the other in the same memory. Copying each half out
            // lets it have its own name in the report and its own tolerance.
            vyx_mem_t e = run_road::make_fp({C}), g = run_road::make_fp({C}),
                      m = run_road::make_fp({C});
            for (int64_t c = 0; c < C; ++c) {
                e.set_elem(c, exp.get_elem(part * C + c));
                g.set_elem(c, got.get_elem(part * C + c));
                m.set_elem(c, mag.get_elem(part * C + c));
            }
            const float part_eps = part == 1 && exact_shift ? 0.f : eps;
            // A failed scale does not end the loop, so the shift is compared and reported as well.
            if (compare(g, e, vyxl_f32, part_eps, names[part], r, false, &m)
                    != OK)
                st = FAIL;
        }
    }
    if (st == OK && r->state == NOT_TESTED) r->state = PASSED;
    return st;
}

// Checks the library's workspace against the library's own destination, not the reference: an
// element must be marked exactly when its value is above 0.
int check_fwd_ws(const vyx_mem_t &d, const vyx_mem_t &w, res_t *r) {
    if (w.ndims() == 0) return OK;
    // Counts the padding too, since the walk below goes over the padded elements of a blocked
    // layout.
    auto padded_count = [](const vyx_mem_t &m) {
        int64_t n = 1;
        for (int k = 0; k < m.ndims(); ++k)
            n *= m.padded_dims()[k];
        return n;
    };
    const int64_t n = padded_count(d), m = padded_count(w);
    // Fewer workspace elements than data elements means one bit per element instead of one entry
    // each.
    const bool bit_mode = m < n;
    // Bytes from one entry to the next when the workspace is not packed.
    const int64_t slot = engine_tgt_kind == vyxl_gpu ? 4 : 1;
    const uint8_t *ws = (const uint8_t *)w.mapped_ptr();
    int64_t pos = 0;
    // Walks in groups of eight so that a packed group matches one byte. Element 13 lies in the
    // group starting at 8, hence byte 1, bit 13 - 8 = 5. Unpacked, pos moves on with each element
    // instead.
    for (int64_t g = 0; g < n; g += 8) {
        for (int64_t i = g; i < std::min(g + 8, n); ++i) {
            const float data = d.get_elem(i);
            const bool expected = data > 0;
            const bool got = bit_mode ? (ws[pos] >> (i - g)) & 1 : ws[pos] != 0;
            if (!bit_mode) pos += slot;
            const bool bad = expected != got;
            if (bad) ++r->errors;
            const bool show = (bad && (r->errors < 10 || verbose >= 10))
                    || (verbose >= 50 && g < 30);
            if (show && verbose >= 0) {
                printf("[%4ld] ws exp:%d got:%d (data:%g:%a)\n", (long)i,
                        expected, got, data, data);
                flush_all_streams();
            }
        }
        if (bit_mode) ++pos;
    }
    if (r->errors != 0)
        r->state = FAILED;
    else if (r->state == NOT_TESTED)
        r->state = PASSED;
    return r->state == FAILED ? FAIL : OK;
}

int doit(const prb_t *p, res_t *r) {
    // Listing ends before any primitive or memory is created.
    if (bench_mode == MODE_LIST) {
        r->state = LISTED;
        return OK;
    }
    check_known_skipped_case(p, r);
    if (r->state == SKIPPED
            || fill_compare::skip_too_large(
                    r, {{p->mb, p->ic, p->id, p->ih, p->iw}}))
        return OK;

    prim_t b;
    // Backward problems start with the forward primitive as well, because its run supplies what
    // the backward one reads.
    int st = init_prim(b.out(), init_pd, p, r, DIR_FLAG_FWD);
    if (st != OK) return fail_at(site::init_prim, st);
    if (declined(r)) return OK;

    const_vyxl_primitive_desc_t const_fpd = nullptr;
    library_check_fatal(doit_sig, site::get_fpd.line, site::get_fpd.expr,
            vyxl_primitive_get_primitive_desc(b, &const_fpd));
    // Asked before the allocations below, which the answer is meant to prevent. The primitive is
    // destroyed explicitly so that a failing destroy is reported under its own site.
    if (!fits_in_memory(const_fpd)) {
        destroy_at(b, site::destroy_no_ram);
        r->state = SKIPPED;
        r->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }

    const auto &eng = get_test_engine();
    using fill_compare::query_md;
    const vyxl_memory_desc_t data_md = query_md(const_fpd, VYXL_ARG_SRC);
    const vyxl_memory_desc_t mean_md = query_md(const_fpd, VYXL_ARG_MEAN);
    const vyxl_memory_desc_t var_md = query_md(const_fpd, VYXL_ARG_VARIANCE);
    const vyxl_memory_desc_t ss_md = query_md(const_fpd, VYXL_ARG_SCALE_SHIFT);
    const vyxl_memory_desc_t ws_md = query_md(const_fpd, VYXL_ARG_WORKSPACE);
    const vyxl_format_tag_t plain = get_abx_tag(p->ndims);
    const vyxl_dim_t stat_dims[1] = {p->ic};

    // The _fp memories are plain f32 copies for the fills and the reference; the _dt ones have the
    // type and layout that the primitive asked for.
    vyx_mem_t src_fp(data_md, vyxl_f32, plain, eng);
    vyx_mem_t src_dt(data_md, eng);
    vyx_mem_t src_hat_fp(data_md, vyxl_f32, plain, eng);
    // Only forward problems may run in place here: the backward primitive still takes src_dt as
    // input, and an in-place forward run would have overwritten it.
    const bool fwd_inplace = p->inplace && (p->dir & DIR_FLAG_FWD);
    vyx_mem_t dst_own;
    if (!fwd_inplace) dst_own = vyx_mem_t(data_md, eng);
    // When running in place dst_own stays empty and the result is read from src_dt.
    vyx_mem_t &dst_dt = fwd_inplace ? src_dt : dst_own;
    vyx_mem_t mean_fp(1, stat_dims, vyxl_f32, vyxl_a, eng);
    vyx_mem_t mean_dt(mean_md, eng);
    vyx_mem_t var_fp(1, stat_dims, vyxl_f32, vyxl_a, eng);
    vyx_mem_t var_dt(var_md, eng);
    vyx_mem_t ss_fp(ss_md, vyxl_f32, vyxl_ab, eng);
    vyx_mem_t ss_dt(ss_md, eng);
    vyx_mem_t d_ss_fp(ss_md, vyxl_f32, vyxl_ab, eng);
    vyx_mem_t d_ss_dt(ss_md, eng);

    // Training with a fused ReLU needs the mask for its backward pass, so a descriptor without a
    // workspace fails the problem.
    if (p->fuse_relu() && !(p->dir & DIR_FLAG_INF) && ws_md.ndims == 0)
        return fail_at(site::no_ws, FAIL);
    // The reference mask has one byte per element in plain order; ws_dt has the library's own
    // form, and the two are not compared with each other.
    vyx_mem_t ws_fp(data_md, vyxl_u8, plain, eng);
    vyx_mem_t ws_dt(ws_md, eng);
    vyx_mem_t scratchpad_dt(query_md(const_fpd, VYXL_ARG_SCRATCHPAD), eng);

    if (p->global_stats()) {
        prepare_fwd_with_stats(p, src_fp, mean_fp, var_fp, ss_fp);
    } else if (!prepare_fwd_no_stats(p, src_fp, mean_fp, var_fp, ss_fp)) {
        // No exact data could be made for this type and group size, so a comparison would prove
        // nothing. The problem ends without counting as a failure.
        destroy_at(b, site::destroy_mistrusted);
        r->state = MISTRUSTED;
        return OK;
    }

    // Mean and variance are inputs only when the statistics are given; otherwise the primitive
    // computes them, and copying the expected values in could hide that it did not.
    st = reorder_steps(doit_sig,
            {{site::reorder_src, src_dt, src_fp},
                    {site::reorder_mean, mean_dt, mean_fp, p->global_stats()},
                    {site::reorder_var, var_dt, var_fp, p->global_stats()},
                    {site::reorder_ss, ss_dt, ss_fp, p->scale_shift()}});
    if (st != OK) return st;

    args_t args;
    args.set(VYXL_ARG_SRC, src_dt)
            .set(VYXL_ARG_DST, dst_dt)
            .set(VYXL_ARG_MEAN, mean_dt)
            .set(VYXL_ARG_VARIANCE, var_dt)
            .set(VYXL_ARG_SCALE_SHIFT, ss_dt)
            .set(VYXL_ARG_WORKSPACE, ws_dt)
            .set(VYXL_ARG_SCRATCHPAD, scratchpad_dt);
    st = fail_at(site::execute_fwd, execute_and_wait(b, args));
    if (st != OK) return st;

    if (bench_mode & MODE_CORRECTNESS) {
        // Writes the reference destination over src_fp to save a copy, so it must come after the
        // reorder into src_dt. Backward problems need this call too, for src_hat_fp and ws_fp,
        // though their forward result is not compared.
        compute_ref_fwd(p, src_fp, mean_fp, var_fp, ss_fp, ws_fp, src_fp,
                src_hat_fp);
        if (p->dir & DIR_FLAG_FWD) {
            // Inference does not hand out statistics, and given ones are inputs, so there is
            // something to compare only in the remaining case.
            if (!(p->dir & DIR_FLAG_INF) && !p->global_stats()) {
                st = fail_at(site::compare_mean,
                        compare(p, MEAN, mean_fp, mean_dt, r));
                if (st != OK) return st;
                st = fail_at(site::compare_var,
                        compare(p, VAR, var_fp, var_dt, r));
                if (st != OK) return st;
            }
            // src_fp holds the reference destination by now. Passing ss_fp lets compare judge
            // values whose shift nearly cancels them.
            st = compare_copy(doit_sig, site::compare_dst, compare, p, DATA,
                    src_fp, dst_dt, r, &ss_fp);
            if (st == OK && p->debug_check_ws)
                st = fail_at(site::check_ws, check_fwd_ws(dst_dt, ws_dt, r));
            if (st != OK) return st;
        }
    }

    // A backward problem: the forward training run above made the
    // statistics and the workspace; the backward primitive takes its
    // descriptor as the hint.
    prim_t bwd;
    args_t bwd_args;
    // Declared outside the block because bwd_args is used again for the timing after it, and the
    // memories it was given must still exist then.
    vyx_mem_t d_dst_fp, d_dst_dt, d_src_own;
    if (p->dir & DIR_FLAG_BWD) {
        // The hint comes from b, so b is released only after this call, and const_fpd must not be
        // used past the reset.
        st = init_prim(bwd.out(), init_pd, p, r, DIR_FLAG_BWD, const_fpd);
        b.reset();
        if (st != OK) return st;
        if (declined(r)) return OK;

        const_vyxl_primitive_desc_t const_bpd = nullptr;
        library_check_fatal(doit_sig, site::get_bpd.line, site::get_bpd.expr,
                vyxl_primitive_get_primitive_desc(bwd, &const_bpd));
        // The gradients' magnitudes, one f32 value per element.
        const double mag_bytes = sizeof(float)
                * ((double)p->mb * p->ic * p->sp() + 2.0 * p->ic);
        // The extra bytes cover d_src_mag with one value per data element and d_ss_mag with two
        // per channel: mb 2, ic 16 and 49 points take 4 * (1568 + 32) = 6400 bytes.
        if (!fits_in_memory(const_bpd, mag_bytes)) {
            destroy_at(bwd, site::destroy_no_ram_bwd);
            r->state = SKIPPED;
            r->reason = SKIP_NOT_ENOUGH_RAM;
            return OK;
        }
        const vyxl_memory_desc_t d_data_md
                = query_md(const_bpd, VYXL_ARG_DIFF_DST);
        d_dst_fp = vyx_mem_t(d_data_md, vyxl_f32, plain, eng);
        d_dst_dt = vyx_mem_t(d_data_md, eng);
        if (!p->inplace) d_src_own = vyx_mem_t(d_data_md, eng);
        // In place, the source gradient overwrites d_dst_dt; the reference keeps its own input in
        // d_dst_fp.
        vyx_mem_t &d_src_dt = p->inplace ? d_dst_dt : d_src_own;
        // Replaces the forward scratchpad, as the backward primitive states its own need.
        scratchpad_dt
                = vyx_mem_t(query_md(const_bpd, VYXL_ARG_SCRATCHPAD), eng);

        st = fail_at(site::prepare_bwd, prepare_bwd(p, d_dst_dt, d_dst_fp));
        if (st != OK) return st;

        // Source, statistics and workspace are the memories that the forward run used or filled,
        // so the two runs must stay in this order.
        bwd_args.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_DIFF_DST, d_dst_dt)
                .set(VYXL_ARG_DIFF_SRC, d_src_dt)
                .set(VYXL_ARG_MEAN, mean_dt)
                .set(VYXL_ARG_VARIANCE, var_dt)
                .set(VYXL_ARG_SCALE_SHIFT, ss_dt)
                .set(VYXL_ARG_DIFF_SCALE_SHIFT, d_ss_dt)
                .set(VYXL_ARG_WORKSPACE, ws_dt)
                .set(VYXL_ARG_SCRATCHPAD, scratchpad_dt);
        st = fail_at(site::execute_bwd, execute_and_wait(bwd, bwd_args));
        if (st != OK) return st;

        if (bench_mode & MODE_CORRECTNESS) {
            vyx_mem_t d_src_mag(d_data_md, vyxl_f32, plain, eng);
            vyx_mem_t d_ss_mag(ss_md, vyxl_f32, vyxl_ab, eng);
            // Turns d_dst_fp from the destination gradient into the reference source gradient,
            // which is why the last comparison below passes it as the expected value. prepare_bwd
            // has already copied the input to d_dst_dt.
            compute_ref_bwd(p, src_hat_fp, var_fp, d_dst_fp, ss_fp, ws_fp,
                    d_dst_fp, d_ss_fp, &d_src_mag, &d_ss_mag);
            // Without the weights flag compute_ref_bwd leaves d_ss_fp unfilled, so there is
            // nothing to compare.
            if (p->scale_shift() && (p->dir & DIR_FLAG_WEIGHTS)) {
                st = compare_copy(doit_sig, site::compare_d_ss,
                        bwd_compare_with(d_ss_mag), p, SS, d_ss_fp, d_ss_dt,
                        r);
                if (st != OK) return st;
            }
            st = compare_copy(doit_sig, site::compare_d_src,
                    bwd_compare_with(d_src_mag), p, DATA, d_dst_fp, d_src_dt,
                    r);
            if (st != OK) return st;
        }
    }

    // A failed execution while timing is a failure of the problem.
    prim_t &own = (p->dir & DIR_FLAG_BWD) ? bwd : b;
    // Comes after the comparisons because further runs write the outputs again, and in place they
    // also change the input.
    st = fail_at(site::measure,
            measure_perf(r->timer, own, (p->dir & DIR_FLAG_BWD) ? bwd_args : args));
    if (st != OK) return st;
    // An explicit destroy, like those on the early exits above, so that a failure of the library
    // is reported with its site.
    destroy_at(own, site::destroy);
    return OK;
}

} // namespace bnorm
