// One depthwise-fusion check: the fused primitive against the first
// convolution followed by the standalone depthwise convolution.
#include <cstdio>
#include <string>

#include "core/converters.hpp"
#include "core/fill_compare.hpp"
#include "core/harness_exec.hpp"
#include "core/utils.hpp"
#include "drivers/conv_dw_fusion/conv_dw_fusion.hpp"

namespace conv_dw_fusion {

namespace {

// Checks that a convolution with a depthwise convolution fused in as a post-op gives the same
// result as the two convolutions run separately. From one problem, prepare derives a first
// convolution and a standalone depthwise convolution, creates both and fills their memories.
// arg_table then copies those same inputs into the fused primitive's memories. setup runs the
// unfused pair in order, passing the first output on as the second input, and check compares the
// two final destinations. All three primitives are created through init_pd, with attributes built
// by create_vyxl_fusion_attr.
const char *doit_sig
        = "int conv_dw_fusion::doit(const conv_dw_fusion::prb_t *, res_t *)";
// These strings give the checks the function to report under. Helpers such as resolve, make_prim
// and fill_all pass doit_sig, so their failures are reported as doit's.
const char *init_pd_sig = "int conv_dw_fusion::init_pd(vyxl_engine_t, const "
                          "conv_dw_fusion::prb_t *, vyxl_primitive_desc_t &, "
                          "res_t *, dir_t, const_vyxl_primitive_desc_t)";
const char *attr_sig = "vyxl_primitive_attr_t "
                       "conv_dw_fusion::create_vyxl_fusion_attr(const "
                       "conv_dw_fusion::prb_t *, int64_t)";

// Callers that keep the shape pass *p itself as d, while get_fused_conv_prb passes a descriptor of
// its own. The minibatch comes from p either way, so d.mb has to agree with p->mb.
std::unique_ptr<prb_t> make_prb(const conv::desc_t &d, const prb_t *p,
        dir_t dir, const conv::dt_conf_t *cfg, const std::string &stag,
        const std::string &wtag, const std::string &dtag, alg_t alg,
        const attr_t &attr) {
    return std::unique_ptr<prb_t>(new prb_t(
            d, dir, cfg, stag, wtag, dtag, alg, attr, p->mb, false));
}

// The problem rebuilt with the algorithm its primitive resolved.
std::unique_ptr<prb_t> resolve(const prb_t *p, const_vyxl_primitive_desc_t pd) {
    alg_t alg = p->alg;
    // Only an AUTO problem needs the query. Any other keeps its algorithm and is simply rebuilt
    // with the same settings.
    if (alg == conv::AUTO) {
        const vyxl_convolution_desc_t *cd = nullptr;
        library_check_fatal(doit_sig, 45,
                "vyxl_primitive_desc_query( pd, vyxl_query_convolution_d, 0, "
                "&temp_conv_desc)",
                vyxl_primitive_desc_query(pd, vyxl_query_convolution_d, 0, &cd));
        // If the query succeeds but leaves the descriptor null, the algorithm falls back to
        // DIRECT.
        alg = cd ? conv::alg_kind2alg((vyxl_alg_kind_t)cd->alg_kind)
                 : conv::DIRECT;
    }
    // The configuration is chosen again through auto_cfg because it may depend on the algorithm
    // just resolved. The layout tags and attributes carry over unchanged.
    return make_prb(*p, p, p->dir, conv::auto_cfg(alg, p->cfg), p->stag,
            p->wtag, p->dtag, alg, p->attr);
}

// The memories of one unfused primitive: the _dt ones have the data types and layouts the
// primitive asks for, the _fp ones are f32 copies in a plain layout. arg_table later reads the f32
// copies to feed the fused primitive.
struct mems_t {
    vyx_mem_t src_dt, wei_dt, bia_dt, dst_dt, sp_dt;
    vyx_mem_t src_fp, wei_fp, bia_fp, dst_fp;

