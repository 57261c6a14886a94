// The pooling run unit: configuration table, the validity and keep-away
// rules, the primitive descriptors and doit. A backward problem runs the
// forward-training primitive first, so that the library's own workspace
// routes the gradients.
#include <algorithm>
#include <sstream>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/pool/pool.hpp"

namespace pool {

namespace {

dt_conf_table_t &cfg_table() {
    static dt_conf_table_t *table = new dt_conf_table_t(true);
    return *table;
}

const char *init_pd_sig = "int pool::init_pd(vyxl_engine_t, const "
                          "pool::prb_t *, vyxl_primitive_desc_t &, res_t *, "
                          "dir_t, const_vyxl_primitive_desc_t)";

// The spatial values of a problem in library order, ndims - 2 of them.
struct spatial_t {
    vyxl_dims_t src, dst, strides, kernel, pad_l, pad_r;
};

spatial_t spatial_of(const prb_t *p) {
    const int64_t i[3] = {p->id, p->ih, p->iw}, o[3] = {p->od, p->oh, p->ow},
                  k[3] = {p->kd, p->kh, p->kw}, s[3] = {p->sd, p->sh, p->sw},
                  l[3] = {p->pd, p->ph, p->pw},
                  r[3] = {p->pd_r, p->ph_r, p->pw_r};
    spatial_t sp {};
    const int nsp = p->ndims - 2;
    sp.src[0] = sp.dst[0] = p->mb;
    sp.src[1] = sp.dst[1] = p->ic;
    for (int n = 0; n < nsp; ++n) {
        const int j = 3 - nsp + n;
        sp.src[2 + n] = i[j];
        sp.dst[2 + n] = o[j];
        sp.strides[n] = s[j];
        sp.kernel[n] = k[j];
        sp.pad_l[n] = l[j];
        sp.pad_r[n] = r[j];
    }
    return sp;
}

// The operation descriptor of p in direction dir (the problem's layout on
// both tensors): the library's status.
vyxl_status_t init_op_desc(
        const prb_t *p, dir_t dir, vyxl_pooling_desc_t &od) {
    const int nd = p->ndims;
    const spatial_t sp = spatial_of(p);
    const vyxl_format_tag_t tag = convert_tag(p->tag, nd);
    vyxl_memory_desc_t src_md, dst_md;
    vyxl_status_t st = vyxl_memory_desc_init_by_tag(
            &src_md, nd, sp.src, p->cfg[SRC].dt, tag);
    if (st == vyxl_success)
        st = vyxl_memory_desc_init_by_tag(
                &dst_md, nd, sp.dst, p->cfg[DST].dt, tag);
    if (st != vyxl_success) return st;
    if (dir & DIR_FLAG_FWD)
        return vyxl_pooling_forward_desc_init(&od,
                dir == FWD_I ? vyxl_forward_inference : vyxl_forward_training,
                alg2alg_kind(p->alg), &src_md, &dst_md, sp.strides,
                sp.kernel, sp.pad_l, sp.pad_r);
    return vyxl_pooling_backward_desc_init(&od, alg2alg_kind(p->alg),
            &src_md, &dst_md, sp.strides, sp.kernel, sp.pad_l, sp.pad_r);
}

// The forward-training descriptor of p without attributes: the hint of a
// backward problem and the primitive that fills its workspace.
int create_fwd_pd(vyxl_engine_t engine, const prb_t *p,
        vyxl_primitive_desc_t &fwd_pd, res_t *r) {
    vyxl_pooling_desc_t od;
    return run_road::create_fwd_hint(init_op_desc(p, FWD_D, od), &od, engine,
            fwd_pd, r, init_pd_sig, 92);
}

int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_pooling_desc_t od;
    const vyxl_status_t desc_st = init_op_desc(p, p->dir, od);
    if (desc_st != vyxl_success)
        return fill_compare::end_init_pd(desc_st, pd, r, init_pd_sig, 101);

    vyxl_primitive_desc_t hint = nullptr;
    if (p->dir & DIR_FLAG_BWD) {
        const int status = create_fwd_pd(engine, p, hint, r);
        if (status != OK || run_road::declined(r)) return status;
    }
    attr_args_t attr_args;
    if (run_road::has_binary_po(p->attr)) {
        const spatial_t sp = spatial_of(p);
        if (attr_args.prepare_binary_post_op_mds(p->attr, p->ndims, sp.dst)
                != OK) {
            if (hint) vyxl_primitive_desc_destroy(hint);
            return FAIL;
        }
    }
    vyxl_primitive_attr_t vattr = create_vyxl_attr(p->attr, attr_args);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &od, vattr, engine, hint);
    vyxl_primitive_attr_destroy(vattr);
    if (hint) vyxl_primitive_desc_destroy(hint);
    return fill_compare::end_init_pd(st, pd, r, init_pd_sig, 122);
}

