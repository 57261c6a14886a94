// The layer-normalization run unit: the primitive descriptor (with its own
// forward hint for backward problems), doit with its memories, fills,
// execution and timing, and the point-by-point comparison.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/run_road.hpp"
#include "core/utils.hpp"
#include "drivers/lnorm/lnorm.hpp"

namespace lnorm {

namespace {

// Runs one layer-normalization problem from descriptor to verdict. doit creates the primitive
// through init_pd, allocates a plain f32 memory beside the library's own layout for the tensors,
// fills the plain ones and reorders them over, executes, and hands reference and library results
// to compare. The outcome travels in two ways: the returned status tells whether a step failed,
// while r->state tells whether the problem was listed, skipped, unimplemented, mistrusted, passed
// or failed, so OK alone does not mean it ran. Timing comes last and reuses the argument list of
// the checked execution.
const char *doit_sig = "int lnorm::doit(const lnorm::prb_t *, res_t *)";
const char *init_pd_sig
        = "int lnorm::init_pd(vyxl_engine_t, const lnorm::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
// The number tells apart sites whose expression text is the same, such as the destroy calls and
// the forward and backward reorders.
const run_site_t init_prim {483, "init_prim(&l, init_pd, p, r)"};
const run_site_t get_pd {487, "vyxl_primitive_get_primitive_desc(l, &const_pd)"};
const run_site_t destroy_no_ram {490, "vyxl_primitive_destroy(l)"};
const run_site_t destroy_mistrusted_fwd {541, "vyxl_primitive_destroy(l)"};
const run_site_t reorder_src {545, "src_dt.reorder(src_fp)"};
const run_site_t reorder_mean {548, "mean_dt.reorder(mean_fp)"};
const run_site_t reorder_var {549, "var_dt.reorder(var_fp)"};
const run_site_t reorder_ss {551, "ss_dt.reorder(ss_fp)"};
const run_site_t execute_fwd {560, "execute_and_wait(l, args)"};
const run_site_t compare_mean {567, "compare(p, MEAN, mean_fp, mean, r)"};
const run_site_t compare_var {568, "compare(p, VAR, var_fp, var, r)"};
const run_site_t compare_dst {571, "compare(p, DATA, dst_fp, dst, r, &ss_fp)"};
const run_site_t destroy_mistrusted_bwd {586, "vyxl_primitive_destroy(l)"};
const run_site_t reorder_src_bwd {590, "src_dt.reorder(src_fp)"};
const run_site_t reorder_d_dst {591, "d_dst_dt.reorder(d_dst_fp)"};
const run_site_t reorder_mean_bwd {592, "mean_dt.reorder(mean_fp)"};
const run_site_t reorder_var_bwd {593, "var_dt.reorder(var_fp)"};
const run_site_t reorder_ss_bwd {594, "ss_dt.reorder(ss_fp)"};
const run_site_t execute_bwd {605, "execute_and_wait(l, args)"};
const run_site_t compare_d_ss {611, "compare(p, SS, d_ss_fp, d_ss_dt, r)"};
const run_site_t compare_d_src {614, "compare(p, DATA, d_src_fp, d_src, r)"};
const run_site_t measure {618, "measure_perf(r->timer, l, args)"};
const run_site_t destroy {620, "vyxl_primitive_destroy(l)"};
} // namespace site

// doit passes the status of steps that may have succeeded as well and tests the returned value
// against OK, so call sites need no branch of their own.
int fail_at(const run_road::run_site_t &site, int status) {
    return run_road::fail_at(doit_sig, site, status);
}

void destroy_at(bnorm::prim_t &prim, const run_road::run_site_t &site) {
    prim.destroy(doit_sig, site.line, site.expr);
}

// Returns OK in three situations: pd is ready, r->state is UNIMPLEMENTED and pd was not created,
// or report_impl ended the problem and pd is null again. Callers must therefore look at r after an
// OK. The direction and hint arguments are unused: the direction comes from p->dir, and the hint
// is built here.
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    // Entries past ndims stay zero. The statistics descriptor below reads the same array with one
    // dimension less, so data of 4x8x16 has statistics of 4x8.
    vyxl_dims_t data_dims = {0};
    for (int d = 0; d < p->ndims; ++d)
        data_dims[d] = p->dims[d];