    // Every descriptor is queried from pd, so the primitive must exist before this is called;
    // layouts left as tag::any are settled by then.
    void init(const_vyxl_primitive_desc_t pd, bool with_fp) {
        using fill_compare::query_md;
        const auto &eng = get_test_engine();
        const vyxl_memory_desc_t s = query_md(pd, VYXL_ARG_SRC),
                                 w = query_md(pd, VYXL_ARG_WEIGHTS),
                                 b = query_md(pd, VYXL_ARG_BIAS),
                                 d = query_md(pd, VYXL_ARG_DST);
        src_dt = vyx_mem_t(s, eng);
        wei_dt = vyx_mem_t(w, eng);
        bia_dt = vyx_mem_t(b, eng);
        dst_dt = vyx_mem_t(d, eng);
        // The scratchpad has no f32 copy, as it holds no input or result to compare.
        sp_dt = vyx_mem_t(query_md(pd, VYXL_ARG_SCRATCHPAD), eng);
        if (!with_fp) return;
        src_fp = vyx_mem_t(s, vyxl_f32, get_abx_tag(s.ndims), eng);
        wei_fp = vyx_mem_t(w, vyxl_f32, get_abx_tag(w.ndims), eng);
        // Bias is one-dimensional whatever the rank of the problem, hence the fixed vyxl_x tag
        // rather than one derived from ndims.
        bia_fp = vyx_mem_t(b, vyxl_f32, vyxl_x, eng);
        // Source and destination of a convolution have the same rank, so the source's ndims picks
        // the tag here too.
        dst_fp = vyx_mem_t(d, vyxl_f32, get_abx_tag(s.ndims), eng);
    }

    // The forward arguments of one unfused primitive.
    args_t args() const {
        // Bias is passed here even when the problem has none; exec_order, for the fused primitive,
        // leaves such a bias out.
        args_t a;
        a.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_WEIGHTS, wei_dt)
                .set(VYXL_ARG_BIAS, bia_dt)
                .set(VYXL_ARG_DST, dst_dt)
                .set(VYXL_ARG_SCRATCHPAD, sp_dt);
        return a;
    }
};

} // namespace

// Only the data types of the main convolution are looked at; the destination type of the depthwise
// post-op is not part of this test.
void check_known_skipped_case(const prb_t *p, res_t *r) {
    check_known_skipped_case_common(
            {p->cfg[SRC].dt, p->cfg[WEI].dt, p->cfg[DST].dt}, p->dir, r);
}

