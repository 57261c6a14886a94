// The convolution run unit: configuration table, fills, comparisons, the
// keep-away and validity rules, the primitive descriptor and doit.
#include <cmath>
#include <cstdio>
#include <sstream>

#include "core/fill_compare.hpp"
#include "core/harness_attr_lowering.hpp"
#include "core/harness_exec.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/conv/conv.hpp"

namespace conv {

namespace {

// The table is built on the first call, so the namespace-scope conf_f32 below can look up its
// entry during static initialization whatever the link order. It is never deleted, so it also
// stays usable while other statics are being destroyed.
dt_conf_table_t &cfg_table() {
    static dt_conf_table_t *table = new dt_conf_table_t();
    return *table;
}

// The threshold of Winograd f32 outputs, relative to the magnitude of the
// terms of each point (wino_magnitudes): against exact sums the reference
// measures up to 9.2e-6 (backward data, 512 channels) and the library's
// forward up to 9.5e-6 on the ResNet and VGG 3x3 layers.
constexpr float wino_eps = 2e-5f;

// The reduction length feeding one output in the direction of p, and the
// data kind whose fill it thins.
struct reduction_t {
    // K counts the products summed into one output point. Forward with ic = 64, g = 2 and a 3x3
    // kernel gives 64 / 2 * 9 = 288.
    int64_t K;
    int kind;
};
// In both backward branches the thinned kind is DST, because the destination gradient is then an
// input. The last branch serves the weight gradient: one weight collects a product from each
// spatial position of each of the mb images, so kernel and channels drop out of K. For a
// deconvolution the positions are counted on the input side instead of the output side.
reduction_t reduction(const prb_t *p) {
    const int64_t k = p->kd * p->kh * p->kw;
    if (p->dir & DIR_FLAG_FWD) return {p->ic / p->g * k, SRC};
    if (p->dir == BWD_D) return {p->oc / p->g * k, DST};
    const int64_t sp = p->is_deconv ? p->id * p->ih * p->iw
                                    : p->od * p->oh * p->ow;
    return {p->mb * sp, DST};
}

// Only one operand of each product is thinned. A kind other than the one reduction() names gets
// density 1, so the two factors are never both sparse.
float density_of(const prb_t *p, int kind) {
    const reduction_t red = reduction(p);
    return red.kind == kind ? fill_compare::fill_density(red.K) : 1.f;
}

// All four fill_* entry points end here. The values are drawn between the f_min and f_max of the
// kind's configuration entry, at the density its reduction length calls for.
int fill_kind(const prb_t *p, int kind, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp) {
    // This has to be a copy, since the next step may replace the entry and the configuration is
    // shared by other problems.
    dt_conf_entry_t e = p->cfg[kind];
    // A destination read as an input (diff_dst) takes the input range.
    if (kind == DST && (p->dir & DIR_FLAG_BWD))
        e = make_dt_conf_entry(e.dt, SRC);
    // The kind passed on stays DST even when the range came from SRC, and density_of also needs
    // DST here to match the kind that reduction() thins on backward directions.
    return fill_compare::fill_int(mem_dt, mem_fp, kind, e.f_min, e.f_max,
            density_of(p, kind));
}

// Threshold selection for the four compare_* functions. The base value is the eps of the
// configuration entry, which for a Winograd problem is already wino_eps because auto_cfg swapped
// the configuration. A null mag means no per-point magnitudes are supplied to the comparison.
int compare_kind(const prb_t *p, int kind, vyx_mem_t &got, vyx_mem_t &exp,
        res_t *r, bool final, const vyx_mem_t *mag = nullptr) {
    const dt_conf_entry_t &e = p->cfg[kind];
    float eps = e.eps;
    // Post-ops act on the forward destination alone, so they adjust no other threshold.
    if (kind == DST && (p->dir & DIR_FLAG_FWD))
        eps = fill_compare::post_ops_eps(p->attr, e.dt, eps);
    return fill_compare::compare(
            got, exp, e.dt, eps, data_kind2str(kind), r, final, mag);
}

// A plain f32 copy of the absolute values of m; empty for an empty m.
vyx_mem_t abs_copy(const vyx_mem_t &m) {
    // BWD_D passes a default-constructed bias through wino_magnitudes; returning early keeps that
    // case from touching a descriptor or mapping a buffer that does not exist.
    if (!m.is_initialized() || m.ndims() == 0) return vyx_mem_t();
    vyx_mem_t a(m.md_, vyxl_f32, get_abx_tag(m.ndims()), m.engine());
    // The buffer is read directly as floats and copied index by index, with no reorder. The
    // argument must therefore already be f32 in the plain layout, as the reference copies in
    // check() are; a blocked or integer memory would give scrambled values.
    const float *from = static_cast<const float *>(m.mapped_ptr());
    float *to = static_cast<float *>(a.mapped_ptr());
    vyxl::impl::parallel_nd(
            m.nelems(), [&](int64_t i) { to[i] = std::fabs(from[i]); });
    return a;
}

// Keep-away rules: combinations the reference cannot model.
std::string skip_reason(const prb_t *p) {
    // An empty string means the case can run; any other text becomes the skip message. The first
    // rule that matches decides the text.
    const attr_t &a = p->attr;
    if (p->dir & DIR_FLAG_BWD) {
        attr_t cmp = a;
        // The scratchpad mode is set to the library value on a copy before is_def(), so a
        // user-managed scratchpad alone does not skip a backward case. Any other non-default
        // attribute does.
        cmp.scratchpad_mode = vyxl_scratchpad_mode_library;
        if (!cmp.is_def())
            return "attributes on a backward direction";
    }
    if (!a.scales.is_def()) return "per-argument scales";
    // PER_DIM_1 is let through together with PER_OC.
    if (a.oscale.policy != attr_t::COMMON && a.oscale.policy != attr_t::PER_OC
            && a.oscale.policy != attr_t::PER_DIM_1)
        return "output-scale policy other than common or per_oc";
    // A zero point on the weights is refused under any policy, whereas source and destination
    // points pass if they are a single common value.
    for (const auto &z : a.zero_points.points) {
        if (z.first == VYXL_ARG_WEIGHTS) return "weights zero points";
        if (z.second.policy != attr_t::COMMON)
            return "zero-point policy other than common";
    }
    return "";
}

} // namespace

// Initialized before main through cfg_table(), so the name "f32" has to be present as soon as the
// table is constructed.
const dt_conf_t *conf_f32 = cfg_table().find("f32");

const dt_conf_t *str2cfg(const char *name) {
    return cfg_table().str2cfg(name);
}

const char *cfg2str(const dt_conf_t *cfg) {
    return cfg_table().cfg2str(cfg);
}

std::ostream &operator<<(std::ostream &s, const dt_conf_t *cfg) {
    return s << cfg2str(cfg);
}

// Configurations are passed by pointer and shared, so the Winograd threshold comes as a separate
// variant from the table rather than as a change to cfg. Pass the resolved algorithm, not AUTO:
// AUTO returns cfg unchanged and would keep the direct threshold even if the library went on to
// choose Winograd.
const dt_conf_t *auto_cfg(alg_t alg, const dt_conf_t *cfg) {
    if (alg != WINO) return cfg;
    return cfg_table().variant(cfg, wino_eps);
}

// Returns an empty string for a usable problem, otherwise the text to report.
std::string invalid_reason(const prb_t *p) {
    std::stringstream ss;
    // The g <= 0 test must stay first: short-circuiting then keeps g = 0 away from the two
    // remainders. With g = 3 and ic = 32 the remainder is 2 and the problem is refused.
    if (p->g <= 0 || p->ic % p->g != 0 || p->oc % p->g != 0) {
        ss << "groups " << p->g << " do not divide ic " << p->ic << " and oc "
           << p->oc;
        return ss.str();
    }
    // All three sizes are tested whatever the rank, so a problem with fewer spatial dimensions
    // must hold 1 in the unused ones.
    if (p->od < 1 || p->oh < 1 || p->ow < 1) {
        ss << "output size " << p->od << "x" << p->oh << "x" << p->ow
           << " below 1";
        return ss.str();
    }
    switch (p->dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
        case BWD_D:
        case BWD_W:
        case BWD_WB: break;
        default: return "direction has no convolution meaning";
    }
    return "";
}

// Tells whether the Winograd reference can reproduce a problem. The direction is a separate
// argument because wino_magnitudes asks about the direction of the computation it is going to run,
// which it derives from the output kind and not from p->dir.
bool wino_in_range(const prb_t *p, dir_t dir) {
    // These match the fixed 3x3 transforms in the Winograd reference: one group, two spatial
    // dimensions, unit stride, no dilation (0 means dense here) and leading padding of 0 or 1.
    const bool shape = p->g == 1 && p->ndims == 4 && p->kh == 3 && p->kw == 3
            && p->sh == 1 && p->sw == 1 && p->dh == 0 && p->dw == 0
            && p->ph <= 1 && p->pw <= 1 && p->ph >= 0 && p->pw >= 0;
    if (!shape) return false;
    const attr_t &a = p->attr;
    // Forward accepts post-ops other than binary, because the Winograd forward reference applies
    // post-ops with an empty list of binary operands. Scales and zero points have no counterpart
    // there, so they must be default.
    if (dir & DIR_FLAG_FWD)
        return a.oscale.is_def() && a.zero_points.is_def()
                && a.post_ops.binary_index() == -1;
    if (dir == BWD_D)
        return a.oscale.is_def() && a.zero_points.is_def()
                && a.post_ops.is_def();
    // The weight gradient depends on the shape alone; attributes on backward directions are
    // already turned away by skip_reason.
    return true;
}

// The unused res_t pointer keeps the four fills on one signature, which lets arg_table wrap them
// through a single function-pointer type.
int fill_src(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *) {
    return fill_kind(p, SRC, mem_dt, mem_fp);
}
int fill_wei(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *) {
    return fill_kind(p, WEI, mem_dt, mem_fp);
}
int fill_bia(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *) {
    return fill_kind(p, BIA, mem_dt, mem_fp);
}
int fill_dst(const prb_t *p, vyx_mem_t &mem_dt, vyx_mem_t &mem_fp, res_t *) {
    return fill_kind(p, DST, mem_dt, mem_fp);
}

int compare_src(const prb_t *p, vyx_mem_t &got, vyx_mem_t &exp, res_t *r,
        bool final, const vyx_mem_t *mag) {
    return compare_kind(p, SRC, got, exp, r, final, mag);
}
int compare_wei(const prb_t *p, vyx_mem_t &got, vyx_mem_t &exp, res_t *r,
        bool final, const vyx_mem_t *mag) {
    return compare_kind(p, WEI, got, exp, r, final, mag);
}
// Unlike its siblings it takes no magnitudes, so the bias is compared with a null mag even when
// the weights of the same run use them.
int compare_bia(const prb_t *p, vyx_mem_t &got, vyx_mem_t &exp, res_t *r,
        bool final) {
    return compare_kind(p, BIA, got, exp, r, final);
}
int compare_dst(const prb_t *p, vyx_mem_t &got, vyx_mem_t &exp, res_t *r,
        bool final, const vyx_mem_t *mag) {
    return compare_kind(p, DST, got, exp, r, final, mag);
}

// Runs the direct reference on absolute values, which yields for each output point the sum of |a|
// * |b| (plus |bias| where present). Terms 3 and -3 cancel to 0 in the real result but give
// magnitude 6, so rounding error can be judged against 6. The operands a and b are source and
// weights for DST, diff_dst and weights for SRC, source and diff_dst for WEI. An empty result
// means no magnitudes apply.
vyx_mem_t wino_magnitudes(const prb_t *p, int out_kind, const vyx_mem_t &a,
        const vyx_mem_t &b, const vyx_mem_t &bia, const vyx_mem_t &out) {
    // FWD_B stands in for every forward direction, which is enough because wino_in_range only
    // looks at the forward flag.
    const dir_t ref_dir
            = out_kind == DST ? FWD_B : out_kind == SRC ? BWD_D : BWD_W;
    if (p->alg != WINO || p->cfg[SRC].dt != vyxl_f32
            || !wino_in_range(p, ref_dir))
        return vyx_mem_t();
    // The copy switches to DIRECT and default attributes. Direct sums keep each term positive,
    // while Winograd transforms subtract, and post-ops or scales would change the sum being
    // measured.
    const prb_t q(*p, p->dir, p->cfg, p->stag, p->wtag, p->dtag, DIRECT,
            attr_t(), p->mb, p->is_deconv);
    vyx_mem_t abs_a = abs_copy(a), abs_b = abs_copy(b), abs_bia = abs_copy(bia);
    // Only the descriptor of out is used, to shape the result; its contents are not read here.
    vyx_mem_t mag(out.md_, vyxl_f32, get_abx_tag(out.ndims()), out.engine());
    if (out_kind == DST)
        compute_ref_direct_fwd(&q, abs_a, abs_b, abs_bia, {}, mag);
    else if (out_kind == SRC)
        compute_ref_direct_bwd_d(&q, mag, abs_b, abs_bia, abs_a);
    else
        compute_ref_bwd_weights(&q, abs_a, mag, abs_b);
    return mag;
}

namespace {

const char *init_pd_sig = "int conv::init_pd(vyxl_engine_t, const "
                          "conv::prb_t *, vyxl_primitive_desc_t &, res_t *, "
                          "dir_t, const_vyxl_primitive_desc_t)";

// The memory descriptors of a problem, by tag.
struct mds_t {
    vyxl_memory_desc_t src, wei, bia, dst;
};

// Builds the four descriptors for any rank from three-element depth, height, width arrays. The
// bias descriptor is always built, even for directions that do not use one; init_op_desc decides
// whether to hand it on. The signature parameter hides the namespace-scope string so that
// init_conv_desc can report under its caller's name.
int init_mds(const prb_t *p, mds_t &m, const char *init_pd_sig) {
    const int nd = p->ndims;
    vyxl_dims_t src_dims, wei_dims, dst_dims;
    const int64_t sp_i[3] = {p->id, p->ih, p->iw};
    const int64_t sp_o[3] = {p->od, p->oh, p->ow};
    const int64_t sp_k[3] = {p->kd, p->kh, p->kw};
    const int nsp = nd - 2;
    src_dims[0] = p->mb;
    src_dims[1] = p->ic;
    dst_dims[0] = p->mb;
    dst_dims[1] = p->oc;
    int w = 0;
    // Grouped weights get one extra leading dimension, so w ends at nd + 1 instead of nd. With g =
    // 2, oc = 64, ic = 32 and a 3x3 kernel the dimensions are {2, 32, 16, 3, 3}.
    if (p->has_groups) wei_dims[w++] = p->g;
    wei_dims[w++] = p->oc / p->g;
    wei_dims[w++] = p->ic / p->g;
    for (int k = 0; k < nsp; ++k) {
        // The offset 3 - nsp picks the trailing entries: for nd = 4, nsp is 2 and k = 0, 1 reads
        // indices 1 and 2, height and width, leaving depth out.
        src_dims[2 + k] = sp_i[3 - nsp + k];
        dst_dims[2 + k] = sp_o[3 - nsp + k];
        wei_dims[w++] = sp_k[3 - nsp + k];
    }
    const vyxl_dims_t bia_dims = {p->oc};
    if (library_check(init_pd_sig, 206, "vyxl_memory_desc_init_by_tag(&src_d, ...)",
                vyxl_memory_desc_init_by_tag(&m.src, nd, src_dims,
                        p->cfg[SRC].dt, convert_tag(p->stag, nd)))
            != OK)
        return FAIL;
    if (library_check(init_pd_sig, 211, "vyxl_memory_desc_init_by_tag(&wei_d, ...)",
                vyxl_memory_desc_init_by_tag(&m.wei, w, wei_dims,
                        p->cfg[WEI].dt, convert_tag(p->wtag, nd)))
            != OK)
        return FAIL;
    if (library_check(init_pd_sig, 216, "vyxl_memory_desc_init_by_tag(&bia_d, ...)",
                vyxl_memory_desc_init_by_tag(&m.bia, 1, bia_dims,
                        p->cfg[BIA].dt, vyxl_format_tag_any))
            != OK)
        return FAIL;
    if (library_check(init_pd_sig, 221, "vyxl_memory_desc_init_by_tag(&dst_d, ...)",
                vyxl_memory_desc_init_by_tag(&m.dst, nd, dst_dims,
                        p->cfg[DST].dt, convert_tag(p->dtag, nd)))
            != OK)
        return FAIL;
    return OK;
}

// Anything other than WINO and AUTO is requested as direct.
vyxl_alg_kind_t alg_kind_of(alg_t alg) {
    switch (alg) {
        case WINO: return vyxl_convolution_winograd;
        case AUTO: return vyxl_convolution_auto;
        default: return vyxl_convolution_direct;
    }
}

// The direction comes as an argument because init_pd calls this twice for a backward problem: once
// with p->dir and once with FWD_B for the hint. Both calls share the same memory descriptors.
int init_op_desc(const prb_t *p, const mds_t &m, dir_t dir,
        vyxl_convolution_desc_t &cd, const char *init_pd_sig) {
    const int nsp = p->ndims - 2;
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
    const vyxl_alg_kind_t alg = alg_kind_of(p->alg);
    vyxl_status_t st;
    switch (dir) {
        case FWD_D:
        case FWD_B:
        case FWD_I:
            // FWD_D and FWD_B both ask for training propagation and differ only in the bias
            // pointer; a null pointer is how a descriptor without bias is expressed.
            st = vyxl_dilated_convolution_forward_desc_init(&cd,
                    dir == FWD_I ? vyxl_forward_inference
                                 : vyxl_forward_training,
                    alg, &m.src, &m.wei, dir == FWD_B ? &m.bia : nullptr,
                    &m.dst, strides, dilates, padding, padding_r);
            break;
        case BWD_D:
            st = vyxl_dilated_convolution_backward_data_desc_init(&cd, alg,
                    &m.src, &m.wei, &m.dst, strides, dilates, padding,
                    padding_r);
            break;
        case BWD_W:
        case BWD_WB:
            st = vyxl_dilated_convolution_backward_weights_desc_init(&cd, alg,
                    &m.src, &m.wei, dir == BWD_W ? nullptr : &m.bia, &m.dst,
                    strides, dilates, padding, padding_r);
            break;
        default:
            library_check_fatal(init_pd_sig, 274, "vyxl_invalid_arguments",
                    vyxl_invalid_arguments);
            return FAIL;
    }
    // Descriptors the library refuses (groups not dividing the channels
    // among them) fail the problem before any fill.
    if (library_check(init_pd_sig, 280, "vyxl_dilated_convolution_*_desc_init(&cd, ...)", st)
            != OK)
        return FAIL;
    // Checked only after the descriptor was accepted, since cd is not filled otherwise. It ties
    // the ACC entry of the configuration to the accumulation type the library derived.
    library_check_fatal(init_pd_sig, 283,
            "cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success : "
            "vyxl_unimplemented",
            cd.accum_data_type == p->cfg[ACC].dt ? vyxl_success
                                                 : vyxl_unimplemented);
    return OK;
}

} // namespace

// Gives other code the same descriptor as init_pd without creating a primitive descriptor.
// Failures are reported under sig.
int init_conv_desc(const prb_t *p, dir_t dir, vyxl_convolution_desc_t &cd,
        const char *sig) {
    mds_t m;
    if (init_mds(p, m, sig) != OK) return FAIL;
    return init_op_desc(p, m, dir, cd, sig);
}

namespace {

// The unnamed direction and hint parameters are ignored: the direction comes from p, and the hint
// is created and released inside.
int init_pd(vyxl_engine_t engine, const prb_t *p, vyxl_primitive_desc_t &pd,
        res_t *r, dir_t, const_vyxl_primitive_desc_t) {
    mds_t m;
    if (init_mds(p, m, init_pd_sig) != OK) return FAIL;
    vyxl_convolution_desc_t cd;
    if (init_op_desc(p, m, p->dir, cd, init_pd_sig) != OK) return FAIL;

    // A backward problem is created with its forward-training descriptor as
    // hint.
    vyxl_primitive_desc_t hint = nullptr;
    if (p->dir & DIR_FLAG_BWD) {
        vyxl_convolution_desc_t fwd;
        // The hint always carries a bias, even when the backward problem has none, and is created
        // without attributes.
        if (init_op_desc(p, m, FWD_B, fwd, init_pd_sig) != OK) return FAIL;
        const vyxl_status_t st
                = vyxl_primitive_desc_create(&hint, &fwd, nullptr, engine, nullptr);
        // A missing forward implementation is an outcome rather than an error: the state records
        // it and OK is returned with pd left unset, so the caller has to look at the state before
        // using pd.
        if (st == vyxl_unimplemented) {
            r->state = UNIMPLEMENTED;
            return OK;
        }
        if (st != vyxl_success)
            return harness_check(init_pd_sig, 322, "init_status", st);
    }

    attr_args_t attr_args;
    // The scales and binary operand descriptors must be in attr_args before create_vyxl_attr reads
    // them.
    attr_args.prepare_output_scales(p->attr, p->scales, p->oc);
    if (p->attr.post_ops.binary_index() != -1) {
        vyxl_dims_t dst_dims;
        // The shape is taken from the destination descriptor because binary operands are described
        // relative to it.
        for (int k = 0; k < m.dst.ndims; ++k)
            dst_dims[k] = m.dst.dims[k];
        if (attr_args.prepare_binary_post_op_mds(p->attr, m.dst.ndims, dst_dims)
                != OK) {
            // The hint is owned here, so this early exit must release it just as the normal path
            // does below.
            if (hint) vyxl_primitive_desc_destroy(hint);
            return FAIL;
        }
    }
    vyxl_primitive_attr_t vattr = create_vyxl_attr(p->attr, attr_args);
    const vyxl_status_t st
            = vyxl_primitive_desc_create(&pd, &cd, vattr, engine, hint);
    // Attribute and hint are released whatever the creation status was, and before pd is used for
    // anything else.
    vyxl_primitive_attr_destroy(vattr);
    if (hint) vyxl_primitive_desc_destroy(hint);
    const int status
            = fill_compare::end_init_pd(st, pd, r, init_pd_sig, 343);
    // OK can come back without a descriptor, as with an unimplemented case, so pd is tested before
    // its memory needs are examined. The outcome is left in r.
    if (status == OK && pd) fill_compare::fits_in_memory(pd, r);
    return status;
}

// The algorithm the library chose.
alg_t resolved_alg(const_vyxl_primitive_desc_t pd, alg_t alg) {
    if (alg != AUTO) return alg;
    const vyxl_convolution_desc_t *cd = nullptr;
    library_check_fatal("int conv::doit(const conv::prb_t *, res_t *)", 353,
            "vyxl_primitive_desc_query( pd, vyxl_query_convolution_d, 0, "
            "&temp_conv_desc)",
            vyxl_primitive_desc_query(pd, vyxl_query_convolution_d, 0, &cd));
    return cd ? alg_kind2alg((vyxl_alg_kind_t)cd->alg_kind) : DIRECT;
}

// Where conv::doit reports its failed steps (line and checked expression).
namespace site {
using run_road::run_site_t;
// The strings are labels for the report and are not evaluated. Several share their name with a
// function of this unit, so the site:: prefix is what tells a label from the function it
// describes.
const run_site_t init_prim {389, "init_prim(prim.out(), init_pd, p_in, r)"};
const run_site_t get_pd {393, "vyxl_primitive_get_primitive_desc(c, &const_pd)"};
const run_site_t fill_src {433, "fill_src(p, src_dt, src_fp, r)"};
const run_site_t fill_wei {434, "fill_wei(p, wei_dt, wei_fp, r)"};
const run_site_t fill_bia {435, "fill_bia(p, bia_dt, bia_fp, r)"};
const run_site_t fill_dst {436, "fill_dst(p, dst_dt, dst_fp, r)"};
const run_site_t binary_po {440,
        "fill_compare::setup_binary_po( pd, p->attr, p->cfg[SRC].f_min, "
        "p->cfg[SRC].f_max, bin)"};
const run_site_t execute {474, "execute_and_wait(prim, args)"};
const run_site_t compare_dst {480, "compare_dst(p, dst, dst_fp, r, true)"};
const run_site_t compare_src {485, "compare_src(p, src, src_fp, r, true)"};
const run_site_t compare_wei {489, "compare_wei(p, wei, wei_fp, r, true)"};
const run_site_t compare_bia {492, "compare_bia(p, bia, bia_fp, r, true)"};
const run_site_t measure {497, "measure_perf(r->timer, prim, args)"};
} // namespace site

// The steps of a convolution run, on the problem rebuilt with the
// algorithm the library resolved. Failures are reported where conv::doit
// has always reported them.
struct conv_run_t : public run_road::run_steps_t<prb_t> {
    using run_steps_t::run_steps_t;