    vyxl_memory_desc_t data_d;
    if (library_check(init_pd_sig, 394,
                "vyxl_memory_desc_init_by_tag(&data_d, p->ndims, data_dims, "
                "p->dt, convert_tag(p->tag, p->ndims))",
                vyxl_memory_desc_init_by_tag(&data_d, p->ndims, data_dims,
                        p->dt, convert_tag(p->tag, p->ndims)))
            != OK)
        return FAIL;
    vyxl_memory_desc_t stat_d;
    const vyxl_memory_desc_t *stat_d_ptr = nullptr;
    // An undefined statistics tag passes a null descriptor on to the library. A defined one is f32
    // whatever the data type of the problem is.
    if (p->stat_tag != tag::undef) {
        if (library_check(init_pd_sig, 400,
                    "vyxl_memory_desc_init_by_tag(&stat_d, p->ndims - 1, "
                    "data_dims, vyxl_f32, convert_tag(p->stat_tag, p->ndims "
                    "- 1))",
                    vyxl_memory_desc_init_by_tag(&stat_d, p->ndims - 1,
                            data_dims, vyxl_f32,
                            convert_tag(p->stat_tag, p->ndims - 1)))
                != OK)
            return FAIL;
        stat_d_ptr = &stat_d;
    }

    vyxl_layer_normalization_desc_t ld;
    if (p->dir & DIR_FLAG_FWD) {
        const vyxl_prop_kind_t prop = (p->dir & DIR_FLAG_INF)
                ? vyxl_forward_inference
                : vyxl_forward_training;
        if (library_check(init_pd_sig, 410,
                    "vyxl_layer_normalization_forward_desc_init( &ld, prop, "
                    "&data_d, stat_d_ptr, p->eps, flags)",
                    vyxl_layer_normalization_forward_desc_init(&ld, prop,
                            &data_d, stat_d_ptr, p->eps, p->flags))
                != OK)
            return FAIL;
    } else {
        // The gradient layout is left to the library, unlike the data layout, which follows
        // p->tag. doit therefore has to query the descriptor for it before allocating the gradient
        // memories.
        vyxl_memory_desc_t diff_data_d;
        if (library_check(init_pd_sig, 415,
                    "vyxl_memory_desc_init_by_tag(&diff_data_d, p->ndims, "
                    "data_dims, p->dt, vyxl_format_tag_any)",
                    vyxl_memory_desc_init_by_tag(&diff_data_d, p->ndims,
                            data_dims, p->dt, vyxl_format_tag_any))
                != OK)
            return FAIL;
        // Without the weights flag only the data gradient is requested, and doit then skips the
        // comparison of the scale and shift gradient.
        const vyxl_prop_kind_t prop = (p->dir & DIR_FLAG_WEIGHTS)
                ? vyxl_backward
                : vyxl_backward_data;
        if (library_check(init_pd_sig, 419,
                    "vyxl_layer_normalization_backward_desc_init(&ld, prop, "
                    "&diff_data_d, &data_d, stat_d_ptr, p->eps, flags)",
                    vyxl_layer_normalization_backward_desc_init(&ld, prop,
                            &diff_data_d, &data_d, stat_d_ptr, p->eps,
                            p->flags))
                != OK)
            return FAIL;
    }