// Builds the attributes in three steps: output scales, post-ops, scratchpad mode. N is the number
// of values in a per-channel scale; init_pd passes p->oc, which fits the depthwise scales as well
// because that convolution has p->oc channels. The caller owns the returned attribute and must
// destroy it.
vyxl_primitive_attr_t create_vyxl_fusion_attr(const prb_t *p, int64_t N) {
    const attr_t &attr = p->attr;
    vyxl_primitive_attr_t vattr = nullptr;
    library_check_fatal(attr_sig, 90,
            "vyxl_primitive_attr_create(&vyxl_attr)",
            vyxl_primitive_attr_create(&vattr));

    if (!attr.oscale.is_def()) {
        // A COMMON scale is one value with mask 0. PER_OC takes N values and mask 2, whose bit 1
        // selects the channel dimension.
        const int64_t count = attr.oscale.policy == attr_t::COMMON ? 1 : N;
        const int mask = attr.oscale.policy == attr_t::PER_OC ? 2 : 0;
        const bool runtime = attr.oscale.runtime;
        // The check fails on a nonzero value, so run-time scales without values in p->scales stop
        // the program here.
        harness_check_fatal(attr_sig, 98,
                "scales == __null && runtime ? 1 : 0",
                p->scales == nullptr && runtime ? 1 : 0);
        const float *scales = p->scales;
        float *gen_scs = nullptr;
        // Without prepared scales the single attribute value is repeated: for PER_OC with 16
        // channels and scale 0.5, the buffer holds sixteen times 0.5.
        if (!scales) {
            gen_scs = (float *)zmalloc(sizeof(float) * count, 64);
            harness_check_fatal(attr_sig, 105, "gen_scs != __null ? 0 : 1",
                    gen_scs != nullptr ? 0 : 1);
            for (int64_t i = 0; i < count; ++i)
                gen_scs[i] = attr.oscale.scale;
            scales = gen_scs;
        }
        // Run-time scales are announced with one placeholder value, whatever count is, while the
        // mask stays as computed. The real values arrive at execution, through set_runtime_scales
        // in setup.
        library_check_fatal(attr_sig, 111,
                "vyxl_primitive_attr_set_output_scales(vyxl_attr, runtime ? 1 "
                ": count, scale_mask, runtime ? &(VYXL_RUNTIME_F32_VAL_REP.f) "
                ": scales)",
                vyxl_primitive_attr_set_output_scales(vattr,
                        runtime ? 1 : count, mask,
                        runtime ? &(VYXL_RUNTIME_F32_VAL_REP.f) : scales));
        // gen_scs is null when p->scales was used, so the problem's own array is never freed here.
        if (gen_scs) zfree(gen_scs);
    }

    const auto &po = attr.post_ops;
    if (!po.is_def()) {
        vyxl_post_ops_t ops = nullptr;
        library_check_fatal(attr_sig, 124, "vyxl_post_ops_create(&ops)",
                vyxl_post_ops_create(&ops));
        // The entries are appended in the order of the problem, which is also the order
        // get_first_conv_prb and get_fused_conv_prb rely on when they split the list around the
        // convolution.
        for (const auto &e : po.entry) {
            if (e.is_sum_kind()) {
                library_check_fatal(attr_sig, 128,
                        "vyxl_post_ops_append_sum(ops, e.sum.scale)",
                        vyxl_post_ops_append_sum(ops, e.sum.scale));
            } else if (e.is_convolution_kind()) {
                const auto &os = e.convolution.oscale;
                int64_t count = N;
                int mask = 0;
                float single = os.scale;
                const float *scales = &single;
                float *gen_scs = nullptr;
                if (os.policy == attr_t::COMMON) {
                    // A COMMON scale of 1 known in advance is passed as count 0, meaning no scale.
                    // A scale of 0.5, or any run-time scale, gives count 1.
                    count = (os.scale != 1.f || os.runtime) ? 1 : 0;
                } else if (os.policy == attr_t::PER_OC) {
                    // One value per channel, in a buffer this entry owns and frees after the
                    // append. The other policies point scales at the local variable single, and
                    // gen_scs stays null.
                    gen_scs = conv::generate_oscales(os, (int)N);
                    harness_check_fatal(attr_sig, 142,
                            "gen_scs != __null ? 0 : 1",
                            gen_scs != nullptr ? 0 : 1);
                    scales = gen_scs;
                    mask = 2;
                } else {
                    // One value serves every channel of a mask-0 scale.
                    count = 1;
                }
                const vyxl_data_type_t wei_dt = p->cfg[WEI].dt;
                // The depthwise bias follows the direction of the whole problem: f32 for FWD_B,
                // otherwise undefined. An undefined type later makes arg_table and exec_order pass
                // over that argument.
                const vyxl_data_type_t bia_dt
                        = p->dir == FWD_B ? vyxl_f32 : vyxl_data_type_undef;
                // The kernel is 3 with padding 1 in both calls, which get_fused_conv_prb must
                // mirror. Every stride other than 1 takes the second call.
                if (e.convolution.stride == 1)
                    library_check_fatal(attr_sig, 155,
                            "vyxl_post_ops_append_dw_k3s1p1(ops, wei_dt, "
                            "bia_dt, e.convolution.dst_dt, count, mask, "
                            "scales)",
                            vyxl_post_ops_append_dw_k3s1p1(ops, wei_dt, bia_dt,
                                    e.convolution.dst_dt, count, mask, scales));
                else
                    library_check_fatal(attr_sig, 162,
                            "vyxl_post_ops_append_dw_k3s2p1(ops, wei_dt, "
                            "bia_dt, e.convolution.dst_dt, count, mask, "
                            "scales)",
                            vyxl_post_ops_append_dw_k3s2p1(ops, wei_dt, bia_dt,
                                    e.convolution.dst_dt, count, mask, scales));
                if (gen_scs) zfree(gen_scs);
            } else if (e.is_eltwise_kind()) {
                library_check_fatal(attr_sig, 170,
                        "vyxl_post_ops_append_eltwise(ops, e.eltwise.scale, "
                        "e.eltwise.alg, e.eltwise.alpha, e.eltwise.beta)",
                        vyxl_post_ops_append_eltwise(ops, e.eltwise.scale,
                                e.eltwise.alg, e.eltwise.alpha,
                                e.eltwise.beta));
            }
        }
        library_check_fatal(attr_sig, 178,
                "vyxl_primitive_attr_set_post_ops(vyxl_attr, ops)",
                vyxl_primitive_attr_set_post_ops(vattr, ops));
        // The list is read back from the attribute and its length compared with the problem's. An
        // entry of a kind that no branch above handles would leave the list short and be caught
        // here.
        const_vyxl_post_ops_t c_ops = nullptr;
        library_check_fatal(attr_sig, 182,
                "vyxl_primitive_attr_get_post_ops(vyxl_attr, &c_ops)",
                vyxl_primitive_attr_get_post_ops(vattr, &c_ops));
        harness_check_fatal(attr_sig, 185,
                "vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1",
                vyxl_post_ops_len(c_ops) == po.len() ? 0 : 1);
        library_check_fatal(attr_sig, 188, "vyxl_post_ops_destroy(ops)",
                vyxl_post_ops_destroy(ops));
    }

    library_check_fatal(attr_sig, 192,
            "vyxl_primitive_attr_set_scratchpad_mode( vyxl_attr, "
            "attr.scratchpad_mode)",
            vyxl_primitive_attr_set_scratchpad_mode(vattr, attr.scratchpad_mode));
    return vattr;
}

