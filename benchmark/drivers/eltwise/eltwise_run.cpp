// Run of one element-wise problem: primitive (in place on request; a
// backward one with its forward-training hint), fills in each kind's
// domain, the reference and the comparison. For the kinds whose backward
// reads the forward result, that input is the rounded forward reference,
// so the backward check does not depend on the library's forward.
#include <cstring>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/run_road.hpp"
#include "drivers/eltwise/eltwise.hpp"

namespace eltwise {

namespace {

using namespace fill_compare;
using po = attr_t::post_ops_t;

// Creates an element-wise primitive, fills its inputs and compares its output with the reference.
// The shared runner drives eltwise_run_t: init_pd makes the descriptor, arg_table names the
// memories and their fills, setup adds binary post-op operands, and check computes the reference
// and compares. The direction splits nearly every step in two, and uses_dst decides whether a
// backward run reads the source or the forward result, a choice that arg_table and check must make
// alike.
const char *init_pd_sig
        = "int eltwise::init_pd(vyxl_engine_t, const eltwise::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where eltwise::doit reports its failed steps.
namespace site {
using run_road::run_site_t;
const run_site_t init_prim {112, "init_prim(prim.out(), init_pd, prb, res)"};
const run_site_t get_pd {116, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {130, "fill_src(prb, src_dt, src_fp)"};
const run_site_t fill_dst {131, "fill_dst(prb, dst_dt, dst_fp)"};
const run_site_t fill_diff_dst {140, "fill_diff_dst(prb, d_dst_dt, d_dst_fp)"};
const run_site_t binary_po {133,
        "fill_compare::setup_binary_po(pd, prb->attr, -4, 4, bin)"};
const run_site_t execute {150, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {160, "compare_dst(prb, dst, dst_fp, res)"};
const run_site_t compare_src {165, "compare_src(prb, d_src, d_src_fp, res)"};
const run_site_t measure {170, "measure_perf(res->timer, prim, args)"};
} // namespace site

bool is_bwd(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BWD;
}

// Kinds whose derivative is computed from the forward result; for these the backward data argument
// is DST in place of SRC.
bool uses_dst(alg_t alg) {
    return alg == po::RELU_DST || alg == po::TANH_DST || alg == po::ELU_DST
            || alg == po::SQRT_DST || alg == po::LOGISTIC_DST
            || alg == po::EXP_DST;
}

// Kinds made only of comparisons, simple arithmetic or rounding. The list affects the forward
// threshold alone, since eps_of returns earlier for backward runs.
bool is_exact(alg_t alg) {
    return alg == po::ABS || alg == po::RELU || alg == po::RELU_DST
            || alg == po::BRELU || alg == po::CLIP || alg == po::LINEAR
            || alg == po::SQUARE || alg == po::ROUND;
}

// Thresholds: exact kinds as exact arithmetic, the others one rounding of
// a transcendental function; every backward kind as a backward output.
float eps_of(const prb_t *prb) {
    const vyxl_data_type_t dt = prb->dt;
    const bool f32 = dt == vyxl_f32, bf16 = dt == vyxl_bf16,
               f16 = dt == vyxl_f16;
    // Backward limits do not depend on the kind and are wider than the inexact forward ones for
    // floating types: bf16 allows 1/64 here against 1/128 forward, f32 5e-5 against 1e-5. Integer
    // types get 1.
    if (is_bwd(prb))
        return f32 ? 5e-5f : bf16 ? 1.f / 64 : f16 ? 1.f / 512 : 1.f;
    const float base = is_exact(prb->alg)
            ? exact_eps(dt)
            : f32 ? 1e-5f : bf16 ? 1.f / 128 : f16 ? 1.f / 1024 : 1.f;
    // The base covers the element-wise step alone; the attribute is passed along so that the
    // post-op chain can enter the limit.
    return post_ops_eps(prb->attr, dt, base);
}

int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_memory_desc_t data_d;
    int st = vyxl_memory_desc_init_by_tag(&data_d, prb->ndims,
            prb->dims.data(), prb->dt, convert_tag(prb->tag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 40);
    const vyxl_alg_kind_t alg = po::kind2vyxl_kind(prb->alg);

    // Needed in both directions: a forward run creates its primitive from it, a backward run its
    // hint. Anything but FWD_I selects training, so BWD_D gets the forward-training hint it
    // requires.
    vyxl_eltwise_desc_t fwd_d;
    st = vyxl_eltwise_forward_desc_init(&fwd_d,
            prb->dir == FWD_I ? vyxl_forward_inference : vyxl_forward_training,
            alg, &data_d, prb->alpha, prb->beta);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 48);

    if (!is_bwd(prb)) {
        attr_args_t attr_args;
        // Descriptors of binary operands depend on the problem's dimensions, so they are prepared
        // before the attribute is created, and only when the chain has such an entry.
        if (run_road::has_binary_po(prb->attr)
                && attr_args.prepare_binary_post_op_mds(
                           prb->attr, prb->ndims, prb->dims.data())
                        != OK)
            return FAIL;
        vyxl_primitive_attr_t vattr = create_vyxl_attr(prb->attr, attr_args);
        st = vyxl_primitive_desc_create(&pd, &fwd_d, vattr, engine, nullptr);
        vyxl_primitive_attr_destroy(vattr);
        return end_init_pd(st, pd, res, init_pd_sig, 61);
    }

    // The hint is created without attributes and serves only the creation of the backward
    // descriptor below.
    vyxl_primitive_desc_t hint = nullptr;
    st = vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, engine, nullptr);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 66);
    vyxl_eltwise_desc_t bwd_d;
    // The gradient and the data share one descriptor, so both have the problem's type, layout and
    // dimensions.
    st = vyxl_eltwise_backward_desc_init(
            &bwd_d, alg, &data_d, &data_d, prb->alpha, prb->beta);
    // A failure does not return from here; st falls through to the common end so that the hint is
    // destroyed on both paths.
    if (st == vyxl_success) {
        attr_args_t attr_args;
        vyxl_primitive_attr_t vattr = create_vyxl_attr(prb->attr, attr_args);
        st = vyxl_primitive_desc_create(&pd, &bwd_d, vattr, engine, hint);
        vyxl_primitive_attr_destroy(vattr);
    }
    vyxl_primitive_desc_destroy(hint);
    return end_init_pd(st, pd, res, init_pd_sig, 77);
}

struct eltwise_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &eltwise::init_pd;

