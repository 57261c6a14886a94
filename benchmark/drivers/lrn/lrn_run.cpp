// The LRN run unit: the reference, the validity rules, the primitive
// descriptors and doit. A backward problem runs the forward-training
// primitive first, so that the backward primitive reads the library's own
// workspace; the reference recomputes everything from the data.
#include <algorithm>
#include <cmath>
#include <sstream>
#include <vector>

#include "core/dt_conf.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_parallel.hpp"
#include "core/run_road.hpp"
#include "drivers/lrn/lrn.hpp"

namespace lrn {

namespace {

// The window geometry of a problem on its plain memories; absent spatial
// dimensions have size 1.
struct shape_t {
    // The divisor n is ls for the across-channel case and ls to the power of the number of spatial
    // dimensions otherwise: ls 5 on a 4-dimensional problem gives 5^2 = 25. It keeps the full
    // window size at the borders, where window() visits fewer points.
    explicit shape_t(const prb_t *p)
        : p(p)
        , C(p->ic)
        , D(p->id)
        , H(p->ih)
        , W(p->iw)
        , n(p->alg == ACROSS ? (double)p->ls
                             : std::pow((double)p->ls, p->ndims - 2)) {}

    // Row-major, channels right after the minibatch: with C 4, D 1, H 2, W 3 the point (1, 2, 0,
    // 1, 2) lies at ((6 * 1 + 0) * 2 + 1) * 3 + 2 = 41. Both references index their mapped data
    // this way, so those memories must be dense and plain.
    int64_t off(int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) const {
        return (((mb * C + c) * D + d) * H + h) * W + w;
    }

    // Calls f(offset) for the points of the window of (mb, c, d, h, w), or
    // (holding) for the points whose windows hold it.
    template <typename F>
    void window(int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w,
            bool holding, const F &f) const {
        // An even ls makes the window lopsided, so the two directions differ: with ls 4, half is
        // 1, the window of x is x-1..x+2, and the points whose windows hold x are x-2..x+1. With
        // an odd ls both ranges coincide, so a mistake in one of them shows only with even sizes.
        const int64_t half = (p->ls - 1) / 2;
        auto range = [&](int64_t x, int64_t e, int64_t &lo, int64_t &hi) {
            // Both ends are clipped to the tensor: x 0 with ls 5 and extent 10 gives 0..2. An
            // extent of 1 gives 0..0, which is why absent spatial dimensions need no case of their
            // own in the loops below.
            lo = std::max<int64_t>(
                    0, holding ? x - (p->ls - 1 - half) : x - half);
            hi = std::min<int64_t>(
                    e - 1, holding ? x + half : x - half + p->ls - 1);
        };
        if (p->alg == ACROSS) {
            int64_t lo, hi;
            range(c, C, lo, hi);
            for (int64_t q = lo; q <= hi; ++q)
                f(off(mb, q, d, h, w));
            return;
        }
        int64_t lo[3], hi[3];
        range(d, D, lo[0], hi[0]);
        range(h, H, lo[1], hi[1]);
        range(w, W, lo[2], hi[2]);
        for (int64_t qd = lo[0]; qd <= hi[0]; ++qd)
            for (int64_t qh = lo[1]; qh <= hi[1]; ++qh)
                for (int64_t qw = lo[2]; qw <= hi[2]; ++qw)
                    f(off(mb, c, qd, qh, qw));
    }

    // base = k + alpha * sum(x^2) / n over the window of the point.
    double base(const float *x, int64_t mb, int64_t c, int64_t d, int64_t h,
            int64_t w) const {
        // Summed in double, so that the rounding of the reference stays well below the float
        // thresholds it is compared with.
        double sum = 0;
        window(mb, c, d, h, w, false, [&](int64_t o) {
            const double v = x[o];
            sum += v * v;
        });
        return (double)p->k + (double)p->alpha * sum / n;
    }

    // The calls of f run in parallel. A callback may write only at the offset of its own point,
    // and may read other points only from data that was complete before the loop began.
    template <typename F>
    void for_points(const F &f) const {
        vyxl::impl::parallel_nd(p->mb, C, D, H, W, f);
    }

