// One depthwise-fusion check: the fused primitive against the first
// convolution followed by the standalone depthwise convolution.
#include <cstdio>
#include <string>

#include "drivers/conv_dw_fusion/conv_dw_fusion.hpp"
#include "core/converters.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/utils.hpp"

namespace conv_dw_fusion {

namespace {

const char *doit_sig
        = "int conv_dw_fusion::doit(const conv_dw_fusion::prb_t *, res_t *)";
const char *init_pd_sig = "int conv_dw_fusion::init_pd(vyxl_engine_t, const "
                          "conv_dw_fusion::prb_t *, vyxl_primitive_desc_t &, "
                          "res_t *, dir_t, const_vyxl_primitive_desc_t)";
const char *attr_sig = "vyxl_primitive_attr_t "
                       "conv_dw_fusion::create_vyxl_fusion_attr(const "
                       "conv_dw_fusion::prb_t *, int64_t)";

#define DOIT_CHECK(expr) \
    do { \
        const int status_ = (expr); \
        if (status_ != OK) \
            return harness_check(doit_sig, __LINE__, #expr, status_); \
    } while (0)

std::unique_ptr<prb_t> make_prb(const conv::desc_t &d, const prb_t *p,
        dir_t dir, const conv::dt_conf_t *cfg, const std::string &stag,
        const std::string &wtag, const std::string &dtag, alg_t alg,
        const attr_t &attr) {
    return std::unique_ptr<prb_t>(new prb_t(
            d, dir, cfg, stag, wtag, dtag, alg, attr, p->mb, false));
}

// The problem rebuilt with the algorithm its primitive resolved.
std::unique_ptr<prb_t> resolve(const prb_t *p, const_vyxl_primitive_desc_t pd) {
    alg_t alg = p->alg;
    if (alg == conv::AUTO) {
        const vyxl_convolution_desc_t *cd = nullptr;
        library_check_fatal(doit_sig, __LINE__,
                "vyxl_primitive_desc_query( pd, vyxl_query_convolution_d, 0, "
                "&temp_conv_desc)",
                vyxl_primitive_desc_query(pd, vyxl_query_convolution_d, 0, &cd));
        alg = cd ? conv::alg_kind2alg((vyxl_alg_kind_t)cd->alg_kind)
                 : conv::DIRECT;
    }
    return make_prb(*p, p, p->dir, conv::auto_cfg(alg, p->cfg), p->stag,
            p->wtag, p->dtag, alg, p->attr);
}

struct mems_t {
    vyx_mem_t src_dt, wei_dt, bia_dt, dst_dt, sp_dt;
    vyx_mem_t src_fp, wei_fp, bia_fp, dst_fp;

    void init(const_vyxl_primitive_desc_t pd, bool with_fp) {
        using fill_compare::query_md;
        const auto &eng = get_test_engine();
        const vyxl_memory_desc_t s = query_md(pd, VYXL_ARG_SRC),
                                 w = query_md(pd, VYXL_ARG_WEIGHTS),
                                 b = query_md(pd, VYXL_ARG_BIAS),
                                 d = query_md(pd, VYXL_ARG_DST);
        src_dt = vyx_mem_t(s, eng);
        wei_dt = vyx_mem_t(w, eng);
        bia_dt = vyx_mem_t(b, eng);
        dst_dt = vyx_mem_t(d, eng);
        sp_dt = vyx_mem_t(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
        if (!with_fp) return;
        src_fp = vyx_mem_t(s, vyxl_f32, get_abx_tag(s.ndims), eng);
        wei_fp = vyx_mem_t(w, vyxl_f32, get_abx_tag(w.ndims), eng);
        bia_fp = vyx_mem_t(b, vyxl_f32, vyxl_x, eng);
        dst_fp = vyx_mem_t(d, vyxl_f32, get_abx_tag(s.ndims), eng);
    }
};

} // namespace

void check_known_skipped_case(const prb_t *p, res_t *r) {
    check_known_skipped_case_common(
            {p->cfg[SRC].dt, p->cfg[WEI].dt, p->cfg[DST].dt}, p->dir, r);
}

vyxl_primitive_attr_t create_vyxl_fusion_attr(const prb_t *p, int64_t N) {
    const attr_t &attr = p->attr;
    vyxl_primitive_attr_t vattr = nullptr;
    library_check_fatal(attr_sig, __LINE__,
            "vyxl_primitive_attr_create(&vyxl_attr)",
            vyxl_primitive_attr_create(&vattr));

    if (!attr.oscale.is_def()) {
        const int64_t count = attr.oscale.policy == attr_t::COMMON ? 1 : N;
        const int mask = attr.oscale.policy == attr_t::PER_OC ? 2 : 0;
        const bool runtime = attr.oscale.runtime;
        harness_check_fatal(attr_sig, __LINE__,
                "scales == __null && runtime ? 1 : 0",
                p->scales == nullptr && runtime ? 1 : 0);
        const float *scales = p->scales;
        float *gen_scs = nullptr;
        if (!scales) {
            gen_scs = (float *)zmalloc(sizeof(float) * count, 64);
            harness_check_fatal(attr_sig, __LINE__, "gen_scs != __null ? 0 : 1",
                    gen_scs != nullptr ? 0 : 1);
            for (int64_t i = 0; i < count; ++i)
                gen_scs[i] = attr.oscale.scale;
            scales = gen_scs;
        }
        library_check_fatal(attr_sig, __LINE__,
                "vyxl_primitive_attr_set_output_scales(vyxl_attr, runtime ? 1 "
                ": count, scale_mask, runtime ? &(VYXL_RUNTIME_F32_VAL_REP.f) "
                ": scales)",
                vyxl_primitive_attr_set_output_scales(vattr,
                        runtime ? 1 : count, mask,
                        runtime ? &(VYXL_RUNTIME_F32_VAL_REP.f) : scales));
        if (gen_scs) zfree(gen_scs);
    }

    const auto &po = attr.post_ops;
    if (!po.is_def()) {
        vyxl_post_ops_t ops = nullptr;
        library_check_fatal(attr_sig, __LINE__, "vyxl_post_ops_create(&ops)",
                vyxl_post_ops_create(&ops));
        for (const auto &e : po.entry) {
            if (e.is_sum_kind()) {
                library_check_fatal(attr_sig, __LINE__,
                        "vyxl_post_ops_append_sum(ops, e.sum.scale)",
                        vyxl_post_ops_append_sum(ops, e.sum.scale));
            } else if (e.is_convolution_kind()) {
                const auto &os = e.convolution.oscale;
                int64_t count = N;
                int mask = 0;
                float single = os.scale;
                const float *scales = &single;
                float *gen_scs = nullptr;
                if (os.policy == attr_t::COMMON) {
                    count = (os.scale != 1.f || os.runtime) ? 1 : 0;
                } else if (os.policy == attr_t::PER_OC) {
                    gen_scs = conv::generate_oscales(os, (int)N);
                    harness_check_fatal(attr_sig, __LINE__,
                            "gen_scs != __null ? 0 : 1",
                            gen_scs != nullptr ? 0 : 1);
                    scales = gen_scs;
                    mask = 2;
                } else {
                    // One value serves every channel of a mask-0 scale.
                    count = 1;
                }
                const vyxl_data_type_t wei_dt = p->cfg[WEI].dt;
                const vyxl_data_type_t bia_dt
                        = p->dir == FWD_B ? vyxl_f32 : vyxl_data_type_undef;
                if (e.convolution.stride == 1)
                    library_check_fatal(attr_sig, __LINE__,
                            "vyxl_post_ops_append_dw_k3s1p1(ops, wei_dt, "
                            "bia_dt, e.convolution.dst_dt, count, mask, "
                            "scales)",
                            vyxl_post_ops_append_dw_k3s1p1(ops, wei_dt, bia_dt,
                                    e.convolution.dst_dt, count, mask, scales));
                else
                    library_check_fatal(attr_sig, __LINE__,
                            "vyxl_post_ops_append_dw_k3s2p1(ops, wei_dt, "
                            "bia_dt, e.convolution.dst_dt, count, mask, "
                            "scales)",
                            vyxl_post_ops_append_dw_k3s2p1(ops, wei_dt, bia_dt,
                                    e.convolution.dst_dt, count, mask, scales));
                if (gen_scs) zfree(gen_scs);
            } else if (e.is_eltwise_kind()) {
                library_check_fatal(attr_sig, __LINE__,
                        "vyxl_post_ops_append_eltwise(ops, e.eltwise.scale, "
                        "e.eltwise.alg, e.eltwise.alpha, e.eltwise.beta)",
                        vyxl_post_ops_append_eltwise(ops, e.eltwise.scale,
                                e.eltwise.alg, e.eltwise.alpha,
                                e.eltwise.beta));
            }
        }
        library_check_fatal(attr_sig, __LINE__,
                "vyxl_primitive_attr_set_post_ops(vyxl_attr, ops)",
                vyxl_primitive_attr_set_post_ops(vattr, ops));
        const_vyxl_post_ops_t c_ops = nullptr;
        library_check_fatal(attr_sig, __LINE__,
                "vyxl_primitive_attr_get_post_ops(vyxl_attr, &c_ops)",
                vyxl_primitive_attr_get_post_ops(vattr, &c_ops));
        harness_check_fatal(attr_sig, __LINE__,
                "vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1",
                vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1);
        library_check_fatal(attr_sig, __LINE__, "vyxl_post_ops_destroy(ops)",
                vyxl_post_ops_destroy(ops));
    }

    library_check_fatal(attr_sig, __LINE__,
            "vyxl_primitive_attr_set_scratchpad_mode( vyxl_attr, "
            "attr.scratchpad_mode)",
            vyxl_primitive_attr_set_scratchpad_mode(vattr, attr.scratchpad_mode));
    return vattr;
}

int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_convolution_desc_t cd;
    if (conv::init_conv_desc(p, p->dir, cd, init_pd_sig) != OK) return FAIL;

    vyxl_primitive_attr_t vattr = create_vyxl_fusion_attr(p, p->oc);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &cd, vattr, engine, nullptr);
    vyxl_primitive_attr_destroy(vattr);
    if (st == vyxl_unimplemented) {
        r->state = UNIMPLEMENTED;
        return OK;
    }
    if (st != vyxl_success)
        return harness_check(init_pd_sig, __LINE__, "init_status", st);
    // Only the fused primitive names the implementation and is checked
    // against the memory limit, before it is created.
    if (p->attr.post_ops.convolution_index() == -1) return OK;
    const int status
            = fill_compare::end_init_pd(st, pd, r, init_pd_sig, __LINE__);
    if (status == OK && pd) fill_compare::fits_in_memory(pd, r);
    return status;
}

std::unique_ptr<prb_t> get_first_conv_prb(const prb_t *p) {
    const int idx = p->attr.post_ops.convolution_index();
    attr_t attr;
    attr.oscale = attr_t::scale_t(p->attr.oscale.policy, p->attr.oscale.scale);
    const int end = idx == -1 ? p->attr.post_ops.len() : idx;
    for (int i = 0; i < end; ++i)
        attr.post_ops.entry.push_back(p->attr.post_ops.entry[i]);
    return make_prb(*p, p, p->dir, p->cfg, p->stag, p->wtag, tag::any, p->alg,
            attr);
}

std::unique_ptr<prb_t> get_fused_conv_prb(const prb_t *p) {
    const auto &po = p->attr.post_ops;
    const int idx = po.convolution_index();
    if (idx == -1) return nullptr;
    const auto &e = po.entry[idx];
    const int64_t S = e.convolution.stride;

    conv::desc_t d {};
    d.g = d.ic = d.oc = p->oc;
    d.mb = p->mb;
    d.has_groups = true;
    d.ndims = p->ndims;
    auto dim = [&](bool active, int64_t in, int64_t &i, int64_t &o,
                       int64_t &k, int64_t &s, int64_t &pl, int64_t &pr) {
        i = active ? in : 1;
        o = active ? div_up(i, S) : 1;
        k = active ? 3 : 1;
        s = active ? S : 1;
        pl = active ? 1 : 0;
        pr = active ? (o - 1) * S + 2 - i : 0;
    };
    dim(p->ndims >= 5, p->od, d.id, d.od, d.kd, d.sd, d.pd, d.pd_r);
    dim(p->ndims >= 4, p->oh, d.ih, d.oh, d.kh, d.sh, d.ph, d.ph_r);
    dim(true, p->ow, d.iw, d.ow, d.kw, d.sw, d.pw, d.pw_r);

    const vyxl_data_type_t dst_dt = p->cfg[DST].dt, wei_dt = p->cfg[WEI].dt,
                           dw_dt = e.convolution.dst_dt;
    const std::string name = (dst_dt == vyxl_f32 && wei_dt == vyxl_f32
                                     && dw_dt == vyxl_f32)
            ? std::string("f32")
            : std::string(dt2str(dst_dt)) + dt2str(wei_dt) + dt2str(dw_dt);

    attr_t attr;
    attr.oscale = attr_t::scale_t(
            e.convolution.oscale.policy, e.convolution.oscale.scale);
    for (int i = idx + 1; i < po.len(); ++i)
        attr.post_ops.entry.push_back(po.entry[i]);
    return make_prb(d, p, p->dir, conv::str2cfg(name.c_str()), tag::any,
            tag::any, p->dtag, conv::DIRECT, attr);
}

int doit(const prb_t *p_in, res_t *r) {
    if (bench_mode == MODE_LIST) {
        r->state = LISTED;
        return OK;
    }
    check_known_skipped_case(p_in, r);
    if (r->state == SKIPPED) return OK;

    fill_compare::prim_holder_t c, c0, c1;
    DOIT_CHECK(init_prim(c.out(), init_pd, p_in, r));
    if (r->state == SKIPPED || r->state == UNIMPLEMENTED) return OK;
    const_vyxl_primitive_desc_t const_pd = nullptr;
    library_check_fatal(doit_sig, __LINE__,
            "vyxl_primitive_get_primitive_desc(c, &const_pd)",
            vyxl_primitive_get_primitive_desc(c, &const_pd));
    if (vyx_mem_t::check_mem_size(const_pd) != OK) {
        c.reset();
        r->state = SKIPPED;
        r->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }
    const auto p = resolve(p_in, const_pd);

    using fill_compare::query_md;
    const auto &eng = get_test_engine();
    const bool bwd_d = p->dir == BWD_D;
    const bool wei_flag = p->dir & DIR_FLAG_WEIGHTS;
    vyx_mem_t src_dt(query_md(const_pd, bwd_d ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC), eng);
    vyx_mem_t wei_dt(query_md(const_pd,
                             wei_flag ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_WEIGHTS),
            eng);
    vyx_mem_t bia_dt(
            query_md(const_pd, wei_flag ? VYXL_ARG_DIFF_BIAS : VYXL_ARG_BIAS),
            eng);
    vyx_mem_t dst_dt(query_md(const_pd,
                             (p->dir & DIR_FLAG_BWD) ? VYXL_ARG_DIFF_DST
                                                     : VYXL_ARG_DST),
            eng);
    const int dw_off = 0x2000;
    vyx_mem_t fused_wei_dt(query_md(const_pd,
                                   dw_off
                                           + (wei_flag ? VYXL_ARG_DIFF_WEIGHTS
                                                       : VYXL_ARG_WEIGHTS)),
            eng);
    vyx_mem_t fused_bia_dt(query_md(const_pd,
                                   dw_off
                                           + (wei_flag ? VYXL_ARG_DIFF_BIAS
                                                       : VYXL_ARG_BIAS)),
            eng);
    vyx_mem_t sp_dt(query_md(const_pd, VYXL_ARG_SCRATCHPAD), eng);

    auto p0 = get_first_conv_prb(p.get());
    DOIT_CHECK(init_prim(c0.out(), init_pd, p0.get(), r));
    if (r->state == SKIPPED || r->state == UNIMPLEMENTED) return OK;
    const_vyxl_primitive_desc_t const_pd0 = nullptr;
    library_check_fatal(doit_sig, __LINE__,
            "vyxl_primitive_get_primitive_desc(c0, &const_pd0)",
            vyxl_primitive_get_primitive_desc(c0, &const_pd0));
    p0 = resolve(p0.get(), const_pd0);
    mems_t m0;
    m0.init(const_pd0, true);
    DOIT_CHECK(conv::fill_src(p0.get(), m0.src_dt, m0.src_fp, r));
    DOIT_CHECK(conv::fill_wei(p0.get(), m0.wei_dt, m0.wei_fp, r));
    DOIT_CHECK(conv::fill_bia(p0.get(), m0.bia_dt, m0.bia_fp, r));
    DOIT_CHECK(conv::fill_dst(p0.get(), m0.dst_dt, m0.dst_fp, r));

    auto p1 = get_fused_conv_prb(p.get());
    if (!p1) harness_check_fatal(doit_sig, __LINE__, "1", 1);
    DOIT_CHECK(init_prim(c1.out(), init_pd, p1.get(), r));
    if (r->state == SKIPPED || r->state == UNIMPLEMENTED) return OK;
    const_vyxl_primitive_desc_t const_pd1 = nullptr;
    library_check_fatal(doit_sig, __LINE__,
            "vyxl_primitive_get_primitive_desc(c1, &const_pd1)",
            vyxl_primitive_get_primitive_desc(c1, &const_pd1));
    p1 = resolve(p1.get(), const_pd1);
    mems_t m1;
    m1.init(const_pd1, true);
    DOIT_CHECK(conv::fill_wei(p1.get(), m1.wei_dt, m1.wei_fp, r));
    DOIT_CHECK(conv::fill_bia(p1.get(), m1.bia_dt, m1.bia_fp, r));
    DOIT_CHECK(conv::fill_dst(p1.get(), m1.dst_dt, m1.dst_fp, r));

    DOIT_CHECK(src_dt.reorder(m0.src_fp));
    DOIT_CHECK(wei_dt.reorder(m0.wei_fp));
    if (bia_dt.dt() != vyxl_data_type_undef) DOIT_CHECK(bia_dt.reorder(m0.bia_fp));
    DOIT_CHECK(dst_dt.reorder(m1.dst_fp));
    DOIT_CHECK(fused_wei_dt.reorder(m1.wei_fp));
    if (fused_bia_dt.dt() != vyxl_data_type_undef)
        DOIT_CHECK(fused_bia_dt.reorder(m1.bia_fp));

    if (!(p->dir & DIR_FLAG_FWD)) harness_check_fatal(doit_sig, __LINE__, "1", 1);

    // Run-time output scales of each primitive reach it as an argument.
    vyx_mem_t scales;
    maybe_prepare_runtime_scales(scales, p->attr, p->oc, p->scales);

    args_t args0;
    args0.set(VYXL_ARG_SRC, m0.src_dt)
            .set(VYXL_ARG_WEIGHTS, m0.wei_dt)
            .set(VYXL_ARG_BIAS, m0.bia_dt)
            .set(VYXL_ARG_DST, m0.dst_dt)
            .set(VYXL_ARG_SCRATCHPAD, m0.sp_dt);
    DOIT_CHECK(execute_and_wait(c0, args0));
    DOIT_CHECK(m1.src_dt.reorder(m0.dst_dt));

    args_t args1;
    args1.set(VYXL_ARG_SRC, m1.src_dt)
            .set(VYXL_ARG_WEIGHTS, m1.wei_dt)
            .set(VYXL_ARG_BIAS, m1.bia_dt)
            .set(VYXL_ARG_DST, m1.dst_dt)
            .set(VYXL_ARG_SCRATCHPAD, m1.sp_dt);
    DOIT_CHECK(execute_and_wait(c1, args1));

    args_t args;
    args.set(VYXL_ARG_SRC, src_dt).set(VYXL_ARG_WEIGHTS, wei_dt);
    if (bia_dt.dt() != vyxl_data_type_undef) args.set(VYXL_ARG_BIAS, bia_dt);
    args.set(VYXL_ARG_DST, dst_dt)
            .set(dw_off + VYXL_ARG_WEIGHTS, fused_wei_dt);
    if (fused_bia_dt.dt() != vyxl_data_type_undef)
        args.set(dw_off + VYXL_ARG_BIAS, fused_bia_dt);
    args.set(VYXL_ARG_SCRATCHPAD, sp_dt);
    if (scales.is_initialized()) args.set(VYXL_ARG_ATTR_OUTPUT_SCALES, scales);
    DOIT_CHECK(execute_and_wait(c, args));

    if (bench_mode & MODE_CORRECTNESS) {
        const vyxl_format_tag_t tag = get_abx_tag(src_dt.ndims());
        vyx_mem_t dst_fused(dst_dt, vyxl_f32, tag, eng);
        vyx_mem_t dst_unfused(m1.dst_dt, vyxl_f32, tag, eng);
        DOIT_CHECK(conv::compare_dst(p1.get(), dst_fused, dst_unfused, r, true));
    }

    DOIT_CHECK(measure_perf(r->timer, c, args));
    return OK;
}

} // namespace conv_dw_fusion