    // The member hides the free function of the same name, hence the qualified initializer;
    // invalid_reason below does the same.
    static constexpr auto init_pd = &conv::init_pd;

    std::string invalid_reason() const { return conv::invalid_reason(prb); }

    // Works on prb because the rebuilt problem does not exist until prepare() has run.
    void check_known_skipped_case(res_t *r) const {
        check_known_skipped_case_common(
                {prb->cfg[SRC].dt, prb->cfg[WEI].dt, prb->cfg[DST].dt},
                prb->dir, r);
        // A case the common rules already skipped keeps their reason instead of getting one from
        // skip_reason.
        if (r->state == SKIPPED) return;
        const std::string skip = skip_reason(prb);
        if (!skip.empty()) fill_compare::skip_case(r, skip);
    }

    // init_pd checked the reference copies before creation.
    bool fits_reference(const_vyxl_primitive_desc_t) const { return true; }

    // Creates the problem that the later steps work on, so it must run before arg_table,
    // exec_order, setup and check, which all dereference p. If AUTO resolved to Winograd, p holds
    // WINO together with the wino_eps configuration, and both reference and comparison follow. The
    // final false marks a plain convolution rather than a deconvolution.
    int prepare(const_vyxl_primitive_desc_t pd, res_t *r) {
        const alg_t alg = resolved_alg(pd, prb->alg);
        p.reset(new prb_t(*prb, prb->dir, auto_cfg(alg, prb->cfg), prb->stag,
                prb->wtag, prb->dtag, alg, prb->attr, prb->mb, false));
        // The library may run Winograd on a case the reference cannot model. That is recorded as a
        // state and not as a failure, so the return value stays OK.
        if (p->alg == WINO && !wino_in_range(p.get(), p->dir))
            r->state = UNIMPLEMENTED;
        return OK;
    }