    const prb_t *p;
    int64_t C, D, H, W;
    double n;
};

} // namespace

void compute_ref_fwd(const prb_t *p, const vyx_mem_t &src, vyx_mem_t &dst) {
    const shape_t sh(p);
    const float *x = static_cast<const float *>(src.mapped_ptr());
    float *y = static_cast<float *>(dst.mapped_ptr());
    sh.for_points([&](int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) {
        const int64_t o = sh.off(mb, c, d, h, w);
        const double base = sh.base(x, mb, c, d, h, w);
        // For example, ls 1, k 1, alpha 1, beta 1 and x 2 give base 1 + 4 / 1 = 5 and y = 2 / 5 =
        // 0.4.
        y[o] = (float)(x[o] * std::pow(base, -(double)p->beta));
    });
}

void compute_ref_bwd(const prb_t *p, const vyx_mem_t &src,
        const vyx_mem_t &diff_dst, vyx_mem_t &diff_src, vyx_mem_t *mag) {
    const shape_t sh(p);
    const float *x = static_cast<const float *>(src.mapped_ptr());
    const float *dy = static_cast<const float *>(diff_dst.mapped_ptr());
    float *dx = static_cast<float *>(diff_src.mapped_ptr());
    float *m = mag ? static_cast<float *>(mag->mapped_ptr()) : nullptr;
    const double beta = p->beta;
    const double coef = 2. * p->alpha * beta / sh.n;
    // Per point: base^-beta, and dy * x * base^(-beta-1), which the windows
    // holding a point sum.
    std::vector<double> pb((size_t)src.nelems()), t((size_t)src.nelems());
    // This pass must finish for the whole tensor before the next one starts, because the second
    // pass reads t at neighbouring points and not just at its own.
    sh.for_points([&](int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) {
        const int64_t o = sh.off(mb, c, d, h, w);
        const double base = sh.base(x, mb, c, d, h, w);
        pb[o] = std::pow(base, -beta);
        t[o] = (double)dy[o] * x[o] * std::pow(base, -beta - 1);
    });
    sh.for_points([&](int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) {
        const int64_t o = sh.off(mb, c, d, h, w);
        double sum = 0, sum_abs = 0;
        // Holding is true here: the sum runs over the points influenced by this one, not over the
        // window of this one. For an even ls these are different sets.
        sh.window(mb, c, d, h, w, true, [&](int64_t q) {
            sum += t[q];
            sum_abs += std::fabs(t[q]);
        });
        dx[o] = (float)(dy[o] * pb[o] - coef * x[o] * sum);
        // The same terms added with their absolute values. When the two terms nearly cancel, dx is
        // tiny while its rounding error still follows the size of the terms, so this is the usable
        // scale for the comparison. In the example above it is 0.2 + 0.32 = 0.52.
        if (m)
            m[o] = (float)(std::fabs(dy[o] * pb[o])
                    + coef * std::fabs(x[o]) * sum_abs);
    });
}

namespace {

const char *init_pd_sig = "int lrn::init_pd(vyxl_engine_t, const "
                          "lrn::prb_t *, vyxl_primitive_desc_t &, res_t *, "
                          "dir_t, const_vyxl_primitive_desc_t)";

// The operation descriptor of p in direction dir (data and gradients of
// the problem's type and layout): the library's status.
vyxl_status_t init_op_desc(const prb_t *p, dir_t dir, vyxl_lrn_desc_t &od) {
    const int nd = p->ndims;
    const int64_t sp[3] = {p->id, p->ih, p->iw};
    vyxl_dims_t dims = {p->mb, p->ic};
    // Takes the last nd - 2 entries of sp: 3 dimensions use iw alone, 4 use ih and iw, 5 use all
    // three.
    for (int i = 2; i < nd; ++i)
        dims[i] = sp[3 - (nd - 2) + (i - 2)];
    vyxl_memory_desc_t md;
    const vyxl_status_t st = vyxl_memory_desc_init_by_tag(
            &md, nd, dims, p->dt, convert_tag(p->tag, nd));
    if (st != vyxl_success) return st;
    // Any forward direction other than FWD_I becomes forward training, the kind that leaves a
    // workspace for the backward primitive.
    if (dir & DIR_FLAG_FWD)
        return vyxl_lrn_forward_desc_init(&od,
                dir == FWD_I ? vyxl_forward_inference : vyxl_forward_training,
                alg2alg_kind(p->alg), &md, p->ls, p->alpha, p->beta, p->k);
    // One memory descriptor serves for both the data and the gradient, so the two share type and
    // layout.
    return vyxl_lrn_backward_desc_init(&od, alg2alg_kind(p->alg), &md, &md,
            p->ls, p->alpha, p->beta, p->k);
}

// The forward-training descriptor of p without attributes: the hint of a
// backward problem and the primitive that fills its workspace.
int create_fwd_pd(vyxl_engine_t engine, const prb_t *p,
        vyxl_primitive_desc_t &fwd_pd, res_t *r) {
    vyxl_lrn_desc_t od;
    // The descriptor is filled while the arguments are evaluated. Passing its address alongside is
    // fine in whichever order that happens, since od is read only inside the call.
    return run_road::create_fwd_hint(init_op_desc(p, FWD_D, od), &od, engine,
            fwd_pd, r, init_pd_sig, 148);
}

int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_lrn_desc_t od;
    const vyxl_status_t desc_st = init_op_desc(p, p->dir, od);
    if (desc_st != vyxl_success)
        return fill_compare::end_init_pd(desc_st, pd, r, init_pd_sig, 157);
    vyxl_primitive_desc_t hint = nullptr;
    // The backward descriptor is created against a forward hint. When the hint fails or is
    // declined, r already tells the outcome, so the function returns before it makes an attribute
    // that would need releasing.
    if (p->dir & DIR_FLAG_BWD) {
        const int status = create_fwd_pd(engine, p, hint, r);
        if (status != OK || run_road::declined(r)) return status;
    }
    vyxl_primitive_attr_t vattr = create_vyxl_attr(p->attr, attr_args_t());
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &od, vattr, engine, hint);
    // The attribute and the hint are released before the status is examined, so the failing path
    // frees them as well. The hint does not outlive this function, which is why setup() creates a
    // forward descriptor again.
    vyxl_primitive_attr_destroy(vattr);
    if (hint) vyxl_primitive_desc_destroy(hint);
    return fill_compare::end_init_pd(st, pd, r, init_pd_sig, 168);
}

