// Run of one inner-product problem: primitive (backward ones with their
// forward hint), memories, fills, the reference and the comparisons.
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "drivers/ip/ip.hpp"
#include "core/matrix_run_utils.hpp"

namespace ip {

namespace {

using namespace fill_compare;
using matrix_run::make_fp;

struct dims_set_t {
    dims_t src, wei, bia, dst;
};

dims_set_t get_dims(const prb_t *prb) {
    dims_set_t d;
    dims_t sp;
    if (prb->ndims >= 5) sp.push_back(prb->id);
    if (prb->ndims >= 4) sp.push_back(prb->ih);
    if (prb->ndims >= 3) sp.push_back(prb->iw);
    d.src = {prb->mb, prb->ic};
    d.wei = {prb->oc, prb->ic};
    d.src.insert(d.src.end(), sp.begin(), sp.end());
    d.wei.insert(d.wei.end(), sp.begin(), sp.end());
    d.bia = {prb->oc};
    d.dst = {prb->mb, prb->oc};
    return d;
}

bool with_bias(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BIAS;
}

const char *init_pd_sig
        = "int ip::init_pd(vyxl_engine_t, const ip::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_md(vyxl_memory_desc_t &md, const dims_t &dims, vyxl_data_type_t dt,
        vyxl_format_tag_t tag) {
    return vyxl_memory_desc_init_by_tag(
            &md, (int)dims.size(), dims.data(), dt, tag);
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const dims_set_t d = get_dims(prb);
    const dt_conf_t *cfg = prb->cfg;
    vyxl_memory_desc_t src_d, wei_d, bia_d {}, dst_d;
    int st = init_md(src_d, d.src, cfg[SRC].dt,
            convert_tag(prb->stag, prb->ndims));
    if (st == vyxl_success)
        st = init_md(wei_d, d.wei, cfg[WEI].dt,
                convert_tag(prb->wtag, prb->ndims));
    if (st == vyxl_success)
        st = init_md(bia_d, d.bia, cfg[BIA].dt, vyxl_format_tag_any);
    if (st == vyxl_success)
        st = init_md(dst_d, d.dst, cfg[DST].dt, convert_tag(prb->dtag, 2));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 60);

    const bool fwd = prb->dir & DIR_FLAG_FWD;
    vyxl_primitive_desc_t hint = nullptr;
    if (!fwd) {
        vyxl_inner_product_desc_t fwd_d;
        st = vyxl_inner_product_forward_desc_init(&fwd_d,
                vyxl_forward_training, &src_d, &wei_d,
                with_bias(prb) ? &bia_d : nullptr, &dst_d);
        if (st == vyxl_success)
            st = vyxl_primitive_desc_create(
                    &hint, &fwd_d, nullptr, engine, nullptr);
        if (st != vyxl_success) {
            hint = nullptr;
            return end_init_pd(st, pd, res, init_pd_sig, 72);
        }
    }

    vyxl_inner_product_desc_t op_d;
    if (fwd)
        st = vyxl_inner_product_forward_desc_init(&op_d,
                prb->dir == FWD_I ? vyxl_forward_inference
                                  : vyxl_forward_training,
                &src_d, &wei_d,
                with_bias(prb) ? &bia_d : nullptr, &dst_d);
    else if (prb->dir == BWD_D)
        st = vyxl_inner_product_backward_data_desc_init(
                &op_d, &src_d, &wei_d, &dst_d);
    else
        st = vyxl_inner_product_backward_weights_desc_init(&op_d, &src_d,
                &wei_d, with_bias(prb) ? &bia_d : nullptr, &dst_d);
    if (st != vyxl_success) {
        if (hint) vyxl_primitive_desc_destroy(hint);
        return end_init_pd(st, pd, res, init_pd_sig, 86);
    }

    attr_args_t attr_args;
    if (!prb->attr.oscale.is_def())
        attr_args.prepare_output_scales(prb->attr, prb->scales, prb->oc, 2);
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, hint);
    vyxl_primitive_attr_destroy(vyxl_attr);
    if (hint) vyxl_primitive_desc_destroy(hint);
    return end_init_pd(st, pd, res, init_pd_sig, 97);
}

bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    if (matrix_run::has_binary_po(a)) {
        skip_case(res, "binary post-ops without reference operands");
        return true;
    }
    if (!(prb->dir & DIR_FLAG_FWD)) {
        if (!a.oscale.is_def() || !a.scales.is_def()
                || !a.zero_points.is_def() || !a.post_ops.is_def()) {
            skip_case(res, "attributes on a backward direction");
            return true;
        }
    }
    if (!a.scales.is_def()) {
        skip_case(res, "per-argument scales");
        return true;
    }
    if (!a.zero_points.is_def()) {
        skip_case(res, "zero points");
        return true;
    }
    const auto pol = a.oscale.policy;
    if (pol != attr_t::COMMON && pol != attr_t::PER_OC
            && pol != attr_t::PER_DIM_1) {
        skip_case(res, "output-scale policy other than common and per_oc");
        return true;
    }
    return false;
}

bool valid_dir(dir_t dir) {
    switch (dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
        case BWD_D:
        case BWD_W:
        case BWD_WB: return true;
        default: return false;
    }
}

// Fill range of an input of data type dt (source or destination gradient).
dt_conf_entry_t input_conf(vyxl_data_type_t dt) {
    return make_dt_conf_entry(dt, SRC);
}

} // namespace