    vyxl_primitive_desc_t hint_pd = nullptr;
    // A backward descriptor needs a forward one as a hint. It is a training descriptor with the
    // same data, statistics, eps and flags, so both passes describe one operation. For forward
    // problems the hint stays null.
    if (p->dir & DIR_FLAG_BWD) {
        vyxl_layer_normalization_desc_t ld_fwd;
        if (library_check(init_pd_sig, 428,
                    "vyxl_layer_normalization_forward_desc_init(&ld_fwd, "
                    "vyxl_forward_training, &data_d, stat_d_ptr, p->eps, "
                    "flags)",
                    vyxl_layer_normalization_forward_desc_init(&ld_fwd,
                            vyxl_forward_training, &data_d, stat_d_ptr,
                            p->eps, p->flags))
                != OK)
            return FAIL;
        const vyxl_status_t init_fwd_status = vyxl_primitive_desc_create(
                &hint_pd, &ld_fwd, nullptr, engine, nullptr);
        // No forward implementation means no hint, so the backward problem counts as unimplemented
        // too. Nothing is left to release at this point: the attributes are created further down.
        if (init_fwd_status == vyxl_unimplemented) {
            r->state = UNIMPLEMENTED;
            return OK;
        }
        if (init_fwd_status != vyxl_success)
            return harness_check(
                    init_pd_sig, 434, "init_fwd_status", init_fwd_status);
    }

    vyxl_primitive_attr_t attr = create_vyxl_attr(p->attr, attr_args_t());
    const vyxl_status_t init_status
            = vyxl_primitive_desc_create(&pd, &ld, attr, engine, hint_pd);
    // Hint and attributes are needed only while pd is created. Releasing them before the status is
    // examined covers the unimplemented, failed and successful returns with one pair of calls.
    vyxl_primitive_desc_destroy(hint_pd);
    vyxl_primitive_attr_destroy(attr);
    if (init_status == vyxl_unimplemented) {
        r->state = UNIMPLEMENTED;
        return OK;
    }
    if (init_status != vyxl_success)
        return harness_check(init_pd_sig, 448, "init_status", init_status);
    if (bnorm::report_impl(pd, r)) {
        const int st = library_check(init_pd_sig, 454,
                "vyxl_primitive_desc_destroy(lpd)",
                vyxl_primitive_desc_destroy(pd));
        // Clears the caller's handle, which would otherwise still point to the destroyed
        // descriptor.
        pd = nullptr;
        return st;
    }
    return OK;
}

// Tells an OK that ended the problem early from one that left a usable primitive.
bool declined(const res_t *r) {
    return r->state == SKIPPED || r->state == UNIMPLEMENTED;
}

// Coordinates of linear index idx in the first nd dimensions of dims,
// outermost first, joined by commas.
std::string coords(const dims_t &dims, int nd, int64_t idx) {
    // For dims 4x8x16, index 37 with nd = 3 is 2 * 16 + 5 and gives "0,2,5"; with nd = 2, as used
    // for the statistics, index 10 gives "1,2".
    const dims_t pos = off2dims_idx(dims_t(dims.begin(), dims.begin() + nd), idx);
    std::string s;
    for (size_t k = 0; k < pos.size(); ++k)
        s += (k ? "," : "") + std::to_string(pos[k]);
    return s;
}

} // namespace