    // Every direction fills all four memories (a forward destination holds
    // the old values a sum post-op adds).
    std::vector<run_road::run_arg_t> arg_table(
            const_vyxl_primitive_desc_t pd) const {
        const prb_t *q = p.get();
        // Adapts a fill function to the two-memory callback of the table. The closures hold a raw
        // pointer to the rebuilt problem, so they are valid only while p is neither reset nor
        // destroyed.
        auto fill = [q](int (*f)(const prb_t *, vyx_mem_t &, vyx_mem_t &,
                                res_t *)) {
            return [q, f](vyx_mem_t &dt, vyx_mem_t &fp) {
                return f(q, dt, fp, nullptr);
            };
        };
        run_road::run_arg_t bia(arg(BIA), fill_compare::query_md(pd, arg(BIA)),
                fill(fill_bia), site::fill_bia);
        // The bias has a single dimension, so its reference copy is given the one-dimensional
        // plain tag explicitly.
        bia.fp_tag = vyxl_x;
        return {{arg(SRC), fill_compare::query_md(pd, arg(SRC)),
                        fill(fill_src), site::fill_src},
                {arg(WEI), fill_compare::query_md(pd, arg(WEI)),
                        fill(fill_wei), site::fill_wei},
                bia,
                {arg(DST), fill_compare::query_md(pd, arg(DST)),
                        fill(fill_dst), site::fill_dst}};
    }