// Serves the fused primitive and both unfused ones. The direction comes from p, and the last two
// parameters are ignored.
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    vyxl_convolution_desc_t cd;
    if (conv::init_conv_desc(p, p->dir, cd, init_pd_sig) != OK) return FAIL;

    vyxl_primitive_attr_t vattr = create_vyxl_fusion_attr(p, p->oc);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &cd, vattr, engine, nullptr);
    // Destroyed before the status is examined, so every return below leaves nothing behind.
    vyxl_primitive_attr_destroy(vattr);
    // A primitive the library does not implement is not an error: the state in r records it and OK
    // is returned. Callers therefore have to test run_road::declined(r) as well as the status.
    if (st == vyxl_unimplemented) {
        r->state = UNIMPLEMENTED;
        return OK;
    }
    if (st != vyxl_success)
        return harness_check(init_pd_sig, 213, "init_status", st);
    // Only the fused primitive names the implementation and is checked
    // against the memory limit, before it is created.
    if (p->attr.post_ops.convolution_index() == -1) return OK;
    const int status
            = fill_compare::end_init_pd(st, pd, r, init_pd_sig, 218);
    if (status == OK && pd) fill_compare::fits_in_memory(pd, r);
    return status;
}

// Keeps the output scale and the post-ops ahead of the depthwise entry. With the list sum,
// convolution, eltwise, idx is 1: sum stays with this problem and eltwise goes to the one from
// get_fused_conv_prb. The destination layout is tag::any, so the library may choose it for the
// intermediate result.
std::unique_ptr<prb_t> get_first_conv_prb(const prb_t *p) {
    const int idx = p->attr.post_ops.convolution_index();
    attr_t attr;
    attr.oscale = attr_t::scale_t(p->attr.oscale.policy, p->attr.oscale.scale);
    const int end = idx == -1 ? p->attr.post_ops.len() : idx;
    for (int i = 0; i < end; ++i)
        attr.post_ops.entry.push_back(p->attr.post_ops.entry[i]);
    return make_prb(*p, p, p->dir, p->cfg, p->stag, p->wtag, tag::any, p->alg,
            attr);
}