// Thresholds: forward and backward, by data type.
float eps_of(vyxl_data_type_t dt, bool bwd) {
    // The forward bounds for bf16 and f16 equal the spacing of those types just above 1, 2^-7 and
    // 2^-10. Backward gets twice that, and five times the forward bound in the default case, as
    // its result combines more rounded terms.
    switch (dt) {
        case vyxl_bf16: return bwd ? 1.f / 64 : 1.f / 128;
        case vyxl_f16: return bwd ? 1.f / 512 : 1.f / 1024;
        default: return bwd ? 5e-5f : 1e-5f;
    }
}

// Where lrn::doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
const run_site_t init_prim {188, "init_prim(prim.out(), init_pd, p, r)"};
const run_site_t get_pd {192, "vyxl_primitive_get_primitive_desc(prim, &pd)"};
const run_site_t fill_src {200, "fill_src(p, src_dt, src_fp)"};
const run_site_t fill_dst {201, "fill_dst(p, dst_dt, dst_fp)"};
const run_site_t workspace {210,
        "run_road::fill_workspace(fwd_pd, src_dt, ws_dt)"};
const run_site_t execute {215, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {220, "compare_dst(p, dst, dst_fp, r)"};
const run_site_t compare_src {225, "compare_src(p, src, src_fp, r)"};
const run_site_t measure {230, "measure_perf(r->timer, prim, args)"};
} // namespace site

