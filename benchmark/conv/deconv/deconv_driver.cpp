// One deconvolution problem: the library's deconvolution checked against
// the convolution references run on the transposed problem.
#include <cstdio>
#include <utility>

#include "deconv.hpp"
#include "fill_compare.hpp"
#include "harness_attr_lowering.hpp"
#include "harness_exec.hpp"
#include "harness_parallel.hpp"

namespace deconv {

namespace {

// Runs one deconvolution problem through the library and checks it with convolution code. A
// deconvolution is a convolution with the roles of source and destination exchanged, so doit
// builds a second problem with channels and spatial sizes swapped and weights transposed. Forward
// results are then checked by the backward-data reference, backward data by the forward reference,
// and weight gradients by the backward-weights reference with its two data arguments exchanged.
// The skip check comes first, then init_pd creates the primitive descriptor through init_prim,
// then memories are filled, the primitive runs, and the results are compared and timed.
const char *doit_sig = "int deconv::doit(const conv::prb_t *, res_t *)";
const char *init_pd_sig
        = "int deconv::init_pd(vyxl_engine_t, const conv::prb_t *, "
          "vyxl_primitive_desc_t &, res_t *, dir_t, "
          "const_vyxl_primitive_desc_t)";

// Evaluates the expression once and, on any status but OK, reports it under doit's signature and
// returns that status from the enclosing function. It therefore fits only functions that return
// int.
#define DOIT_CHECK(expr) \
    do { \
        const int status_ = (expr); \
        if (status_ != OK) \
            return harness_check(doit_sig, __LINE__, #expr, status_); \
    } while (0)

} // namespace

void check_known_skipped_case(const conv::prb_t *p, res_t *r) {
    // The common data type check goes first, and its verdict is kept: returning on SKIPPED stops
    // the checks below from replacing the reason.
    check_known_skipped_case_common(
            {p->cfg[SRC].dt, p->cfg[WEI].dt, p->cfg[DST].dt}, p->dir, r);
    if (r->state == SKIPPED) return;

    // Static, so the instruction set is queried once per process and not for each problem.
    static const int isa = (int)vyxl_get_effective_cpu_isa();
    static const bool has_avx512_bw = isa > 38;
    // A dilation of 0 means a dense kernel. The test is per axis: dh=1 with sh=2 sets the flag,
    // while dh=1 with sh=1 and sw=2, dw=0 does not.
    const bool dilated_strided = (p->dd != 0 && p->sd != 1)
            || (p->dh != 0 && p->sh != 1) || (p->dw != 0 && p->sw != 1);
    const bool supported
            = !(p->cfg[WEI].dt == vyxl_s8 && !has_avx512_bw) && !dilated_strided;
    // Unsupported cases are skipped only when they carry non-default attributes. With default
    // attributes the problem goes on to the library.
    if (!supported && !p->attr.is_def()) {
        fill_compare::skip_case(r, "deconvolution case not supported");
        return;
    }
    // The transposed references gather no binary operands.
    if (p->attr.post_ops.binary_index() != -1)
        fill_compare::skip_case(r, "binary post-op on a deconvolution");
}

// Describes the four memories, then the operation for the problem's direction, and creates the
// primitive descriptor in pd. Returns FAIL as soon as a library call for a descriptor fails; the
// outcome of the creation itself goes through end_init_pd, which also receives r.
int init_pd(vyxl_engine_t engine, const conv::prb_t *p,
        vyxl_primitive_desc_t &pd, res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    const int nd = p->ndims, nsp = nd - 2;
    // Sizes are listed as depth, height, width, and index 3 - nsp + k picks the last nsp of them.
    // For ndims=4, nsp is 2, so k=0 reads the height at index 1 and k=1 the width at index 2.
    const int64_t sp_i[3] = {p->id, p->ih, p->iw}, sp_o[3] = {p->od, p->oh, p->ow},
                  sp_k[3] = {p->kd, p->kh, p->kw};
    vyxl_dims_t src_dims = {p->mb, p->ic}, dst_dims = {p->mb, p->oc}, wei_dims;
    // Counts the weight dimensions as they are written, because the optional group axis shifts the
    // rest. A problem with ndims=4 ends with w=5 when it has groups and w=4 otherwise.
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
    // The chain of || stops at the first descriptor that fails, so later ones are then left unset
    // and must not be read.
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

    // Strides, dilations and both paddings take the same trailing-axes selection as the sizes
    // above, so entry k of each array speaks of the same axis.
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
    // Every algorithm value other than WINO is requested as direct.
    const vyxl_alg_kind_t alg = p->alg == conv::WINO
            ? vyxl_deconvolution_winograd
            : vyxl_deconvolution_direct;

    vyxl_deconvolution_desc_t cd;
    switch (p->dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
            // Only FWD_B passes a bias descriptor; FWD_D and FWD_I pass null, which describes an
            // operation without bias. FWD_I alone asks for inference, the other two for training.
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
            // The backward-data descriptor takes no bias argument at all.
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
            // The bias gradient is described for BWD_WB and left out, by a null pointer, for
            // BWD_W.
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
            // This status is never success, so the fatal check ends the process here and the
            // return below is not reached.
            library_check_fatal(init_pd_sig, 138, "vyxl_invalid_arguments",
                    vyxl_invalid_arguments);
            return FAIL;
    }
    // The accumulation type chosen by the library must equal the configured one. A mismatch ends
    // the whole run, not just this problem.
    library_check_fatal(init_pd_sig, 143,
            "cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success : "
            "vyxl_unimplemented",
            cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success
                                                 : vyxl_unimplemented);

    attr_args_t attr_args;
    // The scales have to be in attr_args before the attribute is created from it on the next line.
    attr_args.prepare_output_scales(p->attr, p->scales, p->oc);
    vyxl_primitive_attr_t vattr = create_vyxl_attr(p->attr, attr_args);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &cd, vattr, engine, nullptr);
    // Destroyed before the creation status is looked at, so the attribute is released on success
    // and failure alike.
    vyxl_primitive_attr_destroy(vattr);
    const int status = fill_compare::end_init_pd(st, pd, r, init_pd_sig, 157);
    // An OK status does not by itself mean that a descriptor exists, hence the test of pd before
    // the size check. That check gets r to record its finding, and the status returned stays the
    // same.
    if (status == OK && pd) fill_compare::fits_in_memory(pd, r);
    return status;
}

// Copies weights with the output and input channel axes exchanged inside each group. Both memories
// must hold f32 values in plain dense order, since elements are addressed by computed offsets.
// Called with the swapped problem it performs the reverse copy, because that problem's channel
// counts are exchanged too.
void transpose_data_wei(
        const conv::prb_t *p, vyx_mem_t &wei, vyx_mem_t &wei_tr) {
    const float *src = (const float *)wei;
    float *dst = (float *)wei_tr;
    const int64_t G = p->g, OCG = p->oc / p->g, ICG = p->ic / p->g,
                  KD = p->kd, KH = p->kh, KW = p->kw;
    vyxl::impl::parallel_nd(G, OCG, ICG, KD, KH, KW,
            [&](int64_t g, int64_t oc, int64_t ic, int64_t kd, int64_t kh,
                    int64_t kw) {
                // Target offset, with input channels outside output channels. For one group,
                // OCG=2, ICG=3 and a 1x1x1 kernel, the element oc=1, ic=0 moves from offset 3 to
                // offset 1. Each index tuple has its own target, so the parallel iterations never
                // write the same element.
                const int64_t tr
                        = ((((g * ICG + ic) * OCG + oc) * KD + kd) * KH + kh) * KW
                        + kw;
                const int64_t off
                        = ((((g * OCG + oc) * ICG + ic) * KD + kd) * KH + kh) * KW
                        + kw;
                dst[tr] = src[off];
            });
}

int doit(const conv::prb_t *p, res_t *r) {
    // An exact comparison, not a bit test: listing applies only when no other mode bit is set.
    if (bench_mode == MODE_LIST) {
        r->state = LISTED;
        return OK;
    }
    check_known_skipped_case(p, r);
    if (r->state == SKIPPED) return OK;

    // The transposed problem for the references. With ic=3, oc=8, ih=4, oh=7 it becomes ic=8,
    // oc=3, ih=7, oh=4; the original p still describes what the library runs.
    conv::prb_t p_tr(*p, p->dir, p->cfg, p->stag, p->wtag, p->dtag, p->alg,
            p->attr, p->mb, true);
    std::swap(p_tr.ic, p_tr.oc);
    std::swap(p_tr.id, p_tr.od);
    std::swap(p_tr.ih, p_tr.oh);
    std::swap(p_tr.iw, p_tr.ow);

    fill_compare::prim_holder_t prim;
    DOIT_CHECK(init_prim(prim.out(), init_pd, p, r));
    // A skipped or unimplemented problem is a valid outcome held in r, so it returns OK and not a
    // failure.
    if (r->state == SKIPPED || r->state == UNIMPLEMENTED) return OK;

    const_vyxl_primitive_desc_t pd = nullptr;
    library_check_fatal(doit_sig, 212,
            "vyxl_primitive_get_primitive_desc(d, &const_pd)",
            vyxl_primitive_get_primitive_desc(prim, &pd));
    // Checked before any test memory is created. When the memory would not fit, the primitive is
    // released and the problem counts as skipped.
    if (vyx_mem_t::check_mem_size(pd) != OK) {
        prim.reset();
        r->state = SKIPPED;
        r->reason = SKIP_NOT_ENOUGH_RAM;
        return OK;
    }

    const bool bwd_d = p->dir == BWD_D;
    // The direction decides which arguments are gradients: weights and bias when the weights flag
    // is set, the source only for BWD_D, and the destination in every backward direction.
    const bool wei_flag = p->dir & DIR_FLAG_WEIGHTS;
    const auto &eng = get_test_engine();
    using fill_compare::query_md;
    const vyxl_memory_desc_t src_md
            = query_md(pd, bwd_d ? VYXL_ARG_DIFF_SRC : VYXL_ARG_SRC);
    const vyxl_memory_desc_t wei_md
            = query_md(pd, wei_flag ? VYXL_ARG_DIFF_WEIGHTS : VYXL_ARG_WEIGHTS);
    const vyxl_memory_desc_t bia_md
            = query_md(pd, wei_flag ? VYXL_ARG_DIFF_BIAS : VYXL_ARG_BIAS);
    const vyxl_memory_desc_t dst_md = query_md(pd,
            (p->dir & DIR_FLAG_BWD) ? VYXL_ARG_DIFF_DST : VYXL_ARG_DST);
    const vyxl_memory_desc_t sp_md = query_md(pd, VYXL_ARG_SCRATCHPAD);

    // Plain layouts for the reference side, as transpose_data_wei needs them. The source tag also
    // serves the destination, which has the same number of dimensions.
    const vyxl_format_tag_t src_tag = get_abx_tag(src_md.ndims);
    const vyxl_format_tag_t wei_tag = get_abx_tag(wei_md.ndims);
    // Names ending in _dt are memories in the library's own types and layouts; those ending in _fp
    // are their f32 plain counterparts for the references.
    vyx_mem_t src_dt(src_md, eng), wei_dt(wei_md, eng), bia_dt(bia_md, eng),
            dst_dt(dst_md, eng), sp_dt(sp_md, eng);
    vyx_mem_t src_fp(src_md, vyxl_f32, src_tag, eng);
    vyx_mem_t wei_fp(wei_md, vyxl_f32, wei_tag, eng);
    vyx_mem_t dst_fp(dst_md, vyxl_f32, src_tag, eng);
    vyx_mem_t bia_fp(bia_md, vyxl_f32, vyxl_x, eng);
    vyxl_dims_t tr_dims;
    for (int k = 0; k < wei_md.ndims; ++k)
        tr_dims[k] = wei_md.dims[k];
    // Skips the group axis, if present, so that the two channel axes are swapped. Weights of {2,
    // 4, 3, 5, 5} with groups give {2, 3, 4, 5, 5}.
    const int c0 = p->has_groups ? 1 : 0;
    std::swap(tr_dims[c0], tr_dims[c0 + 1]);
    vyx_mem_t wei_tr_fp(wei_md.ndims, tr_dims, vyxl_f32, wei_tag, eng);

    DOIT_CHECK(conv::fill_dst(p, dst_dt, dst_fp, r));
    DOIT_CHECK(conv::fill_wei(p, wei_dt, wei_fp, r));
    DOIT_CHECK(conv::fill_src(p, src_dt, src_fp, r));
    // Must follow fill_wei, whose values in wei_fp it reads.
    transpose_data_wei(p, wei_fp, wei_tr_fp);
    DOIT_CHECK(conv::fill_bia(p, bia_dt, bia_fp, r));

    // Run-time output scales reach the library as an execution argument.
    vyx_mem_t scales_m;
    maybe_prepare_runtime_scales(scales_m, p->attr, p->oc, p->scales);

    args_t args;
    if (p->dir & DIR_FLAG_FWD) {
        args.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_WEIGHTS, wei_dt)
                .set(VYXL_ARG_BIAS, bia_dt)
                .set(VYXL_ARG_DST, dst_dt);
    } else if (bwd_d) {
        args.set(VYXL_ARG_DIFF_DST, dst_dt)
                .set(VYXL_ARG_WEIGHTS, wei_dt)
                .set(VYXL_ARG_DIFF_SRC, src_dt);
    } else {
        // Weight gradients are computed from the source and the destination gradient, so weights
        // and bias are outputs here.
        args.set(VYXL_ARG_SRC, src_dt)
                .set(VYXL_ARG_DIFF_DST, dst_dt)
                .set(VYXL_ARG_DIFF_WEIGHTS, wei_dt)
                .set(VYXL_ARG_DIFF_BIAS, bia_dt);
    }
    args.set(VYXL_ARG_SCRATCHPAD, sp_dt);
    if (scales_m.is_initialized())
        args.set(VYXL_ARG_ATTR_OUTPUT_SCALES, scales_m);