// The fill range of the source. The maximum of a large window over the
// type's usual range would nearly always be its top value, every output
// alike; max pooling widens the range with the window (not for 3x3 and
// smaller), within what the type holds and 256, which keeps every value
// exact in the brain-float type.
void src_range(const prb_t *p, int &lo, int &hi) {
    const dt_conf_t &e = p->cfg[SRC];
    lo = e.f_min;
    hi = e.f_max;
    if (p->alg != MAX) return;
    const int64_t f = std::min<int64_t>((p->kd * p->kh * p->kw + 8) / 9, 64);
    lo = (int)std::max<double>((double)lo * f, std::max(e.min, -256.f));
    hi = (int)std::min<double>((double)hi * f, std::min(e.max, 256.f));
}

// Where pool::doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
const run_site_t init_prim {141, "init_prim(prim.out(), init_pd, p, r)"};
const run_site_t get_pd {145, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {160, "fill_src(p, src_dt, src_fp)"};
const run_site_t fill_dst {161, "fill_dst(p, dst_dt, dst_fp)"};
const run_site_t binary_po {170,
        "fill_compare::setup_binary_po( pd, p->attr, p->cfg[SRC].f_min, "
        "p->cfg[SRC].f_max, bin)"};
const run_site_t workspace {175,
        "run_road::fill_workspace(fwd_pd, src_dt, ws_dt)"};
const run_site_t execute {180, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {190, "compare_dst(p, dst, dst_fp, r)"};
const run_site_t compare_src {195, "compare_src(p, src, src_fp, r)"};
const run_site_t measure {200, "measure_perf(r->timer, prim, args)"};
} // namespace site

// The steps of a pooling run.
struct pool_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &pool::init_pd;

    std::string invalid_reason() const { return pool::invalid_reason(prb); }

    std::vector<dims_t> tensors() const {
        const spatial_t sp = spatial_of(prb);
        return {dims_t(sp.src, sp.src + prb->ndims),
                dims_t(sp.dst, sp.dst + prb->ndims)};
    }

    void check_known_skipped_case(res_t *r) const {
        check_known_skipped_case_common(
                {prb->cfg[SRC].dt, prb->cfg[DST].dt}, prb->dir, r);
        if (r->state == SKIPPED) return;
        const std::string skip = skip_reason(prb);
        if (!skip.empty()) fill_compare::skip_case(r, skip);
    }

    // Backward max pooling also keeps the source and the forward
    // destination, of the gradients' shapes and types; backward averages
    // keep the magnitudes of the source gradient, in f32.
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        if (bwd() && !with_ws()) {
            const vyxl_memory_desc_t diff_src
                    = fill_compare::query_md(pd, VYXL_ARG_DIFF_SRC);
            double n = 1;
            for (int d = 0; d < diff_src.ndims; ++d)
                n *= (double)diff_src.dims[d];
            return fill_compare::reference_copies_fit(
                    pd, {}, sizeof(float) * n);
        }
        if (!bwd()) return fill_compare::reference_copies_fit(pd);
        const vyxl_memory_desc_t diff_src
                = fill_compare::query_md(pd, VYXL_ARG_DIFF_SRC);
        const vyxl_memory_desc_t diff_dst
                = fill_compare::query_md(pd, VYXL_ARG_DIFF_DST);
        return fill_compare::reference_copies_fit(pd,
                {diff_src, diff_src, diff_dst, diff_dst,
                        fill_compare::query_md(pd, VYXL_ARG_WORKSPACE)});
    }

    // Forward: the source filled, the destination and the workspace
    // written by the library. Backward: the destination gradient filled,
    // and for max pooling the forward source (the gradient's layout and
    // type) and the workspace that the forward run writes.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        using run_road::run_arg_t;
        const prb_t *p = prb;
        std::vector<run_arg_t> table;
        if (!bwd() || with_ws())
            table.emplace_back(VYXL_ARG_SRC,
                    fill_compare::query_md(
                            pd, bwd() ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC),
                    [p](vyx_mem_t &dt, vyx_mem_t &fp) {
                        int lo, hi;
                        src_range(p, lo, hi);
                        return fill_compare::fill_int(
                                dt, fp, SRC, lo, hi, 1.f);
                    },
                    site::fill_src);
        if (bwd()) {
            table.emplace_back(VYXL_ARG_DIFF_DST,
                    fill_compare::query_md(pd, VYXL_ARG_DIFF_DST),
                    [p](vyx_mem_t &dt, vyx_mem_t &fp) {
                        const dt_conf_t e
                                = make_dt_conf_entry(p->cfg[DST].dt, SRC);
                        return fill_compare::fill_int(
                                dt, fp, DST, e.f_min, e.f_max, 1.f);
                    },
                    site::fill_dst);
            table.emplace_back(VYXL_ARG_DIFF_SRC,
                    fill_compare::query_md(pd, VYXL_ARG_DIFF_SRC));
        } else {
            table.emplace_back(
                    VYXL_ARG_DST, fill_compare::query_md(pd, VYXL_ARG_DST));
        }
        if (with_ws()) {
            run_arg_t ws(VYXL_ARG_WORKSPACE,
                    fill_compare::query_md(pd, VYXL_ARG_WORKSPACE));
            ws.with_fp = false;
            table.push_back(ws);
        }
        return table;
    }

    std::vector<int> exec_order() const {
        std::vector<int> order = bwd()
                ? std::vector<int> {VYXL_ARG_DIFF_DST, VYXL_ARG_DIFF_SRC}
                : std::vector<int> {VYXL_ARG_SRC, VYXL_ARG_DST};
        if (with_ws()) order.push_back(VYXL_ARG_WORKSPACE);
        return order;
    }

    int setup(const_vyxl_primitive_desc_t pd, res_t *r) {
        if (!bwd())
            return run_road::fail_at(sites.func, site::binary_po,
                    mems.set_binary_po(pd, prb->attr, prb->cfg[SRC].f_min,
                            prb->cfg[SRC].f_max));
        if (!with_ws()) return OK;
        vyxl_primitive_desc_t fwd_pd = nullptr;
        const int st = create_fwd_pd(get_test_engine(), prb, fwd_pd, r);
        if (st != OK || run_road::declined(r)) return st;
        return run_road::fail_at(sites.func, site::workspace,
                run_road::fill_workspace(fwd_pd, mems.dt(VYXL_ARG_SRC),
                        mems.dt(VYXL_ARG_WORKSPACE)));
    }

    int check(res_t *r) {
        const int arg = bwd() ? VYXL_ARG_DIFF_SRC : VYXL_ARG_DST;
        vyx_mem_t &exp = mems.fp(arg);
        const dims_t dst_dims = run_road::mem_dims(
                mems.fp(bwd() ? VYXL_ARG_DIFF_DST : VYXL_ARG_DST));
        vyx_mem_t ws((int)dst_dims.size(), dst_dims.data(), vyxl_s32,
                get_abx_tag((int)dst_dims.size()), get_test_engine());
        const vyx_mem_t &src = mems.fp(VYXL_ARG_SRC);
        const vyxl_data_type_t dt = prb->cfg[bwd() ? SRC : DST].dt;
        // Max pooling moves values, exactly; forward averages divide an
        // exact sum once.
        if (!bwd()) {
            compute_ref_fwd(prb, src, mems.binary_po().mem_fp, exp, ws);
            const float eps = fill_compare::post_ops_eps(
                    prb->attr, dt, prb->alg == MAX ? 0.f : exact_eps(dt));
            return run_road::fail_at(sites.func, site::compare_dst,
                    run_road::compare_arg(
                            mems, arg, dt, eps, data_kind2str(DST), r));
        }
        // Backward averages add shares: within the bound of their
        // magnitudes.
        const bool avg = prb->alg != MAX;
        vyx_mem_t mag;
        if (avg) {
            mag = run_road::make_fp(run_road::mem_dims(exp));
        } else {
            vyx_mem_t dst = run_road::make_fp(dst_dims);
            compute_ref_fwd(prb, src, {}, dst, ws);
        }
        compute_ref_bwd(prb, exp, mems.fp(VYXL_ARG_DIFF_DST), ws,
                avg ? &mag : nullptr);
        return run_road::fail_at(sites.func, site::compare_src,
                run_road::compare_arg(mems, arg, dt,
                        avg ? avg_bwd_eps() : 0.f, data_kind2str(SRC), r,
                        true, avg ? &mag : nullptr));
    }