// Judges a result point by point and adds to the totals in r. doit may call it up to three times
// for one problem, so the error count, and with it the verdict, carries over from one kind to the
// next. Both memories are read by logical index, the expected value from fp_mem and the library's
// from dt_mem.
int compare(const prb_t *p, int kind, const vyx_mem_t &fp_mem,
        const vyx_mem_t &dt_mem, res_t *r, const vyx_mem_t *ss) {
    const bool bwd = p->dir & DIR_FLAG_BWD;
    const int64_t f = kind == SS ? 1 : p->n;
    // Data is n rows of c, scale and shift one row of 2 * c, and mean or variance n rows of one
    // value. For 4x8x16 that makes 512, 32 and 32 points.
    const int64_t e = kind == DATA ? p->c : kind == SS ? 2 * p->c : 1;
    // An empty tensor has nothing that could differ and passes without touching the totals.
    if (f * e == 0) {
        r->state = PASSED;
        return OK;
    }
    r->total += f * e;
    const double base = kind == DATA ? (bwd ? 2e-7 : 5e-7)
            : kind == SS             ? (bwd ? 2e-7 : 0.0)
                                     : 0.0;
    const float thr = bnorm::threshold(p->dt, base);
    const char *prefix = bwd ? "D_" : "";
    const char *kind_name = data_kind2str(kind);

    bnorm::diff_norm_t norm;
    for (int64_t i = 0; i < f; ++i)
        for (int64_t j = 0; j < e; ++j) {
            const int64_t idx = i * e + j;
            const float dt = dt_mem.get_elem(idx);
            float fp = fp_mem.get_elem(idx);
            // The library stores data in p->dt, so the reference is rounded to that type first;
            // otherwise plain storage rounding would count as an error. Statistics and scale-shift
            // values are compared as f32.
            if (kind == DATA) fp = round_to_nearest_representable(p->dt, fp);
            const float diff = std::fabs(fp - dt);
            // Values up to FLT_MIN in size, zero included, would blow up the quotient, so the
            // divisor becomes 1 there.
            const float den = std::fabs(fp) > FLT_MIN ? std::fabs(fp) : 1.f;
            const float rdiff = diff / den;
            // Above 1e-5 the relative error counts, below it the absolute one: 2e-6 against 2.1e-6
            // is judged by 1e-7, not by 5 percent. A NaN in dt fails the test, since comparisons
            // with NaN are false.
            bool ok = ((double)std::fabs(fp) > 1e-5 ? rdiff : diff) <= thr;
            if (!ok && kind == DATA && !bwd && ss) {
                // A value made mostly of its column's shift is judged
                // without it.
                const float beta = ss->get_elem(p->c + j);
                const float shifted = std::fabs(fp - beta);
                // Applies where scaled value and shift nearly cancel. With fp = 0.5 and beta = -8
                // the part without the shift is 8.5, 17 times den, so a difference of 1e-6 is
                // related to 8.5 instead of 0.5.
                if (shifted / den > 1) {
                    const float d2 = shifted > FLT_MIN ? shifted : 1.f;
                    ok = std::fabs((fp - beta) - (dt - beta)) / d2 <= thr;
                }
            }
            if (!ok) ++r->errors;
            // The counter has already been raised, so the first nine mismatches are shown by
            // default and all of them from verbosity 10. Matching points appear only from
            // verbosity 50, and only the first 30.
            const bool show = ok ? (idx < 30 && verbose >= 50)
                                 : (r->errors < 10 || verbose >= 10);
            if (show && verbose >= 0) {
                const std::string at = kind == SS
                        ? std::to_string(idx / p->c) + ","
                                + std::to_string(idx % p->c)
                        : kind == DATA ? coords(p->dims, p->ndims, idx)
                                       : coords(p->dims, p->ndims - 1, idx);
                bnorm::print_point(
                        idx, prefix, kind_name, at, fp, dt, diff, rdiff);
            }
            // Takes in matching points as well, so the printed norms describe the whole tensor.
            norm.add(fp, dt);
        }
    if ((r->errors > 0 && verbose >= 0) || verbose >= 5)
        norm.print(prefix, kind_name);
    // PASSED replaces only NOT_TESTED, so a later kind that matches cannot hide an earlier
    // failure.
    if (r->errors > 0)
        r->state = FAILED;
    else if (r->state == NOT_TESTED)
        r->state = PASSED;
    return r->state == FAILED ? FAIL : OK;
}

