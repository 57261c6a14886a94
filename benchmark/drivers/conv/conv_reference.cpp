// Direct convolution reference on plain f32 buffers: forward with the
// problem's attributes, backward data, weight and bias gradients, and the
// dispatch to the Winograd reference.
#include <vector>

#include "core/harness_math.hpp"
#include "core/harness_parallel.hpp"
#include "drivers/conv/conv.hpp"

namespace conv {

namespace {

// Sizes of one problem under short names, with channels per group and the offsets of the dense
// buffers. The descriptor stores dilation as the gap between taps, while DD, DH and DW hold the
// step: dh = 1 becomes DH = 2, so 3 taps span 5 points. ICG and OCG are exact only when g divides
// both channel counts.
struct shape_t {
    int64_t G, MB, IC, OC, ICG, OCG, ID, IH, IW, OD, OH, OW, KD, KH, KW, SD,
            SH, SW, PD, PH, PW, DD, DH, DW;
    explicit shape_t(const prb_t *p)
        : G(p->g)
        , MB(p->mb)
        , IC(p->ic)
        , OC(p->oc)
        , ICG(p->ic / p->g)
        , OCG(p->oc / p->g)
        , ID(p->id)
        , IH(p->ih)
        , IW(p->iw)
        , OD(p->od)
        , OH(p->oh)
        , OW(p->ow)
        , KD(p->kd)
        , KH(p->kh)
        , KW(p->kw)
        , SD(p->sd)
        , SH(p->sh)
        , SW(p->sw)
        , PD(p->pd)
        , PH(p->ph)
        , PW(p->pw)
        , DD(p->dd + 1)
        , DH(p->dh + 1)
        , DW(p->dw + 1) {}

