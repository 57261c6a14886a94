// Run of one inner-product problem: primitive (backward ones with their
// forward hint), memories, fills, the reference and the comparisons.
#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/run_road.hpp"
#include "drivers/ip/ip.hpp"

namespace ip {

namespace {

using namespace fill_compare;

// Runs one inner-product problem through the shared run_road steps and checks it against the
// reference. doit hands ip_run_t to run_road::run; its members supply the primitive descriptor,
// the skip rules, the table of arguments with their fills, and the final comparison. The direction
// decides the roles: memories it reads are filled, and those it produces are compared. dims_set_t
// carries the logical shapes that init_pd turns into memory descriptors.
struct dims_set_t {
    dims_t src, wei, bia, dst;
};

// Spatial sizes are added outermost first and only as far as ndims reaches: ndims 4 gives a source
// of {mb, ic, ih, iw} and weights of {oc, ic, ih, iw}, while ndims 2 leaves both at two
// dimensions. Bias and destination have no spatial part.
dims_set_t get_dims(const prb_t *prb) {
    dims_set_t d;
    dims_t sp;
    if (prb->ndims >= 5) sp.push_back(prb->id);
    if (prb->ndims >= 4) sp.push_back(prb->ih);
    if (prb->ndims >= 3) sp.push_back(prb->iw);
    d.src = {prb->mb, prb->ic};
    d.wei = {prb->oc, prb->ic};
    d.src.insert(d.src.end(), sp.begin(), sp.end());
    d.wei.insert(d.wei.end(), sp.begin(), sp.end());
    d.bia = {prb->oc};
    d.dst = {prb->mb, prb->oc};
    return d;
}

bool with_bias(const prb_t *prb) {
    return prb->dir & DIR_FLAG_BIAS;
}

const char *init_pd_sig
        = "int ip::init_pd(vyxl_engine_t, const ip::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

int init_md(vyxl_memory_desc_t &md, const dims_t &dims, vyxl_data_type_t dt,
        vyxl_format_tag_t tag) {
    return vyxl_memory_desc_init_by_tag(
            &md, (int)dims.size(), dims.data(), dt, tag);
}

// The direction is taken from prb->dir; the unnamed direction and hint parameters are ignored.
// Each return passes the current status through end_init_pd, and pd itself is created in the last
// step.
int init_pd(vyxl_engine_t engine, const prb_t *prb, vyxl_primitive_desc_t &pd,
        res_t *res, dir_t, const_vyxl_primitive_desc_t) {
    const dims_set_t d = get_dims(prb);
    const dt_conf_t *cfg = prb->cfg;
    vyxl_memory_desc_t src_d, wei_d, bia_d {}, dst_d;
    int st = init_md(src_d, d.src, cfg[SRC].dt,
            convert_tag(prb->stag, prb->ndims));
    if (st == vyxl_success)
        st = init_md(wei_d, d.wei, cfg[WEI].dt,
                convert_tag(prb->wtag, prb->ndims));
    if (st == vyxl_success)
        st = init_md(bia_d, d.bia, cfg[BIA].dt, vyxl_format_tag_any);
    // The destination has two dimensions whatever ndims is, so its tag is converted for 2.
    if (st == vyxl_success)
        st = init_md(dst_d, d.dst, cfg[DST].dt, convert_tag(prb->dtag, 2));
    if (st != vyxl_success) return end_init_pd(st, pd, res, init_pd_sig, 60);

    const bool fwd = prb->dir & DIR_FLAG_FWD;
    vyxl_primitive_desc_t hint = nullptr;
    // A backward descriptor is created against a forward one, so a training hint is built first,
    // from the same memory descriptors and without attributes.
    if (!fwd) {
        vyxl_inner_product_desc_t fwd_d;
        st = vyxl_inner_product_forward_desc_init(&fwd_d,
                vyxl_forward_training, &src_d, &wei_d,
                with_bias(prb) ? &bia_d : nullptr, &dst_d);
        if (st == vyxl_success)
            st = vyxl_primitive_desc_create(
                    &hint, &fwd_d, nullptr, engine, nullptr);
        if (st != vyxl_success) {
            hint = nullptr;
            return end_init_pd(st, pd, res, init_pd_sig, 72);
        }
    }

    vyxl_inner_product_desc_t op_d;
    if (fwd)
        st = vyxl_inner_product_forward_desc_init(&op_d,
                prb->dir == FWD_I ? vyxl_forward_inference
                                  : vyxl_forward_training,
                &src_d, &wei_d,
                with_bias(prb) ? &bia_d : nullptr, &dst_d);
    else if (prb->dir == BWD_D)
        st = vyxl_inner_product_backward_data_desc_init(
                &op_d, &src_d, &wei_d, &dst_d);
    else
        st = vyxl_inner_product_backward_weights_desc_init(&op_d, &src_d,
                &wei_d, with_bias(prb) ? &bia_d : nullptr, &dst_d);
    if (st != vyxl_success) {
        // The hint is owned by this function and has to be released on this early return too.
        if (hint) vyxl_primitive_desc_destroy(hint);
        return end_init_pd(st, pd, res, init_pd_sig, 86);
    }

    attr_args_t attr_args;
    if (!prb->attr.oscale.is_def())
        attr_args.prepare_output_scales(prb->attr, prb->oscales(), prb->oc, 2);
    vyxl_primitive_attr_t vyxl_attr = create_vyxl_attr(prb->attr, attr_args);
    st = vyxl_primitive_desc_create(&pd, &op_d, vyxl_attr, engine, hint);
    // Attributes and hint are released before the status is passed on, so success and failure
    // share one path.
    vyxl_primitive_attr_destroy(vyxl_attr);
    if (hint) vyxl_primitive_desc_destroy(hint);
    return end_init_pd(st, pd, res, init_pd_sig, 97);
}

// Skips what the reference does not reproduce. The reason goes into res, and the return value says
// whether the case was skipped.
bool keep_away(const prb_t *prb, res_t *res) {
    const attr_t &a = prb->attr;
    if (run_road::has_binary_po(a)) {
        skip_case(res, "binary post-ops without reference operands");
        return true;
    }
    // compute_ref_bwd_d and compute_ref_bwd_w apply no attributes, so with any of these set the
    // two results would not be comparable.
    if (!(prb->dir & DIR_FLAG_FWD)) {
        if (!a.oscale.is_def() || !a.scales.is_def()
                || !a.zero_points.is_def() || !a.post_ops.is_def()) {
            skip_case(res, "attributes on a backward direction");
            return true;
        }
    }
    if (!a.scales.is_def()) {
        skip_case(res, "per-argument scales");
        return true;
    }
    if (!a.zero_points.is_def()) {
        skip_case(res, "zero points");
        return true;
    }
    const auto pol = a.oscale.policy;
    if (pol != attr_t::COMMON && pol != attr_t::PER_OC
            && pol != attr_t::PER_DIM_1) {
        skip_case(res, "output-scale policy other than common and per_oc");
        return true;
    }
    return false;
}

bool valid_dir(dir_t dir) {
    switch (dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
        case BWD_D:
        case BWD_W:
        case BWD_WB: return true;
        default: return false;
    }
}

// Fill range of an input of data type dt (source or destination gradient).
dt_conf_entry_t input_conf(vyxl_data_type_t dt) {
    return make_dt_conf_entry(dt, SRC);
}

// The steps of an inner-product run.
struct ip_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    static constexpr auto init_pd = &ip::init_pd;
    // Lists all three spatial sizes whatever ndims is, unlike get_dims, and leaves the bias out.
    std::vector<dims_t> tensors() const {
        return {{prb->mb, prb->ic, prb->id, prb->ih, prb->iw},
                {prb->oc, prb->ic, prb->id, prb->ih, prb->iw},
                {prb->mb, prb->oc}};
    }

