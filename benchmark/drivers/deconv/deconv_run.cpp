// One deconvolution problem: the library's deconvolution checked against
// the convolution references run on the transposed problem.
#include <cstdio>
#include <utility>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/deconv/deconv.hpp"

namespace deconv {

namespace {

// Builds a deconvolution primitive, then judges its output with the convolution references run on
// a problem whose input and output are swapped. doit hands deconv_run_t to the shared runner,
// which takes the descriptor from init_pd and the other steps from the struct's methods. prepare
// builds the swapped problem p_tr and setup builds the transposed weights, so both must run before
// check. In check, forward deconvolution uses the backward-by-data reference, backward by data
// uses the forward one, and backward by weights uses the weights reference and transposes its
// result back.
const char *doit_sig = "int deconv::doit(const conv::prb_t *, res_t *)";
const char *init_pd_sig
        = "int deconv::init_pd(vyxl_engine_t, const conv::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

} // namespace

// Leaves its verdict in r->state and returns as soon as the common checks have skipped the case.
// The tests after that look only at combinations particular to deconvolution.
void check_known_skipped_case(const conv::prb_t *p, res_t *r) {
    check_known_skipped_case_common(
            {p->cfg[SRC].dt, p->cfg[WEI].dt, p->cfg[DST].dt}, p->dir, r);
    if (r->state == SKIPPED) return;

    // Both values are static, so the library is asked once, on the first call that gets this far,
    // and later problems reuse the answer.
    static const int isa = (int)vyxl_get_effective_cpu_isa();
    static const bool has_avx512_bw = isa > 38;
    // Dilation counts from zero here, so 0 means a dense kernel. A dimension trips the test only
    // when it is both dilated and strided: dh = 1 with sh = 2 does, dh = 1 with sh = 1 does not,
    // and neither does dh = 1 combined with sw = 2.
    const bool dilated_strided = (p->dd != 0 && p->sd != 1)
            || (p->dh != 0 && p->sh != 1) || (p->dw != 0 && p->sw != 1);
    const bool supported
            = !(p->cfg[WEI].dt == vyxl_s8 && !has_avx512_bw) && !dilated_strided;
    // An unsupported combination is skipped only when it also carries non-default attributes; with
    // default attributes the problem still goes on to init_pd.
    if (!supported && !p->attr.is_def()) {
        fill_compare::skip_case(r, "deconvolution case not supported");
        return;
    }
    // The transposed references gather no binary operands.
    if (p->attr.post_ops.binary_index() != -1)
        fill_compare::skip_case(r, "binary post-op on a deconvolution");
}

int init_pd(vyxl_engine_t engine, const conv::prb_t *p,
        vyxl_primitive_desc_t &pd, res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    // nsp is the number of spatial dimensions, what remains after minibatch and channels. The
    // three-element arrays below run depth, height, width, and the loops read their last nsp
    // entries: for nd = 4, nsp is 2 and the indices 3 - nsp + k are 1 and 2, height and width.
    const int nd = p->ndims, nsp = nd - 2;
    const int64_t sp_i[3] = {p->id, p->ih, p->iw}, sp_o[3] = {p->od, p->oh, p->ow},
                  sp_k[3] = {p->kd, p->kh, p->kw};
    vyxl_dims_t src_dims = {p->mb, p->ic}, dst_dims = {p->mb, p->oc}, wei_dims;
    // w counts the weights dimensions as they are written, because a group dimension shifts the
    // rest by one. With g = 2, oc = 6, ic = 4 and a 2D kernel the result is {2, 3, 2, kh, kw} and
    // w ends at 5. Entries past w stay unset, so wei_dims must be used together with w.
    int w = 0;
    if (p->has_groups) wei_dims[w++] = p->g;
    wei_dims[w++] = p->oc / p->g;
    wei_dims[w++] = p->ic / p->g;
    for (int k = 0; k < nsp; ++k) {
        src_dims[2 + k] = sp_i[3 - nsp + k];
        dst_dims[2 + k] = sp_o[3 - nsp + k];
        wei_dims[w++] = sp_k[3 - nsp + k];
    }
    const vyxl_dims_t bia_dims = {p->oc};
    vyxl_memory_desc_t src_d, wei_d, bia_d, dst_d;
    // The four descriptors are built in a short-circuit chain, so the first failure ends init_pd
    // before a later one is touched. The bias descriptor is built for every direction; the switch
    // below decides whether its address or a null pointer is passed on.
    if (library_check(init_pd_sig, 82, "vyxl_memory_desc_init_by_tag(&src_d, ...)",
                vyxl_memory_desc_init_by_tag(&src_d, nd, src_dims,
                        p->cfg[SRC].dt, convert_tag(p->stag, nd)))
                    != OK
            || library_check(init_pd_sig, 89,
                       "vyxl_memory_desc_init_by_tag(&wei_d, ...)",
                       vyxl_memory_desc_init_by_tag(&wei_d, w, wei_dims,
                               p->cfg[WEI].dt, convert_tag(p->wtag, nd)))
                    != OK
            || library_check(init_pd_sig, 92,
                       "vyxl_memory_desc_init_by_tag( &bia_d, 1, bia_dims, "
                       "p->cfg[BIA].dt, vyxl_format_tag_any)",
                       vyxl_memory_desc_init_by_tag(&bia_d, 1, bia_dims,
                               p->cfg[BIA].dt, vyxl_format_tag_any))
                    != OK
            || library_check(init_pd_sig, 97,
                       "vyxl_memory_desc_init_by_tag(&dst_d, ...)",
                       vyxl_memory_desc_init_by_tag(&dst_d, nd, dst_dims,
                               p->cfg[DST].dt, convert_tag(p->dtag, nd)))
                    != OK)
        return FAIL;

    const int64_t s3[3] = {p->sd, p->sh, p->sw}, d3[3] = {p->dd, p->dh, p->dw},
                  p3[3] = {p->pd, p->ph, p->pw},
                  r3[3] = {p->pd_r, p->ph_r, p->pw_r};
    vyxl_dims_t strides, dilates, padding, padding_r;
    for (int k = 0; k < nsp; ++k) {
        strides[k] = s3[3 - nsp + k];
        dilates[k] = d3[3 - nsp + k];
        padding[k] = p3[3 - nsp + k];
        padding_r[k] = r3[3 - nsp + k];
    }
    // Only WINO asks for the Winograd algorithm; every other value of p->alg becomes direct.
    const vyxl_alg_kind_t alg = p->alg == conv::WINO
            ? vyxl_deconvolution_winograd
            : vyxl_deconvolution_direct;

    vyxl_deconvolution_desc_t cd;
    // Each group of directions has its own descriptor call, and all of them fill the same cd. Bias
    // takes part only for FWD_B and BWD_WB, and FWD_I alone selects inference, so FWD_D and FWD_B
    // are both created as forward training.
    switch (p->dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
            if (library_check(init_pd_sig, 122,
                        "vyxl_dilated_deconvolution_forward_desc_init(...)",
                        vyxl_dilated_deconvolution_forward_desc_init(&cd,
                                p->dir == FWD_I ? vyxl_forward_inference
                                                : vyxl_forward_training,
                                alg, &src_d, &wei_d,
                                p->dir == FWD_B ? &bia_d : nullptr, &dst_d,
                                strides, dilates, padding, padding_r))
                    != OK)
                return FAIL;
            break;
        case BWD_D:
            if (library_check(init_pd_sig, 128,
                        "vyxl_dilated_deconvolution_backward_data_desc_init(...)",
                        vyxl_dilated_deconvolution_backward_data_desc_init(&cd,
                                alg, &src_d, &wei_d, &dst_d, strides, dilates,
                                padding, padding_r))
                    != OK)
                return FAIL;
            break;
        case BWD_W:
        case BWD_WB:
            if (library_check(init_pd_sig, 136,
                        "vyxl_dilated_deconvolution_backward_weights_desc_init(...)",
                        vyxl_dilated_deconvolution_backward_weights_desc_init(
                                &cd, alg, &src_d, &wei_d,
                                p->dir == BWD_W ? nullptr : &bia_d, &dst_d,
                                strides, dilates, padding, padding_r))
                    != OK)
                return FAIL;
            break;
        default:
            library_check_fatal(init_pd_sig, 138, "vyxl_invalid_arguments",
                    vyxl_invalid_arguments);
            return FAIL;
    }
    // The accumulation type that the library put into cd has to equal the one the configuration
    // table expects; a difference is turned into an unimplemented status for the check.
    library_check_fatal(init_pd_sig, 143,
            "cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success : "
            "vyxl_unimplemented",
            cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success
                                                 : vyxl_unimplemented);

    // The scales are prepared for oc channels, the deconvolution's own output channels, and have
    // to be in attr_args before the attribute is created from it.
    attr_args_t attr_args;
    attr_args.prepare_output_scales(p->attr, p->scales, p->oc);
    vyxl_primitive_attr_t vattr = create_vyxl_attr(p->attr, attr_args);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &cd, vattr, engine, nullptr);
    // The attribute is released before the status is examined, so a failed creation does not leak
    // it.
    vyxl_primitive_attr_destroy(vattr);
    const int status = fill_compare::end_init_pd(st, pd, r, init_pd_sig, 157);
    // An OK status does not by itself promise a descriptor, hence the extra test of pd before it
    // is inspected. The outcome of the memory check is not merged into status; r is passed for it.
    if (status == OK && pd) fill_compare::fits_in_memory(pd, r);
    return status;
}