    // The last axis varies fastest. With IC = 16, ID = 1, IH = 7 and IW = 9, the point (1, 2, 0,
    // 3, 4) lies at ((1 * 16 + 2) * 7 + 3) * 9 + 4 = 1165.
    int64_t src_off(int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) const {
        return (((mb * IC + c) * ID + d) * IH + h) * IW + w;
    }
    int64_t dst_off(int64_t mb, int64_t c, int64_t d, int64_t h, int64_t w) const {
        return (((mb * OC + c) * OD + d) * OH + h) * OW + w;
    }
    // The group is the outermost axis and oc and ic count within it, so with G = 1 this is the
    // plain ungrouped layout.
    int64_t wei_off(int64_t g, int64_t oc, int64_t ic, int64_t d, int64_t h,
            int64_t w) const {
        return (((((g * OCG + oc) * ICG + ic) * KD + d) * KH + h) * KW) + w;
    }
};

// Ceiling of a / b for b > 0.
int64_t ceil_div(int64_t a, int64_t b) {
    // Integer division truncates toward zero, which already rounds a negative quotient up:
    // ceil_div(-3, 2) is -1, while ceil_div(3, 2) needs the added b - 1 to reach 2.
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

} // namespace

// Each destination point is gathered on its own: sum the taps, add the bias, then apply output
// scale, post-ops and destination zero point. That order is part of the result; the bias, for
// instance, is scaled along with the sum.
void compute_ref_direct_fwd(const prb_t *p, vyx_mem_t &src_m, vyx_mem_t &wei_m,
        vyx_mem_t &bia_m, const std::vector<vyx_mem_t> &binary_po,
        vyx_mem_t &dst_m) {
    const shape_t s(p);
    const float *src = (const float *)src_m;
    const float *wei = (const float *)wei_m;
    const float *bia = (const float *)bia_m;
    float *dst = (float *)dst_m;
    const std::vector<int> masks = p->attr.post_ops.get_binary_po_masks();
    const int dst_ndims = dst_m.ndims();
    const vyxl_dims_t &dst_dims = dst_m.dims();

    // Every index tuple maps to its own dst element, so the tasks share no written data.
    vyxl::impl::parallel_nd(s.G, s.MB, s.OCG, s.OD, s.OH, s.OW,
            [&](int64_t g, int64_t mb, int64_t oc, int64_t od, int64_t oh,
                    int64_t ow) {
                float acc = 0;
                for (int64_t kd = 0; kd < s.KD; ++kd) {
                    const int64_t id = od * s.SD - s.PD + kd * s.DD;
                    if (id < 0 || id >= s.ID) continue;
                    for (int64_t kh = 0; kh < s.KH; ++kh) {
                        // With SH = 2, PH = 1, DH = 2 and IH = 7, output row 2 reads rows 3 and 5;
                        // its third tap falls on 7 and is skipped.
                        const int64_t ih = oh * s.SH - s.PH + kh * s.DH;
                        if (ih < 0 || ih >= s.IH) continue;
                        for (int64_t kw = 0; kw < s.KW; ++kw) {
                            const int64_t iw = ow * s.SW - s.PW + kw * s.DW;
                            if (iw < 0 || iw >= s.IW) continue;
                            for (int64_t ic = 0; ic < s.ICG; ++ic) {
                                const int64_t c = g * s.ICG + ic;
                                float v = src[s.src_off(mb, c, id, ih, iw)];
                                // Taps in the padding were skipped before this point, so padding
                                // counts as a real zero and gets no zero-point shift. The index c
                                // runs across all groups, as src_zp has one count for all ic
                                // channels.
                                maybe_zero_point(p->attr, v, p->src_zp, c,
                                        VYXL_ARG_SRC);
                                acc = v * wei[s.wei_off(g, oc, ic, kd, kh, kw)]
                                        + acc;
                            }
                        }
                    }
                }
                const int64_t c = g * s.OCG + oc;
                if (p->dir & DIR_FLAG_BIAS) acc += bia[c];
                maybe_oscale(p->attr, acc, p->scales, c);

                const int64_t off = s.dst_off(mb, c, od, oh, ow);
                std::vector<float> bin_vals;
                for (size_t b = 0; b < masks.size(); ++b) {
                    // Turns the flat dst offset back into coordinates, last axis first, and keeps
                    // those whose mask bit is set. For dims 2x32x3x9 and offset 1021 the
                    // coordinates are (1, 5, 2, 4): mask 2 gives position 5, mask 3 gives 5 + 1 *
                    // 32 = 37, and mask 0 stays at the single element 0.
                    int64_t pos = 0;
                    if (masks[b] != 0) {
                        int64_t rem = off, f = 1;
                        for (int j = dst_ndims - 1; j >= 0; --j) {
                            const int64_t q = rem % dst_dims[j];
                            rem /= dst_dims[j];
                            if (masks[b] & (1 << j)) {
                                pos += q * f;
                                f *= dst_dims[j];
                            }
                        }
                    }
                    // Values are matched to post-ops by position, so binary_po must follow the
                    // order of the masks and be at least as long.
                    bin_vals.push_back(binary_po[b].get_elem(pos));
                }
                // dst[off] still holds its earlier content here, and the post-ops receive it as
                // the previous destination value. It must not be overwritten before this call.
                maybe_post_ops(p->attr, acc, dst[off], bin_vals);
                maybe_zero_point(p->attr, acc, p->dst_zp, c, VYXL_ARG_DST, true);
                dst[off] = acc;
            });
}

// Gathers for each source point the outputs that read it, instead of scattering from diff_dst, so
// that parallel tasks never add into the same element.
void compute_ref_direct_bwd_d(const prb_t *p, vyx_mem_t &diff_src_m,
        vyx_mem_t &wei_m, vyx_mem_t &bia_m, vyx_mem_t &diff_dst_m) {
    const shape_t s(p);
    float *diff_src = (float *)diff_src_m;
    const float *wei = (const float *)wei_m;
    const float *bia = (const float *)bia_m;
    const float *diff_dst = (const float *)diff_dst_m;

    // Taps of one dimension: (output index, kernel index) pairs in kernel
    // order. Any kernel size is served; the lists live per task.
    auto taps = [](int64_t i, int64_t O, int64_t K, int64_t S, int64_t P,
                        int64_t D, std::vector<std::pair<int64_t, int64_t>> &l) {
        l.clear();
        for (int64_t k = 0; k < K; ++k) {
            // Inverts the forward relation i = o * S - P + k * D. With S = 2, P = 1, D = 2 and K =
            // 3, source 3 gives 4, 2, 0 and so outputs 2, 1, 0; source 2 gives 3, 1, -1 and has no
            // taps at all.
            const int64_t o = i + P - k * D;
            // The sign test has to come first: -2 % 2 is 0, so a negative value could pass the
            // stride test and yield a negative output index.
            if (o < 0 || o % S != 0 || o / S >= O) continue;
            l.emplace_back(o / S, k);
        }
    };

    vyxl::impl::parallel_nd(s.G, s.MB, s.ICG, s.ID, s.IH, s.IW,
            [&](int64_t g, int64_t mb, int64_t ic, int64_t id, int64_t ih,
                    int64_t iw) {
                std::vector<std::pair<int64_t, int64_t>> ld, lh, lw;
                taps(id, s.OD, s.KD, s.SD, s.PD, s.DD, ld);
                taps(ih, s.OH, s.KH, s.SH, s.PH, s.DH, lh);
                taps(iw, s.OW, s.KW, s.SW, s.PW, s.DW, lw);
                float acc = 0;
                // If one of the lists is empty the sum stays 0, but the point still goes through
                // the steps below and is written.
                for (const auto &d : ld)
                    for (const auto &h : lh)
                        for (const auto &w : lw)
                            for (int64_t oc = 0; oc < s.OCG; ++oc)
                                acc += diff_dst[s.dst_off(mb, g * s.OCG + oc,
                                               d.first, h.first, w.first)]
                                        * wei[s.wei_off(g, oc, ic, d.second,
                                                h.second, w.second)];
                // The result has source channels here, so bias and scales are looked up by source
                // channel.
                const int64_t c = g * s.ICG + ic;
                if (p->dir & DIR_FLAG_BIAS) acc += bia[c];
                maybe_oscale(p->attr, acc, p->scales, c);
                const int64_t off = s.src_off(mb, c, id, ih, iw);
                maybe_post_ops(p->attr, acc, diff_src[off], {});
                diff_src[off] = acc;
            });
}

// Each task owns one weight element and sums over the batch and all output positions that used it.
void compute_ref_bwd_weights(const prb_t *p, vyx_mem_t &src_m,
        vyx_mem_t &diff_wei_m, vyx_mem_t &diff_dst_m) {
    const shape_t s(p);
    const float *src = (const float *)src_m;
    float *diff_wei = (float *)diff_wei_m;
    const float *diff_dst = (const float *)diff_dst_m;

    // The output range whose tap k lands inside the input, in exact integer
    // arithmetic.
    auto range = [](int64_t I, int64_t O, int64_t k, int64_t S, int64_t P,
                         int64_t D, int64_t &o_s, int64_t &o_e) {
        const int64_t t = P - k * D;
        o_s = std::max<int64_t>(0, ceil_div(t, S));
        o_e = std::min<int64_t>(O, ceil_div(I + t, S));
    };

    vyxl::impl::parallel_nd(s.G, s.OCG, s.ICG, s.KD, s.KH, s.KW,
            [&](int64_t g, int64_t oc, int64_t ic, int64_t kd, int64_t kh,
                    int64_t kw) {
                float &w = diff_wei[s.wei_off(g, oc, ic, kd, kh, kw)];
                // Must precede the early return: a weight whose taps all fall in the padding has
                // gradient 0, not the buffer's old content.
                w = 0;
                int64_t ods, ode, ohs, ohe, ows, owe;
                range(s.ID, s.OD, kd, s.SD, s.PD, s.DD, ods, ode);
                range(s.IH, s.OH, kh, s.SH, s.PH, s.DH, ohs, ohe);
                range(s.IW, s.OW, kw, s.SW, s.PW, s.DW, ows, owe);
                if (ods >= ode || ohs >= ohe || ows >= owe) return;
                for (int64_t mb = 0; mb < s.MB; ++mb)
                    for (int64_t od = ods; od < ode; ++od)
                        for (int64_t oh = ohs; oh < ohe; ++oh)
                            for (int64_t ow = ows; ow < owe; ++ow) {
                                // The ranges already keep these three indices inside the input, so
                                // the inner loop needs no bounds test.
                                const int64_t id = od * s.SD + kd * s.DD - s.PD;
                                const int64_t ih = oh * s.SH + kh * s.DH - s.PH;
                                const int64_t iw = ow * s.SW + kw * s.DW - s.PW;
                                w += diff_dst[s.dst_off(
                                             mb, g * s.OCG + oc, od, oh, ow)]
                                        * src[s.src_off(mb, g * s.ICG + ic, id,
                                                ih, iw)];
                            }
            });
}

void compute_ref_bwd_bias(
        const prb_t *p, vyx_mem_t &diff_bia_m, vyx_mem_t &diff_dst_m) {
    const shape_t s(p);
    float *diff_bia = (float *)diff_bia_m;
    const float *diff_dst = (const float *)diff_dst_m;
    vyxl::impl::parallel_nd(s.G, s.OCG, [&](int64_t g, int64_t oc) {
        const int64_t c = g * s.OCG + oc;
        // Summed in double and rounded to float once, which keeps rounding error small over many
        // points.
        double sum = 0;
        for (int64_t mb = 0; mb < s.MB; ++mb)
            for (int64_t od = 0; od < s.OD; ++od)
                for (int64_t oh = 0; oh < s.OH; ++oh)
                    for (int64_t ow = 0; ow < s.OW; ++ow)
                        sum += diff_dst[s.dst_off(mb, c, od, oh, ow)];
        diff_bia[c] = (float)sum;
    });
}

void compute_ref_direct_bwd_w(const prb_t *p, vyx_mem_t &src,
        vyx_mem_t &diff_wei, vyx_mem_t &diff_bia, vyx_mem_t &diff_dst) {
    compute_ref_bwd_weights(p, src, diff_wei, diff_dst);
    // Without the bias flag diff_bia is left untouched.
    if (p->dir & DIR_FLAG_BIAS) compute_ref_bwd_bias(p, diff_bia, diff_dst);
}

// The Winograd path serves only what its transforms cover; every other
// problem takes the direct loops, which compute the same convolution.
void compute_ref_fwd(const prb_t *p, vyxl_primitive_t, vyx_mem_t &src,
        vyx_mem_t &wei, vyx_mem_t &bia,
        const std::vector<vyx_mem_t> &binary_po, vyx_mem_t &dst) {
    // Only an explicit WINO request qualifies; AUTO goes to the direct loops. The range is checked
    // for the fixed direction FWD_B, whatever p->dir says.
    if (p->alg == WINO && p->cfg[SRC].dt == vyxl_f32
            && wino_in_range(p, FWD_B))
        compute_wino_ref_fwd(p, src, wei, bia, dst);
    else
        compute_ref_direct_fwd(p, src, wei, bia, binary_po, dst);
}

void compute_ref_bwd_d(const prb_t *p, vyxl_primitive_t, vyx_mem_t &diff_src,
        vyx_mem_t &wei, vyx_mem_t &bia, vyx_mem_t &diff_dst) {
    // The range check is made for BWD_D, since this function computes the source gradient.
    if (p->alg == WINO && p->cfg[SRC].dt == vyxl_f32
            && wino_in_range(p, BWD_D))
        compute_wino_ref_bwd_d(p, diff_src, wei, bia, diff_dst);
    else
        compute_ref_direct_bwd_d(p, diff_src, wei, bia, diff_dst);
}

void compute_ref_bwd_w(const prb_t *p, vyxl_primitive_t, vyx_mem_t &src,
        vyx_mem_t &diff_wei, vyx_mem_t &diff_bia, vyx_mem_t &diff_dst) {
    // Either branch receives both gradient buffers, weights and bias, so one call covers the whole
    // backward-by-weights result.
    if (p->alg == WINO && p->cfg[SRC].dt == vyxl_f32
            && wino_in_range(p, BWD_W))
        compute_wino_ref_bwd_w(p, src, diff_wei, diff_bia, diff_dst);
    else
        compute_ref_direct_bwd_w(p, src, diff_wei, diff_bia, diff_dst);
}

} // namespace conv