    // Names only the arguments the direction really passes, inputs first and outputs last, which
    // can be fewer than the four memories that were filled. The bias is an input on forward and an
    // output on backward by weights: BWD_WB gives source, diff_dst, diff_weights, diff_bias.
    std::vector<int> exec_order() const {
        const bool bias = p->dir & DIR_FLAG_BIAS;
        if (p->dir & DIR_FLAG_FWD)
            return bias ? std::vector<int> {VYXL_ARG_SRC, VYXL_ARG_WEIGHTS,
                           VYXL_ARG_BIAS, VYXL_ARG_DST}
                        : std::vector<int> {
                                VYXL_ARG_SRC, VYXL_ARG_WEIGHTS, VYXL_ARG_DST};
        if (p->dir == BWD_D)
            return {VYXL_ARG_DIFF_DST, VYXL_ARG_WEIGHTS, VYXL_ARG_DIFF_SRC};
        std::vector<int> order = {
                VYXL_ARG_SRC, VYXL_ARG_DIFF_DST, VYXL_ARG_DIFF_WEIGHTS};
        if (bias) order.push_back(VYXL_ARG_DIFF_BIAS);
        return order;
    }

    // Source zero points are sized by ic and destination ones by oc, matching the channel count of
    // each memory.
    int setup(const_vyxl_primitive_desc_t pd, res_t *) {
        mems.set_runtime_scales(p->attr, p->oc, p->scales);
        mems.set_runtime_zero_points(p->attr, VYXL_ARG_SRC, p->ic, p->src_zp);
        mems.set_runtime_zero_points(p->attr, VYXL_ARG_DST, p->oc, p->dst_zp);
        // Backward cases with post-ops were skipped earlier, so only forward has binary operands
        // to create. They are filled in the source value range.
        if (!(p->dir & DIR_FLAG_FWD)) return OK;
        return run_road::fail_at(sites.func, site::binary_po,
                mems.set_binary_po(
                        pd, p->attr, p->cfg[SRC].f_min, p->cfg[SRC].f_max));
    }