// Turns the depthwise entry into a problem of its own, whose input is the first convolution's
// output. Returns null if the list holds no convolution.
std::unique_ptr<prb_t> get_fused_conv_prb(const prb_t *p) {
    const auto &po = p->attr.post_ops;
    const int idx = po.convolution_index();
    if (idx == -1) return nullptr;
    const auto &e = po.entry[idx];
    const int64_t S = e.convolution.stride;

    conv::desc_t d {};
    // As many groups as channels makes the convolution depthwise: each group has one input and one
    // output channel.
    d.g = d.ic = d.oc = p->oc;
    d.mb = p->mb;
    d.has_groups = true;
    d.ndims = p->ndims;
    // Fills one spatial dimension. An inactive one gets size, kernel and stride 1 and no padding,
    // so it has no effect.
    auto dim = [&](bool active, int64_t in, int64_t &i, int64_t &o,
                       int64_t &k, int64_t &s, int64_t &pl, int64_t &pr) {
        i = active ? in : 1;
        o = active ? div_up(i, S) : 1;
        k = active ? 3 : 1;
        s = active ? S : 1;
        pl = active ? 1 : 0;
        // Right padding that makes the output size come out exactly as o. For i = 7 and S = 2, o
        // is 4 and the padding is 3 * 2 + 2 - 7 = 1; for i = 8, o is again 4 and the padding is 0.
        pr = active ? (o - 1) * S + 2 - i : 0;
    };
    // Input sizes are the first convolution's output sizes. A problem with ndims 4 has an active
    // height and width, one with ndims 3 only a width.
    dim(p->ndims >= 5, p->od, d.id, d.od, d.kd, d.sd, d.pd, d.pd_r);
    dim(p->ndims >= 4, p->oh, d.ih, d.oh, d.kh, d.sh, d.ph, d.ph_r);
    dim(true, p->ow, d.iw, d.ow, d.kw, d.sw, d.pw, d.pw_r);

    // The first convolution's destination type is the depthwise source type, so the configuration
    // name is joined from source, weights and destination in that order. The all-f32 case has the
    // short name f32.
    const vyxl_data_type_t dst_dt = p->cfg[DST].dt, wei_dt = p->cfg[WEI].dt,
                           dw_dt = e.convolution.dst_dt;
    const std::string name = (dst_dt == vyxl_f32 && wei_dt == vyxl_f32
                                     && dw_dt == vyxl_f32)
            ? std::string("f32")
            : std::string(dt2str(dst_dt)) + dt2str(wei_dt) + dt2str(dw_dt);

    attr_t attr;
    // The scale stored in the depthwise entry becomes the output scale of the standalone
    // convolution, and the entries behind it become its post-ops.
    attr.oscale = attr_t::scale_t(
            e.convolution.oscale.policy, e.convolution.oscale.scale);
    for (int i = idx + 1; i < po.len(); ++i)
        attr.post_ops.entry.push_back(po.entry[i]);
    // Source and weights layouts are left to the library, while the destination keeps the layout
    // asked for in the original problem. The algorithm is fixed to DIRECT.
    return make_prb(d, p, p->dir, conv::str2cfg(name.c_str()), tag::any,
            tag::any, p->dtag, conv::DIRECT, attr);
}