// Copies weights while exchanging the two channel axes within each group; wei and wei_tr must be
// separate dense f32 buffers in plain order. For one group, oc = 3, ic = 2 and a 1x1 kernel, the
// element at oc 2, ic 0 is read from offset 2 * 2 + 0 = 4 and written to 0 * 3 + 2 = 2. Every
// source offset maps to its own target, so the parallel iterations never write the same element.
void transpose_data_wei(
        const conv::prb_t *p, vyx_mem_t &wei, vyx_mem_t &wei_tr) {
    const float *src = (const float *)wei;
    float *dst = (float *)wei_tr;
    const int64_t G = p->g, OCG = p->oc / p->g, ICG = p->ic / p->g,
                  KD = p->kd, KH = p->kh, KW = p->kw;
    vyxl::impl::parallel_nd(G, OCG, ICG, KD, KH, KW,
            [&](int64_t g, int64_t oc, int64_t ic, int64_t kd, int64_t kh,
                    int64_t kw) {
                const int64_t tr
                        = ((((g * ICG + ic) * OCG + oc) * KD + kd) * KH + kh) * KW
                        + kw;
                const int64_t off
                        = ((((g * OCG + oc) * ICG + ic) * KD + kd) * KH + kh) * KW
                        + kw;
                dst[tr] = src[off];
            });
}