    // Each branch computes the magnitudes, runs the reference into the plain copy of the output,
    // converts the library's result to plain f32 and compares the two. The output's reference copy
    // therefore changes from filled values to expected values along the way.
    int check(res_t *r) {
        const auto &eng = get_test_engine();
        vyx_mem_t &src_fp = mems.fp(arg(SRC)), &wei_fp = mems.fp(arg(WEI)),
                  &bia_fp = mems.fp(arg(BIA)), &dst_fp = mems.fp(arg(DST));
        auto plain = [&](int arg) {
            const vyx_mem_t &dt = mems.dt(arg);
            return vyx_mem_t(dt, vyxl_f32, get_abx_tag(dt.ndims()), eng);
        };
        if (p->dir & DIR_FLAG_FWD) {
            const vyx_mem_t mag = wino_magnitudes(
                    p.get(), DST, src_fp, wei_fp, bia_fp, dst_fp);
            // dst_fp goes in with the filled old values, which a sum post-op reads, and comes out
            // holding the expected result. Filling or clearing it in between would break such
            // cases.
            compute_ref_fwd(p.get(), nullptr, src_fp, wei_fp, bia_fp,
                    mems.binary_po().mem_fp, dst_fp);
            vyx_mem_t dst = plain(arg(DST));
            return run_road::fail_at(sites.func,
                    site::compare_dst,
                    compare_dst(p.get(), dst, dst_fp, r, true, &mag));
        }
        if (p->dir == BWD_D) {
            // No bias takes part in the data gradient, so an uninitialized memory is passed and
            // abs_copy turns it into another empty one.
            vyx_mem_t empty_bia;
            const vyx_mem_t mag = wino_magnitudes(
                    p.get(), SRC, dst_fp, wei_fp, empty_bia, src_fp);
            compute_ref_bwd_d(p.get(), nullptr, src_fp, wei_fp, empty_bia,
                    dst_fp);
            vyx_mem_t src = plain(arg(SRC));
            return run_road::fail_at(sites.func,
                    site::compare_src,
                    compare_src(p.get(), src, src_fp, r, true, &mag));
        }
        // Here the second operand is diff_dst rather than the weights, because the weights are the
        // output.
        const vyx_mem_t mag
                = wino_magnitudes(p.get(), WEI, src_fp, dst_fp, bia_fp, wei_fp);
        compute_ref_bwd_w(p.get(), nullptr, src_fp, wei_fp, bia_fp, dst_fp);
        vyx_mem_t wei = plain(arg(WEI));
        const int st = run_road::fail_at(sites.func,
                site::compare_wei,
                compare_wei(p.get(), wei, wei_fp, r, true, &mag));
        // The bias is compared only once the weights have passed, so a run that fails on both
        // reports the weights.
        if (st != OK || !(p->dir & DIR_FLAG_BIAS)) return st;
        vyx_mem_t bia(mems.dt(arg(BIA)), vyxl_f32, vyxl_x, eng);
        return run_road::fail_at(sites.func,
                site::compare_bia,
                compare_bia(p.get(), bia, bia_fp, r, true));
    }

private:
    // Maps a data kind to the execution argument for the direction; on BWD_D, SRC becomes the
    // diff_src argument. It reads prb, whose direction prepare() copies unchanged into p.
    int arg(int kind) const { return run_road::exec_arg(kind, prb->dir); }

    // The rebuilt problem, owned by this object and null until prepare() fills it.
    std::unique_ptr<prb_t> p;
};

} // namespace

// The run itself is driven by run_road::run, which calls the steps of conv_run_t. Only the sites
// that belong to the driver are passed here; fills, operand setup and comparisons name their own.
int doit(const prb_t *p_in, res_t *r) {
    return run_road::run<conv_run_t>(p_in, r,
            {"int conv::doit(const conv::prb_t *, res_t *)", site::init_prim,
                    site::get_pd, site::execute, site::measure});
}

} // namespace conv
