// Run of one sum problem: primitive (destination chosen by the library when
// its tag is undef), fills, the reference and the comparison.
#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/sum/sum.hpp"

namespace sum {

namespace {

using namespace fill_compare;

const char *init_pd_sig
        = "int sum::init_pd(vyxl_engine_t, const sum::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Makes one descriptor per source, then the destination's if its tag is given, then the primitive.
// The unnamed direction and hint parameters play no part.
int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const int n = prb->n_inputs();
    std::vector<vyxl_memory_desc_t> src_d(n);
    int st = vyxl_success;
    // The loop stops at the first failure, so st still holds that status at the check below.
    for (int i = 0; i < n && st == vyxl_success; ++i)
        st = vyxl_memory_desc_init_by_tag(&src_d[i], prb->ndims,
                prb->dims.data(), prb->sdt[i],
                convert_tag(prb->stag[i], prb->ndims));
    // With an undef tag no destination descriptor is passed, which leaves the layout to the
    // library. prb->ddt then plays no part in the creation.
    const bool dst_given = prb->dtag != tag::undef;
    vyxl_memory_desc_t dst_d {};
    if (st == vyxl_success && dst_given)
        st = vyxl_memory_desc_init_by_tag(&dst_d, prb->ndims, prb->dims.data(),
                prb->ddt, convert_tag(prb->dtag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 38);

    vyxl_primitive_attr_t vyxl_attr
            = create_vyxl_attr(prb->attr, attr_args_t());
    // The library gets n with both arrays, so each must hold n entries: src_d is sized by it and
    // prb_t makes the scales as long as the source types.
    st = vyxl_sum_primitive_desc_create(&pd, dst_given ? &dst_d : nullptr, n,
            prb->scales.data(), src_d.data(), vyxl_attr, engine);
    // Runs whether or not the creation succeeded. The early return above happens before the
    // attributes exist.
    vyxl_primitive_attr_destroy(vyxl_attr);
    return end_init_pd(st, pd, res, init_pd_sig, 45);
}

// The steps of a sum run.
struct sum_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // Qualified because the member would otherwise hide the free function of the same name.
    static constexpr auto init_pd = &sum::init_pd;
    std::vector<dims_t> tensors() const { return {prb->dims}; }

    // The reference also keeps the terms' magnitudes, in f32.
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        // The product is kept in double because an int64_t could overflow: 2^32 by 2^32 points
        // make 2^64. The result counts one float per point, the size of the mag memory that check
        // allocates.
        double n = 1;
        for (const int64_t d : prb->dims)
            n *= (double)d;
        return reference_copies_fit(pd, {}, sizeof(float) * n);
    }

    void check_known_skipped_case(res_t *res) const {
        std::vector<vyxl_data_type_t> dts = prb->sdt;
        // The destination type takes part only when its tag is given, the same condition under
        // which init_pd uses it. The types are pushed onto a copy, so the problem stays unchanged.
        if (prb->dtag != tag::undef) dts.push_back(prb->ddt);
        check_known_skipped_case_common(dts, FWD_D, res);
    }

    // The sources, each filled in its type's range, and the destination.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        std::vector<run_road::run_arg_t> table;
        for (int i = 0; i < prb->n_inputs(); ++i) {
            const dt_conf_entry_t c = make_dt_conf_entry(prb->sdt[i], SRC);
            // Source i takes the id VYXL_ARG_MULTIPLE_SRC + i, matching the order of types, tags
            // and scales. The fill captures i and c by value because both are gone once the loop
            // moves on.
            table.push_back({VYXL_ARG_MULTIPLE_SRC + i,
                    query_md(pd, VYXL_ARG_MULTIPLE_SRC + i),
                    [=](vyx_mem_t &dt, vyx_mem_t &fp) {
                        return fill_int(dt, fp, i, c.f_min, c.f_max, 1.f);
                    }});
        }
        // No fill is given, as the destination is output; check writes the reference into its
        // plain memory.
        table.push_back({VYXL_ARG_DST, query_md(pd, VYXL_ARG_DST)});
        return table;
    }

    // The destination type is the library's choice when its tag is undef.
    int check(res_t *res) {
        // mag holds the sum of the terms' magnitudes per point, which stays useful where they
        // cancel: sources 5 and -5 with scale 0.3 sum to 0, while mag is 1.5 + 1.5 = 3.
        vyx_mem_t mag
                = run_road::make_fp(run_road::mem_dims(mems.fp(VYXL_ARG_DST)));
        compute_ref(prb,
                mems.take_fps(VYXL_ARG_MULTIPLE_SRC, prb->n_inputs()),
                mems.fp(VYXL_ARG_DST), &mag);
        // The type is read from the actual memory rather than from prb->ddt, which need not match
        // when the library chose the destination.
        const vyxl_data_type_t ddt = mems.dt(VYXL_ARG_DST).dt();
        // Scales of 0.25, 1 and 4 are powers of two, so eps_of gives 0. Two sources with a scale
        // of 0.3 get 2 * 3 * 2^-24, about 3.6e-7, relative to mag.
        return run_road::compare_arg(mems, VYXL_ARG_DST, ddt, eps_of(prb),
                "DST", res, true, &mag);
    }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<sum_run_t>(prb, res,
            run_road::quiet_sites(
                    "int sum::doit(const sum::prb_t *, res_t *)", 64));
}

} // namespace sum