namespace {

// Where deconv::doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
const run_site_t init_prim {208, "init_prim(&d, init_pd, p, r)"};
const run_site_t get_pd {212, "vyxl_primitive_get_primitive_desc(d, &const_pd)"};
const run_site_t fill_dst {257, "fill_dst(p, dst_dt, dst_fp, r)"};
const run_site_t fill_wei {258, "fill_wei(p, wei_dt, wei_fp, r)"};
const run_site_t fill_src {259, "fill_src(p, src_dt, src_fp, r)"};
const run_site_t fill_bia {261, "fill_bia(p, bia_dt, bia_fp, r)"};
// Forward, backward by data, backward by weights.
const run_site_t execute[] = {{272, "execute_and_wait(d, args)"},
        {286, "execute_and_wait(d, args)"}, {302, "execute_and_wait(d, args)"}};
const run_site_t compare_dst {278, "compare_dst(p, dst, dst_fp, r, true)"};
const run_site_t compare_src {293, "compare_src(p, src, src_fp, r, true)"};
const run_site_t compare_wei {308, "compare_wei(&p_tr, wei, wei_fp, r, true)"};
const run_site_t compare_bia {312, "compare_bia(p, bia, bia_fp, r, true)"};
const run_site_t measure {297, "measure_perf(r->timer, prim, args)"};
} // namespace site

// The steps of a deconvolution run: the library's deconvolution against
// the convolution references on the transposed problem p_tr.
struct deconv_run_t : public run_road::run_steps_t<conv::prb_t> {
    using run_steps_t::run_steps_t;

    // The qualified name is required: inside its own initializer a plain init_pd would mean this
    // member and not the namespace function.
    static constexpr auto init_pd = &deconv::init_pd;

    void check_known_skipped_case(res_t *r) const {
        // Qualified for the same reason: the member hides the free function of the same name, and
        // an unqualified call would find only the member.
        deconv::check_known_skipped_case(prb, r);
    }

    // init_pd checked the reference copies before creation.
    bool fits_reference(const_vyxl_primitive_desc_t) const { return true; }

