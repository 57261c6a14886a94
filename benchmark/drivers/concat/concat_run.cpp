// Run of one concat problem: primitive (destination chosen by the library
// when its tag is undef), fills that both data types hold, the reference
// and the comparison.
#include <algorithm>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/concat/concat.hpp"

namespace concat {

namespace {

using namespace fill_compare;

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

// The steps of a concat run.
struct concat_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &concat::init_pd;

    std::string invalid_reason() const {
        return check_sources(prb->sdims, prb->axis);
    }

    void check_known_skipped_case(res_t *res) const {
        // The destination type counts only with a destination layout: the
        // library chooses the destination otherwise, and the reproducer
        // leaves the type out.
        std::vector<vyxl_data_type_t> dts = {prb->sdt};
        if (prb->dtag != tag::undef && prb->ddt != vyxl_data_type_undef)
            dts.push_back(prb->ddt);
        check_known_skipped_case_common(dts, FWD_D, res);
    }

    // The sources, filled with values both data types hold, and the
    // destination.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const vyxl_memory_desc_t dst_md = query_md(pd, VYXL_ARG_DST);
        const dt_conf_entry_t cs = make_dt_conf_entry(prb->sdt, DST);
        const dt_conf_entry_t cd = make_dt_conf_entry(
                (vyxl_data_type_t)dst_md.data_type, DST);
        const int lo = std::max(cs.f_min, cd.f_min);
        const int hi = std::min(cs.f_max, cd.f_max);
        std::vector<run_road::run_arg_t> table;
        for (int i = 0; i < prb->n_inputs(); ++i)
            table.push_back({VYXL_ARG_MULTIPLE_SRC + i,
                    query_md(pd, VYXL_ARG_MULTIPLE_SRC + i),
                    [=](vyx_mem_t &dt, vyx_mem_t &fp) {
                        return fill_int(dt, fp, i, lo, hi, 1.f);
                    }});
        table.push_back({VYXL_ARG_DST, dst_md});
        return table;
    }

    // A copy: exact in every data type.
    int check(res_t *res) {
        compute_ref(prb,
                mems.take_fps(VYXL_ARG_MULTIPLE_SRC, prb->n_inputs()),
                mems.fp(VYXL_ARG_DST));
        return run_road::compare_arg(mems, VYXL_ARG_DST,
                mems.dt(VYXL_ARG_DST).dt(), 0.f, "DST", res);
    }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<concat_run_t>(prb, res,
            run_road::quiet_sites(
                    "int concat::doit(const concat::prb_t *, res_t *)", 72));
}

} // namespace concat