// Runs, checks and times one problem. The order matters: decline before creating anything, check
// memory before allocating, reorder before executing, and compare before timing, since timed runs
// write to the same output memories again.
int doit(const prb_t *p, res_t *r) {
    if (bench_mode == MODE_LIST) {
        r->state = LISTED;
        return OK;
    }
    check_known_skipped_case_common({p->dt}, p->dir, r);
    if (r->state == SKIPPED) return OK;

    bnorm::prim_t l;
    int st = init_prim(l.out(), init_pd, p, r, DIR_FLAG_FWD);
    if (st != OK) return fail_at(site::init_prim, st);
    // init_prim can return OK without a primitive, so this test has to come before l is used.
    if (declined(r)) return OK;

    const_vyxl_primitive_desc_t const_pd = nullptr;
    library_check_fatal(doit_sig, site::get_pd.line, site::get_pd.expr,
            vyxl_primitive_get_primitive_desc(l, &const_pd));
    // Asked before the first allocation, for the library's memories and for the plain f32 copies
    // kept beside them. Too little memory skips the problem instead of failing it.
    if (vyx_mem_t::check_mem_size(const_pd) != OK
            || !fill_compare::reference_copies_fit(const_pd)) {
        destroy_at(l, site::destroy_no_ram);
        r->state = SKIPPED;
        r->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }

    const auto &eng = get_test_engine();
    using fill_compare::query_md;
    // Layouts come from the created primitive, not from p, because the library may have chosen
    // them.
    const vyxl_memory_desc_t data_md = query_md(const_pd, VYXL_ARG_SRC);
    const vyxl_memory_desc_t ss_md = query_md(const_pd, VYXL_ARG_SCALE_SHIFT);
    const vyxl_format_tag_t plain = get_abx_tag(p->ndims);
    const int stat_nd = p->ndims - 1;

    vyx_mem_t src_fp(data_md, vyxl_f32, plain, eng);
    vyx_mem_t src_dt(data_md, eng);
    vyx_mem_t dst_own;
    if (!p->inplace) dst_own = vyx_mem_t(data_md, eng);
    // In place, source and destination are one memory and execution overwrites the input. The
    // reference is unaffected, as it reads src_fp.
    vyx_mem_t &dst_dt = p->inplace ? src_dt : dst_own;
    // The statistics take the leading ndims - 1 dimensions of the data, in plain order, so entry i
    // belongs to row i of the reference.
    vyx_mem_t mean_fp(stat_nd, data_md.dims, vyxl_f32, get_abx_tag(stat_nd),
            eng);
    vyx_mem_t mean_dt(query_md(const_pd, VYXL_ARG_MEAN), eng);
    vyx_mem_t var_fp(stat_nd, data_md.dims, vyxl_f32, get_abx_tag(stat_nd),
            eng);
    vyx_mem_t var_dt(query_md(const_pd, VYXL_ARG_VARIANCE), eng);
    vyx_mem_t ss_fp(ss_md, vyxl_f32, get_abx_tag(ss_md.ndims), eng);
    vyx_mem_t ss_dt(ss_md, eng);
    vyx_mem_t d_ss_fp(ss_md, vyxl_f32, get_abx_tag(ss_md.ndims), eng);
    vyx_mem_t d_ss_dt(ss_md, eng);
    vyx_mem_t scratchpad_dt(query_md(const_pd, VYXL_ARG_SCRATCHPAD), eng);

    args_t args;
    // Declared outside the backward branch so that they are still alive when measure_perf runs
    // args after it.
    vyx_mem_t d_dst_fp, d_dst_dt, d_src_own;
    if (p->dir & DIR_FLAG_FWD) {
        // Fills the plain memories. A false result means the data would not make a meaningful
        // test, so the problem ends as MISTRUSTED without being executed.
        if (!prepare_fwd(p, src_fp, mean_fp, var_fp, ss_fp)) {
            destroy_at(l, site::destroy_mistrusted_fwd);
            r->state = MISTRUSTED;
            return OK;
        }
        // Mean and variance are inputs only with global statistics; otherwise the library computes
        // them and there is nothing to hand over. Scale and shift are copied only if the problem
        // uses them.
        st = bnorm::reorder_steps(doit_sig,
                {{site::reorder_src, src_dt, src_fp},
                        {site::reorder_mean, mean_dt, mean_fp,
                                p->global_stats()},
                        {site::reorder_var, var_dt, var_fp, p->global_stats()},
                        {site::reorder_ss, ss_dt, ss_fp, p->scale_shift()}});
        if (st != OK) return st;

        args.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_DST, dst_dt)
                .set(VYXL_ARG_MEAN, mean_dt)
                .set(VYXL_ARG_VARIANCE, var_dt)
                .set(VYXL_ARG_SCALE_SHIFT, ss_dt)
                .set(VYXL_ARG_SCRATCHPAD, scratchpad_dt);
        st = fail_at(site::execute_fwd, execute_and_wait(l, args));
        if (st != OK) return st;

        if (bench_mode & MODE_CORRECTNESS) {
            // The reference works in place: src_fp holds the expected destination from here on and
            // no longer the source. That is possible because the library received its own copy in
            // src_dt.
            compute_ref_fwd(p, src_fp, mean_fp, var_fp, ss_fp, src_fp);
            // The library returns statistics only when training without global statistics. They
            // are checked before the data, so a wrong mean is reported as such first.
            if (!p->global_stats() && !(p->dir & DIR_FLAG_INF)) {
                st = bnorm::compare_copy(doit_sig, site::compare_mean,
                        compare, p, MEAN, mean_fp, mean_dt, r);
                if (st == OK)
                    st = bnorm::compare_copy(doit_sig, site::compare_var,
                            compare, p, VAR, var_fp, var_dt, r);
                if (st != OK) return st;
            }
            // Passes the scale and shift values along, so that compare can take the shift out of
            // nearly cancelled points.
            st = bnorm::compare_copy(doit_sig, site::compare_dst, compare, p,
                    DATA, src_fp, dst_dt, r, &ss_fp);
            if (st != OK) return st;
        }
    } else {
        const vyxl_memory_desc_t d_md = query_md(const_pd, VYXL_ARG_DIFF_DST);
        d_dst_fp = vyx_mem_t(d_md, vyxl_f32, plain, eng);
        d_dst_dt = vyx_mem_t(d_md, eng);
        if (!p->inplace) d_src_own = vyx_mem_t(d_md, eng);
        // In place, the data gradient replaces the incoming gradient in d_dst_dt.
        vyx_mem_t &d_src_dt = p->inplace ? d_dst_dt : d_src_own;

        if (!prepare_bwd(p, src_fp, mean_fp, var_fp, ss_fp, d_dst_fp)) {
            destroy_at(l, site::destroy_mistrusted_bwd);
            r->state = MISTRUSTED;
            return OK;
        }
        // Unlike in the forward pass, mean and variance are always copied, because the backward
        // primitive reads them as inputs.
        st = bnorm::reorder_steps(doit_sig,
                {{site::reorder_src_bwd, src_dt, src_fp},
                        {site::reorder_d_dst, d_dst_dt, d_dst_fp},
                        {site::reorder_mean_bwd, mean_dt, mean_fp},
                        {site::reorder_var_bwd, var_dt, var_fp},
                        {site::reorder_ss_bwd, ss_dt, ss_fp,
                                p->scale_shift()}});
        if (st != OK) return st;

        args.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_DIFF_DST, d_dst_dt)
                .set(VYXL_ARG_DIFF_SRC, d_src_dt)
                .set(VYXL_ARG_MEAN, mean_dt)
                .set(VYXL_ARG_VARIANCE, var_dt)
                .set(VYXL_ARG_SCALE_SHIFT, ss_dt)
                .set(VYXL_ARG_DIFF_SCALE_SHIFT, d_ss_dt)
                .set(VYXL_ARG_SCRATCHPAD, scratchpad_dt);
        st = fail_at(site::execute_bwd, execute_and_wait(l, args));
        if (st != OK) return st;

        if (bench_mode & MODE_CORRECTNESS) {
            // d_dst_fp is both input and output, so afterwards it holds the expected data
            // gradient. compute_ref_bwd allows this by summing the weight gradients first.
            compute_ref_bwd(p, src_fp, mean_fp, var_fp, d_dst_fp, ss_fp,
                    d_dst_fp, d_ss_fp);
            // The same condition under which the reference fills d_ss_fp; in other cases there is
            // no expected value to compare with.
            if (p->scale_shift() && (p->dir & DIR_FLAG_WEIGHTS)) {
                st = fail_at(site::compare_d_ss,
                        compare(p, SS, d_ss_fp, d_ss_dt, r));
                if (st != OK) return st;
            }
            st = bnorm::compare_copy(doit_sig, site::compare_d_src, compare,
                    p, DATA, d_dst_fp, d_src_dt, r);
            if (st != OK) return st;
        }
    }

    // A failed execution while timing is a failure of the problem.
    st = fail_at(site::measure, measure_perf(r->timer, l, args));
    if (st != OK) return st;
    // Timing was the last use of the primitive.
    destroy_at(l, site::destroy);
    return OK;
}

} // namespace lnorm