    // The convolution whose input is the deconvolution's destination and
    // whose output is its source.
    int prepare(const_vyxl_primitive_desc_t, res_t *) {
        // A separate problem object is made because the swaps below must not alter prb, which the
        // fills and some comparisons still use. With ic = 3, oc = 8, ih = 5, oh = 9, p_tr ends up
        // with ic = 8, oc = 3, ih = 9, oh = 5, while kernel, strides and padding keep their roles.
        p_tr.reset(new conv::prb_t(*prb, prb->dir, prb->cfg, prb->stag,
                prb->wtag, prb->dtag, prb->alg, prb->attr, prb->mb, true));
        std::swap(p_tr->ic, p_tr->oc);
        std::swap(p_tr->id, p_tr->od);
        std::swap(p_tr->ih, p_tr->oh);
        std::swap(p_tr->iw, p_tr->ow);
        return OK;
    }

    // Filled in every direction, the destination first: forward, its values
    // are the old destination that a sum post-op adds.
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const conv::prb_t *q = prb;
        // Adapts the four-argument convolution fills to the two-argument form the table wants. The
        // problem pointer is captured by value, so the stored functions do not depend on this
        // object, and the fills get a null result record.
        auto fill = [q](int (*f)(const conv::prb_t *, vyx_mem_t &,
                                vyx_mem_t &, res_t *)) {
            return [q, f](vyx_mem_t &dt, vyx_mem_t &fp) {
                return f(q, dt, fp, nullptr);
            };
        };
        // Built apart from the others because its reference memory needs the one-dimensional tag
        // set below.
        run_road::run_arg_t bia(arg(BIA), fill_compare::query_md(pd, arg(BIA)),
                fill(conv::fill_bia), site::fill_bia);
        bia.fp_tag = vyxl_x;
        return {{arg(DST), fill_compare::query_md(pd, arg(DST)), fill(conv::fill_dst),
                        site::fill_dst},
                {arg(WEI), fill_compare::query_md(pd, arg(WEI)), fill(conv::fill_wei),
                        site::fill_wei},
                {arg(SRC), fill_compare::query_md(pd, arg(SRC)), fill(conv::fill_src),
                        site::fill_src},
                bia};
    }

    // Lists the execution arguments per direction, independently of the fill order of arg_table.
    // The bias entry appears for all forward and all weights directions, including those without
    // bias.
    std::vector<int> exec_order() const {
        if (prb->dir & DIR_FLAG_FWD)
            return {VYXL_ARG_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_BIAS,
                    VYXL_ARG_DST};
        if (prb->dir == BWD_D)
            return {VYXL_ARG_DIFF_DST, VYXL_ARG_WEIGHTS, VYXL_ARG_DIFF_SRC};
        return {VYXL_ARG_SRC, VYXL_ARG_DIFF_DST, VYXL_ARG_DIFF_WEIGHTS,
                VYXL_ARG_DIFF_BIAS};
    }

    // The transposed weights; run-time output scales reach the library as
    // an execution argument.
    int setup(const_vyxl_primitive_desc_t, res_t *) {
        const vyx_mem_t &wei_fp = mems.fp(arg(WEI));
        vyxl_dims_t tr_dims;
        for (int k = 0; k < wei_fp.ndims(); ++k)
            tr_dims[k] = wei_fp.dims()[k];
        // With groups, axis 0 is the group and the channels sit at 1 and 2; without groups they
        // sit at 0 and 1. So {2, 3, 2, 5, 5} becomes {2, 2, 3, 5, 5}.
        const int c0 = prb->has_groups ? 1 : 0;
        std::swap(tr_dims[c0], tr_dims[c0 + 1]);
        // The plain f32 layout is needed because transpose_data_wei computes flat offsets itself.
        // The memory must exist, and the weights must already be filled, before the copy on the
        // next step.
        wei_tr_fp = vyx_mem_t(wei_fp.ndims(), tr_dims, vyxl_f32,
                get_abx_tag(wei_fp.ndims()), get_test_engine());
        transpose_data_wei(prb, mems.fp(arg(WEI)), wei_tr_fp);
        mems.set_runtime_scales(prb->attr, prb->oc, prb->scales);
        return OK;
    }

    // The references write into the same memories that held the fills, so each branch overwrites
    // its own output memory and then compares a plain f32 copy of the library's result with it.
    int check(res_t *r) {
        const auto &eng = get_test_engine();
        vyx_mem_t &src_fp = mems.fp(arg(SRC)), &wei_fp = mems.fp(arg(WEI)),
                  &bia_fp = mems.fp(arg(BIA)), &dst_fp = mems.fp(arg(DST));
        // Source and destination have the same number of dimensions, so this one tag serves the
        // copies of both.
        const vyxl_format_tag_t src_tag = get_abx_tag(src_fp.ndims());
        if (prb->dir & DIR_FLAG_FWD) {
            // Taken before the reference runs, because that call replaces the contents of dst_fp.
            const vyx_mem_t mag = conv::wino_magnitudes(
                    p_tr.get(), SRC, src_fp, wei_tr_fp, bia_fp, dst_fp);
            conv::compute_ref_bwd_d(
                    p_tr.get(), nullptr, dst_fp, wei_tr_fp, bia_fp, src_fp);
            vyx_mem_t dst(mems.dt(arg(DST)), vyxl_f32, src_tag, eng);
            return run_road::fail_at(sites.func,
                    site::compare_dst,
                    conv::compare_dst(prb, dst, dst_fp, r, true, &mag));
        }
        if (prb->dir == BWD_D) {
            // Backward by data has no bias, so a default-constructed memory fills the bias
            // position of the reference.
            vyx_mem_t empty_bia;
            const vyx_mem_t mag = conv::wino_magnitudes(
                    p_tr.get(), DST, dst_fp, wei_tr_fp, empty_bia, src_fp);
            conv::compute_ref_fwd(p_tr.get(), nullptr, dst_fp, wei_tr_fp,
                    empty_bia, {}, src_fp);
            vyx_mem_t src(mems.dt(arg(SRC)), vyxl_f32, src_tag, eng);
            return run_road::fail_at(sites.func,
                    site::compare_src,
                    conv::compare_src(prb, src, src_fp, r, true, &mag));
        }
        // The deconvolution's destination is the convolution's input here, which is why dst_fp
        // comes first and src_fp last. The gradient lands in wei_tr_fp and replaces the transposed
        // copy made by setup.
        conv::compute_ref_bwd_weights(p_tr.get(), dst_fp, wei_tr_fp, src_fp);
        // The same function undoes the transposition when it is given p_tr: its ic and oc are
        // already exchanged, so the offsets it reads follow the transposed layout and those it
        // writes follow the original one.
        transpose_data_wei(p_tr.get(), wei_tr_fp, wei_fp);
        vyx_mem_t wei(mems.dt(arg(WEI)), vyxl_f32,
                get_abx_tag(wei_fp.ndims()), eng);
        const int st = run_road::fail_at(sites.func,
                site::compare_wei,
                conv::compare_wei(p_tr.get(), wei, wei_fp, r, true));
        // A failed weights comparison is returned at once, and BWD_W ends here because it has no
        // bias gradient.
        if (st != OK || !(prb->dir & DIR_FLAG_BIAS)) return st;
        // Uses prb and not p_tr: bias belongs to the deconvolution's output channels, which are
        // p_tr's input channels.
        conv::compute_ref_bwd_bias(prb, bia_fp, dst_fp);
        vyx_mem_t bia(mems.dt(arg(BIA)), vyxl_f32, vyxl_x, eng);
        return run_road::fail_at(sites.func,
                site::compare_bia,
                conv::compare_bia(prb, bia, bia_fp, r, true));
    }

private:
    // Translates a tensor kind into the execution argument for this direction, so the table, setup
    // and check all look up a memory under the same key.
    int arg(int kind) const { return run_road::exec_arg(kind, prb->dir); }

    // Owned by the run and null until prepare; check dereferences it without a test.
    std::unique_ptr<conv::prb_t> p_tr;
    // Weights with exchanged channel axes, allocated and filled by setup.
    vyx_mem_t wei_tr_fp;
};

} // namespace

int doit(const conv::prb_t *p, res_t *r) {
    // The index must follow the order of site::execute: 0 for forward, 1 for backward by data, 2
    // for both weights directions.
    const int by_dir = (p->dir & DIR_FLAG_FWD) ? 0 : p->dir == BWD_D ? 1 : 2;
    return run_road::run<deconv_run_t>(p, r,
            {doit_sig, site::init_prim, site::get_pd, site::execute[by_dir],
                    site::measure});
}

} // namespace deconv