    DOIT_CHECK(execute_and_wait(prim, args));

    if (bench_mode & MODE_CORRECTNESS) {
        if (p->dir & DIR_FLAG_FWD) {
            // Taken before the reference runs, because the reference overwrites dst_fp, which is
            // an argument here.
            const vyx_mem_t mag = conv::wino_magnitudes(
                    &p_tr, SRC, src_fp, wei_tr_fp, bia_fp, dst_fp);
            // The deconvolution's destination stands where the convolution has its source
            // gradient, and its source where the convolution has its destination gradient. The
            // result lands in dst_fp.
            conv::compute_ref_bwd_d(
                    &p_tr, nullptr, dst_fp, wei_tr_fp, bia_fp, src_fp);
            vyx_mem_t dst(dst_dt, vyxl_f32, src_tag, eng);
            DOIT_CHECK(conv::compare_dst(p, dst, dst_fp, r, true, &mag));
        } else if (bwd_d) {
            vyx_mem_t empty_bia;
            const vyx_mem_t mag = conv::wino_magnitudes(
                    &p_tr, DST, dst_fp, wei_tr_fp, empty_bia, src_fp);
            // Here the roles turn round: dst_fp is the convolution's input and src_fp receives its
            // output, without bias.
            conv::compute_ref_fwd(
                    &p_tr, nullptr, dst_fp, wei_tr_fp, empty_bia, {}, src_fp);
            vyx_mem_t src(src_dt, vyxl_f32, src_tag, eng);
            DOIT_CHECK(conv::compare_src(p, src, src_fp, r, true, &mag));
        } else {
            // The reference leaves its gradient in the transposed layout. Passing p_tr to the copy
            // that follows turns it back into the library's channel order in wei_fp.
            conv::compute_ref_bwd_weights(&p_tr, dst_fp, wei_tr_fp, src_fp);
            transpose_data_wei(&p_tr, wei_tr_fp, wei_fp);
            vyx_mem_t wei(wei_dt, vyxl_f32, wei_tag, eng);
            DOIT_CHECK(conv::compare_wei(&p_tr, wei, wei_fp, r, true));
            if (p->dir & DIR_FLAG_BIAS) {
                // Bias has one value per output channel of the deconvolution itself, so this step
                // uses p and not the swapped problem.
                conv::compute_ref_bwd_bias(p, bia_fp, dst_fp);
                vyx_mem_t bia(bia_dt, vyxl_f32, vyxl_x, eng);
                DOIT_CHECK(conv::compare_bia(p, bia, bia_fp, r, true));
            }
        }
    }

    // Reached only after the checks above have returned OK, since a failing one leaves the
    // function first.
    DOIT_CHECK(measure_perf(r->timer, prim, args));
    return OK;
}

} // namespace deconv