    dir_t init_dir() const { return prb->dir; }

    std::string invalid_reason() const {
        return valid_dir(prb->dir) ? "" : "direction";
    }

    void check_known_skipped_case(res_t *res) const {
        const dt_conf_t *cfg = prb->cfg;
        check_known_skipped_case_common(
                {cfg[SRC].dt, cfg[WEI].dt, cfg[DST].dt}, prb->dir, res);
        if (res->state != SKIPPED) keep_away(prb, res);
    }

    // Forward: the source thinned by its reduction, weights, bias and, for
    // a sum post-op, the old destination. Backward: the destination
    // gradient thinned by its reduction, and the weights (data) or the
    // source (weights).
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const dt_conf_t *cfg = prb->cfg;
        const bool fwd = prb->dir & DIR_FLAG_FWD;
        const bool bwd_d = prb->dir == BWD_D;
        // K is the number of products summed into one forward output. Backward, a source gradient
        // sums oc products and a weight gradient mb, and these counts set the density of the
        // thinned input.
        const int64_t K = prb->ic * prb->id * prb->ih * prb->iw;
        auto fill = [](int kind, const dt_conf_entry_t &e, float density,
                            bool filled) {
            // An empty fill_t stands for an argument that needs no initial values because the
            // primitive writes it. The lambda below captures by copy, since it runs after this
            // function has returned.
            if (!filled) return run_road::fill_t();
            return run_road::fill_t([=](vyx_mem_t &dt, vyx_mem_t &fp) {
                return fill_int(dt, fp, kind, e.f_min, e.f_max, density);
            });
        };
        const bool with_sum
                = prb->attr.post_ops.find(attr_t::post_ops_t::SUM) != -1;
        std::vector<run_road::run_arg_t> table = {
                {arg(SRC), query_md(pd, arg(SRC)),
                        fill(SRC, cfg[SRC], fwd ? fill_density(K) : 1.f,
                                fwd || !bwd_d)},
                {arg(WEI), query_md(pd, arg(WEI)),
                        fill(WEI, cfg[WEI], 1.f, fwd || bwd_d)}};
        if (with_bias(prb))
            table.push_back({arg(BIA), query_md(pd, arg(BIA)),
                    fill(BIA, cfg[BIA], 1.f, fwd)});
        // Backward, the destination gradient is an input, so it takes the source fill range for
        // its data type instead of the destination entry.
        const dt_conf_entry_t dd
                = fwd ? cfg[DST] : input_conf(cfg[DST].dt);
        table.push_back({arg(DST), query_md(pd, arg(DST)),
                fill(DST, dd,
                        fwd ? 1.f : fill_density(bwd_d ? prb->oc : prb->mb),
                        !fwd || with_sum)});
        return table;
    }