    std::string invalid_reason() const {
        if (prb->dims.empty()) return "no dimensions";
        // FWD_B is accepted although there is no bias; init_pd treats it like FWD_D, as forward
        // training. The weights directions are rejected.
        if (prb->dir != FWD_D && prb->dir != FWD_I && prb->dir != FWD_B
                && prb->dir != BWD_D)
            return "direction has no element-wise meaning";
        return "";
    }

    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common({prb->dt}, prb->dir, res);
        if (res->state == SKIPPED) return;
        // Skipping these cases is what lets setup and check ignore post-ops in the backward
        // direction.
        if (is_bwd(prb) && !prb->attr.post_ops.is_def())
            skip_case(res, "post-ops on a backward direction");
    }

    // Reduces the accepted directions to two; init_pd ignores this argument and reads prb->dir
    // itself.
    dir_t init_dir() const { return is_bwd(prb) ? BWD_D : FWD_D; }

    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) {
        const prb_t *p = prb;
        auto src_fill = [p](vyx_mem_t &dt, vyx_mem_t &fp) {
            return fill_values(
                    dt, fp, [p](int64_t i) { return src_fill_value(p, i); });
        };
        if (!is_bwd(prb)) {
            // Stays empty unless the chain has a sum, because only a sum reads the old
            // destination.
            run_road::fill_t fill_dst;
            if (prb->attr.post_ops.find(po::SUM) != -1)
                fill_dst = [this, p](vyx_mem_t &dt, vyx_mem_t &fp) -> int {
                    // Out of place, the old destination gets its own integers from -4 to 4. In
                    // place, the library finds the source values there, so the reference
                    // destination must start as a copy of the source. That copy needs the source
                    // filled first, which is why SRC precedes DST in the returned table.
                    if (!p->inplace) return fill_int(dt, fp, DST, -4, 4, 1.f);
                    const vyx_mem_t &src_fp = mems.fp(VYXL_ARG_SRC);
                    std::memcpy(fp.mapped_ptr(), src_fp.mapped_ptr(),
                            src_fp.size());
                    return OK;
                };
            run_road::run_arg_t dst {VYXL_ARG_DST, query_md(pd, VYXL_ARG_DST),
                    fill_dst, site::fill_dst};
            if (prb->inplace) dst.in_place_of = VYXL_ARG_SRC;
            return {{VYXL_ARG_SRC, query_md(pd, VYXL_ARG_SRC), src_fill,
                            site::fill_src},
                    dst};
        }
        // The data input of the kinds that read the result: the forward
        // reference rounded to the data type.
        const int data_arg = uses_dst(prb->alg) ? VYXL_ARG_DST : VYXL_ARG_SRC;
        run_road::fill_t data_fill = src_fill;
        if (uses_dst(prb->alg))
            data_fill = [p](vyx_mem_t &dt, vyx_mem_t &fp) {
                // Element i starts from the same source value a forward run would use. Rounding it
                // to the data type makes the reference read the value the library can actually
                // store, not a more precise one.
                return fill_values(dt, fp, [p](int64_t i) {
                    return round_to_nearest_representable(p->dt,
                            compute_eltwise_fwd(p->alg, src_fill_value(p, i),
                                    1.f, p->alpha, p->beta));
                });
            };
        run_road::run_arg_t d_src {VYXL_ARG_DIFF_SRC,
                query_md(pd, VYXL_ARG_DIFF_SRC)};
        // The library then writes its result over the incoming gradient. The reference keeps
        // separate memories for the two, so it can still read the gradient afterwards.
        if (prb->inplace) d_src.in_place_of = VYXL_ARG_DIFF_DST;
        return {{data_arg, query_md(pd, data_arg), data_fill, site::fill_src},
                {VYXL_ARG_DIFF_DST, query_md(pd, VYXL_ARG_DIFF_DST),
                        [](vyx_mem_t &dt, vyx_mem_t &fp) {
                            return fill_values(dt, fp, diff_dst_fill_value);
                        },
                        site::fill_diff_dst},
                d_src};
    }

    int setup(const_vyxl_primitive_desc_t pd, res_t *) {
        if (is_bwd(prb)) return OK;
        // Operand values are drawn from -4 to 4, and a failure is reported under the binary
        // post-op site.
        return run_road::fail_at(sites.func, site::binary_po,
                mems.set_binary_po(pd, prb->attr, -4, 4));
    }

    int check(res_t *res) {
        if (!is_bwd(prb)) {
            // DST goes in holding the old destination and comes out holding the expected result,
            // so this must run once per fill.
            compute_ref_fwd(prb, mems.fp(VYXL_ARG_SRC), mems.binary_po(),
                    mems.fp(VYXL_ARG_DST));
            return run_road::fail_at(sites.func, site::compare_dst,
                    run_road::compare_arg(mems, VYXL_ARG_DST, prb->dt,
                            eps_of(prb), "DST", res));
        }
        // Has to match the choice in arg_table, or the lookup would name a memory that was not
        // prepared for this run.
        const int data_arg = uses_dst(prb->alg) ? VYXL_ARG_DST : VYXL_ARG_SRC;
        compute_ref_bwd(prb, mems.fp(data_arg), mems.fp(VYXL_ARG_DIFF_DST),
                mems.fp(VYXL_ARG_DIFF_SRC));
        return run_road::fail_at(sites.func, site::compare_src,
                run_road::compare_arg(mems, VYXL_ARG_DIFF_SRC, prb->dt,
                        eps_of(prb), "DIFF_SRC", res));
    }
};

} // namespace

// The sites are passed in the order init, descriptor query, execution, measurement; unlike
// deconvolution, one execution site serves both directions.
int doit(const prb_t *prb, res_t *res) {
    return run_road::run<eltwise_run_t>(prb, res,
            {"int eltwise::doit(const eltwise::prb_t *, res_t *)",
                    site::init_prim, site::get_pd, site::execute,
                    site::measure});
}

} // namespace eltwise