// The steps of an LRN run.
struct lrn_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // The qualification matters: inside this declaration a plain init_pd would already name the
    // member being defined.
    static constexpr auto init_pd = &lrn::init_pd;

    std::string invalid_reason() const { return lrn::invalid_reason(prb); }

    void check_known_skipped_case(res_t *r) const {
        check_known_skipped_case_common({prb->dt}, prb->dir, r);
    }

    // Forward: the source filled, the destination and the workspace
    // written by the library. Backward: the source and the destination
    // gradient filled, the workspace written by the forward run.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        using run_road::run_arg_t;
        // One value range, that of the source, serves both the source and the destination
        // gradient. The fill closures copy the entry, because they are called after arg_table has
        // returned and its locals are gone.
        const dt_conf_entry_t e = make_dt_conf_entry(prb->dt, SRC);
        auto fill = [e](int kind) {
            return [e, kind](vyx_mem_t &dt, vyx_mem_t &fp) {
                return fill_compare::fill_int(
                        dt, fp, kind, e.f_min, e.f_max, 1.f);
            };
        };
        std::vector<run_arg_t> table = {{VYXL_ARG_SRC,
                fill_compare::query_md(pd, VYXL_ARG_SRC), fill(SRC),
                site::fill_src}};
        if (bwd())
            table.emplace_back(VYXL_ARG_DIFF_DST,
                    fill_compare::query_md(pd, VYXL_ARG_DIFF_DST), fill(DST),
                    site::fill_dst);
        else
            table.emplace_back(
                    VYXL_ARG_DST, fill_compare::query_md(pd, VYXL_ARG_DST));
        // Inference has no workspace. Otherwise the argument carries no reference copy, as the
        // reference computes from the data and has nothing to compare it with.
        if (prb->dir != FWD_I) {
            run_arg_t ws(VYXL_ARG_WORKSPACE,
                    fill_compare::query_md(pd, VYXL_ARG_WORKSPACE));
            ws.with_fp = false;
            table.push_back(ws);
        }
        if (bwd())
            table.emplace_back(VYXL_ARG_DIFF_SRC,
                    fill_compare::query_md(pd, VYXL_ARG_DIFF_SRC));
        return table;
    }

    int setup(const_vyxl_primitive_desc_t, res_t *r) {
        // Forward problems need no preparation. Backward, the forward primitive reads the source
        // and writes the workspace, so the source must be filled before this step and the backward
        // primitive may execute only after it.
        if (!bwd()) return OK;
        vyxl_primitive_desc_t fwd_pd = nullptr;
        const int st = create_fwd_pd(get_test_engine(), prb, fwd_pd, r);
        if (st != OK || run_road::declined(r)) return st;
        return run_road::fail_at(sites.func, site::workspace,
                run_road::fill_workspace(fwd_pd, mems.dt(VYXL_ARG_SRC),
                        mems.dt(VYXL_ARG_WORKSPACE)));
    }

    int check(res_t *r) {
        const int arg = bwd() ? VYXL_ARG_DIFF_SRC : VYXL_ARG_DST;
        vyx_mem_t &exp = mems.fp(arg);
        // Declared outside the branch because compare_arg receives its address further down.
        // Forward it stays empty and a null pointer is passed instead.
        vyx_mem_t mag;
        if (bwd()) {
            // Sized like the expected result, since compute_ref_bwd writes one magnitude for each
            // gradient value. The expected values themselves go straight into the reference memory
            // of the compared argument.
            mag = run_road::make_fp(run_road::mem_dims(exp));
            compute_ref_bwd(prb, mems.fp(VYXL_ARG_SRC),
                    mems.fp(VYXL_ARG_DIFF_DST), exp, &mag);
        } else {
            compute_ref_fwd(prb, mems.fp(VYXL_ARG_SRC), exp);
        }
        // Backward, the differences are relative to the magnitudes of the
        // terms of each point.
        return run_road::fail_at(sites.func,
                bwd() ? site::compare_src : site::compare_dst,
                run_road::compare_arg(mems, arg, prb->dt, eps_of(prb->dt, bwd()),
                        data_kind2str(bwd() ? SRC : DST), r, true,
                        bwd() ? &mag : nullptr));
    }

private:
    bool bwd() const { return prb->dir & DIR_FLAG_BWD; }
};

} // namespace

std::string invalid_reason(const prb_t *p) {
    if (p->dir != FWD_D && p->dir != FWD_I && p->dir != BWD_D) {
        std::stringstream ss;
        ss << "direction " << p->dir << " has no LRN meaning";
        return ss.str();
    }
    // A local size of 0 would make the divisor n zero in shape_t, and base() divides by it.
    if (p->ls < 1) return "local size below 1";
    return "";
}

int doit(const prb_t *p, res_t *r) {
    return run_road::run<lrn_run_t>(p, r,
            {"int lrn::doit(const lrn::prb_t *, res_t *)", site::init_prim,
                    site::get_pd, site::execute, site::measure});
}

} // namespace lrn