namespace {

// Where the check reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
// In these names c stands for the fused primitive, c0 for the first convolution and c1 for the
// standalone depthwise one.
const run_site_t init_c {284, "init_prim(&c, init_pd, p, r)"};
const run_site_t pd_c {287, "vyxl_primitive_get_primitive_desc(c, &const_pd)"};
const run_site_t init_c0 {327, "init_prim(&c0, init_pd, p0.get(), r)"};
const run_site_t pd_c0 {
        330, "vyxl_primitive_get_primitive_desc(c0, &const_pd0)"};
const run_site_t fill_src0 {
        336, "conv::fill_src(p0.get(), src_dt0, src_fp0, r)"};
const run_site_t fill_wei0 {
        337, "conv::fill_wei(p0.get(), wei_dt0, wei_fp0, r)"};
const run_site_t fill_bia0 {
        338, "conv::fill_bia(p0.get(), bia_dt0, bia_fp0, r)"};
const run_site_t fill_dst0 {
        339, "conv::fill_dst(p0.get(), dst_dt0, dst_fp0, r)"};
const run_site_t init_c1 {343, "init_prim(&c1, init_pd, p1.get(), r)"};
const run_site_t pd_c1 {
        346, "vyxl_primitive_get_primitive_desc(c1, &const_pd1)"};
const run_site_t fill_wei1 {
        352, "conv::fill_wei(p1.get(), wei_dt1, wei_fp1, r)"};
const run_site_t fill_bia1 {
        353, "conv::fill_bia(p1.get(), bia_dt1, bia_fp1, r)"};
const run_site_t fill_dst1 {
        354, "conv::fill_dst(p1.get(), dst_dt1, dst_fp1, r)"};
const run_site_t reorder_src {356, "src_dt.reorder(src_fp0)"};
const run_site_t reorder_wei {357, "wei_dt.reorder(wei_fp0)"};
const run_site_t reorder_bia {358, "bia_dt.reorder(bia_fp0)"};
const run_site_t reorder_dst {359, "dst_dt.reorder(dst_fp1)"};
const run_site_t reorder_dw_wei {360, "fused_wei_dt.reorder(wei_fp1)"};
const run_site_t reorder_dw_bia {362, "fused_bia_dt.reorder(bia_fp1)"};
const run_site_t exec_c0 {376, "execute_and_wait(c0, args0)"};
const run_site_t reorder_src1 {377, "src_dt1.reorder(dst_dt0)"};
const run_site_t exec_c1 {385, "execute_and_wait(c1, args1)"};
const run_site_t exec_c {396, "execute_and_wait(c, args)"};
const run_site_t compare {
        402, "conv::compare_dst(p1.get(), dst_fused, dst_unfused, r, true)"};
const run_site_t measure {405, "measure_perf(r->timer, c, args)"};
} // namespace site

