// Run of one sum problem: primitive (destination chosen by the library when
// its tag is undef), fills, the reference and the comparison.
#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/matrix_run_utils.hpp"
#include "drivers/sum/sum.hpp"

namespace sum {

namespace {

using namespace fill_compare;
using matrix_run::make_fp;

const char *init_pd_sig
        = "int sum::init_pd(vyxl_engine_t, const sum::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const int n = prb->n_inputs();
    std::vector<vyxl_memory_desc_t> src_d(n);
    int st = vyxl_success;
    for (int i = 0; i < n && st == vyxl_success; ++i)
        st = vyxl_memory_desc_init_by_tag(&src_d[i], prb->ndims,
                prb->dims.data(), prb->sdt[i],
                convert_tag(prb->stag[i], prb->ndims));
    const bool dst_given = prb->dtag != tag::undef;
    vyxl_memory_desc_t dst_d {};
    if (st == vyxl_success && dst_given)
        st = vyxl_memory_desc_init_by_tag(&dst_d, prb->ndims, prb->dims.data(),
                prb->ddt, convert_tag(prb->dtag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 38);

    vyxl_primitive_attr_t vyxl_attr
            = create_vyxl_attr(prb->attr, attr_args_t());
    st = vyxl_sum_primitive_desc_create(&pd, dst_given ? &dst_d : nullptr, n,
            prb->scales.data(), src_d.data(), vyxl_attr, engine);
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 45);
}

} // namespace

int doit(const prb_t *prb, res_t *res) {
    if (bench_mode == MODE_LIST) {
        res->state = LISTED;
        return OK;
    }
    std::vector<vyxl_data_type_t> dts = prb->sdt;
    if (prb->dtag != tag::undef) dts.push_back(prb->ddt);
    check_known_skipped_case_common(dts, FWD_D, res);
    if (res->state == SKIPPED) return OK;

    prim_holder_t prim;
    const int init_status = init_prim(prim.out(), init_pd, prb, res);
    if (init_status != OK) return init_status;
    if (res->state == SKIPPED || res->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal("int sum::doit(const sum::prb_t *, res_t *)", __LINE__,
            "vyxl_primitive_get_primitive_desc(prim, &pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    if (!matrix_run::fits_in_memory(pd, res)) return OK;

    const auto &eng = get_test_engine();
    const int n = prb->n_inputs();
    std::vector<vyx_mem_t> src_dt, src_fp;
    std::vector<int> src_args;
    for (int i = 0; i < n; ++i) {
        src_args.push_back(VYXL_ARG_MULTIPLE_SRC + i);
        src_dt.emplace_back(query_md(pd, VYXL_ARG_MULTIPLE_SRC + i), eng);
        src_fp.push_back(make_fp(prb->dims));
    }
    vyx_mem_t dst_dt(query_md(pd, VYXL_ARG_DST), eng);
    const vyxl_data_type_t ddt = dst_dt.dt();
    vyx_mem_t scratchpad(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
    vyx_mem_t dst_fp = make_fp(prb->dims);

    for (int i = 0; i < n; ++i) {
        const dt_conf_entry_t c = make_dt_conf_entry(prb->sdt[i], SRC);
        if (fill_int(src_dt[i], src_fp[i], i, c.f_min, c.f_max, 1.f) != OK)
            return FAIL;
    }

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
        if (compare(got, dst_fp, ddt, exact_eps(ddt), "DST", res, true) != OK)
            return FAIL;
    }

    return measure_perf(res->timer, prim, args);
}

} // namespace sum
