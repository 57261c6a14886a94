// Run of one softmax problem: primitive (in place on request; a backward
// one with its forward-training hint), fills, the reference and the
// comparison. The backward destination input is the rounded forward
// reference, so the backward check does not depend on the library's
// forward. An undefined algorithm or an axis outside the tensor is refused
// by the descriptor step (status 2) and fails the problem.
#include <cmath>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/softmax/softmax.hpp"

namespace softmax {

namespace {

using namespace fill_compare;

const char *init_pd_sig
        = "int softmax::init_pd(vyxl_engine_t, const softmax::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Where softmax::doit reports its failed steps.
namespace site {
using run_road::run_site_t;
// Each site pairs a number with the text of a step. The fill sites go into the argument table, the
// compare sites are used by check, and the other four are handed over by doit.
const run_site_t init_prim {98, "init_prim(prim.out(), init_pd, prb, res)"};
const run_site_t get_pd {102, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {110, "fill_src(prb, src_dt, src_fp)"};
const run_site_t fill_dst {111, "fill_dst(prb, dst_dt, dst_fp)"};
const run_site_t fill_diff_dst {112, "fill_diff_dst(prb, d_dst_dt, d_dst_fp)"};
const run_site_t execute {125, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {131, "compare_dst(prb, dst, dst_fp, res)"};
const run_site_t compare_src {136, "compare_src(prb, d_src, d_src_fp, res)"};
const run_site_t measure {141, "measure_perf(res->timer, prim, args)"};
} // namespace site

// Tests a single flag bit, so it splits the directions into two groups only; invalid_reason
// narrows them to the four that softmax accepts.
bool is_bwd(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BWD;
}

// The forward source fill and the source that the backward path rebuilds both call this with SRC,
// so equal indices give equal values in both. A change to the range or step therefore reaches both
// paths.
float fill_value(int kind, int64_t i) {
    return grid_value(kind, i, -8.f, 8.f, 1.f / 16);
}

// Backward bounds are wider than forward ones: twice for bf16 and f16, five times for the rest.
// The forward bf16 and f16 bounds, 2^-7 and 2^-10, are the spacing of those types just above 1.
// Any other type falls through to the f32 bounds.
float eps_of(const prb_t *prb) {
    const vyxl_data_type_t dt = prb->dt;
    const bool bwd = is_bwd(prb);
    if (dt == vyxl_bf16) return bwd ? 1.f / 64 : 1.f / 128;
    if (dt == vyxl_f16) return bwd ? 1.f / 512 : 1.f / 1024;
    float eps = bwd ? 5e-5f : 1e-5f;
    // Long axes add rounding in the sums.
    const int64_t C = prb->dims[prb->axis];
    // The factor starts at 1, since log2(1024) / 10 = 1, so the bound does not jump at the
    // threshold. An axis of 4096 gives 12 / 10, which widens the forward bound from 1e-5 to
    // 1.2e-5.
    if (C > 1024) eps *= (float)(std::log2((double)C) / 10);
    return eps;
}

// Builds the descriptors in the order data, forward, then for a backward problem the hint and the
// backward one. Each exit passes its status through end_init_pd together with a step number. The
// unnamed dir_t and descriptor parameters are not used: the direction comes from prb and the hint
// is made here.
int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    // This test has to come before log is computed: UNDEF would otherwise make log false and run
    // as a plain softmax.
    if (prb->alg != SOFTMAX && prb->alg != LOGSOFTMAX)
        return end_init_pd(vyxl_invalid_arguments, pd, res, init_pd_sig, 38);
    const bool log = prb->alg == LOGSOFTMAX;
    vyxl_memory_desc_t data_d;
    // This one descriptor describes source and destination alike, and in the backward case also
    // the gradients, so all of them share type, tag and dimensions.
    int st = vyxl_memory_desc_init_by_tag(&data_d, prb->ndims,
            prb->dims.data(), prb->dt, convert_tag(prb->tag, prb->ndims));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 44);
    vyxl_softmax_desc_t fwd_d;
    // Only FWD_I asks for inference. A backward problem also lands on training here, because this
    // forward descriptor becomes the hint of its backward primitive.
    const vyxl_prop_kind_t prop = prb->dir == FWD_I ? vyxl_forward_inference
                                                    : vyxl_forward_training;
    st = log ? vyxl_logsoftmax_forward_desc_init(
                       &fwd_d, prop, &data_d, prb->axis)
             : vyxl_softmax_forward_desc_init(&fwd_d, prop, &data_d, prb->axis);
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 50);

