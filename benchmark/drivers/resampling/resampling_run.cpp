// Run of one resampling problem: primitive (a backward one with its
// forward-training hint), the fill, the reference and the comparison.
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/resampling/resampling.hpp"

namespace resampling {

namespace {

using namespace fill_compare;

// doit hands resampling_run_t to the shared run code, which gets from it the primitive descriptor,
// the argument table and the check. in_arg and out_arg swap the roles of the tensors by direction,
// so the fill, the reference and the comparison share one path for forward and backward. check
// must compute the reference into the output's plain memory before it compares. The site texts
// name the step that failed.
const char *init_pd_sig
        = "int resampling::init_pd(vyxl_engine_t, const resampling::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where resampling::doit reports its failed steps.
namespace site {
using run_road::run_site_t;
const run_site_t init_prim {92, "init_prim(prim.out(), init_pd, prb, res)"};
const run_site_t get_pd {96, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {104, "fill_src(prb, src_dt, src_fp)"};
const run_site_t execute {112, "execute_and_wait(prim, args)"};
const run_site_t compare {118, "compare(prb, out, out_fp, res)"};
const run_site_t measure {123, "measure_perf(res->timer, prim, args)"};
} // namespace site

bool is_bwd(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BWD;
}

// The unnamed direction and hint parameters are ignored: the direction comes from prb, and a
// backward problem builds its own hint.
int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const dims_t sd = prb->src_dims(), dd = prb->dst_dims();
    const vyxl_format_tag_t tag = convert_tag(prb->tag, prb->ndims);
    vyxl_memory_desc_t src_d, dst_d;
    int st = vyxl_memory_desc_init_by_tag(
            &src_d, prb->ndims, sd.data(), prb->dt, tag);
    if (st == vyxl_success)
        st = vyxl_memory_desc_init_by_tag(
                &dst_d, prb->ndims, dd.data(), prb->dt, tag);
    // Both early returns come before the attribute is created, so they have nothing to release.
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 46);
    const vyxl_alg_kind_t alg = (vyxl_alg_kind_t)alg2alg_kind(prb->alg);
    vyxl_resampling_desc_t fwd_d;
    // Just FWD_I asks for inference. Backward problems also pass through here and get the training
    // kind that their hint needs.
    st = vyxl_resampling_forward_desc_init(&fwd_d,
            prb->dir == FWD_I ? vyxl_forward_inference : vyxl_forward_training,
            alg, nullptr, &src_d, &dst_d);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 52);
    attr_args_t attr_args;
    vyxl_primitive_attr_t vattr = create_vyxl_attr(prb->attr, attr_args);
    if (!is_bwd(prb)) {
        st = vyxl_primitive_desc_create(&pd, &fwd_d, vattr, engine, nullptr);
    } else {
        vyxl_primitive_desc_t hint = nullptr;
        // The hint is made without attributes; those of the problem go to the backward descriptor.
        // Each later step runs only while st is still success, so the first failure is the one
        // reported.
        st = vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, engine, nullptr);
        vyxl_resampling_desc_t bwd_d;
        if (st == vyxl_success)
            st = vyxl_resampling_backward_desc_init(
                    &bwd_d, alg, nullptr, &src_d, &dst_d);
        if (st == vyxl_success)
            st = vyxl_primitive_desc_create(&pd, &bwd_d, vattr, engine, hint);
        // The hint is needed only while pd is created, and is released here whether or not that
        // succeeded.
        if (hint) vyxl_primitive_desc_destroy(hint);
    }
    vyxl_primitive_attr_destroy(vattr);
    return end_init_pd(st, pd, res, init_pd_sig, 71);
}

struct resampling_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &resampling::init_pd;
    std::vector<dims_t> tensors() const {
        return {{prb->mb, prb->ic, prb->id, prb->ih, prb->iw},
                {prb->mb, prb->ic, prb->od, prb->oh, prb->ow}};
    }

    // Linear resampling's reference also keeps the taps' magnitudes, in f32.
    bool fits_reference(const_vyxl_primitive_desc_t pd) const {
        if (prb->alg == nearest) return reference_copies_fit(pd);
        const bool bwd = is_bwd(prb);
        // n counts the points of the output, which is the source shape for backward. The first
        // factor is cast to double so that huge sizes cannot overflow an integer product. Example:
        // mb 2, ic 8 and output 2 x 10 x 3 give 960 points, or 3840 bytes for the magnitudes.
        const double n = (double)prb->mb * prb->ic
                * (bwd ? (double)prb->id * prb->ih * prb->iw
                       : (double)prb->od * prb->oh * prb->ow);
        return reference_copies_fit(pd, {}, sizeof(float) * n);
    }

    std::string invalid_reason() const {
        // There are no weights to differentiate, so BWD_D is the one backward direction taken.
        if (prb->dir != FWD_D && prb->dir != FWD_I && prb->dir != FWD_B
                && prb->dir != BWD_D)
            return "direction has no resampling meaning";
        return "";
    }

    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common({prb->dt}, prb->dir, res);
    }

    dir_t init_dir() const { return is_bwd(prb) ? BWD_D : FWD_D; }

    int in_arg() const {
        return is_bwd(prb) ? VYXL_ARG_DIFF_DST : VYXL_ARG_SRC;
    }
    int out_arg() const {
        return is_bwd(prb) ? VYXL_ARG_DIFF_SRC : VYXL_ARG_DST;
    }

    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) {
        // Only the input has a fill function; the output entry has none, as its reference values
        // come from check.
        return {{in_arg(), query_md(pd, in_arg()),
                        [](vyx_mem_t &m, vyx_mem_t &fp) {
                            return fill_values(m, fp, [](int64_t i) {
                                // Multiples of 0.125 up to 8 in size are exact in f32, and so are
                                // their sums while they stay below 2^21. The zero bound of nearest
                                // rests on this.
                                return grid_value(SRC, i, -8.f, 8.f, 0.125f);
                            });
                        },
                        site::fill_src},
                {out_arg(), query_md(pd, out_arg())}};
    }

    // Nearest moves or adds grid values, exactly; linear weights them
    // within the bound of the magnitudes.
    int check(res_t *res) {
        // This local hides the enumerator of the same name, hence the test against nearest.
        const bool linear = prb->alg != nearest;
        vyx_mem_t mag;
        // The magnitudes take the dims of the output in use, diff_src or dst. For nearest mag
        // stays empty and a null pointer is passed on, so the reference skips that work.
        if (linear)
            mag = run_road::make_fp(run_road::mem_dims(mems.fp(out_arg())));
        vyx_mem_t *m = linear ? &mag : nullptr;
        if (is_bwd(prb))
            compute_ref_bwd(prb, mems.fp(in_arg()), mems.fp(out_arg()), m);
        else
            compute_ref_fwd(prb, mems.fp(in_arg()), mems.fp(out_arg()), m);
        // The magnitudes go along with eps_of because the linear bound is relative to them, not to
        // the result, which can be near 0 when taps cancel.
        return run_road::fail_at(sites.func, site::compare,
                run_road::compare_arg(mems, out_arg(), prb->dt, eps_of(prb),
                        is_bwd(prb) ? "DIFF_SRC" : "DST", res, true, m));
    }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    // The fill and compare sites are not in this list: arg_table and check supply them themselves.
    return run_road::run<resampling_run_t>(prb, res,
            {"int resampling::doit(const resampling::prb_t *, res_t *)",
                    site::init_prim, site::get_pd, site::execute,
                    site::measure});
}

} // namespace resampling
