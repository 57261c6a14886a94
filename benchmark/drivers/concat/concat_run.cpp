// Run of one concat problem: primitive (destination chosen by the library
// when its tag is undef), fills that both data types hold, the reference
// and the comparison.
#include <algorithm>

#include "drivers/concat/concat.hpp"
#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/matrix_run_utils.hpp"

namespace concat {

namespace {

using namespace fill_compare;
using matrix_run::make_fp;

const char *init_pd_sig
        = "int concat::init_pd(vyxl_engine_t, const concat::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const int n = prb->n_inputs();
    std::vector<vyxl_memory_desc_t> src_d(n);
    int st = vyxl_success;
    for (int i = 0; i < n && st == vyxl_success; ++i)
        st = vyxl_memory_desc_init_by_tag(&src_d[i], prb->ndims,
                prb->sdims[i].data(), prb->sdt,
                convert_tag(prb->stag[i], prb->ndims));
    const bool dst_given = prb->dtag != tag::undef;
    vyxl_memory_desc_t dst_d {};
    if (st == vyxl_success && dst_given)
        st = vyxl_memory_desc_init_by_tag(&dst_d, prb->ndims,
                prb->ddims.data(), prb->ddt,
                convert_tag(prb->dtag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 40);

    vyxl_primitive_attr_t vyxl_attr
            = create_vyxl_attr(prb->attr, attr_args_t());
    st = vyxl_concat_primitive_desc_create(&pd, dst_given ? &dst_d : nullptr,
            n, prb->axis, src_d.data(), vyxl_attr, engine);
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 47);
}

} // namespace

int doit(const prb_t *prb, res_t *res) {
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    const std::string why = check_sources(prb->sdims, prb->axis);
    if (!why.empty()) return invalid_problem(res, why);

    std::vector<vyxl_data_type_t> dts = {prb->sdt};
    if (prb->ddt != vyxl_data_type_undef) dts.push_back(prb->ddt);
    check_known_skipped_case_common(dts, FWD_D, res);
    if (res->state == SKIPPED) return OK;

    prim_holder_t prim;
    const int init_status = init_prim(prim.out(), init_pd, prb, res);
    if (init_status != OK) return init_status;
    if (res->state == SKIPPED || res->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal("int concat::doit(const concat::prb_t *, res_t *)",
            __LINE__, "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (!matrix_run::fits_in_memory(pd, res)) return OK;

    const auto &eng = get_test_engine();
    const int n = prb->n_inputs();
    std::vector<vyx_mem_t> src_dt, src_fp;
    std::vector<int> src_args;
    for (int i = 0; i < n; ++i) {
        src_args.push_back(VYXL_ARG_MULTIPLE_SRC + i);
        src_dt.emplace_back(query_md(pd, VYXL_ARG_MULTIPLE_SRC + i), eng);
        src_fp.push_back(make_fp(prb->sdims[i]));
    }
    vyx_mem_t dst_dt(query_md(pd, VYXL_ARG_DST), eng);
    const vyxl_data_type_t ddt = dst_dt.dt();
    vyx_mem_t scratchpad(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
    vyx_mem_t dst_fp = make_fp(prb->ddims);

    const dt_conf_entry_t cs = make_dt_conf_entry(prb->sdt, DST);
    const dt_conf_entry_t cd = make_dt_conf_entry(ddt, DST);
    const int lo = std::max(cs.f_min, cd.f_min);
    const int hi = std::min(cs.f_max, cd.f_max);
    for (int i = 0; i < n; ++i)
        if (fill_int(src_dt[i], src_fp[i], i, lo, hi, 1.f) != OK) return FAIL;

    args_t args;
    args.set(src_args, src_dt);
    args.set(VYXL_ARG_DST, dst_dt);
    args.set(VYXL_ARG_SCRATCHPAD, scratchpad);

    const int st = execute_and_wait(prim, args);
    if (st != OK) return st;

    if (bench_mode & MODE_CORRECTNESS) {
        compute_ref(prb, src_fp, dst_fp);
        vyx_mem_t got;
        if (matrix_run::to_fp(dst_dt, got) != OK) return FAIL;
        if (compare(got, dst_fp, ddt, 0.f, "DST", res, true) != OK)
            return FAIL;
    }

    return measure_perf(res->timer, prim, args);
}

} // namespace concat