    attr_args_t attr_args;
    vyxl_primitive_attr_t vattr = create_vyxl_attr(prb->attr, attr_args);
    vyxl_primitive_desc_t hint = nullptr;
    if (!is_bwd(prb)) {
        st = vyxl_primitive_desc_create(&pd, &fwd_d, vattr, engine, nullptr);
    } else {
        // The hint is created without the problem's attributes; they go only to the primitive
        // under test, the backward one below.
        st = vyxl_primitive_desc_create(&hint, &fwd_d, nullptr, engine, nullptr);
        vyxl_softmax_desc_t bwd_d;
        // Each step runs only after the previous one succeeded, so st keeps the first failure and
        // bwd_d is not used before it has been initialised.
        if (st == vyxl_success)
            st = log ? vyxl_logsoftmax_backward_desc_init(
                               &bwd_d, &data_d, &data_d, prb->axis)
                     : vyxl_softmax_backward_desc_init(
                               &bwd_d, &data_d, &data_d, prb->axis);
        if (st == vyxl_success)
            st = vyxl_primitive_desc_create(&pd, &bwd_d, vattr, engine, hint);
        // The hint is needed only while the backward descriptor is created. It starts as null, so
        // the test covers the case where its creation failed.
        if (hint) vyxl_primitive_desc_destroy(hint);
    }
    // Both branches meet here, so the attributes are released on success and on failure. The early
    // returns above leave before the attributes exist.
    vyxl_primitive_attr_destroy(vattr);
    return end_init_pd(st, pd, res, init_pd_sig, 70);
}

// Supplies the softmax steps that doit hands to run_road::run. arg_table and check split on the
// same is_bwd test and have to agree: check reads the reference memories of exactly the arguments
// that arg_table lists for that direction.
struct softmax_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // The qualified name is needed because this member has the same name and hides the free
    // function inside the struct.
    static constexpr auto init_pd = &softmax::init_pd;
    std::vector<dims_t> tensors() const { return {prb->dims}; }

    // An empty text means that there is no objection. Algorithm and axis are not looked at here;
    // they are left to init_pd.
    std::string invalid_reason() const {
        if (prb->dims.empty()) return "no dimensions";
        if (prb->dir != FWD_D && prb->dir != FWD_I && prb->dir != FWD_B
                && prb->dir != BWD_D)
            return "direction has no softmax meaning";
        return "";
    }

    void check_known_skipped_case(res_t *res) const {
        check_known_skipped_case_common({prb->dt}, prb->dir, res);
    }