// The steps of one depthwise-fusion check: the fused primitive (the
// road's) against the first convolution and the standalone depthwise
// convolution run one after the other (made in prepare, run in setup).
struct fusion_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // The qualified name is needed because this member hides the free function inside the class;
    // make_prim spells it out for the same reason.
    static constexpr auto init_pd = &conv_dw_fusion::init_pd;

    void check_known_skipped_case(res_t *r) const {
        conv_dw_fusion::check_known_skipped_case(prb, r);
    }

    // init_pd checked the fused primitive's reference copies before
    // creation.
    bool fits_reference(const_vyxl_primitive_desc_t) const { return true; }

    // The problem with its resolved algorithm, and the two unfused
    // primitives with their filled memories.
    int prepare(const_vyxl_primitive_desc_t pd, res_t *r) {
        // Both unfused problems are derived from the resolved p, not from prb, so they use the
        // algorithm the fused primitive really chose.
        p = resolve(prb, pd);
        p0 = get_first_conv_prb(p.get());
        int st = make_prim(c0, p0, m0, r, site::init_c0, site::pd_c0);
        // A declined primitive returns with status OK and before any memory is filled; the same
        // holds for the second one below.
        if (st != OK || run_road::declined(r)) return st;
        // The destination is filled as well, since a sum post-op reads its old contents.
        st = fill_all(p0.get(), r,
                {{conv::fill_src, m0.src_dt, m0.src_fp, site::fill_src0},
                        {conv::fill_wei, m0.wei_dt, m0.wei_fp, site::fill_wei0},
                        {conv::fill_bia, m0.bia_dt, m0.bia_fp, site::fill_bia0},
                        {conv::fill_dst, m0.dst_dt, m0.dst_fp,
                                site::fill_dst0}});
        if (st != OK) return st;

        // Derived from p and not from p0, whose post-op list no longer contains the convolution
        // entry.
        p1 = get_fused_conv_prb(p.get());
        if (!p1) harness_check_fatal(doit_sig, 342, "1", 1);
        st = make_prim(c1, p1, m1, r, site::init_c1, site::pd_c1);
        if (st != OK || run_road::declined(r)) return st;
        // The depthwise source is not filled: setup overwrites it with the first convolution's
        // output.
        return fill_all(p1.get(), r,
                {{conv::fill_wei, m1.wei_dt, m1.wei_fp, site::fill_wei1},
                        {conv::fill_bia, m1.bia_dt, m1.bia_fp, site::fill_bia1},
                        {conv::fill_dst, m1.dst_dt, m1.dst_fp,
                                site::fill_dst1}});
    }

    // The fused primitive takes the unfused inputs: the first
    // convolution's, and the depthwise convolution's weights, bias and old
    // destination. Its memories have no f32 copies.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        using fill_compare::query_md;
        const int src = run_road::exec_arg(SRC, p->dir),
                  wei = run_road::exec_arg(WEI, p->dir),
                  bia = run_road::exec_arg(BIA, p->dir),
                  dst = run_road::exec_arg(DST, p->dir);
        // A bias without a data type takes nothing.
        auto from = [](const vyx_mem_t &fp) {
            // Captures the f32 memory by reference, so m0 and m1 must stay in place for as long as
            // the table is used; as members they live as long as the run.
            return [&fp](vyx_mem_t &dt, vyx_mem_t &) {
                return dt.dt() != vyxl_data_type_undef ? dt.reorder(fp) : OK;
            };
        };
        // The destination comes from m1, not m0, because the fused primitive writes the depthwise
        // result. The intermediate result has no row, as it is no argument of the fused primitive.
        std::vector<run_road::run_arg_t> table = {
                {src, query_md(pd, src), from(m0.src_fp), site::reorder_src},
                {wei, query_md(pd, wei), from(m0.wei_fp), site::reorder_wei},
                {bia, query_md(pd, bia), from(m0.bia_fp), site::reorder_bia},
                {dst, query_md(pd, dst), from(m1.dst_fp), site::reorder_dst},
                {dw_off + wei, query_md(pd, dw_off + wei), from(m1.wei_fp),
                        site::reorder_dw_wei},
                {dw_off + bia, query_md(pd, dw_off + bia), from(m1.bia_fp),
                        site::reorder_dw_bia}};
        for (auto &row : table)
            row.with_fp = false;
        return table;
    }

    // The forward arguments; a bias without a data type is left out.
    std::vector<int> exec_order() {
        std::vector<int> order = {VYXL_ARG_SRC, VYXL_ARG_WEIGHTS};
        if (mems.dt(VYXL_ARG_BIAS).dt() != vyxl_data_type_undef)
            order.push_back(VYXL_ARG_BIAS);
        order.push_back(VYXL_ARG_DST);
        order.push_back(dw_off + VYXL_ARG_WEIGHTS);
        if (mems.dt(dw_off + VYXL_ARG_BIAS).dt() != vyxl_data_type_undef)
            order.push_back(dw_off + VYXL_ARG_BIAS);
        return order;
    }

    // Only forward problems are checked; the unfused chain runs first.
    int setup(const_vyxl_primitive_desc_t, res_t *) {
        // Stops the program for a problem whose direction lacks the forward flag.
        if (!(p->dir & DIR_FLAG_FWD)) harness_check_fatal(doit_sig, 364, "1", 1);
        // Run-time output scales of each primitive reach it as an argument.
        mems.set_runtime_scales(p->attr, p->oc, p->scales);
        int st = run_road::fail_at(
                doit_sig, site::exec_c0, execute_and_wait(c0, m0.args()));
        if (st != OK) return st;
        // The two primitives choose their layouts independently, so the intermediate result is
        // reordered instead of being shared. This must come after c0 has run and before c1 does.
        st = run_road::fail_at(doit_sig, site::reorder_src1,
                m1.src_dt.reorder(m0.dst_dt));
        if (st != OK) return st;
        return run_road::fail_at(
                doit_sig, site::exec_c1, execute_and_wait(c1, m1.args()));
    }

    // Both destinations are brought to f32 in the same plain layout, so differing layouts cannot
    // show up as differences. p1 is the problem compared against because its descriptor has the
    // final output shape.
    int check(res_t *r) {
        const auto &eng = get_test_engine();
        const vyx_mem_t &dst_dt = mems.dt(VYXL_ARG_DST);
        const vyxl_format_tag_t tag
                = get_abx_tag(mems.dt(VYXL_ARG_SRC).ndims());
        vyx_mem_t dst_fused(dst_dt, vyxl_f32, tag, eng);
        vyx_mem_t dst_unfused(m1.dst_dt, vyxl_f32, tag, eng);
        return run_road::fail_at(doit_sig, site::compare,
                conv::compare_dst(p1.get(), dst_fused, dst_unfused, r, true));
    }

