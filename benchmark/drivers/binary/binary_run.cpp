// Run of one binary problem: primitive (in place on request), fills, the
// reference with broadcast of the second source and the comparison.
#include <cstring>

#include "drivers/binary/binary.hpp"
#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/matrix_run_utils.hpp"

namespace binary {

namespace {

using namespace fill_compare;
using matrix_run::make_fp;

const char *init_pd_sig
        = "int binary::init_pd(vyxl_engine_t, const binary::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_md(vyxl_memory_desc_t &md, const dims_t &dims, vyxl_data_type_t dt,
        const std::string &tag) {
    const int nd = (int)dims.size();
    return vyxl_memory_desc_init_by_tag(
            &md, nd, dims.data(), dt, convert_tag(tag, nd));
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_memory_desc_t src0_d, src1_d, dst_d;
    int st = init_md(src0_d, prb->sdims[0], prb->sdt[0], prb->stag[0]);
    if (st == vyxl_success)
        st = init_md(src1_d, prb->sdims[1], prb->sdt[1], prb->stag[1]);
    if (st == vyxl_success)
        st = init_md(dst_d, prb->sdims[0], prb->ddt, prb->stag[0]);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 40);

    vyxl_binary_desc_t op_d;
    st = vyxl_binary_desc_init(&op_d,
            attr_t::post_ops_t::kind2vyxl_kind(prb->alg), &src0_d, &src1_d,
            &dst_d);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 46);

    attr_args_t attr_args;
    if (matrix_run::has_binary_po(prb->attr)
            && attr_args.prepare_binary_post_op_mds(prb->attr, prb->ndims[0],
                       prb->sdims[0].data())
                    != OK)
        return FAIL;
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, nullptr);
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 57);
}

std::string check_validity(const prb_t *prb) {
    const dims_t &a = prb->sdims[0], &b = prb->sdims[1];
    if (a.size() != b.size()) return "sources of different ranks";
    for (size_t i = 0; i < a.size(); ++i)
        if (b[i] != a[i] && b[i] != 1)
            return "src1 size neither src0's nor 1";
    return "";
}

bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    for (const auto &s : a.scales.scales)
        if ((s.first != VYXL_ARG_SRC_0 && s.first != VYXL_ARG_SRC_1)
                || s.second.policy != attr_t::COMMON || s.second.runtime) {
            skip_case(res, "scales other than common src and src1 scales");
            return true;
        }
    if (!a.oscale.is_def() || !a.zero_points.is_def()) {
        skip_case(res, "output scales or zero points");
        return true;
    }
    if (prb->inplace && prb->ddt != prb->sdt[0]) {
        skip_case(res, "in place with a destination type other than src0's");
        return true;
    }
    return false;
}

void compute_ref(const prb_t *prb, const vyx_mem_t &src0_m,
        const vyx_mem_t &src1_m, vyx_mem_t &dst_m, const binary_po_t &po) {
    const attr_t &attr = prb->attr;
    const float s0 = attr.scales.get(VYXL_ARG_SRC_0).scale;
    const float s1 = attr.scales.get(VYXL_ARG_SRC_1).scale;
    const float *src0 = (const float *)src0_m;
    const float *src1 = (const float *)src1_m;
    float *dst = (float *)dst_m;
    const dims_t &d0 = prb->sdims[0], &d1 = prb->sdims[1];
    vyxl::impl::parallel_nd(dst_m.nelems(), [&](int64_t i) {
        const dims_t pos = off2dims_idx(d0, i);
        int64_t off1 = 0;
        for (size_t d = 0; d < d1.size(); ++d)
            off1 = off1 * d1[d] + (d1[d] == 1 ? 0 : pos[d]);
        const float x = src0[i] * s0, y = src1[off1] * s1;
        float v = compute_binary(prb->alg, x, y);
        maybe_post_ops(attr, v, dst[i], matrix_run::binary_po_vals(po, d0, i));
        dst[i] = v;
    });
}

} // namespace

int doit(const prb_t *prb, res_t *res) {
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    const std::string why = check_validity(prb);
    if (!why.empty()) return invalid_problem(res, why);

    check_known_skipped_case_common(
            {prb->sdt[0], prb->sdt[1], prb->ddt}, FWD_D, res);
    if (res->state == SKIPPED) return OK;
    if (keep_away(prb, res)) return OK;

    prim_holder_t prim;
    const int init_status = init_prim(prim.out(), init_pd, prb, res);
    if (init_status != OK) return init_status;
    if (res->state == SKIPPED || res->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal("int binary::doit(const binary::prb_t *, res_t *)",
            __LINE__, "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (!matrix_run::fits_in_memory(pd, res)) return OK;

    const vyxl_memory_desc_t src0_md = query_md(pd, VYXL_ARG_SRC_0);
    const vyxl_memory_desc_t dst_md = query_md(pd, VYXL_ARG_DST);
    if (prb->inplace && !vyxl_memory_desc_equal(&src0_md, &dst_md)) {
        skip_case(res, "in place with different source and destination");
        return OK;
    }

    const auto &eng = get_test_engine();
    vyx_mem_t src0_dt(src0_md, eng);
    vyx_mem_t src1_dt(query_md(pd, VYXL_ARG_SRC_1), eng);
    vyx_mem_t dst_dt;
    if (!prb->inplace) dst_dt = vyx_mem_t(dst_md, eng);
    vyx_mem_t &out_dt = prb->inplace ? src0_dt : dst_dt;
    vyx_mem_t scratchpad(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
    vyx_mem_t src0_fp = make_fp(prb->sdims[0]),
              src1_fp = make_fp(prb->sdims[1]), dst_fp = make_fp(prb->sdims[0]);

    const dt_conf_entry_t c0 = make_dt_conf_entry(prb->sdt[0], SRC);
    const dt_conf_entry_t c1 = make_dt_conf_entry(prb->sdt[1], SRC);
    const dt_conf_entry_t cd = make_dt_conf_entry(prb->ddt, DST);
    int st = fill_int(src0_dt, src0_fp, SRC, c0.f_min, c0.f_max, 1.f);
    if (st == OK) st = fill_int(src1_dt, src1_fp, WEI, c1.f_min, c1.f_max, 1.f);
    const bool with_sum = prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1;
    if (st == OK && with_sum) {
        if (prb->inplace)
            std::memcpy(dst_fp.mapped_ptr(), src0_fp.mapped_ptr(),
                    src0_fp.size());
        else
            st = fill_int(dst_dt, dst_fp, DST, cd.f_min, cd.f_max, 1.f);
    }
    binary_po_t po;
    if (st == OK) st = setup_binary_po(pd, prb->attr, c0.f_min, c0.f_max, po);
    if (st != OK) return st;

    args_t args;
    args.set(VYXL_ARG_SRC_0, src0_dt);
    args.set(VYXL_ARG_SRC_1, src1_dt);
    args.set(VYXL_ARG_DST, out_dt);
    args.set(VYXL_ARG_SCRATCHPAD, scratchpad);
    matrix_run::set_binary_po_args(args, po);

    st = execute_and_wait(prim, args);
    if (st != OK) return st;

    if (bench_mode & MODE_CORRECTNESS) {
        compute_ref(prb, src0_fp, src1_fp, dst_fp, po);
        vyx_mem_t got;
        if (matrix_run::to_fp(out_dt, got) != OK) return FAIL;
        const float eps = post_ops_eps(prb->attr, prb->ddt, exact_eps(prb->ddt));
        if (compare(got, dst_fp, prb->ddt, eps, "DST", res, true) != OK)
            return FAIL;
    }

    return measure_perf(res->timer, prim, args);
}

} // namespace binary
