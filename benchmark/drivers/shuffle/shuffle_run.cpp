// Run of one shuffle problem: primitive (a backward one with its
// forward-training hint), the fill, the reference and the exact
// comparison. An axis outside the tensor or a group that does not divide
// the axis is refused by the descriptor step (status 2) and fails the
// problem.
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/shuffle/shuffle.hpp"

namespace shuffle {

namespace {

using namespace fill_compare;

// Passed to end_init_pd on each exit of init_pd, so its failures are reported under this
// signature.
const char *init_pd_sig
        = "int shuffle::init_pd(vyxl_engine_t, const shuffle::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where shuffle::doit reports its failed steps.
namespace site {
using run_road::run_site_t;
// The texts name the step that failed. fill_src travels with the input's row in arg_table,
// compare_dst is used by check, and doit hands the other four to the common run.
const run_site_t init_prim {84, "init_prim(prim.out(), init_pd, prb, res)"};
const run_site_t get_pd {88, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {95, "fill_src(prb, src_dt, src_fp)"};
const run_site_t execute {104, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {110, "compare_dst(prb, dst, dst_fp, res)"};
const run_site_t measure {115, "measure_perf(res->timer, prim, args)"};
} // namespace site

bool is_bwd(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BWD;
}

// Builds the primitive descriptor from the problem alone; the unnamed direction and hint
// parameters are not used. Each exit goes through end_init_pd, whether the step succeeded or not.
int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_memory_desc_t data_d;
    int st = vyxl_memory_desc_init_by_tag(&data_d, prb->ndims,
            prb->dims.data(), prb->dt, convert_tag(prb->tag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 36);
    vyxl_shuffle_desc_t fwd_d;
    // Only FWD_I becomes inference. Backward problems also need this forward descriptor, in its
    // training form, for their hint.
    st = vyxl_shuffle_forward_desc_init(&fwd_d,
            prb->dir == FWD_I ? vyxl_forward_inference : vyxl_forward_training,
            &data_d, prb->axis, prb->group);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 41);
    attr_args_t attr_args;
    // From here on there is no early return: failures are carried in st so that the attribute is
    // destroyed at the end.
    vyxl_primitive_attr_t vattr = create_vyxl_attr(prb->attr, attr_args);
    if (!is_bwd(prb)) {
        st = vyxl_primitive_desc_create(&pd, &fwd_d, vattr, engine, nullptr);
    } else {
        // The backward descriptor needs a forward one as its hint. The hint is built without the
        // problem's attributes, each later step runs only if the one before succeeded, and the
        // hint is released once pd has been created.
        vyxl_primitive_desc_t hint = nullptr;
        st = vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, engine, nullptr);
        vyxl_shuffle_desc_t bwd_d;
        if (st == vyxl_success)
            st = vyxl_shuffle_backward_desc_init(
                    &bwd_d, &data_d, prb->axis, prb->group);
        if (st == vyxl_success)
            st = vyxl_primitive_desc_create(&pd, &bwd_d, vattr, engine, hint);
        if (hint) vyxl_primitive_desc_destroy(hint);
    }
    vyxl_primitive_attr_destroy(vattr);
    return end_init_pd(st, pd, res, init_pd_sig, 60);
}

// Every type holds the fill exactly: integers in its range, eighths for
// the floating types.
float fill_value(vyxl_data_type_t dt, int64_t i) {
    // Exact values matter because check compares with a threshold of zero. Multiples of an eighth
    // up to 8 need few significant bits, so even bf16 holds them without rounding.
    if (dt == vyxl_u8) return grid_value(SRC, i, 0.f, 255.f, 1.f);
    if (dt == vyxl_s8) return grid_value(SRC, i, -128.f, 127.f, 1.f);
    if (dt == vyxl_s32) return grid_value(SRC, i, -1000.f, 1000.f, 1.f);
    return grid_value(SRC, i, -8.f, 8.f, 0.125f);
}

// Supplies the shuffle-specific steps that run_road::run drives; the problem, the memories and the
// report sites come from the base class.
struct shuffle_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &shuffle::init_pd;

    // An empty text lets the problem go on. FWD_B is accepted although shuffle has no bias, and
    // runs as forward training like FWD_D.
    std::string invalid_reason() const {
        if (prb->dims.empty()) return "no dimensions";
        if (prb->dir != FWD_D && prb->dir != FWD_I && prb->dir != FWD_B
                && prb->dir != BWD_D)
            return "direction has no shuffle meaning";
        return "";
    }

    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common({prb->dt}, prb->dir, res);
    }

    dir_t init_dir() const { return is_bwd(prb) ? BWD_D : FWD_D; }

    // Input and output are named by their role in the run: backward reads the gradient of dst and
    // writes that of src. This lets arg_table and check use one path for both directions.
    int in_arg() const {
        return is_bwd(prb) ? VYXL_ARG_DIFF_DST : VYXL_ARG_SRC;
    }
    int out_arg() const {
        return is_bwd(prb) ? VYXL_ARG_DIFF_SRC : VYXL_ARG_DST;
    }

    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) {
        // The fill callbacks capture this copy by value and so do not depend on the run object.
        // The output row has no fill because the primitive writes it.
        const vyxl_data_type_t dt = prb->dt;
        return {{in_arg(), query_md(pd, in_arg()),
                        [dt](vyx_mem_t &m, vyx_mem_t &fp) {
                            return fill_values(m, fp, [dt](int64_t i) {
                                return fill_value(dt, i);
                            });
                        },
                        site::fill_src},
                {out_arg(), query_md(pd, out_arg())}};
    }

    int check(res_t *res) {
        // The reference reads the plain f32 copy of the input and writes that of the output.
        // Shuffle moves values without arithmetic, so the comparison allows no difference.
        compute_ref(prb, mems.fp(in_arg()), mems.fp(out_arg()));
        return run_road::fail_at(sites.func, site::compare_dst,
                run_road::compare_arg(mems, out_arg(), prb->dt, 0.f,
                        is_bwd(prb) ? "DIFF_SRC" : "DST", res));
    }
};

} // namespace

// Hands the problem to the common run together with the signature and sites that its failures are
// reported under.
int doit(const prb_t *prb, res_t *res) {
    return run_road::run<shuffle_run_t>(prb, res,
            {"int shuffle::doit(const shuffle::prb_t *, res_t *)",
                    site::init_prim, site::get_pd, site::execute,
                    site::measure});
}

} // namespace shuffle