private:
    // Added to an argument number to address the depthwise post-op's weights or bias. arg_table
    // and exec_order must use the same offset for the memories to be found.
    static constexpr int dw_off = 0x2000;

    // One fill of an unfused problem and where its failure is reported.
    struct fill_row_t {
        int (*fill)(const prb_t *, vyx_mem_t &, vyx_mem_t &, res_t *);
        // References into m0 or m1, so a fill writes straight into the memories that are later
        // executed.
        vyx_mem_t &dt, &fp;
        run_road::run_site_t site;
    };
    static int fill_all(const prb_t *q, res_t *r,
            std::initializer_list<fill_row_t> rows) {
        // Stops at the first failing fill and returns its status; later rows are then left
        // unfilled.
        for (const auto &row : rows) {
            const int st = run_road::fail_at(
                    doit_sig, row.site, row.fill(q, row.dt, row.fp, r));
            if (st != OK) return st;
        }
        return OK;
    }

    // The primitive of q, its memories, and q rebuilt with its resolved
    // algorithm.
    static int make_prim(fill_compare::prim_holder_t &c,
            std::unique_ptr<prb_t> &q, mems_t &m, res_t *r,
            const run_road::run_site_t &init_site,
            const run_road::run_site_t &pd_site) {
        const int st = run_road::fail_at(doit_sig, init_site,
                init_prim(c.out(), conv_dw_fusion::init_pd, q.get(), r));
        if (st != OK || run_road::declined(r)) return st;
        const_vyxl_primitive_desc_t pd = nullptr;
        // The descriptor is fetched from the created primitive, because both the resolved
        // algorithm and the memory layouts are read from it.
        library_check_fatal(doit_sig, pd_site.line, pd_site.expr,
                vyxl_primitive_get_primitive_desc(c, &pd));
        // resolve reads the old problem to build the new one, and only the assignment afterwards
        // releases the old. Raw pointers to q taken before this line are no longer valid.
        q = resolve(q.get(), pd);
        m.init(pd, true);
        return OK;
    }

    // p is the resolved fused problem, p0 the first convolution and p1 the depthwise one. All are
    // empty until prepare has run.
    std::unique_ptr<prb_t> p, p0, p1;
    fill_compare::prim_holder_t c0, c1;
    mems_t m0, m1;
};

} // namespace

// The shared run drives the steps of fusion_run_t; the sites passed here are those of the fused
// primitive, while the unfused ones are reported from within the steps.
int doit(const prb_t *p_in, res_t *r) {
    return run_road::run<fusion_run_t>(p_in, r,
            {doit_sig, site::init_c, site::pd_c, site::exec_c, site::measure});
}

} // namespace conv_dw_fusion