private:
    bool bwd() const { return prb->dir & DIR_FLAG_BWD; }
    bool with_ws() const {
        return prb->alg == MAX && !(prb->dir & DIR_FLAG_INF);
    }
};

} // namespace

const dt_conf_t *conf_f32 = cfg_table().find("f32");

const dt_conf_t *str2cfg(const char *name) {
    return cfg_table().str2cfg(name);
}

const char *cfg2str(const dt_conf_t *cfg) {
    return cfg_table().cfg2str(cfg);
}

std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg) {
    return s << cfg2str(cfg);
}

std::string invalid_reason(const prb_t *p) {
    if (p->dir == FWD_D || p->dir == FWD_I || p->dir == BWD_D) return "";
    std::stringstream ss;
    ss << "direction " << p->dir << " has no pooling meaning";
    return ss.str();
}

std::string skip_reason(const prb_t *p) {
    const int64_t k[3] = {p->kd, p->kh, p->kw};
    const int64_t l[3] = {p->pd, p->ph, p->pw};
    const int64_t r[3] = {p->pd_r, p->ph_r, p->pw_r};
    // Excluding the padding, a window wholly inside it has no divisor: the
    // reference divides 0 by 0 there.
    for (int i = 0; i < 3; ++i)
        if (p->alg == AVG_NP && (l[i] >= k[i] || r[i] >= k[i]))
            return "windows wholly in the padding";
    if (p->dir & DIR_FLAG_BWD) {
        attr_t cmp = p->attr;
        cmp.scratchpad_mode = vyxl_scratchpad_mode_library;
        if (!cmp.is_def()) return "attributes on a backward direction";
    }
    return "";
}

int doit(const prb_t *p, res_t *r) {
    return run_road::run<pool_run_t>(p, r,
            {"int pool::doit(const pool::prb_t *, res_t *)", site::init_prim,
                    site::get_pd, site::execute, site::measure});
}

} // namespace pool