    // Folds the forward kinds into FWD_D. Nothing is lost for the descriptor, since init_pd reads
    // the exact direction from prb.
    dir_t init_dir() const { return is_bwd(prb) ? BWD_D : FWD_D; }

    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) {
        // The backward fill below captures this pointer by value, so it does not depend on the run
        // object itself.
        const prb_t *p = prb;
        if (!is_bwd(prb)) {
            // The destination has no fill because it is output. On an in-place run it names the
            // source as the argument whose memory it shares.
            run_road::run_arg_t dst {VYXL_ARG_DST, query_md(pd, VYXL_ARG_DST)};
            if (prb->inplace) dst.in_place_of = VYXL_ARG_SRC;
            return {{VYXL_ARG_SRC, query_md(pd, VYXL_ARG_SRC),
                            [](vyx_mem_t &dt, vyx_mem_t &fp) {
                                return fill_values(dt, fp, [](int64_t i) {
                                    return fill_value(SRC, i);
                                });
                            },
                            site::fill_src},
                    dst};
        }
        // The forward reference of the source fill, rounded to the type.
        auto fill_dst = [p](vyx_mem_t &dt, vyx_mem_t &fp) {
            // The source is no argument of the backward primitive, so it is rebuilt in a scratch
            // f32 memory. Passing src as both the typed and the plain memory fills just that one.
            vyx_mem_t src = run_road::make_fp(p->dims);
            fill_values(src, src, [](int64_t i) { return fill_value(SRC, i); });
            compute_ref_fwd(p, src, fp);
            float *v = (float *)fp;
            // The library reads the destination in the problem's type. Without this rounding the
            // reference would work from finer f32 values than the library receives, and the
            // comparison would count that gap as error.
            vyxl::impl::parallel_nd(fp.nelems(), [&](int64_t i) {
                v[i] = round_to_nearest_representable(p->dt, v[i]);
            });
            // v points into fp, so this carries the rounded values into the typed memory.
            return fill_values(dt, fp, [v](int64_t i) { return v[i]; });
        };
        run_road::run_arg_t d_src {VYXL_ARG_DIFF_SRC,
                query_md(pd, VYXL_ARG_DIFF_SRC)};
        // The backward output shares memory with the destination gradient, not with DST, which
        // stays an input of its own.
        if (prb->inplace) d_src.in_place_of = VYXL_ARG_DIFF_DST;
        return {{VYXL_ARG_DST, query_md(pd, VYXL_ARG_DST), fill_dst,
                        site::fill_dst},
                {VYXL_ARG_DIFF_DST, query_md(pd, VYXL_ARG_DIFF_DST),
                        [](vyx_mem_t &dt, vyx_mem_t &fp) {
                            return fill_values(dt, fp, [](int64_t i) {
                                return fill_value(DST, i);
                            });
                        },
                        site::fill_diff_dst},
                d_src};
    }

    // The reference writes its result into the plain memory of the output argument, so it has to
    // run before compare_arg looks at that memory.
    int check(res_t *res) {
        if (!is_bwd(prb)) {
            compute_ref_fwd(prb, mems.fp(VYXL_ARG_SRC), mems.fp(VYXL_ARG_DST));
            return run_road::fail_at(sites.func, site::compare_dst,
                    run_road::compare_arg(mems, VYXL_ARG_DST, prb->dt,
                            eps_of(prb), "DST", res));
        }
        vyx_mem_t mag = run_road::make_fp(
                run_road::mem_dims(mems.fp(VYXL_ARG_DIFF_SRC)));
        // mag gives the comparison a scale where the difference cancels. For softmax with dy = 3,
        // a sum of 2.9 and y = 0.5, dx is 0.1 * 0.5 = 0.05 while mag is 3 * 0.5 = 1.5.
        compute_ref_bwd(prb, mems.fp(VYXL_ARG_DST), mems.fp(VYXL_ARG_DIFF_DST),
                mems.fp(VYXL_ARG_DIFF_SRC), &mag);
        return run_road::fail_at(sites.func, site::compare_src,
                run_road::compare_arg(mems, VYXL_ARG_DIFF_SRC, prb->dt,
                        eps_of(prb), "DIFF_SRC", res, true, &mag));
    }
};

} // namespace

// Passes the sites of the steps common to both directions; the fill and compare sites depend on
// the direction and come from softmax_run_t.
int doit(const prb_t *prb, res_t *res) {
    return run_road::run<softmax_run_t>(prb, res,
            {"int softmax::doit(const softmax::prb_t *, res_t *)",
                    site::init_prim, site::get_pd, site::execute,
                    site::measure});
}

} // namespace softmax