    int setup(const_vyxl_primitive_desc_t, res_t *) {
        mems.set_runtime_scales(prb->attr, prb->oc, prb->oscales());
        return OK;
    }

    int check(res_t *res) {
        const dt_conf_t *cfg = prb->cfg;
        vyx_mem_t &src_fp = mems.fp(arg(SRC)), &wei_fp = mems.fp(arg(WEI)),
                  &bia_fp = mems.fp(arg(BIA)), &dst_fp = mems.fp(arg(DST));
        if (prb->dir & DIR_FLAG_FWD) {
            // With a sum post-op dst_fp enters with the old destination and leaves with the
            // expected one, so a second call without a new fill would give another result.
            compute_ref_fwd(get_test_engine(), prb, src_fp, wei_fp, bia_fp,
                    dst_fp);
            return run_road::compare_arg(mems, arg(DST), cfg[DST].dt,
                    post_ops_eps(prb->attr, cfg[DST].dt, cfg[DST].eps), "DST",
                    res);
        }
        if (prb->dir == BWD_D) {
            // Here src_fp receives the result, while the weights and dst_fp, the destination
            // gradient, are inputs.
            compute_ref_bwd_d(prb, src_fp, wei_fp, dst_fp);
            return run_road::compare_arg(
                    mems, arg(SRC), cfg[SRC].dt, cfg[SRC].eps, "SRC", res);
        }
        compute_ref_bwd_w(prb, src_fp, wei_fp, bia_fp, dst_fp);
        // The last argument is true when no bias comparison follows. A weights result other than
        // OK ends the check before the bias is compared.
        const int st = run_road::compare_arg(mems, arg(WEI), cfg[WEI].dt,
                cfg[WEI].eps, "WEI", res, !with_bias(prb));
        if (st != OK || !with_bias(prb)) return st;
        return run_road::compare_arg(
                mems, arg(BIA), cfg[BIA].dt, cfg[BIA].eps, "BIA", res);
    }

private:
    // arg_table and check both translate kinds here, so that a kind names the same memory in both.
    int arg(int kind) const { return run_road::exec_arg(kind, prb->dir); }
};

} // namespace

int doit(const prb_t *prb, res_t *res) {
    return run_road::run<ip_run_t>(prb, res,
            run_road::quiet_sites(
                    "int ip::doit(const ip::prb_t *, res_t *)", 179));
}

} // namespace ip