int doit(const prb_t *prb, res_t *res) {
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    if (!valid_dir(prb->dir)) return invalid_problem(res, "direction");

    const dt_conf_t *cfg = prb->cfg;
    check_known_skipped_case_common(
            {cfg[SRC].dt, cfg[WEI].dt, cfg[DST].dt}, prb->dir, res);
    if (res->state == SKIPPED) return OK;
    if (keep_away(prb, res)) return OK;

    prim_holder_t prim;
    const int init_status
            = init_prim(prim.out(), init_pd, prb, res, prb->dir, nullptr);
    if (init_status != OK) return init_status;
    if (res->state == SKIPPED || res->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal("int ip::doit(const ip::prb_t *, res_t *)", __LINE__,
            "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (!matrix_run::fits_in_memory(pd, res)) return OK;

    const bool fwd = prb->dir & DIR_FLAG_FWD;
    const bool bwd_d = prb->dir == BWD_D;
    const bool bwd_w = !fwd && !bwd_d;
    const int src_arg = bwd_d ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC;
    const int wei_arg = bwd_w ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_WEIGHTS;
    const int bia_arg = bwd_w ? VYXL_ARG_DIFF_BIAS : VYXL_ARG_BIAS;
    const int dst_arg = fwd ? VYXL_ARG_DST : VYXL_ARG_DIFF_DST;

    const auto &eng = get_test_engine();
    const dims_set_t d = get_dims(prb);
    vyx_mem_t src_dt(query_md(pd, src_arg), eng);
    vyx_mem_t wei_dt(query_md(pd, wei_arg), eng);
    vyx_mem_t dst_dt(query_md(pd, dst_arg), eng);
    vyx_mem_t bia_dt, bia_fp;
    if (with_bias(prb)) {
        bia_dt = vyx_mem_t(query_md(pd, bia_arg), eng);
        bia_fp = make_fp(d.bia);
    }
    vyx_mem_t scratchpad(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
    vyx_mem_t src_fp = make_fp(d.src), wei_fp = make_fp(d.wei),
              dst_fp = make_fp(d.dst);

    const int64_t K = prb->ic * prb->id * prb->ih * prb->iw;
    int st = OK;
    if (fwd) {
        st = fill_int(src_dt, src_fp, SRC, cfg[SRC].f_min, cfg[SRC].f_max,
                fill_density(K));
        if (st == OK)
            st = fill_int(wei_dt, wei_fp, WEI, cfg[WEI].f_min, cfg[WEI].f_max,
                    1.f);
        if (st == OK && with_bias(prb))
            st = fill_int(bia_dt, bia_fp, BIA, cfg[BIA].f_min, cfg[BIA].f_max,
                    1.f);
        if (st == OK && prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1)
            st = fill_int(dst_dt, dst_fp, DST, cfg[DST].f_min, cfg[DST].f_max,
                    1.f);
    } else {
        const dt_conf_entry_t dd = input_conf(cfg[DST].dt);
        st = fill_int(dst_dt, dst_fp, DST, dd.f_min, dd.f_max,
                fill_density(bwd_d ? prb->oc : prb->mb));
        if (st == OK && bwd_d)
            st = fill_int(wei_dt, wei_fp, WEI, cfg[WEI].f_min, cfg[WEI].f_max,
                    1.f);
        if (st == OK && bwd_w)
            st = fill_int(src_dt, src_fp, SRC, cfg[SRC].f_min, cfg[SRC].f_max,
                    1.f);
    }
    if (st != OK) return st;

    vyx_mem_t scales_m;
    maybe_prepare_runtime_scales(scales_m, prb->attr, prb->oc, prb->scales);

    args_t args;
    args.set(src_arg, src_dt);
    args.set(wei_arg, wei_dt);
    if (with_bias(prb)) args.set(bia_arg, bia_dt);
    args.set(dst_arg, dst_dt);
    args.set(VYXL_ARG_SCRATCHPAD, scratchpad);
    if (scales_m.is_initialized())
        args.set(VYXL_ARG_ATTR_OUTPUT_SCALES, scales_m);

    st = execute_and_wait(prim, args);
    if (st != OK) return st;

    if (bench_mode & MODE_CORRECTNESS) {
        vyx_mem_t got;
        if (fwd) {
            compute_ref_fwd(eng, prb, src_fp, wei_fp, bia_fp, dst_fp);
            if (matrix_run::to_fp(dst_dt, got) != OK) return FAIL;
            const float eps
                    = post_ops_eps(prb->attr, cfg[DST].dt, cfg[DST].eps);
            if (compare(got, dst_fp, cfg[DST].dt, eps, "DST", res, true) != OK)
                return FAIL;
        } else if (bwd_d) {
            compute_ref_bwd_d(prb, src_fp, wei_fp, dst_fp);
            if (matrix_run::to_fp(src_dt, got) != OK) return FAIL;
            if (compare(got, src_fp, cfg[SRC].dt, cfg[SRC].eps, "SRC", res,
                        true)
                    != OK)
                return FAIL;
        } else {
            compute_ref_bwd_w(prb, src_fp, wei_fp, bia_fp, dst_fp);
            if (matrix_run::to_fp(wei_dt, got) != OK) return FAIL;
            if (compare(got, wei_fp, cfg[WEI].dt, cfg[WEI].eps, "WEI", res,
                        !with_bias(prb))
                    != OK)
                return FAIL;
            if (with_bias(prb)) {
                vyx_mem_t got_b;
                if (matrix_run::to_fp(bia_dt, got_b) != OK) return FAIL;
                if (compare(got_b, bia_fp, cfg[BIA].dt, cfg[BIA].eps, "BIA",
                            res, true)
                        != OK)
                    return FAIL;
            }
        }
    }

    return measure_perf(res->timer, prim, args);
}

} // namespace ip
